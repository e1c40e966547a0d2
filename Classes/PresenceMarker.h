// Position marking: after a login, a request for the server's presence text
// at once and then at the interval the server record chose, so that the
// server sees this device is still there. The answer is discarded and a
// failure only logged. A new schedule replaces the old one.
//
// Threads: the timer and the schedule live on the main thread. Each request
// runs on a thread of its own (it may wait on the network), detached, so
// that neither the login's workers nor quitting ever wait for it; at most
// one is out at a time: a mark due while the previous request is still out
// is skipped. A request is bounded by the socket helpers' limits (20 s for
// the connection and for each read). The workers share only `Counters`
// (atomics), which outlive this marker.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class PresenceMarker : public QObject {
    Q_OBJECT
  public:
    struct Target {
        std::string host;    // the record's address
        bool tls = false;    // the record's "SSL" is "YES"
        std::string caFile;  // the record's CA file; empty: system trust store
    };
    explicit PresenceMarker(QObject *parent = nullptr);
    ~PresenceMarker() override;

    // Marks at once, then every `interval` (main thread).
    void start(Target target, std::chrono::milliseconds interval);
    void stop();
    bool running() const { return timer_.isActive(); }
    // One request now (what the timer calls), unless one is still out.
    void locationPeriodicallyMark();
    // Requests started, finished (failed or not), and marks skipped because
    // a request was still out.
    int started() const { return counters_->started.load(); }
    int completed() const { return counters_->completed.load(); }
    int skipped() const { return counters_->skipped.load(); }
    bool requestOut() const { return counters_->out.load(); }

  private:
    struct Counters {
        std::atomic<bool> out{false};
        std::atomic<int> started{0};
        std::atomic<int> completed{0};
        std::atomic<int> skipped{0};
    };
    QTimer timer_;
    Target target_;  // main thread only
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};
