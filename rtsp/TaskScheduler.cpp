/*
 * Runs socket handlers, delayed tasks and triggers on one thread around an epoll set. doEventLoop
 * repeats runOnce until the watch byte is set; each pass waits no longer than sleepTime_ms allows,
 * then serves ready sockets, pending triggers and at most one due task, in that order. Other
 * threads wake the loop through the eventfd wakeFd_, which sits in the same epoll set;
 * triggerEvent first records its call under triggerMutex_. The task and handler maps have no lock
 * and belong to the loop's thread.
 */
#include "rtsp/TaskScheduler.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace corvane::rtsp {

// Gives nullptr when epoll or the eventfd cannot be set up, after closing what was already opened,
// so callers must check the result.
std::unique_ptr<TaskScheduler> TaskScheduler::createNew() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return nullptr;
    int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wfd < 0) {
        ::close(ep);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wfd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wfd, &ev) != 0) {
        ::close(wfd);
        ::close(ep);
        return nullptr;
    }
    return std::unique_ptr<TaskScheduler>(new TaskScheduler(ep, wfd));
}

TaskScheduler::TaskScheduler(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}

TaskScheduler::~TaskScheduler() {
    ::close(wakeFd_);
    ::close(epollFd_);
}

bool TaskScheduler::isLoopThread() const {
    return loopDepth_ > 0 && loopThread_.load() == std::this_thread::get_id();
}

// After the outermost loop ends, lastLoopThread_ still names its thread, so that thread may start
// another loop while others get false. A default id means no loop has run yet.
bool TaskScheduler::mayDriveLoop() const {
    if (isLoopThread()) return true;
    if (isLoopRunning()) return false;
    std::thread::id last = lastLoopThread_.load();
    return last == std::thread::id() || last == std::this_thread::get_id();
}

void TaskScheduler::wakeUp() {
    uint64_t one = 1;
    // A full counter still wakes the loop, so a failed write needs no retry.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Tokens count up from 1, which leaves 0 to mean no task. Tasks with the same due time run in the
// order they were scheduled, because multimap inserts behind equal keys.
TaskScheduler::TaskToken TaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc *proc,
                                                            void *clientData) {
    if (microseconds < 0) microseconds = 0;
    Task t{proc, clientData, nextToken_++};
    const Clock::time_point due = Clock::now() + std::chrono::microseconds(microseconds);
    TaskQueue::iterator it;
    if (!spareTasks_.empty()) {
        TaskQueue::node_type n = std::move(spareTasks_.back());
        spareTasks_.pop_back();
        n.key() = due;
        n.mapped() = t;
        it = tasks_.insert(std::move(n));
    } else {
        it = tasks_.emplace(due, t);
    }
    if (!spareIndex_.empty()) {
        TaskIndex::node_type n = std::move(spareIndex_.back());
        spareIndex_.pop_back();
        n.key() = t.token;
        n.mapped() = it;
        taskIndex_.insert(std::move(n));
    } else {
        taskIndex_.emplace(t.token, it);
    }
    return t.token;
}

// Removes the task from both maps, the index first because its lookup reads the token out of the
// queue entry. Up to 16 nodes of each kind are kept as spares; beyond that they are freed.
void TaskScheduler::retireTask(TaskQueue::iterator it) {
    if (spareIndex_.capacity() < kSpareTaskNodes) {
        spareIndex_.reserve(kSpareTaskNodes);
        spareTasks_.reserve(kSpareTaskNodes);
    }
    auto index = taskIndex_.find(it->second.token);
    if (index != taskIndex_.end()) {
        if (spareIndex_.size() < kSpareTaskNodes)
            spareIndex_.push_back(taskIndex_.extract(index));
        else
            taskIndex_.erase(index);
    }
    if (spareTasks_.size() < kSpareTaskNodes)
        spareTasks_.push_back(tasks_.extract(it));
    else
        tasks_.erase(it);
}

// Tokens of tasks that already ran, and 0, are not in the index, so cancelling them only clears
// the variable.
void TaskScheduler::unscheduleDelayedTask(TaskToken &token) {
    auto it = taskIndex_.find(token);
    if (it != taskIndex_.end()) retireTask(it->second);
    token = 0;
}

TaskScheduler::EventTriggerId TaskScheduler::createEventTrigger(TaskFunc *handler) {
    std::lock_guard<std::mutex> lock(triggerMutex_);
    for (unsigned i = 0; i < kMaxTriggers; ++i) {
        if (triggers_[i].handler == nullptr) {
            triggers_[i] = Trigger{handler, nullptr, false};
            return i + 1;
        }
    }
    return 0;
}

// Clearing the slot also discards a call still pending, and a later createEventTrigger can hand
// out the same id again.
void TaskScheduler::deleteEventTrigger(EventTriggerId id) {
    if (id == 0 || id > kMaxTriggers) return;
    std::lock_guard<std::mutex> lock(triggerMutex_);
    triggers_[id - 1] = Trigger{};
}

void TaskScheduler::triggerEvent(EventTriggerId id, void *clientData) {
    if (id == 0 || id > kMaxTriggers) return;
    {
        std::lock_guard<std::mutex> lock(triggerMutex_);
        Trigger &t = triggers_[id - 1];
        if (t.handler == nullptr) return;
        t.clientData = clientData;
        t.pending = true;
        anyTriggerPending_ = true;
    }
    wakeUp();
}

void TaskScheduler::setBackgroundHandling(int socket, int conditionSet, BackgroundHandlerProc *handler,
                                          void *clientData) {
    if (socket < 0) return;
    if (conditionSet == 0 || handler == nullptr) {
        disableBackgroundHandling(socket);
        return;
    }
    epoll_event ev{};
    ev.events = 0;
    if (conditionSet & SOCKET_READABLE) ev.events |= EPOLLIN;
    if (conditionSet & SOCKET_WRITABLE) ev.events |= EPOLLOUT;
    if (conditionSet & SOCKET_EXCEPTION) ev.events |= EPOLLPRI;
    ev.data.fd = socket;
    auto it = handlers_.find(socket);
    int op = it == handlers_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, socket, &ev) != 0) {
        // The descriptor was closed and reused behind our back: start afresh.
        if (op == EPOLL_CTL_MOD && errno == ENOENT) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, socket, &ev);
        } else if (op == EPOLL_CTL_ADD && errno == EEXIST) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, socket, &ev);
        }
    }
    // A fresh generation on each registration, even for the same socket, makes runOnce skip events
    // it collected for the previous one.
    handlers_[socket] = Handler{conditionSet, handler, clientData, nextGeneration_++};
}

void TaskScheduler::disableBackgroundHandling(int socket) {
    auto it = handlers_.find(socket);
    if (it == handlers_.end()) return;
    handlers_.erase(it);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket, nullptr);
}

// Rounds up so that the loop does not wake just before the due time and spin: 12.3 ms left gives
// 13, an overdue task gives 0, and 80 ms is cut to 50.
int TaskScheduler::sleepTime_ms() const {
    if (anyTriggerPending_) return 0;
    int ms = kMaxSleep_ms;
    if (!tasks_.empty()) {
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(tasks_.begin()->first - Clock::now()).count();
        if (wait < ms) ms = wait < 0 ? 0 : static_cast<int>(wait);
    }
    return ms;
}

bool TaskScheduler::runDueTask() {
    if (tasks_.empty() || tasks_.begin()->first > Clock::now()) return false;
    auto it = tasks_.begin();
    Task t = it->second;
    // The task leaves both maps before its proc runs, so the proc can schedule itself again,
    // reusing the spare nodes, and cancelling its old token finds nothing.
    retireTask(it);
    t.proc(t.clientData);
    return true;
}

void TaskScheduler::runTriggers() {
    // The flag is cleared before the scan: a trigger fired meanwhile sets it again and is found in
    // this scan or the next pass.
    if (!anyTriggerPending_.exchange(false)) return;
    for (unsigned i = 0; i < kMaxTriggers; ++i) {
        TaskFunc *handler = nullptr;
        void *data = nullptr;
        {
            std::lock_guard<std::mutex> lock(triggerMutex_);
            Trigger &t = triggers_[i];
            if (!t.pending) continue;
            t.pending = false;
            handler = t.handler;
            data = t.clientData;
        }
        // Called without the mutex, which is not recursive, so a handler may itself fire, create
        // or delete triggers.
        if (handler != nullptr) handler(data);
    }
}

void TaskScheduler::runOnce(volatile char *watchVariable) {
    constexpr int kMaxEvents = 32;
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epollFd_, events, kMaxEvents, sleepTime_ms());
    if (n < 0) n = 0;  // EINTR: just go round again

    // Handlers may remove or replace each other while we dispatch; remember
    // which registration each event belongs to and skip stale ones.
    struct Ready {
        int fd;
        int mask;
        uint64_t generation;
    };
    Ready ready[kMaxEvents];
    int nReady = 0;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakeFd_) {
            uint64_t v = 0;
            // Reading resets the counter; otherwise the eventfd would stay readable and epoll_wait
            // would keep returning at once.
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
            continue;
        }
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) continue;
        int mask = 0;
        uint32_t e = events[i].events;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) mask |= SOCKET_READABLE;
        if (e & EPOLLOUT) mask |= SOCKET_WRITABLE;
        if (e & (EPOLLPRI | EPOLLERR)) mask |= SOCKET_EXCEPTION;
        // Errors reach a handler even if it did not ask for exceptions: registered for writing
        // only (2), EPOLLERR alone gives 1 | 4 = 5, and 5 & (2 | 4) leaves 4.
        mask &= it->second.conditionSet | SOCKET_EXCEPTION;
        if (mask) ready[nReady++] = Ready{fd, mask, it->second.generation};
    }
    for (int i = 0; i < nReady; ++i) {
        // Events left undispatched here are not lost: the sockets are registered level-triggered,
        // so epoll reports them again while the condition lasts.
        if (watchSet(watchVariable)) return;
        auto it = handlers_.find(ready[i].fd);
        if (it == handlers_.end() || it->second.generation != ready[i].generation) continue;
        Handler h = it->second;
        h.proc(h.clientData, ready[i].mask);
    }
    if (watchSet(watchVariable)) return;
    runTriggers();
    // Due tasks run one per pass so that a task that keeps rescheduling
    // itself with delay 0 cannot starve the sockets.
    if (watchSet(watchVariable)) return;
    runDueTask();
}

// Nested calls save and restore loopThread_ and count loopDepth_, so isLoopThread stays true after
// an inner loop returns, and the loop counts as stopped only when the outermost one ends.
void TaskScheduler::doEventLoop(volatile char *watchVariable) {
    std::thread::id previous = loopThread_.load();
    loopThread_ = std::this_thread::get_id();
    lastLoopThread_ = std::this_thread::get_id();
    ++loopDepth_;
    while (!watchSet(watchVariable)) runOnce(watchVariable);
    --loopDepth_;
    loopThread_ = previous;
}

}  // namespace corvane::rtsp
