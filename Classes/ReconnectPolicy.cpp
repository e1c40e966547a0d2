/*
 * Counts losses in a row, turns the count into a delay and keeps at most one retry waiting on the
 * timer. streamLost() arms it; the shot clears `pending_` and calls the owner back. Only
 * streamRecovered() and cancel() take the delay back to its start.
 */
#include "Classes/ReconnectPolicy.h"

#include <QTimer>

namespace {

constexpr int kScheduleMs[] = {1000, 2000, 4000, 8000};
constexpr int kSteadyMs = 15000;

class QtTimer : public ReconnectPolicy::Timer {
  public:
    QtTimer() { timer_.setSingleShot(true); }
    void start(int delayMs, std::function<void()> fire) override {
        // Without this, one timeout would also run the callbacks of earlier starts.
        QObject::disconnect(connection_);
        connection_ = QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
        timer_.start(delayMs);
    }
    void cancel() override {
        timer_.stop();
        QObject::disconnect(connection_);
    }

  private:
    QTimer timer_;
    QMetaObject::Connection connection_;
};

}  // namespace

ReconnectPolicy::ReconnectPolicy(std::function<void()> retry, std::unique_ptr<Timer> timer)
    : retry_(std::move(retry)), timer_(timer ? std::move(timer) : std::make_unique<QtTimer>()) {}

ReconnectPolicy::~ReconnectPolicy() {
    timer_->cancel();
}

int ReconnectPolicy::delayMs(int attempt) {
    constexpr int steps = int(sizeof kScheduleMs / sizeof kScheduleMs[0]);
    // Attempt 3 waits 8000 ms, attempt 4 waits 15000.
    return attempt >= 0 && attempt < steps ? kScheduleMs[attempt] : kSteadyMs;
}

void ReconnectPolicy::streamLost() {
    // A loss reported while a retry waits (a second STOPPED of a dying
    // stream) keeps the retry that is already due.
    if (pending_) return;
    pending_ = true;
    const int delay = delayMs(attempts_++);
    timer_->start(delay, [this] {
        // Cleared first, since a retry that fails at once may call streamLost() from inside
        // retry_().
        pending_ = false;
        retry_();
    });
}

void ReconnectPolicy::streamRecovered() {
    attempts_ = 0;
}

void ReconnectPolicy::cancel() {
    timer_->cancel();
    pending_ = false;
    attempts_ = 0;
}
