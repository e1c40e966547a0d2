// Jitter buffer of a stream. Frames arrive in bursts from the network; the
// buffer holds them until the buffered span reaches the configured length,
// then plays them out at the pace of their presentation times, audio and
// video interleaved by time. Its one-shot play timer is served by the
// PlayoutScheduler of its clock, which every buffer on that clock shares.
//
// The schedule maps media time to the clock: the frame at the head of the
// buffer is due at `clockStart_`, each one after it a media-time distance
// later. Where that mapping is anchored is the buffer's AnchorPolicy.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "playout/Clock.h"
#include "playout/MediaFrame.h"
#include "playout/PlayoutScheduler.h"
#include "rtsp/UsageEnvironment.h"
#include "support/Mutex.h"

namespace corvane::media {

class AudioVideoPlaybackController;

// The buffer's store: one first-in-first-out list per media type (0 audio,
// 1 video), each in arrival order.
class PlayoutList {
  public:
    // A frame a second or more older than the oldest of its type means the
    // stream jumped back: that type's list is emptied first. A frame less
    // than a second older is a picture sent after the later reference
    // picture it is predicted from (B-frames), met when the list has
    // drained down to that reference: it is appended, as pacedDistance()
    // takes such a step back as part of the same timeline.
    void insert(const MediaFramePtr &frame);
    // Removes and returns the next frame to play (video first on equal
    // times); null when both lists are empty. With `delay`, stores the
    // media-time distance to the frame that will follow it; distances of 3 s
    // or more, or of -1 s or less, count as 0 so that gaps and jumps in the
    // material do not stall playout.
    MediaFramePtr getNextFrame(Micros *delay = nullptr);
    // The distance playout waits between frames `d` apart in media time:
    // gaps of 3 s or more and jumps back of 1 s or more count as 0.
    static Micros pacedDistance(Micros d);
    // Calls `visit(frame, offset)` for every buffered frame in play order,
    // with the time playout will take from the head to that frame (the
    // paced distances summed). Stops early when `visit` returns false.
    void forEachPaced(const std::function<bool(const MediaFrame &, Micros)> &visit) const;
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

// What a jitter buffer does with a frame, for diagnostics (the player
// benchmark breaks the delay of each picture down with these). Times are on
// the buffer's clock; -1 where not known.
struct PlayoutTraceEvent {
    enum Kind {
        Started,  // this frame filled the buffer: `due` is the head's due time
        Moved,    // the schedule moved earlier by `moved` on this frame's arrival (`due` -1)
        Playing,  // the frame is handed to the decoder stage, due at `due`
        Played,   // the hand-over has returned
    };
    Kind kind;
    const void *buffer;
    int mediaType;
    Micros frameTime;  // the frame's presentation time
    Micros arrival;    // its network arrival (MediaFrame::arrival), 0 if not known
    Micros due;
    Micros at;     // when the event happened
    Micros moved;  // Moved: how much earlier; Started: the buffered span
};
using PlayoutTraceSink = void (*)(const PlayoutTraceEvent &event);

class PlayoutBuffer {
  public:
    // How far the buffered span may grow beyond the jitter length before the
    // oldest material is dropped.
    static constexpr Micros kMaxLatency = kMicrosPerSecond;

    // Where the schedule is anchored. Both start it when the buffered span
    // reaches the jitter length, at the network arrival of the frame that
    // made it so (or on insertion when that arrival is not known or lies
    // further back than the jitter length).
    enum class AnchorPolicy {
        // The start is kept for good: if the frame that filled the buffer
        // was held up on its way (a key frame, a receiving thread busy with
        // other streams starting), every later frame is played that much
        // later than its own arrival plus the jitter length.
        FirstFill,
        // The schedule follows the earliest arrivals: once a frame's
        // successor of its type has arrived, a frame that arrived earlier
        // than the schedule places it (due later than its arrival plus the
        // jitter length) moves the schedule earlier by the difference,
        // never later. The buffer thus holds the jitter length behind the
        // fastest path frames took, not behind one late frame. Frames that
        // play together are judged together by their last arrival: a
        // reference picture sent ahead of the B-frames shown before it is
        // not early. Frames the move makes due play at once, back to back;
        // none is dropped for it. A resume keeps the delay the pause added
        // (moves only beat that), and frames dropped or skipped to a key
        // frame take theirs off it.
        EarliestArrival,
    };
    static constexpr AnchorPolicy kDefaultAnchorPolicy = AnchorPolicy::EarliestArrival;
    // The policy of buffers created without one: kDefaultAnchorPolicy unless
    // a process (a benchmark comparing the two) sets another.
    static AnchorPolicy processAnchorPolicy();
    static void setProcessAnchorPolicy(AnchorPolicy policy);
    // Every buffer of the process reports to `sink` (null: none does). The
    // sink runs on receiving and playout threads, at times under the
    // buffer's lock: it must return quickly and call nothing of the buffer.
    static void setTraceSink(PlayoutTraceSink sink);

    PlayoutBuffer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller, unsigned jitterMs,
                  std::shared_ptr<Clock> clock = steadyClock(), AnchorPolicy policy = processAnchorPolicy());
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
    // Removes and returns the next frame to play (null when empty) without
    // playing it; for a paused buffer whose frames a step takes over.
    MediaFramePtr takeNext();
    // For a step while paused: the one frame a paused buffer still plays
    // when it falls due is not played now (until setPaused(false)), and a
    // play under way has returned (waited for at most 2 s). Nothing for a
    // buffer that is not paused. Must not be called from within playFrame.
    void holdWhilePaused();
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
    AnchorPolicy anchorPolicy() const { return policy_; }

  private:
    struct EndAction {
        int mediaType;
        std::function<void()> then;
    };

    void scheduleTimerAt(Micros due);  // mutex_ held
    void cancelTimer();                // mutex_ held
    // EarliestArrival: on the arrival of `frame`, moves the running
    // schedule earlier when a complete group of buffered frames arrived
    // earlier than it is due (mutex_ held).
    void followArrival(const MediaFrame &frame, Micros now);
    // The delay beyond the jitter length that a schedule due at `headDue`
    // gives the earliest buffered arrival, 0 at least (mutex_ held).
    Micros heldBeyondJitter(Micros headDue, Micros now) const;
    void trace(PlayoutTraceEvent::Kind kind, const MediaFrame &frame, Micros due, Micros at,
               Micros moved = 0) const;
    bool endsOf(int mediaType) const;  // mutex_ held: buffered frames of an ended type remain
    // Runs the end actions whose material has played out (all of them when
    // `all`), outside mutex_; true when any ran.
    bool runEndActions(bool all);

    AudioVideoPlaybackController *controller_;
    const Micros jitterLen_;
    const AnchorPolicy policy_;
    std::shared_ptr<Clock> clock_;
    PlayoutList list_;

    // Guards the fields below up to ends_, and makes taking frames from
    // list_ in playFrame one step with noting the schedule; taken before
    // list_'s own lock and the scheduler's lock.
    Mutex mutex_;
    bool timerRecorded_ = false;
    Micros clockStart_ = 0;  // due time of the head of list_, or of the frame being played
    // The frame taken from list_ is being played: the head's due time is
    // clockStart_ + inFlight_ until playFrame moves clockStart_ on.
    bool playing_ = false;
    Micros inFlight_ = 0;
    // Delay beyond the jitter length kept on purpose (a pause); moves of the
    // schedule only beat it.
    Micros hold_ = 0;
    bool paused_ = false;
    std::vector<EndAction> ends_;  // in the order they were asked for
    bool skipToKey_ = false;       // only touched by playFrame, which never runs twice at once
    Micros skipFrom_ = 0;          // presentation time of the first frame dropped in a skip; as skipToKey_

    // One-shot play timer. Scheduling replaces a pending timer, so there is
    // never more than one play chain.
    std::shared_ptr<PlayoutScheduler> scheduler_;
    PlayoutScheduler::Timer timer_;
};

}  // namespace corvane::media
