// The engine's locks: recursion, early release and re-acquisition, and the
// condition's wake-up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/Mutex.h"

namespace corvane::media {
namespace {

bool lockedElsewhere(Mutex &m) {
    return std::async(std::launch::async,
                      [&] {
                          if (!m.try_lock()) return true;
                          m.unlock();
                          return false;
                      })
        .get();
}

TEST(Mutex, RecursiveGuardReleaseAndAcquire) {
    Mutex m;
    {
        MutexGuard outer(m);
        MutexGuard inner(m);  // the same thread may take it again
        inner.release();
        EXPECT_TRUE(lockedElsewhere(m));  // still held by `outer`
        outer.release();
        outer.release();  // a second release does nothing
        EXPECT_FALSE(lockedElsewhere(m));
        outer.acquire();
        EXPECT_TRUE(lockedElsewhere(m));
    }
    EXPECT_FALSE(lockedElsewhere(m));
}

TEST(Cond, SignalWakesAWaiter) {
    Cond c;
    bool ready = false;
    std::thread waiter([&] {
        c.lock();
        while (!ready) c.wait();
        c.unlock();
    });
    c.lock();
    ready = true;
    c.signal();
    c.unlock();
    waiter.join();  // returns only once the signal has woken the waiter
}

}  // namespace
}  // namespace corvane::media
