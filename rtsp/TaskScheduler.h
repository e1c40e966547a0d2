// Single-threaded event loop of the RTSP library: socket readiness handlers,
// delayed tasks and event triggers. Everything except wakeUp() and
// triggerEvent() must be called on the thread that runs doEventLoop() (or,
// before the loop runs, on the thread that will run it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::rtsp {

class TaskScheduler {
  public:
    using TaskFunc = void(void *clientData);
    using TaskToken = uint64_t;
    using EventTriggerId = uint32_t;
    using BackgroundHandlerProc = void(void *clientData, int mask);
    enum { SOCKET_READABLE = 1, SOCKET_WRITABLE = 2, SOCKET_EXCEPTION = 4 };

    // Longest time the loop sleeps before it looks at the watch byte again,
    // so that a watch byte set from another thread without wakeUp() is seen.
    // Each of these wake-ups costs as much as a packet's; 50 ms keeps them a
    // small share of a video stream's and is still unnoticeable at shut-down.
    static constexpr int kMaxSleep_ms = 50;

    static std::unique_ptr<TaskScheduler> createNew();
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler &) = delete;
    TaskScheduler &operator=(const TaskScheduler &) = delete;

    // Runs until *watchVariable != 0 (forever when null). May be nested: a
    // handler may run an inner loop with its own watch byte, which is how
    // blocking requests wait on the loop thread.
    void doEventLoop(volatile char *watchVariable = nullptr);
    // Any thread: makes the loop re-check its watch byte at once.
    void wakeUp();
    // A watch byte written by one thread and read by the loop on another must
    // go through these: `volatile` alone is not synchronisation, and the
    // release store makes what the writer did before it visible to the loop.
    static void setWatch(volatile char *watchVariable) {
        __atomic_store_n(watchVariable, char{1}, __ATOMIC_RELEASE);
    }
    static bool watchSet(const volatile char *watchVariable) {
        return watchVariable != nullptr && __atomic_load_n(watchVariable, __ATOMIC_ACQUIRE) != 0;
    }

    // Runs proc(clientData) once, no earlier than `microseconds` from now.
    // Returns a token that is never 0.
    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc *proc, void *clientData);
    // Cancels the task if still pending; always sets token to 0.
    void unscheduleDelayedTask(TaskToken &token);

    // Up to kMaxTriggers triggers exist at once; 0 means none could be made.
    static constexpr unsigned kMaxTriggers = 64;
    EventTriggerId createEventTrigger(TaskFunc *handler);
    void deleteEventTrigger(EventTriggerId id);
    // Any thread: the handler runs once on the loop thread with clientData.
    // Triggering again before it ran replaces the clientData.
    void triggerEvent(EventTriggerId id, void *clientData = nullptr);

    // conditionSet is a mask of SOCKET_*; 0 is the same as disabling.
    void setBackgroundHandling(int socket, int conditionSet, BackgroundHandlerProc *handler,
                               void *clientData);
    void disableBackgroundHandling(int socket);

    // True on the thread that is running doEventLoop() at this moment.
    bool isLoopThread() const;
    // True while some thread runs doEventLoop(); any thread may ask.
    bool isLoopRunning() const { return loopDepth_.load() > 0; }
    // True when the calling thread may run the loop itself (for instance to
    // wait for an answer): it is running it now, or no loop runs and it is
    // the thread that ran the loop last (or the loop never ran). Any other
    // thread must wait for the loop's thread to do the work.
    bool mayDriveLoop() const;

  private:
    TaskScheduler(int epollFd, int wakeFd);
    using Clock = std::chrono::steady_clock;

    struct Task {
        TaskFunc *proc = nullptr;
        void *clientData = nullptr;
        TaskToken token = 0;
    };
    struct Handler {
        int conditionSet = 0;
        BackgroundHandlerProc *proc = nullptr;
        void *clientData = nullptr;
        uint64_t generation = 0;
    };
    struct Trigger {
        TaskFunc *handler = nullptr;
        void *clientData = nullptr;
        bool pending = false;
    };

    void runOnce(volatile char *watchVariable);
    bool runDueTask();
    void runTriggers();
    int sleepTime_ms() const;

    int epollFd_ = -1;
    int wakeFd_ = -1;

    using TaskQueue = std::multimap<Clock::time_point, Task>;
    using TaskIndex = std::unordered_map<TaskToken, TaskQueue::iterator>;
    TaskQueue tasks_;
    TaskIndex taskIndex_;
    // Entries of tasks that ran or were cancelled, reused by the next ones:
    // timers rescheduled with every packet or frame then allocate nothing.
    static constexpr size_t kSpareTaskNodes = 16;
    std::vector<TaskQueue::node_type> spareTasks_;
    std::vector<TaskIndex::node_type> spareIndex_;
    void retireTask(TaskQueue::iterator it);
    TaskToken nextToken_ = 1;

    std::unordered_map<int, Handler> handlers_;
    uint64_t nextGeneration_ = 1;

    std::mutex triggerMutex_;  // guards triggers_ against triggerEvent() from other threads
    Trigger triggers_[kMaxTriggers];
    std::atomic<bool> anyTriggerPending_{false};

    std::atomic<std::thread::id> loopThread_{};
    std::atomic<std::thread::id> lastLoopThread_{};
    std::atomic<int> loopDepth_{0};
};

}  // namespace corvane::rtsp
