/*
 * Runs an object's execute() on a pthread and settles who frees the object, then builds on that a
 * worker that handles queued pointers one by one, oldest first. start() must come first, since
 * join() and detach() do nothing before it. The object is then either joined by its owner or
 * detached to delete itself.
 */
#include "Classes/Task.h"

#include <cerrno>
#include <cstdio>

namespace corvane {

Thread::~Thread() {
    // An attached thread is joined; a detached one is deleting itself.
    bool join = false;
    {
        std::lock_guard<std::mutex> g(lifeMutex_);
        join = started_ && !detached_ && !joined_ && !pthread_equal(handle_, pthread_self());
    }
    // Joined outside the lock: run() needs lifeMutex_ to set finished_ before the thread can end,
    // so holding it here would deadlock.
    if (join) pthread_join(handle_, nullptr);
}

void Thread::start() {
    if (pthread_create(&handle_, nullptr, &Thread::run, this) != 0)
        throw ThreadException(
            "Can not create thread: not enough system resources to create a process for the new thread");
    started_ = true;
}

void Thread::join() {
    {
        std::lock_guard<std::mutex> g(lifeMutex_);
        if (!started_ || detached_ || joined_) return;
        joined_ = true;
    }
    pthread_join(handle_, nullptr);
}

void Thread::detach() {
    bool finished = false;
    {
        std::lock_guard<std::mutex> g(lifeMutex_);
        if (detached_ || !started_ || joined_) return;
        pthread_detach(handle_);
        detached_ = true;
        // Each side sets its own flag and reads the other's under one lock, so exactly one of
        // detach() and run() sees both set and deletes. The delete comes after the guard's scope
        // because the mutex is a member.
        finished = finished_;
    }
    if (finished) delete this;
}

void *Thread::run(void *self) {
    auto *thread = static_cast<Thread *>(self);
    thread->execute();
    bool detached = false;
    {
        std::lock_guard<std::mutex> g(thread->lifeMutex_);
        thread->finished_ = true;
        detached = thread->detached_;
    }
    if (detached) delete thread;
    return nullptr;
}

Task::Task(std::string name) : name_(std::move(name)) {}

Task::~Task() = default;

void Task::push(void *item) {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(item);
    cond_.notify_one();
}

void *Task::pop() {
    std::lock_guard<std::mutex> g(mutex_);
    if (queue_.empty()) return nullptr;
    void *item = queue_.front();
    queue_.pop_front();
    return item;
}

bool Task::isReady() {
    std::lock_guard<std::mutex> g(mutex_);
    // The bound is inclusive: at the default 100, 100 waiting items give true and 101 give false.
    return static_cast<long>(queue_.size()) <= maxQueueSize_;
}

size_t Task::queued() {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size();
}

void Task::setMaxQueueSize(int size) {
    std::lock_guard<std::mutex> g(mutex_);
    maxQueueSize_ = size;
}

void Task::stop() {
    // Set under the lock: the worker notices it only under the lock too, so
    // a detached task cannot delete itself while this still holds the lock.
    std::lock_guard<std::mutex> g(mutex_);
    stopFlag_.store(true);
    cond_.notify_all();
}

void Task::execute() {
    fprintf(stderr, "(%s): started!", name_.c_str());
    init();
    for (;;) {
        void *item = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return !queue_.empty() || stopFlag_.load(); });
            // Stop is tested before an item is taken, so items still waiting stay in the queue
            // unprocessed.
            if (stopFlag_.load()) return;
            item = queue_.front();
            queue_.pop_front();
        }
        int result = 0;
        // Runs without the lock, so other threads can push() or stop() meanwhile.
        process(item, &result);
        if (result < 0) {
            fprintf(stderr, "FATAL. result < 0\n");
            return;
        }
    }
}

}  // namespace corvane
