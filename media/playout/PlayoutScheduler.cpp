#include "playout/PlayoutScheduler.h"

#include <algorithm>

namespace corvane::media {

namespace {

// One playout thread per core, at least two, so that one slow frame (a key
// frame, an owner callback that takes a while) does not hold up the frames
// of every other stream; more threads than cores would only add switches.
unsigned defaultThreadCount() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 2u, 8u);
}

}  // namespace

std::shared_ptr<PlayoutScheduler> PlayoutScheduler::forClock(const std::shared_ptr<Clock> &clock) {
    static std::mutex registryMutex;  // guards registry
    static std::map<const Clock *, std::weak_ptr<PlayoutScheduler>> registry;
    std::lock_guard<std::mutex> g(registryMutex);
    // A scheduler holds its clock, so a live entry's address cannot have
    // been reused by another clock; expired entries are dropped here.
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    auto &slot = registry[clock.get()];
    std::shared_ptr<PlayoutScheduler> s = slot.lock();
    if (!s) {
        s = std::make_shared<PlayoutScheduler>(clock, defaultThreadCount());
        slot = s;
    }
    return s;
}

PlayoutScheduler::PlayoutScheduler(std::shared_ptr<Clock> clock, unsigned threads)
    : clock_(std::move(clock)) {
    clock_->attachWaiter(&mutex_, &timerCv_);
    timerThread_ = std::thread([this] { timerLoop(); });
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) workers_.emplace_back([this] { workerLoop(); });
}

PlayoutScheduler::~PlayoutScheduler() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    workCv_.notify_all();
    timerThread_.join();
    for (auto &t : workers_) t.join();
    clock_->detachWaiter(&timerCv_);
}

bool PlayoutScheduler::unqueue(Timer &t) {
    bool wasEarliest = false;
    if (t.waiting_) {
        wasEarliest = waiting_.begin()->second == &t;
        t.node_ = waiting_.extract(t.key_);
        t.waiting_ = false;
    }
    if (t.ready_) {
        ready_.erase(std::find(ready_.begin(), ready_.end(), &t));
        t.ready_ = false;
    }
    return wasEarliest;
}

void PlayoutScheduler::makeReady(Timer &t) {
    t.ready_ = true;
    ready_.push_back(&t);
}

void PlayoutScheduler::wakeWorkers(size_t wanted) {
    // Only idle threads need a wake-up; a busy one looks for more work
    // before it sleeps.
    for (size_t i = 0; i < std::min(wanted, idleWorkers_); ++i) workCv_.notify_one();
}

void PlayoutScheduler::schedule(Timer &t, Micros due) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (t.removed_ || stopping_) return;
    // The timer thread waits for the earliest due time: it looks again
    // when that one goes or an earlier one comes.
    bool rewait = unqueue(t);
    if (due <= clock_->now()) {
        // Due now: straight to the playout threads. If the action is
        // running (it rescheduled itself), its thread takes it up next.
        makeReady(t);
        if (!t.running_) wakeWorkers(1);
    } else {
        t.key_ = {due, order_++};
        t.waiting_ = true;
        Timer::Queue::iterator at;
        if (t.node_) {
            t.node_.key() = t.key_;
            at = waiting_.insert(std::move(t.node_)).position;
        } else {
            at = waiting_.emplace(t.key_, &t).first;
        }
        rewait = rewait || at == waiting_.begin();
    }
    lk.unlock();
    if (rewait) timerCv_.notify_one();
}

void PlayoutScheduler::cancel(Timer &t) {
    std::unique_lock<std::mutex> lk(mutex_);
    bool rewait = unqueue(t);
    lk.unlock();
    if (rewait) timerCv_.notify_one();
}

void PlayoutScheduler::remove(Timer &t) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (unqueue(t)) timerCv_.notify_one();
    t.removed_ = true;
    if (t.running_ && t.runner_ == std::this_thread::get_id()) return;
    doneCv_.wait(lk, [&] { return !t.running_; });
}

void PlayoutScheduler::timerLoop() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            timerCv_.wait(lk);
            continue;
        }
        Micros due = waiting_.begin()->first.first;
        Micros now = clock_->now();
        if (due > now) {
            clock_->waitUntil(lk, timerCv_, due);
            continue;
        }
        // Everything due by now, in due order, in one hand-over.
        size_t moved = 0;
        while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
            Timer *t = waiting_.begin()->second;
            t->node_ = waiting_.extract(waiting_.begin());
            t->waiting_ = false;
            makeReady(*t);
            ++moved;
        }
        wakeWorkers(moved);
    }
}

void PlayoutScheduler::workerLoop() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopping_) {
        // The first ready timer whose action is not running elsewhere.
        auto it = std::find_if(ready_.begin(), ready_.end(), [](const Timer *t) { return !t->running_; });
        if (it == ready_.end()) {
            ++idleWorkers_;
            workCv_.wait(lk);
            --idleWorkers_;
            continue;
        }
        Timer *t = *it;
        ready_.erase(it);
        t->ready_ = false;
        t->running_ = true;
        t->runner_ = std::this_thread::get_id();
        lk.unlock();
        t->action_();
        lk.lock();
        t->running_ = false;
        t->runner_ = std::thread::id();
        // A timer that fell due again while it ran was passed over by the
        // other threads: it is taken up on the next pass of this loop.
        doneCv_.notify_all();
    }
}

}  // namespace corvane::media
