// Memory blocks of one stream's frames (payloads and frame records), reused
// instead of going back to the allocator for every frame. Blocks come in
// size classes, four per power of two from 64 bytes up; a returned block is
// kept for the next frame of its class up to a byte bound set by the stream
// (its frame-cache budget plus some slack for the jitter buffer), beyond
// which it goes back to the allocator. Closing the pool frees what it keeps;
// blocks still out when it closes are freed as they come back. Frames hold
// the pool by shared handle, so a frame that outlives its stream returns its
// block safely.
//
// Under AddressSanitizer a kept block is poisoned, and a handed-out block is
// addressable only up to the size asked for: a read or write past a frame's
// payload or into a returned block is reported as it would be without the
// pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace corvane::media {

class FramePool {
  public:
    // Number of size classes; sizes above the largest class are not pooled.
    static constexpr int kClasses = 4 * 21 + 1;  // 64 bytes .. 128 MiB
    static constexpr size_t kMinBlock = 64;

    struct Counters {
        uint64_t allocations = 0;  // blocks taken from the allocator
        uint64_t reuses = 0;       // requests served by a kept block
        uint64_t outstanding = 0;  // blocks handed out and not yet returned
        uint64_t kept = 0;         // blocks kept for reuse
        uint64_t keptBytes = 0;
        uint64_t freed = 0;  // blocks given back to the allocator (bound, close, unpooled)
    };

    // A handed-out block: its memory and size class (-1: not pooled).
    struct Block {
        void *memory = nullptr;
        int sizeClass = -1;
    };

    explicit FramePool(size_t keptLimitBytes);
    ~FramePool();
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;

    // A block of at least `size` bytes; memory is null when none can be had.
    // With `larger`, a kept block of up to two classes above serves the
    // request when its own class has none (payload sizes wander a little
    // from one picture to the next; frame records never do).
    Block acquire(size_t size, bool larger);
    void release(const Block &block);
    // Frees every kept block; from now on returned blocks are freed at once.
    void close();
    Counters counters() const;

    // The class of a size (-1 above the largest) and the capacity of a class.
    static int classOf(size_t size);
    static size_t capacityOf(int sizeClass);

  private:
    const size_t keptLimit_;
    mutable std::mutex mutex_;  // guards everything below; a leaf: nothing else is taken under it
    bool closed_ = false;
    std::vector<void *> kept_[kClasses];
    Counters counters_;
};

// Standard allocator over a pool, for frame records made by
// std::allocate_shared (the record and its reference counts in one block).
template <class T>
class FramePoolAllocator {
  public:
    using value_type = T;
    explicit FramePoolAllocator(std::shared_ptr<FramePool> pool) : pool_(std::move(pool)) {}
    template <class U>
    FramePoolAllocator(const FramePoolAllocator<U> &other) : pool_(other.pool()) {}

    T *allocate(size_t n) {
        FramePool::Block b = pool_->acquire(n * sizeof(T), false);
        if (b.memory == nullptr) throw std::bad_alloc();
        return static_cast<T *>(b.memory);
    }
    void deallocate(T *p, size_t n) { pool_->release({p, FramePool::classOf(n * sizeof(T))}); }

    const std::shared_ptr<FramePool> &pool() const { return pool_; }
    template <class U>
    bool operator==(const FramePoolAllocator<U> &o) const {
        return pool_ == o.pool();
    }
    template <class U>
    bool operator!=(const FramePoolAllocator<U> &o) const {
        return pool_ != o.pool();
    }

  private:
    std::shared_ptr<FramePool> pool_;
};

}  // namespace corvane::media
