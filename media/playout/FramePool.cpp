/*
 * Recycles memory blocks through one free list per size class. acquire() rounds a request up to a
 * class and takes a kept block or falls back to malloc; release() puts the block back on the list
 * of its class while the byte bound allows, else frees it. The class travels with the block and
 * has to come back unchanged, since it selects both the list and the capacity that is counted. One
 * mutex covers the lists, the counters and the closed flag.
 */
#include "playout/FramePool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_POOL_ASAN 1
#endif
#endif

#ifdef CORVANE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace corvane::media {

namespace {
constexpr int kFirstShift = 6;  // 64 bytes: class 0
}

// Rounds up to a class, the inverse of capacityOf(). Size 100 gives k = 6, base 64, step 16 and j
// = 3, so class 3, whose capacity is 64 + 3 * 16 = 112. Using size - 1 keeps an exact power in the
// lower octave: 128 is class 4 with capacity 128.
int FramePool::classOf(size_t size) {
    if (size <= kMinBlock) return 0;
    // Octave k holds the sizes in (2^k, 2^(k+1)], in four steps of 2^k / 4.
    int k = 63 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
    size_t base = size_t{1} << k;
    size_t step = base >> 2;
    int j = static_cast<int>((size - base + step - 1) / step);  // 1..4
    int c = (k - kFirstShift) * 4 + j;
    return c < kClasses ? c : -1;
}

size_t FramePool::capacityOf(int sizeClass) {
    if (sizeClass <= 0) return kMinBlock;
    int k = (sizeClass - 1) / 4 + kFirstShift;
    int j = (sizeClass - 1) % 4 + 1;
    size_t base = size_t{1} << k;
    return base + static_cast<size_t>(j) * (base >> 2);
}

FramePool::FramePool(size_t keptLimitBytes) : keptLimit_(keptLimitBytes) {}

FramePool::~FramePool() {
    close();
}

FramePool::Block FramePool::acquire(size_t size, bool larger) {
    int c = classOf(size);
    if (c >= 0) {
        std::lock_guard<std::mutex> g(mutex_);
        // Clamped so that a request near the top does not search past the last list.
        int last = larger ? std::min(c + 2, kClasses - 1) : c;
        for (int k = c; k <= last; ++k) {
            if (kept_[k].empty()) continue;
            void *p = kept_[k].back();
            kept_[k].pop_back();
            --counters_.kept;
            counters_.keptBytes -= capacityOf(k);
            ++counters_.reuses;
            ++counters_.outstanding;
            POOL_UNPOISON(p, size);
            // The class of the list the block came from, which may be above the request's own;
            // release() needs the real one.
            return {p, k};
        }
    }
    // Allocated outside the lock, at full class capacity so that the block can later serve any
    // size of its class.
    void *p = std::malloc(c >= 0 ? capacityOf(c) : size);
    if (p == nullptr) return {};
    {
        std::lock_guard<std::mutex> g(mutex_);
        ++counters_.allocations;
        ++counters_.outstanding;
    }
    if (c >= 0) POOL_POISON(static_cast<char *>(p) + size, capacityOf(c) - size);
    return {p, c};
}

void FramePool::release(const Block &block) {
    if (block.memory == nullptr) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (counters_.outstanding > 0) --counters_.outstanding;
        // The bound counts class capacities, not requested sizes: with a limit of 200 and 112
        // bytes kept, another 112-byte block is freed.
        size_t cap = block.sizeClass >= 0 ? capacityOf(block.sizeClass) : 0;
        if (block.sizeClass >= 0 && !closed_ && counters_.keptBytes + cap <= keptLimit_) {
            // Reserve the slot first: a vector that cannot grow frees the
            // block instead of losing it.
            try {
                kept_[block.sizeClass].push_back(block.memory);
                ++counters_.kept;
                counters_.keptBytes += cap;
                POOL_POISON(block.memory, cap);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
        ++counters_.freed;
        // The tail beyond the requested size may still be poisoned, so the whole block is opened
        // before the allocator gets it back.
        if (block.sizeClass >= 0) POOL_UNPOISON(block.memory, cap);
    }
    std::free(block.memory);
}

void FramePool::close() {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under the mutex release() checks it with, so no block can join a list after it has been
    // emptied. A second close() finds the lists empty and frees nothing more.
    closed_ = true;
    for (int c = 0; c < kClasses; ++c) {
        for (void *p : kept_[c]) {
            POOL_UNPOISON(p, capacityOf(c));
            std::free(p);
            ++counters_.freed;
        }
        // Swapping with an empty vector gives up the list's own storage too, which clear() would
        // keep.
        std::vector<void *>().swap(kept_[c]);
    }
    counters_.kept = 0;
    counters_.keptBytes = 0;
}

FramePool::Counters FramePool::counters() const {
    std::lock_guard<std::mutex> g(mutex_);
    return counters_;
}

}  // namespace corvane::media
