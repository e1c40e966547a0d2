// The frame cache of a playback controller: the most recent frames, oldest
// first, within a byte budget, with a cursor for stepping and playing from
// memory. The cursor works like a list iterator: it is on a frame or at the
// end; stepping forward returns the frame at the cursor and moves on,
// stepping backward moves back and returns the frame there.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "playout/MediaFrame.h"
#include "rtsp/UsageEnvironment.h"
#include "support/Mutex.h"

namespace corvane::media {

class Cache {
  public:
    enum DIRECTION { BACKWARD = -1, FORWARD = 1 };  // negative steps backward, else forward
    enum CACHE_STATUS { FRAME_FOUND = 0, NO_FRAME = 1, JUMP_MARK = 2 };

    // capacity 0 disables the cache entirely.
    Cache(rtsp::UsageEnvironment &env, unsigned capacity, std::shared_ptr<MemCounter> memCounter);

    // Stores a frame. When the counted bytes exceed the budget, the oldest
    // frame goes first (one per call: the budget is approached, not enforced
    // exactly). The cursor follows the new frame when moveCursor is set or
    // when it was at the end.
    void add(const MediaFramePtr &frame, bool moveCursor);
    // Forward from a frame with a jump mark returns that frame with
    // JUMP_MARK and drops it and everything after it: the material beyond a
    // jump is not continuous with what precedes it.
    MediaFramePtr advance(int direction, CACHE_STATUS *status);
    // Positions the cursor on the first frame of second `seconds`. Returns
    // true only when such a frame is cached (see the .cpp for the rest).
    bool jumpToTimestamp(long seconds, bool clear);
    // Times of the oldest and newest frame; false (both zero) when empty or
    // disabled.
    bool boundaries(timeval *first, timeval *last) const;
    // Marks every frame of the cursor frame's second.
    void markJump();
    MediaFramePtr head(CACHE_STATUS *status) const;
    MediaFramePtr tail(CACHE_STATUS *status) const;

    // The cached frames, oldest first (a copy: the cache may change meanwhile).
    std::vector<MediaFramePtr> frames() const;
    // Puts the cursor on the frame after `frame` (found by identity, newest
    // first); false, cursor unchanged, when it is not cached. Null: the
    // cursor goes to the end.
    bool placeCursorAfter(const MediaFrame *frame);

    size_t frameCount() const;
    // Cursor position: 0 is the oldest frame, frameCount() the end.
    size_t cursorPosition() const;
    int64_t capacity() const { return capacity_; }

  private:
    // Bisections by position; both return frames_.size() when nothing matches.
    size_t searchFirst(long seconds) const;
    size_t searchFirstMoreThan(long seconds) const;
    void eraseFrom(size_t pos);

    const int64_t capacity_;
    std::shared_ptr<MemCounter> memCounter_;
    mutable Mutex mutex_;
    std::deque<MediaFramePtr> frames_;
    size_t cursor_ = 0;
};

}  // namespace corvane::media
