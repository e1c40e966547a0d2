// Timers of the jitter buffers. Every buffer that plays on the same clock
// shares one scheduler: one thread watches the earliest due time of all
// their timers, and a small pool of playout threads runs the actions that
// have come due, in due order. Many streams whose frames fall due together
// thus cost one wake-up per tick, not one per stream.
//
// Each timer's action never runs on two threads at once: a timer that falls
// due again while its action runs is taken up once that run has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "playout/Clock.h"

namespace corvane::media {

class PlayoutScheduler {
  public:
    // A one-shot timer. Scheduling it again replaces its pending due time.
    // The owner keeps it alive until remove() has returned.
    class Timer {
      public:
        explicit Timer(std::function<void()> action) : action_(std::move(action)) {}
        Timer(const Timer &) = delete;
        Timer &operator=(const Timer &) = delete;

      private:
        friend class PlayoutScheduler;
        using Key = std::pair<Micros, uint64_t>;  // due time, order of scheduling
        using Queue = std::map<Key, Timer *>;

        std::function<void()> action_;
        // All below guarded by the scheduler's mutex_.
        bool waiting_ = false;  // in waiting_ under key_
        Key key_{};
        // The timer's entry of waiting_ while it is out of the queue, kept
        // so that scheduling it again (every frame) allocates nothing.
        Queue::node_type node_;
        bool ready_ = false;    // in ready_
        bool running_ = false;  // its action runs on runner_
        std::thread::id runner_;
        bool removed_ = false;
    };

    // The scheduler shared by everything that plays on `clock`: created on
    // first use, ended when the last holder lets go of it.
    static std::shared_ptr<PlayoutScheduler> forClock(const std::shared_ptr<Clock> &clock);

    // `threads` playout threads (at least one) beside the timer thread.
    PlayoutScheduler(std::shared_ptr<Clock> clock, unsigned threads);
    ~PlayoutScheduler();
    PlayoutScheduler(const PlayoutScheduler &) = delete;
    PlayoutScheduler &operator=(const PlayoutScheduler &) = delete;

    // Runs the timer's action at `due` on this scheduler's clock (a time in
    // the past: at once), replacing a due time not yet reached or not yet
    // taken up. Ignored once the timer was removed.
    void schedule(Timer &timer, Micros due);
    // Drops the pending run, if any; a run already started completes.
    void cancel(Timer &timer);
    // Cancels for good and waits until the action is not running, unless the
    // caller is that run itself. Idempotent.
    void remove(Timer &timer);

    const std::shared_ptr<Clock> &clock() const { return clock_; }
    size_t threadCount() const { return workers_.size(); }

  private:
    void timerLoop();
    void workerLoop();
    bool unqueue(Timer &timer);       // mutex_ held; true when it was the earliest waiting
    void makeReady(Timer &timer);     // mutex_ held
    void wakeWorkers(size_t wanted);  // mutex_ held

    const std::shared_ptr<Clock> clock_;

    // Guards everything below and every Timer's state; a leaf lock, no action runs under it.
    std::mutex mutex_;
    std::condition_variable timerCv_;  // the timer thread: an earlier due time, or stop
    std::condition_variable workCv_;   // playout threads: ready work, or stop
    std::condition_variable doneCv_;   // remove(): a run has ended
    Timer::Queue waiting_;
    std::deque<Timer *> ready_;  // due, in due order
    uint64_t order_ = 0;
    size_t idleWorkers_ = 0;
    bool stopping_ = false;

    std::thread timerThread_;
    std::vector<std::thread> workers_;
};

}  // namespace corvane::media
