// Position marking: after a login, a request for the server's presence text
// at once and then at the interval the server record chose, so that the
// server sees this device is still there. The request runs on a worker (it
// may wait on the network); the answer is discarded and a failure only
// logged. A new schedule replaces the old one.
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
    // One request now (what the timer calls).
    void locationPeriodicallyMark();
    // Requests finished so far, failed or not.
    int completed() const { return completed_->load(); }

  private:
    QTimer timer_;
    Target target_;  // main thread only
    // Shared with the workers, which may outlive this marker.
    std::shared_ptr<std::atomic<int>> completed_ = std::make_shared<std::atomic<int>>(0);
};
