/*
 * Turns a post from any thread into one signal on the main thread, which each observer's
 * connection filters by name.
 */
#include "Classes/NotificationCenter.h"

#include "Classes/ThreadHandover.h"

#include <QCoreApplication>
#include <QThread>

NotificationCenter *NotificationCenter::defaultCenter() {
    // Created on first use and never destroyed; lives on the main thread.
    static NotificationCenter *center = [] {
        auto *c = new NotificationCenter;
        // The application object must exist before the first use, because its thread is taken
        // here.
        c->moveToThread(QCoreApplication::instance()->thread());
        return c;
    }();
    return center;
}

void NotificationCenter::addObserver(const QString &name, QObject *context, std::function<void()> handler) {
    connect(this, &NotificationCenter::posted, context,
            [name, handler = std::move(handler)](const QString &got) {
                if (got == name) handler();
            });
}

void NotificationCenter::post(const QString &name) {
    if (QThread::currentThread() == thread()) {
        emit posted(name);
    } else {
        // The name is captured by copy, as the caller's string may be gone when the call runs.
        corvane::viewer::queueCall(this, [this, name] { emit posted(name); });
    }
}
