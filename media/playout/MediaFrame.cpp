/*
 * Builds frames, returns their memory and keeps the byte count of cached payloads. Both builders
 * copy the payload, zero the padding and set the size; they differ in whether the record and
 * payload come from malloc and new or from a pool. The destructor undoes either, choosing by the
 * frame's pool handle, and gives back the bytes if charge() had counted them. Size must therefore
 * not change once a frame is charged.
 */
#include "playout/MediaFrame.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::media {

void MemCounter::add(int64_t bytes) {
    MutexGuard g(mutex_);
    count_ += bytes;
}

void MemCounter::subtract(int64_t bytes) {
    MutexGuard g(mutex_);
    count_ -= bytes;
    if (count_ < 0) count_ = 0;
}

int64_t MemCounter::value() const {
    MutexGuard g(mutex_);
    return count_;
}

bool MediaFrame::charge() {
    // The atomic exchange lets one caller win, so a frame stored twice is counted once. A frame
    // without a counter is still marked as charged.
    if (charged_.exchange(true)) return false;
    if (memCounter) memCounter->add(static_cast<int64_t>(size));
    return true;
}

MediaFrame::~MediaFrame() {
    if (charged_.load() && memCounter) memCounter->subtract(static_cast<int64_t>(size));
    if (pool)
        pool->release({data, poolClass});
    else
        std::free(data);
}

MediaFramePtr allocateMediaFrame(const uint8_t *payload, size_t len, size_t padding, int *failedPart) {
    MediaFrame *frame = new (std::nothrow) MediaFrame();
    if (frame == nullptr) {
        if (failedPart != nullptr) *failedPart = 0;
        return nullptr;
    }
    frame->data = static_cast<uint8_t *>(std::malloc(len + padding));
    if (frame->data == nullptr) {
        if (failedPart != nullptr) *failedPart = 1;
        // data is still null here, so the destructor's free() does nothing.
        delete frame;
        return nullptr;
    }
    if (len > 0 && payload != nullptr) std::memcpy(frame->data, payload, len);
    std::memset(frame->data + len, 0, padding);
    // Padding is left out of size, and so out of the memory count as well.
    frame->size = len;
    // Converting from a unique_ptr leaves it the owner if the control block
    // cannot be had, so the frame is freed exactly once either way.
    std::unique_ptr<MediaFrame> owner(frame);
    try {
        return MediaFramePtr(std::move(owner));
    } catch (const std::bad_alloc &) {
        // A missing control block is reported as the frame record, since the payload was already
        // there.
        if (failedPart != nullptr) *failedPart = 0;
        return nullptr;
    }
}

MediaFramePtr allocateMediaFrame(const std::shared_ptr<FramePool> &pool, const uint8_t *payload, size_t len,
                                 size_t padding, int *failedPart) {
    if (!pool) return allocateMediaFrame(payload, len, padding, failedPart);
    MediaFramePtr frame;
    try {
        // Record and reference counts in one pooled block.
        frame = std::allocate_shared<MediaFrame>(FramePoolAllocator<MediaFrame>(pool));
    } catch (const std::bad_alloc &) {
        if (failedPart != nullptr) *failedPart = 0;
        return nullptr;
    }
    FramePool::Block block = pool->acquire(len + padding, true);
    // Returning drops the frame, which sends its record back to the pool; data and pool are still
    // null, so no payload is released.
    if (block.memory == nullptr) {
        if (failedPart != nullptr) *failedPart = 1;
        return nullptr;
    }
    frame->data = static_cast<uint8_t *>(block.memory);
    frame->pool = pool;
    // Stored rather than worked out again from the length: acquire() may have served the request
    // from a larger class.
    frame->poolClass = block.sizeClass;
    if (len > 0 && payload != nullptr) std::memcpy(frame->data, payload, len);
    std::memset(frame->data + len, 0, padding);
    frame->size = len;
    return frame;
}

}  // namespace corvane::media
