/*
 * Supplies the time the playout path reads and the ways to wait on it. The two real clocks share a
 * bounded condition wait; the hand-stepped one waits without a time-out and relies on set() to
 * wake the threads registered through attachWaiter(), so a thread has to attach before it blocks.
 * nextDeadline() works the other way round, waiting until a blocked thread has recorded its
 * deadline. The socket sleeper reads none of these clocks and waits in real time.
 */
#include "playout/Clock.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace corvane::media {

void Clock::waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, Micros deadline) {
    // The distance is measured on this clock but waited out in real time. A deadline already
    // reached returns without releasing lk.
    Micros left = deadline - now();
    if (left <= 0) return;
    cv.wait_for(lk, std::chrono::microseconds(left));
}

Micros SystemClock::now() const {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return toMicros(tv);
}

Micros SteadyClock::now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<Clock> steadyClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

void ManualClock::set(Micros t) {
    now_.store(t);
    std::vector<std::pair<std::mutex *, std::condition_variable *>> waiters;
    {
        // Copied so that mutex_ is free again before a waiter's mutex is taken: waitUntil() takes
        // the two in the opposite order, and holding both here could deadlock.
        std::lock_guard<std::mutex> g(mutex_);
        waiters = waiters_;
    }
    // Taking each waiter's mutex before notifying closes the window between
    // its deadline check and its wait, so no step goes unnoticed.
    for (auto &[m, cv] : waiters) {
        { std::lock_guard<std::mutex> g(*m); }
        cv->notify_all();
    }
}

void ManualClock::waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, Micros deadline) {
    if (deadline <= now()) return;
    std::multiset<Micros>::iterator it;
    {
        std::lock_guard<std::mutex> g(mutex_);
        it = deadlines_.insert(deadline);
    }
    deadlineAdded_.notify_all();
    // lk stays held from the check of now() up to this wait, so a set() in between blocks on that
    // mutex and notifies once the wait has begun.
    cv.wait(lk);
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Erasing by iterator removes this thread's entry alone, even when another thread waits
        // for an equal deadline.
        deadlines_.erase(it);
    }
    deadlineAdded_.notify_all();
}

void ManualClock::attachWaiter(std::mutex *mutex, std::condition_variable *cv) {
    std::lock_guard<std::mutex> g(mutex_);
    waiters_.emplace_back(mutex, cv);
}

void ManualClock::detachWaiter(std::condition_variable *cv) {
    std::lock_guard<std::mutex> g(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [cv](auto &w) { return w.second == cv; }),
                   waiters_.end());
}

Micros ManualClock::nextDeadline(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mutex_);
    // Strictly later than now(): at time 100 with deadlines 100 and 250 the answer is 250, as the
    // thread due at 100 may not have removed its entry yet.
    auto ready = [this] { return deadlines_.upper_bound(now()) != deadlines_.end(); };
    if (!deadlineAdded_.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready)) return -1;
    return *deadlines_.upper_bound(now());
}

SocketSleeper::SocketSleeper() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

SocketSleeper::~SocketSleeper() {
    if (fd_ >= 0) ::close(fd_);
}

int SocketSleeper::wait(Micros duration) {
    if (duration < 0) duration = 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(duration / kMicrosPerSecond);
    // 1500000 microseconds become 1 s and 500000000 ns; the remainder keeps tv_nsec below one
    // second, as ppoll requires.
    ts.tv_nsec = static_cast<long>((duration % kMicrosPerSecond) * 1000);
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // ppoll rather than select(): a descriptor number above FD_SETSIZE must
    // not corrupt memory in a process with many open sockets.
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    int r = ::ppoll(&p, 1, &ts, nullptr);
    return r < 0 ? -1 : 0;
}

}  // namespace corvane::media
