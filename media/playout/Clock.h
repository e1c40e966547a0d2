// Time sources of the media engine. Everything in the playout path that
// depends on the passing of time (the jitter buffer's schedule, the pace of
// cache play, the stamping of received frames) reads one of these clocks, so
// that tests can step time by hand instead of sleeping.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace corvane::media {

// Durations and instants in microseconds.
using Micros = int64_t;
constexpr Micros kMicrosPerSecond = 1000000;

inline Micros toMicros(const timeval &tv) {
    return static_cast<Micros>(tv.tv_sec) * kMicrosPerSecond + tv.tv_usec;
}

// Normalised: tv_usec is always within [0, 1000000).
inline timeval fromMicros(Micros us) {
    Micros sec = us / kMicrosPerSecond;
    Micros rem = us % kMicrosPerSecond;
    if (rem < 0) {
        rem += kMicrosPerSecond;
        sec -= 1;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(rem);
    return tv;
}

class Clock {
  public:
    virtual ~Clock() = default;

    virtual Micros now() const = 0;
    timeval nowTimeval() const { return fromMicros(now()); }

    // Waits on cv (lk held) until it is notified, wakes spuriously, or this
    // clock reaches deadline. Waiters re-check their own condition.
    virtual void waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, Micros deadline);

    // A thread that waits with waitUntil() registers its mutex and condition
    // once; clocks that are stepped by hand wake it after every step.
    virtual void attachWaiter(std::mutex *mutex, std::condition_variable *cv) {}
    virtual void detachWaiter(std::condition_variable *cv) {}
};

// Wall-clock time (gettimeofday): what received frames are stamped with.
class SystemClock : public Clock {
  public:
    Micros now() const override;
};

// Monotonic time: schedules and measured durations, immune to clock changes.
class SteadyClock : public Clock {
  public:
    Micros now() const override;
};

std::shared_ptr<Clock> systemClock();
std::shared_ptr<Clock> steadyClock();

// A clock that only moves when told to. Threads blocked in waitUntil() are
// woken after each step; nextDeadline() lets a test wait until a thread is
// blocked on a deadline and learn which one.
class ManualClock : public Clock {
  public:
    explicit ManualClock(Micros start = 0) : now_(start) {}

    Micros now() const override { return now_.load(); }
    void set(Micros t);
    void advance(Micros d) { set(now() + d); }

    void waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, Micros deadline) override;
    void attachWaiter(std::mutex *mutex, std::condition_variable *cv) override;
    void detachWaiter(std::condition_variable *cv) override;

    // Waits up to timeout_ms of real time for some thread to block on a
    // deadline later than now(); returns the earliest such deadline, or -1.
    Micros nextDeadline(int timeout_ms = 5000);

  private:
    std::atomic<Micros> now_;
    std::mutex mutex_;  // guards waiters_ and deadlines_; never held while taking a waiter's mutex
    std::condition_variable deadlineAdded_;
    std::vector<std::pair<std::mutex *, std::condition_variable *>> waiters_;
    std::multiset<Micros> deadlines_;
};

// How cache play waits between frames. The default waits for readability of
// an unbound UDP socket (which never becomes readable) with a time-out.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Returns 0 after the wait, -1 with errno set when the wait failed.
    virtual int wait(Micros duration) = 0;
};

class SocketSleeper : public Sleeper {
  public:
    SocketSleeper();
    ~SocketSleeper() override;
    SocketSleeper(const SocketSleeper &) = delete;
    SocketSleeper &operator=(const SocketSleeper &) = delete;
    int wait(Micros duration) override;

  private:
    int fd_ = -1;
};

// Clocks and waits used by one playback controller and its jitter buffer.
struct PlaybackTiming {
    std::shared_ptr<Clock> clock;      // schedules and durations; steady by default
    std::shared_ptr<Sleeper> sleeper;  // cache-play waits; SocketSleeper by default
};

}  // namespace corvane::media
