// When a live stream that ended by itself is tried again: after 1, 2, 4 and
// 8 seconds, then every 15 seconds for as long as it keeps failing. A
// stream that shows pictures again starts the next loss at 1 second.
//
// Each retry is the owner's to make (a fresh media URL, since grants
// expire, and a new player); a retry that fails reports streamLost() again.
// The user ending the stream calls cancel(): no retry comes after it.
//
// Time comes from a Timer, a QTimer by default; tests inject one they fire
// themselves. Main thread only.
#pragma once

#include <functional>
#include <memory>

class ReconnectPolicy {
  public:
    // A single-shot timer: start() replaces any pending shot.
    class Timer {
      public:
        virtual ~Timer() = default;
        virtual void start(int delayMs, std::function<void()> fire) = 0;
        virtual void cancel() = 0;
    };

    // `retry` is called when a retry is due. Without `timer`, a QTimer.
    explicit ReconnectPolicy(std::function<void()> retry, std::unique_ptr<Timer> timer = nullptr);
    ~ReconnectPolicy();
    ReconnectPolicy(const ReconnectPolicy &) = delete;
    ReconnectPolicy &operator=(const ReconnectPolicy &) = delete;

    // The wait before retry number `attempt` (0 for the first) in ms.
    static int delayMs(int attempt);

    // The stream ended by itself, or a retry failed: schedules the next one.
    void streamLost();
    // The stream shows pictures again.
    void streamRecovered();
    // The user ended the stream: the pending retry is dropped.
    void cancel();

    bool retryPending() const { return pending_; }
    // Retries scheduled since the last recovery.
    int attempts() const { return attempts_; }

  private:
    std::function<void()> retry_;
    std::unique_ptr<Timer> timer_;
    int attempts_ = 0;
    bool pending_ = false;
};
