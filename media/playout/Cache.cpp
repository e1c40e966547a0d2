#include "playout/Cache.h"

namespace corvane::media {

static long secondOf(const MediaFramePtr &f) {
    return static_cast<long>(f->time.tv_sec);
}

Cache::Cache(rtsp::UsageEnvironment &env, unsigned capacity, std::shared_ptr<MemCounter> memCounter)
    : capacity_(capacity), memCounter_(std::move(memCounter)) {}

void Cache::add(const MediaFramePtr &frame, bool moveCursor) {
    if (!frame) return;
    MutexGuard g(mutex_);
    if (capacity_ == 0) return;
    if (memCounter_ && memCounter_->value() > capacity_ && !frames_.empty()) {
        // The cursor stays on the same frame, or moves to the next one when
        // it was on the frame that goes.
        frames_.pop_front();
        if (cursor_ > 0) --cursor_;
    }
    frames_.push_back(frame);
    frame->charge();
    size_t newest = frames_.size() - 1;
    if (moveCursor || cursor_ >= newest) cursor_ = newest;
}

MediaFramePtr Cache::advance(int direction, CACHE_STATUS *status) {
    MutexGuard g(mutex_);
    CACHE_STATUS dummy;
    if (status == nullptr) status = &dummy;
    *status = FRAME_FOUND;
    if (direction < 0) {
        if (cursor_ == 0 || frames_.empty()) {
            *status = NO_FRAME;
            return nullptr;
        }
        --cursor_;
        return frames_[cursor_];
    }
    if (capacity_ == 0 || cursor_ >= frames_.size()) {
        *status = NO_FRAME;
        return nullptr;
    }
    MediaFramePtr f = frames_[cursor_];
    if (f->jumpMark != 0) {
        *status = JUMP_MARK;
        eraseFrom(cursor_);
        cursor_ = frames_.size();
        return f;
    }
    ++cursor_;
    return f;
}

void Cache::eraseFrom(size_t pos) {
    if (pos < frames_.size())
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(pos), frames_.end());
    if (cursor_ > frames_.size()) cursor_ = frames_.size();
}

size_t Cache::searchFirst(long seconds) const {
    size_t n = frames_.size();
    if (capacity_ == 0 || n == 0) return n;
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        long s = secondOf(frames_[mid]);
        if (s < seconds) {
            lo = mid + 1;
        } else if (s > seconds) {
            hi = mid;
        } else {
            // Walk back to the first frame of this second.
            while (mid > 0 && secondOf(frames_[mid - 1]) == seconds) --mid;
            return mid;
        }
    }
    return n;
}

size_t Cache::searchFirstMoreThan(long seconds) const {
    size_t n = frames_.size();
    if (capacity_ == 0 || n == 0) return n;
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (secondOf(frames_[mid]) <= seconds) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo >= n) return n;
    long s = secondOf(frames_[lo]);
    while (lo > 0 && secondOf(frames_[lo - 1]) == s) --lo;
    return lo;
}

// Outcomes, by where `seconds` falls (whole seconds compared):
//  - empty cache: false;
//  - before the oldest frame: with `clear` the cache is emptied, else the
//    cursor goes to the second-oldest frame; false;
//  - within the cached range: true with the cursor on the first frame of
//    that second; when there is none (a gap), everything from the first
//    later frame on is dropped, the cursor goes to the end, false (the server
//    resends from `seconds`);
//  - after the newest frame: with `clear` the newest second is marked as a
//    jump; the cursor goes to the end; false.
bool Cache::jumpToTimestamp(long seconds, bool clear) {
    MutexGuard g(mutex_);
    if (frames_.empty()) return false;
    if (seconds < secondOf(frames_.front())) {
        if (clear) {
            frames_.clear();
            cursor_ = 0;
        } else {
            cursor_ = frames_.size() > 1 ? 1 : frames_.size();
        }
        return false;
    }
    long newest = secondOf(frames_.back());
    if (seconds <= newest) {
        size_t pos = searchFirst(seconds);
        if (pos < frames_.size()) {
            cursor_ = pos;
            return true;
        }
        eraseFrom(searchFirstMoreThan(seconds));
        cursor_ = frames_.size();
        return false;
    }
    if (clear) {
        for (size_t i = frames_.size(); i-- > 0 && secondOf(frames_[i]) == newest;) frames_[i]->jumpMark = 1;
    }
    cursor_ = frames_.size();
    return false;
}

bool Cache::boundaries(timeval *first, timeval *last) const {
    MutexGuard g(mutex_);
    timeval zero{};
    if (first != nullptr) *first = zero;
    if (last != nullptr) *last = zero;
    if (capacity_ == 0 || frames_.empty()) return false;
    if (first != nullptr) *first = frames_.front()->time;
    if (last != nullptr) *last = frames_.back()->time;
    return true;
}

void Cache::markJump() {
    MutexGuard g(mutex_);
    if (capacity_ == 0 || cursor_ >= frames_.size()) return;
    long s = secondOf(frames_[cursor_]);
    for (size_t i = cursor_; i < frames_.size() && secondOf(frames_[i]) == s; ++i) frames_[i]->jumpMark = 1;
    for (size_t i = cursor_; i-- > 0 && secondOf(frames_[i]) == s;) frames_[i]->jumpMark = 1;
}

MediaFramePtr Cache::head(CACHE_STATUS *status) const {
    MutexGuard g(mutex_);
    bool empty = frames_.empty();
    if (status != nullptr) *status = empty ? NO_FRAME : FRAME_FOUND;
    return empty ? nullptr : frames_.front();
}

MediaFramePtr Cache::tail(CACHE_STATUS *status) const {
    MutexGuard g(mutex_);
    bool empty = frames_.empty();
    if (status != nullptr) *status = empty ? NO_FRAME : FRAME_FOUND;
    return empty ? nullptr : frames_.back();
}

std::vector<MediaFramePtr> Cache::frames() const {
    MutexGuard g(mutex_);
    return std::vector<MediaFramePtr>(frames_.begin(), frames_.end());
}

bool Cache::placeCursorAfter(const MediaFrame *frame) {
    MutexGuard g(mutex_);
    if (frame == nullptr) {
        cursor_ = frames_.size();
        return true;
    }
    for (size_t i = frames_.size(); i-- > 0;) {
        if (frames_[i].get() != frame) continue;
        cursor_ = i + 1;
        return true;
    }
    return false;
}

size_t Cache::frameCount() const {
    MutexGuard g(mutex_);
    return frames_.size();
}

size_t Cache::cursorPosition() const {
    MutexGuard g(mutex_);
    return cursor_;
}

}  // namespace corvane::media
