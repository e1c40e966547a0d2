// Notices that the server no longer knows the session: the session facade
// reports every request of the current session that the server refuses for
// its token (the event poller's, the grid's and the event rows' pictures,
// the wall's and the video screen's media URLs, PTZ, event actions), so this
// is the one place where a lost session is recognised, whoever asked.
//
// While armed, the first such refusal disarms the watch and emits
// sessionLost() on the main thread; further refusals are ignored until the
// main controller arms it again (after the next login). The facade calls the
// handler on the requesting thread: it only flips an atomic flag and queues
// a call to the main thread.
//
// Threads: the object lives on the main thread; `Shared` (an atomic flag
// and a QPointer read on the main thread only) is what the request threads
// touch. One watch at a time: it owns the facade's handler while it lives.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>

class SessionWatch : public QObject {
    Q_OBJECT
  public:
    explicit SessionWatch(QObject *parent = nullptr);
    ~SessionWatch() override;
    SessionWatch(const SessionWatch &) = delete;
    SessionWatch &operator=(const SessionWatch &) = delete;

    // Reports the next lost session (main thread).
    void arm();
    // Reports nothing until armed again (main thread).
    void disarm();
    bool armed() const;
    // Losses reported so far.
    int losses() const { return losses_; }

  signals:
    void sessionLost();

  private:
    struct Shared {
        std::atomic<bool> armed{false};
        QPointer<SessionWatch> watch;  // main thread only
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    int losses_ = 0;
};
