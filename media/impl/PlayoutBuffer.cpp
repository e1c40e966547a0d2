#include "media/impl/PlayoutBuffer.h"

#include <cstdio>

#include "media/impl/Assert.h"
#include "media/impl/AudioVideoPlaybackController.h"

namespace corvane::media {

static timeval timeOf(const MediaFramePtr &f) {
    return f->time;
}

void PlayoutList::insert(const MediaFramePtr &frame) {
    MutexGuard g(mutex_);
    CORVANE_MEDIA_ASSERT(frame != nullptr, "frame != 0", "impl/PlayoutBuffer");
    CORVANE_MEDIA_ASSERT(frame->mediaType >= 0 && frame->mediaType < 2, "frame->mediaType < 2",
                         "impl/PlayoutBuffer");
    auto &list = lists_[frame->mediaType];
    if (!list.empty() && toMicros(frame->time) < toMicros(timeOf(list.front()))) {
        std::fprintf(stderr, "%c Jump detected. Clear jitter buffer\n", frame->mediaType == 0 ? 'A' : 'V');
        list.clear();
    }
    list.push_back(frame);
}

int PlayoutList::nextListIndex() const {
    const auto &audio = lists_[0];
    const auto &video = lists_[1];
    if (video.empty() && audio.empty()) return -1;
    if (!video.empty() && (audio.empty() || toMicros(video.front()->time) <= toMicros(audio.front()->time)))
        return 1;
    return 0;
}

MediaFramePtr PlayoutList::getNextFrame(Micros *delay) {
    MutexGuard g(mutex_);
    int idx = nextListIndex();
    if (idx < 0) return nullptr;
    MediaFramePtr f = std::move(lists_[idx].front());
    lists_[idx].pop_front();
    if (delay != nullptr) {
        int nextIdx = nextListIndex();
        if (nextIdx < 0) {
            *delay = 0;
        } else {
            Micros d = toMicros(lists_[nextIdx].front()->time) - toMicros(f->time);
            *delay = (d >= 3 * kMicrosPerSecond || d <= -kMicrosPerSecond) ? 0 : d;
        }
    }
    return f;
}

Micros PlayoutList::length() const {
    MutexGuard g(mutex_);
    Micros span = 0;
    for (const auto &list : lists_) {
        if (list.size() < 2) continue;
        Micros s = toMicros(list.back()->time) - toMicros(list.front()->time);
        if (s > span) span = s;
    }
    return span;
}

size_t PlayoutList::size() const {
    MutexGuard g(mutex_);
    return std::max(lists_[0].size(), lists_[1].size());
}

size_t PlayoutList::count(int mediaType) const {
    MutexGuard g(mutex_);
    return mediaType >= 0 && mediaType < 2 ? lists_[mediaType].size() : 0;
}

void PlayoutList::clear() {
    MutexGuard g(mutex_);
    lists_[0].clear();
    lists_[1].clear();
}

void PlayoutList::print() const {
    MutexGuard g(mutex_);
    for (const auto &f : lists_[0])
        std::fprintf(stderr, "[A] %ld.%ld\n", (long)f->time.tv_sec, (long)f->time.tv_usec);
    for (const auto &f : lists_[1])
        std::fprintf(stderr, "[V] %ld.%ld\n", (long)f->time.tv_sec, (long)f->time.tv_usec);
}

PlayoutBuffer::PlayoutBuffer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                             unsigned jitterMs, std::shared_ptr<Clock> clock)
    : controller_(controller),
      jitterLen_(static_cast<Micros>(jitterMs / 1000) * kMicrosPerSecond +
                 static_cast<Micros>(jitterMs % 1000) * 1000),
      clock_(clock ? std::move(clock) : steadyClock()),
      scheduler_(PlayoutScheduler::forClock(clock_)),
      timer_([this] { playFrame(); }) {}

PlayoutBuffer::~PlayoutBuffer() {
    close();
}

void PlayoutBuffer::close() {
    scheduler_->remove(timer_);
    MutexGuard g(mutex_);
    ends_.clear();
}

void PlayoutBuffer::scheduleTimerAt(Micros due) {
    scheduler_->schedule(timer_, due);
    timerRecorded_ = true;
}

void PlayoutBuffer::cancelTimer() {
    scheduler_->cancel(timer_);
    timerRecorded_ = false;
}

bool PlayoutBuffer::scheduleFrame(const MediaFramePtr &frame) {
    MutexGuard g(mutex_);
    list_.insert(frame);
    if (list_.size() < 2) {
        cancelTimer();
        return true;
    }
    // Paused or not: a paused buffer still plays the one frame that is due,
    // then stops rescheduling (see playFrame).
    if (!timerRecorded_ && list_.length() >= jitterLen_) {
        // The span reached the jitter length when this frame arrived from
        // the network: the schedule starts then rather than now, so that
        // time the frame spent on its way here (a receiving thread held up
        // while many streams start) does not delay every later frame. An
        // arrival not known, or further back than the jitter length (not
        // the network's delay), starts it now.
        Micros now = clock_->now();
        Micros arrived = frame->arrival;
        clockStart_ = arrived > 0 && arrived <= now && now - arrived <= jitterLen_ ? arrived : now;
        scheduleTimerAt(clockStart_);
    }
    return false;
}

bool PlayoutBuffer::endsOf(int mediaType) const {
    return mediaType == kAllMedia ? list_.count(0) + list_.count(1) > 0 : list_.count(mediaType) > 0;
}

bool PlayoutBuffer::runEndActions(bool all) {
    std::vector<std::function<void()>> due;
    {
        MutexGuard g(mutex_);
        for (auto it = ends_.begin(); it != ends_.end();) {
            if (all || !endsOf(it->mediaType)) {
                due.push_back(std::move(it->then));
                it = ends_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &then : due) then();
    return !due.empty();
}

void PlayoutBuffer::endOfMaterial(int mediaType, std::function<void()> then) {
    MutexGuard g(mutex_);
    ends_.push_back({mediaType, std::move(then)});
    // A running chain takes the end up at its next frame; a buffer still
    // filling, starving or paused is woken now.
    if (!timerRecorded_ || paused_) {
        clockStart_ = clock_->now();
        scheduleTimerAt(clockStart_);
    }
}

std::vector<std::function<void()>> PlayoutBuffer::takeEndActions() {
    MutexGuard g(mutex_);
    std::vector<std::function<void()>> out;
    for (auto &end : ends_) out.push_back(std::move(end.then));
    ends_.clear();
    return out;
}

void PlayoutBuffer::playFrame() {
    bool paused = false, ending = false;
    {
        MutexGuard g(mutex_);
        paused = paused_;
    }
    // The material that ended has played out (or nothing plays while
    // paused): its actions run now, after the play call of its last frame.
    bool ended = runEndActions(paused);
    if (paused && ended) return;
    {
        MutexGuard g(mutex_);
        ending = !ends_.empty();
    }
    // Frames of an ended type will not be followed by more: they play even
    // below the two frames that otherwise mean starvation.
    if (list_.size() < 2 && !(ending && list_.size() > 0)) {
        {
            MutexGuard g(mutex_);
            // An end asked for since the check above finds the timer still
            // recorded and leaves its action to this chain.
            if (!ends_.empty()) {
                scheduleTimerAt(clock_->now());
                return;
            }
            timerRecorded_ = false;
        }
        // An end that just played out is no starvation.
        if (!ended) controller_->setState(BUFFERING, 0);
        return;
    }
    Micros d = 0;
    MediaFramePtr f = list_.getNextFrame(&d);
    if (!f) {
        std::fprintf(stderr, "Could not get frame from list (NULL)\n");
        MutexGuard g(mutex_);
        scheduleTimerAt(clock_->now());
        return;
    }
    Micros len = list_.length();
    bool dropped = false;
    while (jitterLen_ + kMaxLatency < len) {
        if (!dropped) {
            timeval tv = fromMicros(len);
            std::fprintf(stderr, "WARNING! Buffer overfull: %ld.%ld. Size: %d frames\n", (long)tv.tv_sec,
                         (long)tv.tv_usec, static_cast<int>(list_.size()));
        }
        dropped = true;
        list_.getNextFrame(nullptr);
        len = list_.length();
    }
    // clockStart does not move over dropped or skipped frames: the frames
    // after them are due in the past and play back to back until the
    // schedule has caught up.
    if (dropped) {
        skipToKey_ = true;
        MutexGuard g(mutex_);
        scheduleTimerAt(clock_->now());
        return;
    }
    if (skipToKey_ && f->frameType != 0) {
        MutexGuard g(mutex_);
        scheduleTimerAt(clock_->now());
        return;
    }
    skipToKey_ = false;
    controller_->playFrame(f, true);
    MutexGuard g(mutex_);
    clockStart_ += d;
    if (!paused_) scheduleTimerAt(clockStart_);
}

void PlayoutBuffer::setPaused(bool paused) {
    MutexGuard g(mutex_);
    paused_ = paused;
    if (paused) {
        cancelTimer();
    } else {
        clockStart_ = clock_->now();
        scheduleTimerAt(clockStart_);
    }
}

void PlayoutBuffer::flush() {
    MutexGuard g(mutex_);
    list_.clear();
}

void PlayoutBuffer::soft_flush() {
    MutexGuard g(mutex_);
    Micros d = 0;
    while (MediaFramePtr f = list_.getNextFrame(&d)) controller_->playFrame(f, false);
}

}  // namespace corvane::media
