// Named notifications delivered on the main thread, standing for the phone
// platform's notification centre. post() may be called from any thread; the
// observers run on the main thread, in the order they registered.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class NotificationCenter : public QObject {
    Q_OBJECT
  public:
    static NotificationCenter *defaultCenter();

    // Calls `handler` on the main thread for every post of `name` until
    // `context` is destroyed.
    void addObserver(const QString &name, QObject *context, std::function<void()> handler);
    void post(const QString &name);

  signals:
    void posted(const QString &name);

  private:
    NotificationCenter() = default;
};
