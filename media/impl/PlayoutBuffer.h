// Jitter buffer of a stream. Frames arrive in bursts from the network; the
// buffer holds them until the buffered span reaches the configured length,
// then plays them out at the pace of their presentation times, audio and
// video interleaved by time. Its one-shot play timer is served by the
// PlayoutScheduler of its clock, which every buffer on that clock shares.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "media/impl/Clock.h"
#include "media/impl/MediaFrame.h"
#include "media/impl/Mutex.h"
#include "media/impl/PlayoutScheduler.h"
#include "rtsp/UsageEnvironment.h"

namespace corvane::media {

class AudioVideoPlaybackController;

// The buffer's store: one first-in-first-out list per media type (0 audio,
// 1 video), each in arrival order.
class PlayoutList {
  public:
    // A frame older than the oldest of its type means the stream jumped back:
    // that type's list is emptied first.
    void insert(const MediaFramePtr &frame);
    // Removes and returns the next frame to play (video first on equal
    // times); null when both lists are empty. With `delay`, stores the
    // media-time distance to the frame that will follow it; distances of 3 s
    // or more, or of -1 s or less, count as 0 so that gaps and jumps in the
    // material do not stall playout.
    MediaFramePtr getNextFrame(Micros *delay = nullptr);
    // Buffered span: the larger of the two lists' (newest - oldest).
    Micros length() const;
    // The larger of the two lists' frame counts.
    size_t size() const;
    // Frames of one media type (0 audio, 1 video).
    size_t count(int mediaType) const;
    void clear();
    // Every buffered time to stderr, audio first (diagnostics).
    void print() const;

  private:
    int nextListIndex() const;  // mutex_ held; -1 when empty

    mutable Mutex mutex_;
    std::deque<MediaFramePtr> lists_[2];
};

class PlayoutBuffer {
  public:
    // How far the buffered span may grow beyond the jitter length before the
    // oldest material is dropped.
    static constexpr Micros kMaxLatency = kMicrosPerSecond;

    PlayoutBuffer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller, unsigned jitterMs,
                  std::shared_ptr<Clock> clock = steadyClock());
    ~PlayoutBuffer();
    PlayoutBuffer(const PlayoutBuffer &) = delete;
    PlayoutBuffer &operator=(const PlayoutBuffer &) = delete;

    // Accepts an arriving frame and starts playout once the span reaches the
    // jitter length. Returns true when the buffer is starving (fewer than two
    // frames of either type): the caller reports BUFFERING once it has
    // released its own locks, so that no owner callback runs under them.
    bool scheduleFrame(const MediaFramePtr &frame);
    // The timer action, on one of the scheduler's playout threads (never on
    // two at once).
    void playFrame();
    void setPaused(bool paused);
    // Discards everything buffered.
    void flush();
    // Plays everything buffered at once without storing it in the cache.
    void soft_flush();
    // Cancels the timer for good and waits for a running timer action to
    // return; idempotent. Must not be called from within playFrame. End
    // actions still pending are dropped (see takeEndActions).
    void close();

    // Media type of endOfMaterial() for audio and video together.
    static constexpr int kAllMedia = -1;
    // The material of `mediaType` (0, 1 or kAllMedia) has ended: what the
    // buffer holds of it plays out at its pace, even below the two frames
    // that otherwise mean starvation, and once none of it is left `then`
    // runs on the playout thread, after the last frame's play call has
    // returned. A buffer still filling starts playing at once; a paused one
    // runs `then` at once without playing.
    void endOfMaterial(int mediaType, std::function<void()> then);
    // The end actions not yet run, for a caller that closes the buffer but
    // must still run them (a buffer replaced by one of another length).
    std::vector<std::function<void()>> takeEndActions();

    PlayoutList &list() { return list_; }
    Micros jitterLen() const { return jitterLen_; }

  private:
    struct EndAction {
        int mediaType;
        std::function<void()> then;
    };

    void scheduleTimerAt(Micros due);  // mutex_ held
    void cancelTimer();                // mutex_ held
    bool endsOf(int mediaType) const;  // mutex_ held: buffered frames of an ended type remain
    // Runs the end actions whose material has played out (all of them when
    // `all`), outside mutex_; true when any ran.
    bool runEndActions(bool all);

    AudioVideoPlaybackController *controller_;
    const Micros jitterLen_;
    std::shared_ptr<Clock> clock_;
    PlayoutList list_;

    Mutex mutex_;  // guards timerRecorded_, clockStart_, paused_, ends_; taken before the scheduler's lock
    bool timerRecorded_ = false;
    Micros clockStart_ = 0;
    bool paused_ = false;
    std::vector<EndAction> ends_;  // in the order they were asked for
    bool skipToKey_ = false;  // only touched by playFrame, which never runs twice at once

    // One-shot play timer. Scheduling replaces a pending timer, so there is
    // never more than one play chain.
    std::shared_ptr<PlayoutScheduler> scheduler_;
    PlayoutScheduler::Timer timer_;
};

}  // namespace corvane::media
