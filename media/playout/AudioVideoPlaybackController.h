// Meeting point of a stream's producer, its decoder stages (sinks) and the
// owner's callbacks. Arriving frames go through the jitter buffer (or straight
// to playing), are stored in the frame cache and handed to the sink of their
// media type; the stream state, the playback speed and step mode decide which
// frames reach the sinks. A paused stream can be played forward or backward
// from the cache on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "media/MediaStreamHandler.h"
#include "playout/Cache.h"
#include "playout/Clock.h"
#include "playout/MediaFrame.h"
#include "playout/PlayoutBuffer.h"
#include "playout/PlayoutSink.h"
#include "rtsp/Medium.h"
#include "support/Mutex.h"

namespace corvane::media {

class MediaStreamProducerImpl;

class AudioVideoPlaybackController : public rtsp::Medium {
  public:
    enum SINK_TYPE { AUDIO_SINK = 0, VIDEO_SINK = 1 };  // equal to the frames' mediaType

    // cacheCapacity in bytes (0: no cache); jitterMs 0: no jitter buffer,
    // frames are played as they arrive.
    AudioVideoPlaybackController(rtsp::UsageEnvironment &env, MediaStreamProducerImpl *producer,
                                 MediaStreamHandler *handler, unsigned cacheCapacity, unsigned jitterMs,
                                 PlaybackTiming timing = {});
    ~AudioVideoPlaybackController() override;

    // Reports a state to the owner. A repeated PLAY_FROM_SERVER is dropped;
    // every other state is reported each time. Code 0 is replaced by the
    // environment's current error number.
    virtual void setState(STREAM_STATE state, int code);
    virtual bool playForward();
    virtual bool playBackward();

    void addSink(PlayoutSink *sink, SINK_TYPE type);
    // Clears the slot holding `sink` and waits until no other thread is still
    // playing a frame through it, so that the caller may destroy it.
    void removeSink(PlayoutSink *sink);
    PlayoutSink *sink(SINK_TYPE type) const;
    bool hasSink() const;

    // A frame built by a consumer.
    void addFrame(const MediaFramePtr &frame);
    // From the jitter buffer, or from addFrame without one; `store` puts the
    // frame in the cache. While a backward cache play holds the picture
    // (from its start until it runs out or forward play starts), frames are
    // stored but not played. Every frame played asks for PLAY_FROM_SERVER.
    void playFrame(const MediaFramePtr &frame, bool store);
    bool isStepMode() const;

    // Plays the cache from the cursor on the caller's thread until its edge,
    // a jump mark or a pause. Returns true when it ran out (not paused); a
    // backward play that ran out hands the picture back to the network.
    bool playFromCache(int direction);
    // While paused: hands the owner exactly the picture after (direction
    // >= 0) or before the one at `from` (null: the last one handed over) in
    // presentation order, decoded by the video
    // stage from the key picture before it in the cache, on the caller's
    // thread. Forward, frames the paused jitter buffer holds are moved into
    // the cache as needed.
    STEP_RESULT stepPicture(int direction, const timeval *from = nullptr);
    // For a step: the next frame of the paused jitter buffer, stored in the
    // cache (not played); null when there is none.
    MediaFramePtr takeBufferedFrame();
    // After a step: forward play goes on after `frame` (null: after the
    // newest frame). While that is not the cache's end, a resume keeps the
    // jitter buffer paused until forward cache play has reached the end, so
    // that the decoder gets the frames in order.
    void continueAfter(const MediaFrame *frame);
    void setPaused(bool paused);
    void markJump();
    // Drops video until the next key frame, discards what the jitter buffer
    // holds and positions the cache; true when the cache holds that second.
    bool jumpToTimestamp(long seconds, bool clear);
    void setJitterBufferLen(unsigned ms);
    // The material of a media type (PlayoutBuffer::kAllMedia: both) has
    // ended. `then` runs once the jitter buffer has played out what it holds
    // of it, on the playout thread; without a jitter buffer at once, on the
    // caller's thread. An action still pending when the buffer closes is
    // dropped; one pending when the buffer is replaced runs after its flush.
    void endOfMaterial(int mediaType, std::function<void()> then);
    // Stops the jitter buffer for good (frames still in it are not played,
    // end actions not run) and waits for a running play call; for an owner
    // about to free what those actions use. The controller's destruction
    // does the same.
    void closePlayout();
    // The sinks of a media type (kAllMedia: both) give up the pictures their
    // decoders still hold.
    void drainSinks(int mediaType);
    // AUDIO_SINK or VIDEO_SINK for an attached sink, else kAllMedia.
    int sinkType(const PlayoutSink *sink) const;
    // Drops decoder state of the audio sink, then the video sink.
    void clear();

    CacheBoundaries cacheBoundaries() const;
    STREAM_STATE state() const { return state_.load(); }
    int stateCode() const { return stateCode_.load(); }

    MediaStreamProducerImpl *producer() const { return producer_; }
    MediaStreamHandler *handler() const { return handler_; }
    const std::shared_ptr<MemCounter> &memCounter() const { return memCounter_; }
    // Blocks of this stream's frames; closed (kept blocks freed) with the
    // controller.
    const std::shared_ptr<FramePool> &framePool() const { return framePool_; }
    Cache &cache() { return *cache_; }
    Mutex &decodeMutex() { return decodeMutex_; }
    const std::shared_ptr<Clock> &clock() const { return clock_; }
    bool hasJitterBuffer() const;

    // Written by the producer's callers, read by the playing threads.
    std::atomic<bool> paused{false};
    std::atomic<bool> serverPaused{false};
    std::atomic<bool> followLive{true};
    std::atomic<float> speed{1.0f};
    std::atomic<int> direction{1};
    std::atomic<bool> waitForKey{false};
    // With a jitter buffer: the first video key picture is also decoded and
    // shown as it arrives (a still while the buffer fills); set before
    // frames arrive.
    std::atomic<bool> firstPictureAtOnce{false};

  private:
    // Set while backward cache play holds the picture: live frames shown
    // between the reversed ones would jump to the present and back.
    std::atomic<bool> reversedOnScreen_{false};
    // Set by a step that left the cursor before the cache's end: unpausing
    // leaves the jitter buffer paused until cache play runs out.
    std::atomic<bool> holdPlayout_{false};
    // The first picture was shown at once (touched only by addFrame's thread).
    bool firstPictureDone_ = false;
    void releaseHeldPlayout();

    // A sink borrowed for one play call; removeSink() waits for it.
    class SinkUse;
    void waitBetweenFrames(Micros sleep);

    MediaStreamProducerImpl *producer_;
    MediaStreamHandler *handler_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Sleeper> sleeper_;
    std::shared_ptr<MemCounter> memCounter_;
    std::shared_ptr<FramePool> framePool_;
    std::unique_ptr<Cache> cache_;

    std::mutex stateMutex_;  // makes the repeated-state check and the update one step
    std::atomic<STREAM_STATE> state_{IDLE};
    std::atomic<int> stateCode_{0};

    Mutex decodeMutex_;
    mutable std::mutex sinkMutex_;
    std::condition_variable sinkReleased_;
    PlayoutSink *sinks_[2] = {nullptr, nullptr};
    int sinkUses_[2] = {0, 0};

    mutable Mutex frameMutex_;  // guards playout_ and its replacement
    unsigned jitterMs_;
    std::unique_ptr<PlayoutBuffer> playout_;
};

}  // namespace corvane::media
