#include "playout/PlayoutBuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "playout/AudioVideoPlaybackController.h"
#include "support/Assert.h"

namespace corvane::media {

// A step back in frame time this long or longer is a break in the
// timeline; a shorter one is a picture sent after the later reference
// picture it is predicted from.
constexpr Micros kLongestReorderStep = kMicrosPerSecond;

static timeval timeOf(const MediaFramePtr &f) {
    return f->time;
}

void PlayoutList::insert(const MediaFramePtr &frame) {
    MutexGuard g(mutex_);
    CORVANE_ASSERT(frame != nullptr, "frame != 0", "impl/PlayoutBuffer");
    CORVANE_ASSERT(frame->mediaType >= 0 && frame->mediaType < 2, "frame->mediaType < 2",
                         "impl/PlayoutBuffer");
    auto &list = lists_[frame->mediaType];
    if (!list.empty() && toMicros(timeOf(list.front())) - toMicros(frame->time) >= kLongestReorderStep) {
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

Micros PlayoutList::pacedDistance(Micros d) {
    return (d >= 3 * kMicrosPerSecond || d <= -kLongestReorderStep) ? 0 : d;
}

void PlayoutList::forEachPaced(const std::function<bool(const MediaFrame &, Micros)> &visit) const {
    MutexGuard g(mutex_);
    // The merge of getNextFrame, walked without taking anything.
    const auto &audio = lists_[0];
    const auto &video = lists_[1];
    size_t a = 0, v = 0;
    Micros offset = 0, previous = 0;
    bool first = true;
    while (a < audio.size() || v < video.size()) {
        bool takeVideo =
            v < video.size() && (a >= audio.size() || toMicros(video[v]->time) <= toMicros(audio[a]->time));
        const MediaFrame &f = takeVideo ? *video[v++] : *audio[a++];
        Micros t = toMicros(f.time);
        if (!first) offset += pacedDistance(t - previous);
        first = false;
        previous = t;
        if (!visit(f, offset)) return;
    }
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
            *delay = pacedDistance(toMicros(lists_[nextIdx].front()->time) - toMicros(f->time));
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

namespace {
std::atomic<PlayoutBuffer::AnchorPolicy> processPolicy{PlayoutBuffer::kDefaultAnchorPolicy};
std::atomic<PlayoutTraceSink> traceSink{nullptr};
}  // namespace

PlayoutBuffer::AnchorPolicy PlayoutBuffer::processAnchorPolicy() {
    return processPolicy.load(std::memory_order_relaxed);
}

void PlayoutBuffer::setProcessAnchorPolicy(AnchorPolicy policy) {
    processPolicy.store(policy, std::memory_order_relaxed);
}

void PlayoutBuffer::setTraceSink(PlayoutTraceSink sink) {
    traceSink.store(sink, std::memory_order_release);
}

void PlayoutBuffer::trace(PlayoutTraceEvent::Kind kind, const MediaFrame &frame, Micros due, Micros at,
                          Micros moved) const {
    PlayoutTraceSink sink = traceSink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    sink({kind, this, frame.mediaType, toMicros(frame.time), frame.arrival, due, at < 0 ? clock_->now() : at,
          moved});
}

PlayoutBuffer::PlayoutBuffer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                             unsigned jitterMs, std::shared_ptr<Clock> clock, AnchorPolicy policy)
    : controller_(controller),
      jitterLen_(static_cast<Micros>(jitterMs / 1000) * kMicrosPerSecond +
                 static_cast<Micros>(jitterMs % 1000) * 1000),
      policy_(policy),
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
        hold_ = 0;
        scheduleTimerAt(clockStart_);
        trace(PlayoutTraceEvent::Started, *frame, clockStart_, now, list_.length());
    } else if (timerRecorded_ && !paused_ && policy_ == AnchorPolicy::EarliestArrival) {
        followArrival(*frame, clock_->now());
    }
    return false;
}

void PlayoutBuffer::followArrival(const MediaFrame &frame, Micros now) {
    // Frames play in the list's order. A frame whose time lies before that of
    // a frame ahead of it in its list (a B-frame after the later picture it
    // refers to) is due in the past when its turn comes and plays right
    // after that one: its effective due time is the latest due time up to
    // it. The frames of one type that play together so form a group: one
    // frame, or a reference picture with the B-frames after it. A group is
    // judged once it is complete, when a frame of its type that plays later
    // has arrived, by its tightest frame: each keeps at least the jitter
    // length (and what a pause held) between its arrival and its effective
    // due time. A reference picture sent ahead of the B-frames shown before
    // it thus moves nothing on its own. The schedule moves earlier by the
    // largest margin of a complete group (the earliest arrivals), never
    // later; an arrival not within the jitter length is not trusted.
    constexpr Micros kNone = std::numeric_limits<Micros>::min();
    constexpr Micros kNoMargin = std::numeric_limits<Micros>::max();
    const Micros base = clockStart_ + (playing_ ? inFlight_ : 0);
    // The frame being played was due at clockStart_: offset -inFlight_.
    Micros latest = playing_ ? -inFlight_ : kNone;  // the latest due offset so far, both types
    Micros typeLatest[2] = {kNone, kNone};          // the same per type: where groups start
    Micros groupMargin[2] = {kNoMargin, kNoMargin};  // the open group's tightest margin
    Micros early = 0;
    list_.forEachPaced([&](const MediaFrame &f, Micros offset) {
        const int t = f.mediaType == 0 ? 0 : 1;
        latest = std::max(latest, offset);
        if (offset > typeLatest[t]) {
            // A later frame of this type: the open group is complete.
            if (groupMargin[t] != kNoMargin) early = std::max(early, groupMargin[t]);
            groupMargin[t] = kNoMargin;
            typeLatest[t] = offset;
        }
        const Micros arrived = f.arrival;
        if (arrived > 0 && arrived <= now && now - arrived <= jitterLen_)
            groupMargin[t] = std::min(groupMargin[t], base + latest - (arrived + jitterLen_ + hold_));
        return true;
    });
    if (early <= 0) return;
    clockStart_ -= early;
    // A frame being played reschedules the chain itself when it returns.
    if (!playing_) scheduleTimerAt(clockStart_);
    trace(PlayoutTraceEvent::Moved, frame, -1, now, early);
}

Micros PlayoutBuffer::heldBeyondJitter(Micros headDue, Micros now) const {
    Micros held = 0;
    list_.forEachPaced([&](const MediaFrame &f, Micros offset) {
        if (f.arrival > 0 && f.arrival <= now)
            held = std::max(held, headDue + offset - f.arrival - jitterLen_);
        return true;
    });
    return held;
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
        // A buffer still filling starts a schedule of its own now (a paused
        // one learns what it holds beyond the jitter length on resume).
        if (!timerRecorded_) hold_ = 0;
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
    Micros d = 0, due = 0;
    MediaFramePtr f;
    {
        // Taking frames and noting that one is being played are one step
        // for an arrival that places itself in the schedule meanwhile.
        MutexGuard g(mutex_);
        f = list_.getNextFrame(&d);
        if (!f) {
            std::fprintf(stderr, "Could not get frame from list (NULL)\n");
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
            if (!skipToKey_) skipFrom_ = toMicros(f->time);
            skipToKey_ = true;
            scheduleTimerAt(clock_->now());
            return;
        }
        if (skipToKey_ && f->frameType != 0) {
            scheduleTimerAt(clock_->now());
            return;
        }
        if (skipToKey_) {
            // The media time skipped took no playing time: the delay held
            // beyond the jitter length is that much shorter.
            hold_ = std::max<Micros>(0, hold_ - PlayoutList::pacedDistance(toMicros(f->time) - skipFrom_));
            skipToKey_ = false;
        }
        playing_ = true;
        inFlight_ = d;
        due = clockStart_;
    }
    trace(PlayoutTraceEvent::Playing, *f, due, -1);
    controller_->playFrame(f, true);
    trace(PlayoutTraceEvent::Played, *f, due, -1);
    MutexGuard g(mutex_);
    clockStart_ += d;
    playing_ = false;
    inFlight_ = 0;
    if (!paused_) scheduleTimerAt(clockStart_);
}

void PlayoutBuffer::setPaused(bool paused) {
    MutexGuard g(mutex_);
    paused_ = paused;
    if (paused) {
        cancelTimer();
    } else {
        // The head plays at once. A frame still being played moves
        // clockStart_ on by its distance when it returns, and reschedules.
        Micros now = clock_->now();
        clockStart_ = playing_ ? now - inFlight_ : now;
        // What the pause added stays: the schedule keeps as far behind the
        // earliest buffered arrival as it now is.
        hold_ = heldBeyondJitter(now, now);
        scheduleTimerAt(clockStart_);
    }
}

void PlayoutBuffer::holdWhilePaused() {
    MutexGuard g(mutex_);
    if (!paused_) return;
    cancelTimer();
    // As if a play chain ran: an arriving frame starts none, and
    // setPaused(false) schedules the head as always.
    timerRecorded_ = true;
    for (int i = 0; playing_ && i < 2000; ++i) {
        g.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g.acquire();
    }
}

MediaFramePtr PlayoutBuffer::takeNext() {
    MutexGuard g(mutex_);
    return list_.getNextFrame(nullptr);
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
