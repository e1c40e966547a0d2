// Recursive locks, as the media engine and the player interface use them:
// the engine calls back into its owner while holding locks, and the owner
// may call straight back in on the same thread.
#pragma once

#include <pthread.h>

namespace corvane {

class Mutex {
  public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock();
    void unlock();
    bool try_lock();

  protected:
    pthread_mutex_t mutex_;
};

// A Mutex with a condition variable. wait() must be called with the object's
// own mutex held exactly once by the caller.
class Cond : public Mutex {
  public:
    Cond();
    ~Cond() override;

    void signal();
    void broadcast();
    void wait();

  private:
    pthread_cond_t cond_;
};

// Scoped holder: locks on construction, unlocks on destruction unless already
// released. release()/acquire() let a holder drop the lock around calls into
// its owner and take it back.
class MutexGuard {
  public:
    explicit MutexGuard(Mutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() {
        if (held_) mutex_.unlock();
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    void release() {
        if (held_) {
            held_ = false;
            mutex_.unlock();
        }
    }
    void acquire() {
        if (!held_) {
            mutex_.lock();
            held_ = true;
        }
    }

  private:
    Mutex &mutex_;
    bool held_ = true;
};

}  // namespace corvane
