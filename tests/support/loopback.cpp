#include "loopback.h"

#include <unistd.h>

#include <atomic>

namespace corvane::test {

std::string uniqueLoopback() {
    static std::atomic<unsigned> counter{0};
    // 32 addresses per process before reuse; pids spread processes over the
    // rest of 127/8, skipping .0 and .255 in the last byte and the 127.0.0.x range.
    unsigned long n = static_cast<unsigned long>(::getpid()) * 32 + (counter++ % 32);
    unsigned c = 1 + n % 254;
    n /= 254;
    unsigned b = n % 256;
    n /= 256;
    unsigned a = 1 + n % 254;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace corvane::test
