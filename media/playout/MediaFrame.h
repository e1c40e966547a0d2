// A received frame of compressed audio or video (or decoded PCM), shared by
// reference-counted handle between the jitter buffer, the frame cache and the
// decoders. The payload is never changed after the frame has been handed over;
// only the cache writes jumpMark later, under its own lock.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "playout/FramePool.h"
#include "support/Mutex.h"

namespace corvane::media {

// Payload bytes held by one playback controller's frame cache. The cache
// charges a frame when it stores it; the frame gives the bytes back when its
// last handle goes away. The count never goes below 0.
class MemCounter {
  public:
    void add(int64_t bytes);
    void subtract(int64_t bytes);
    int64_t value() const;

  private:
    mutable Mutex mutex_;
    int64_t count_ = 0;
};

struct MediaFrame {
    MediaFrame() = default;
    ~MediaFrame();
    MediaFrame(const MediaFrame &) = delete;
    MediaFrame &operator=(const MediaFrame &) = delete;

    // With spare bytes after the payload for decoders: a block of `pool`
    // when the frame has one, else malloc'ed.
    uint8_t *data = nullptr;
    uint64_t size = 0;
    int32_t mediaType = 0;   // 0 audio, 1 video
    timeval time{};          // presentation time on this device's wall clock
    uint16_t frameType = 0;  // 0 key (every audio frame), 1 P, 2 B, 3 sprite
    uint8_t jumpMark = 0;    // stream is discontinuous after this frame (set by the cache)
    std::string objects;     // object metadata from the frame header
    int64_t seqNo = 0;
    // When the frame arrived from the network, on the playback controller's
    // clock (its last packet's arrival); 0 where not known.
    int64_t arrival = 0;
    std::shared_ptr<MemCounter> memCounter;
    std::shared_ptr<FramePool> pool;  // where data goes back to; null: free()
    int poolClass = -1;               // size class of data in pool

    // Charges the frame's size to its counter once; returns false if it was
    // charged already. Only bytes that were charged are given back.
    bool charge();
    bool isCharged() const { return charged_.load(); }

  private:
    std::atomic<bool> charged_{false};
};

// Handle of a frame; a null handle means "no frame".
using MediaFramePtr = std::shared_ptr<MediaFrame>;

// Spare bytes after the payload of frames built from raw bytes.
constexpr unsigned kFramePadding = 128;

// Builds a frame with a copy of `len` payload bytes followed by `padding`
// zero bytes. Returns null when memory runs out; *failedPart then names what
// could not be had: 0 the frame record, 1 the payload block.
MediaFramePtr allocateMediaFrame(const uint8_t *payload, size_t len, size_t padding, int *failedPart);
// The same with the frame record and the payload taken from a stream's pool
// (a null pool: as above).
MediaFramePtr allocateMediaFrame(const std::shared_ptr<FramePool> &pool, const uint8_t *payload, size_t len,
                                 size_t padding, int *failedPart);

}  // namespace corvane::media
