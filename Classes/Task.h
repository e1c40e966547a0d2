// A thread wrapper and a queue-served worker thread.
//
// corvane::Thread runs execute() on a thread of its own; once detached, the
// object deletes itself when execute() returns (whichever of the two comes
// last: the end of execute() or the detach). corvane::Task serves a queue of
// opaque items one at a time with process(), until stop() is called.
//
// Threads: push(), pop(), isReady(), stop() and a subclass's clear() may be
// called from any thread; they share the task's one lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane {

class ThreadException : public std::runtime_error {
  public:
    explicit ThreadException(const std::string &message) : std::runtime_error(message) {}
};

class Thread {
  public:
    virtual ~Thread();
    // Starts the thread running execute(). Throws ThreadException when the
    // system cannot create it.
    void start();
    // Lets the thread go: the object then belongs to the thread, which
    // deletes it when execute() returns. The caller must not touch it after.
    void detach();
    bool detached() const { return detached_; }
    // Waits for an attached thread to end. An attached thread must be
    // stopped and joined before its object is deleted: the destructor of a
    // subclass runs before the base joins.
    void join();

  protected:
    Thread() = default;
    virtual void execute() = 0;

  private:
    static void *run(void *self);

    pthread_t handle_{};
    bool started_ = false;
    // Guards detached_, finished_ and joined_ (the self-deletion and the join).
    std::mutex lifeMutex_;
    bool detached_ = false;
    bool finished_ = false;
    bool joined_ = false;
};

class Task : public Thread {
  public:
    explicit Task(std::string name);
    ~Task() override;

    // Appends an item (never refused) and wakes the worker.
    void push(void *item);
    // Takes the first item, or null when the queue is empty.
    void *pop();
    // True while no more than the maximum number of items wait.
    virtual bool isReady();
    void setMaxQueueSize(int size);
    // Ends the worker after the item in progress; a waiting worker wakes.
    virtual void stop();
    bool isStopped() const { return stopFlag_.load(); }
    // For long operations in process() that poll the flag.
    const std::atomic<bool> *getStopFlagPtr() const { return &stopFlag_; }
    const std::string &name() const { return name_; }
    // Items waiting now.
    size_t queued();

  protected:
    void execute() override;
    virtual void init() {}
    // Serves one item; a negative result ends the worker.
    virtual void process(void *item, int *result) = 0;

    // Guards queue_ and maxQueueSize_; the only lock of a task.
    std::mutex mutex_;
    std::condition_variable cond_;
    std::list<void *> queue_;

  private:
    std::atomic<bool> stopFlag_{false};
    int maxQueueSize_ = 100;
    std::string name_;
};

}  // namespace corvane
