/*
 * Wraps pthread mutexes and condition variables; failed initialisation aborts, while results of
 * later calls are not reported.
 */
#include "support/Mutex.h"

#include "support/Assert.h"

namespace corvane {

Mutex::Mutex() {
    pthread_mutexattr_t attr;
    int ret = pthread_mutexattr_init(&attr);
    CORVANE_ASSERT(ret == 0, "ret != -1", "impl/Mutex");
    ret = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    CORVANE_ASSERT(ret == 0, "ret != -1", "impl/Mutex");
    ret = pthread_mutex_init(&mutex_, &attr);
    // The initialised mutex no longer needs the attributes.
    pthread_mutexattr_destroy(&attr);
    CORVANE_ASSERT(ret == 0, "ret != -1", "impl/Mutex");
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex_);
}

void Mutex::lock() {
    pthread_mutex_lock(&mutex_);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mutex_);
}

// Also succeeds when the calling thread already holds the lock; each success needs its own
// unlock().
bool Mutex::try_lock() {
    return pthread_mutex_trylock(&mutex_) == 0;
}

Cond::Cond() {
    int ret = pthread_cond_init(&cond_, nullptr);
    CORVANE_ASSERT(ret == 0, "ret != -1", "impl/Mutex");
}

Cond::~Cond() {
    pthread_cond_destroy(&cond_);
}

void Cond::signal() {
    pthread_cond_signal(&cond_);
}

void Cond::broadcast() {
    pthread_cond_broadcast(&cond_);
}

// Gives up one lock level while sleeping, so a second hold would shut out the signalling thread.
// Wakeups can be spurious: callers recheck their condition.
void Cond::wait() {
    pthread_cond_wait(&cond_, &mutex_);
}

}  // namespace corvane
