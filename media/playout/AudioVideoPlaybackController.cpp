#include "playout/AudioVideoPlaybackController.h"

#include <algorithm>

#include "media/MediaStreamProducerImpl.h"
#include "support/Assert.h"

namespace corvane::media {

namespace {
// Number of sink play calls the current thread is inside of, so that a sink
// removed from within its own play call does not wait for itself.
thread_local int tlsSinkDepth = 0;
// Blocks a stream's frame pool keeps beyond its cache budget.
constexpr size_t kFramePoolSlack = 2u << 20;
}  // namespace

class AudioVideoPlaybackController::SinkUse {
  public:
    SinkUse(const AudioVideoPlaybackController &c, int type) : c_(c), type_(type) {
        std::lock_guard<std::mutex> g(c_.sinkMutex_);
        sink_ = c_.sinks_[type];
        if (sink_ != nullptr) {
            ++const_cast<AudioVideoPlaybackController &>(c_).sinkUses_[type];
            ++tlsSinkDepth;
        }
    }
    ~SinkUse() {
        if (sink_ == nullptr) return;
        --tlsSinkDepth;
        {
            std::lock_guard<std::mutex> g(c_.sinkMutex_);
            --const_cast<AudioVideoPlaybackController &>(c_).sinkUses_[type_];
        }
        const_cast<AudioVideoPlaybackController &>(c_).sinkReleased_.notify_all();
    }
    SinkUse(const SinkUse &) = delete;
    SinkUse &operator=(const SinkUse &) = delete;
    PlayoutSink *get() const { return sink_; }

  private:
    const AudioVideoPlaybackController &c_;
    int type_;
    PlayoutSink *sink_ = nullptr;
};

AudioVideoPlaybackController::AudioVideoPlaybackController(rtsp::UsageEnvironment &env,
                                                           MediaStreamProducerImpl *producer,
                                                           MediaStreamHandler *handler,
                                                           unsigned cacheCapacity, unsigned jitterMs,
                                                           PlaybackTiming timing)
    : Medium(env, "AudioVideoPlaybackController"),
      producer_(producer),
      handler_(handler),
      clock_(timing.clock ? std::move(timing.clock) : steadyClock()),
      sleeper_(timing.sleeper ? std::move(timing.sleeper) : std::make_shared<SocketSleeper>()),
      memCounter_(std::make_shared<MemCounter>()),
      // The cache's frames plus what the jitter buffer and the decoder hold
      // come back as new frames arrive; a flushed cache's blocks are kept
      // for the frames that fill it again.
      framePool_(std::make_shared<FramePool>(static_cast<size_t>(cacheCapacity) + kFramePoolSlack)),
      cache_(std::make_unique<Cache>(env, cacheCapacity, memCounter_)),
      jitterMs_(jitterMs) {
    if (jitterMs != 0) playout_ = std::make_unique<PlayoutBuffer>(env, this, jitterMs, clock_);
}

AudioVideoPlaybackController::~AudioVideoPlaybackController() {
    MutexGuard g(frameMutex_);
    if (playout_) playout_->close();
    playout_.reset();
    framePool_->close();
}

void AudioVideoPlaybackController::setState(STREAM_STATE state, int code) {
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (state == PLAY_FROM_SERVER && state_.load() == PLAY_FROM_SERVER) return;
        state_ = state;
        stateCode_ = code;
    }
    if (code == 0) code = env().getErrno();
    // The environment's result message is written by the thread that runs
    // the session's loop. Reports from other threads (jitter buffer, cache
    // play, the owner's calls) are not failures and carry no message rather
    // than read it while that thread writes it.
    ResultStatus status(code, env().taskScheduler().mayDriveLoop() ? env().getResultMsg() : "");
    if (handler_ != nullptr) handler_->stateChanged(state, status);
}

void AudioVideoPlaybackController::addSink(PlayoutSink *sink, SINK_TYPE type) {
    std::lock_guard<std::mutex> g(sinkMutex_);
    sinks_[type] = sink;
}

void AudioVideoPlaybackController::removeSink(PlayoutSink *sink) {
    std::unique_lock<std::mutex> lk(sinkMutex_);
    for (int type = 0; type < 2; ++type) {
        if (sinks_[type] != sink || sink == nullptr) continue;
        sinks_[type] = nullptr;
        if (tlsSinkDepth == 0) sinkReleased_.wait(lk, [&] { return sinkUses_[type] == 0; });
    }
}

PlayoutSink *AudioVideoPlaybackController::sink(SINK_TYPE type) const {
    std::lock_guard<std::mutex> g(sinkMutex_);
    return sinks_[type];
}

bool AudioVideoPlaybackController::hasSink() const {
    std::lock_guard<std::mutex> g(sinkMutex_);
    return sinks_[0] != nullptr || sinks_[1] != nullptr;
}

bool AudioVideoPlaybackController::hasJitterBuffer() const {
    MutexGuard g(frameMutex_);
    return playout_ != nullptr;
}

bool AudioVideoPlaybackController::isStepMode() const {
    return producer_ != nullptr && producer_->isStepMode();
}

void AudioVideoPlaybackController::addFrame(const MediaFramePtr &frame) {
    // Consumers hand over only frames they built: a missing frame or an
    // unknown media type is a caller's bug, and must not be cached silently
    // when no jitter buffer stands in between to catch it.
    CORVANE_ASSERT(frame != nullptr, "frame != 0", "impl/AudioVideoPlaybackController");
    CORVANE_ASSERT(frame->mediaType >= 0 && frame->mediaType < 2, "frame->mediaType < 2",
                         "impl/AudioVideoPlaybackController");
    if (waitForKey && frame->mediaType == VIDEO_SINK) {
        if (frame->frameType != 0) {
            env() << "Still waiting for key frame\n";
            return;
        }
        waitForKey = false;
    }
    bool starving = false;
    bool buffered = false;
    {
        MutexGuard g(frameMutex_);
        if (playout_) {
            buffered = true;
            starving = playout_->scheduleFrame(frame);
        }
    }
    // Owner callbacks run outside the frame lock: an owner that holds its own
    // callback lock while pausing (which takes the frame lock) must not
    // deadlock with a report made here.
    if (buffered) {
        if (starving) setState(BUFFERING, 0);
        if (firstPictureAtOnce && !firstPictureDone_ && frame->mediaType == VIDEO_SINK &&
            frame->frameType == 0 && !paused) {
            firstPictureDone_ = true;
            SinkUse use(*this, VIDEO_SINK);
            if (use.get() != nullptr) use.get()->showStill(frame);
        }
        return;
    }
    playFrame(frame, true);
}

void AudioVideoPlaybackController::playFrame(const MediaFramePtr &frame, bool store) {
    if (!frame) return;
    if (store) {
        cache_->add(frame, followLive && !isStepMode());
        if (paused) {
            CacheBoundaries b;
            if (cache_->boundaries(&b.begin, &b.end) && handler_ != nullptr) handler_->bufferChanged(b);
        }
    }
    if (frame->mediaType < 0 || frame->mediaType > 1) return;
    // While backward play holds the picture, a live server keeps sending;
    // its frames are kept in the cache only, until forward play reaches
    // them or backward play runs out.
    if (reversedOnScreen_.load()) return;
    SinkUse use(*this, frame->mediaType);
    PlayoutSink *s = use.get();
    if (s == nullptr) return;
    if (frame->mediaType == AUDIO_SINK && state_.load() == PLAY_FROM_SERVER &&
        (speed.load() != 1.0f || isStepMode()))
        return;
    // Asked for with every frame: the owner hears it once (repeats are
    // dropped), and the RTSP producer takes each as a sign of life.
    setState(PLAY_FROM_SERVER, 0);
    s->playFrame(frame, store);
}

bool AudioVideoPlaybackController::playFromCache(int dir) {
    direction = dir;
    if (dir >= 0) {
        reversedOnScreen_ = false;
        bool ranOut = playForward();
        if (ranOut) releaseHeldPlayout();
        return ranOut;
    }
    reversedOnScreen_ = true;
    // Paused, the reversed picture stays; run out, the network plays again.
    bool ranOut = playBackward();
    if (ranOut) {
        reversedOnScreen_ = false;
        releaseHeldPlayout();
    }
    return ranOut;
}

STEP_RESULT AudioVideoPlaybackController::stepPicture(int dir, const timeval *from) {
    if (!paused) return STEP_NOT_PAUSED;
    // No frame of the jitter buffer may be half-way between it and the
    // cache while the step reads them. The buffer is only replaced by a
    // call of the owner, which the owner does not make during a step.
    PlayoutBuffer *buffer = nullptr;
    {
        MutexGuard g(frameMutex_);
        buffer = playout_.get();
    }
    if (buffer != nullptr) buffer->holdWhilePaused();
    SinkUse use(*this, VIDEO_SINK);
    if (use.get() == nullptr) return STEP_NO_PICTURE;
    return use.get()->stepPicture(dir, from);
}

MediaFramePtr AudioVideoPlaybackController::takeBufferedFrame() {
    MediaFramePtr f;
    {
        MutexGuard g(frameMutex_);
        if (playout_) f = playout_->takeNext();
    }
    if (f) cache_->add(f, false);
    return f;
}

void AudioVideoPlaybackController::continueAfter(const MediaFrame *frame) {
    // A frame no longer cached: play goes on from the network.
    if (!cache_->placeCursorAfter(frame)) cache_->placeCursorAfter(nullptr);
    holdPlayout_ = cache_->cursorPosition() < cache_->frameCount();
}

void AudioVideoPlaybackController::releaseHeldPlayout() {
    if (!holdPlayout_.exchange(false)) return;
    // Checked under the frame lock: a pause sets the flag before it takes
    // the lock to pause the buffer, so it cannot be undone here.
    MutexGuard g(frameMutex_);
    if (playout_ && !paused) playout_->setPaused(false);
}

void AudioVideoPlaybackController::waitBetweenFrames(Micros sleep) {
    // Speed scales the whole wait: at double speed a 1.5 s gap takes 0.75 s.
    float s = speed.load();
    Micros scaled = s > 0.0f ? static_cast<Micros>(static_cast<double>(sleep) / s) : sleep;
    if (sleeper_->wait(scaled) != 0) {
        env().setResultErrMsg("");
        env() << "select error: " << env().getResultMsg() << "\n";
    }
}

bool AudioVideoPlaybackController::playForward() {
    if (paused) return false;
    Micros previous = 0;
    Micros sleep = 0;
    bool first = true;
    while (!paused) {
        Cache::CACHE_STATUS status = Cache::FRAME_FOUND;
        MediaFramePtr f = cache_->advance(Cache::FORWARD, &status);
        if (status == Cache::NO_FRAME || !f) break;
        if (status == Cache::JUMP_MARK) {
            // The cache ends where the material stops being continuous; the
            // server resumes from that second.
            if (producer_ != nullptr) producer_->jumpToTimestamp(static_cast<int>(f->time.tv_sec), false);
            break;
        }
        bool isVideo = f->mediaType == VIDEO_SINK;
        if (waitForKey && isVideo) {
            if (f->frameType != 0) continue;
            waitForKey = false;
        }
        if (first) {
            setState(PLAY_FROM_BUFFER, 0);
            first = false;
        }
        if (!isVideo && (speed.load() != 1.0f || isStepMode())) continue;
        if (f->mediaType < 0 || f->mediaType > 1) continue;
        bool noVideoSink = sink(VIDEO_SINK) == nullptr;
        {
            SinkUse use(*this, f->mediaType);
            if (use.get() == nullptr) break;
            Micros t0 = clock_->now();
            use.get()->playFrame(f, true);
            Micros spent = std::max<Micros>(0, clock_->now() - t0);
            // Video sets the pace; audio that travels with it plays back to
            // back between the video frames' waits.
            if (isVideo || noVideoSink) {
                Micros t = toMicros(f->time);
                if (previous != 0) sleep = std::max<Micros>(0, std::max<Micros>(0, t - previous) - spent);
                previous = t;
            } else {
                continue;
            }
        }
        if (sleep > 0 && sleep < 3 * kMicrosPerSecond) waitBetweenFrames(sleep);
    }
    return !paused;
}

bool AudioVideoPlaybackController::playBackward() {
    if (paused) return false;
    Micros previous = 0;
    Micros sleep = 0;
    bool first = true;
    while (!paused) {
        Cache::CACHE_STATUS status = Cache::FRAME_FOUND;
        MediaFramePtr f = cache_->advance(Cache::BACKWARD, &status);
        if (status != Cache::FRAME_FOUND || !f) break;
        // Only pictures that decode by themselves can be shown in reverse.
        if (f->mediaType != VIDEO_SINK || f->frameType != 0) continue;
        if (first) {
            setState(PLAY_FROM_BUFFER, 0);
            first = false;
        }
        {
            SinkUse use(*this, VIDEO_SINK);
            if (use.get() == nullptr) break;
            Micros t0 = clock_->now();
            use.get()->playFrame(f, true);
            Micros spent = std::max<Micros>(0, clock_->now() - t0);
            Micros t = toMicros(f->time);
            if (previous != 0) sleep = std::max<Micros>(0, std::max<Micros>(0, previous - t) - spent);
            previous = t;
        }
        if (sleep > 0 && sleep < 3 * kMicrosPerSecond) waitBetweenFrames(sleep);
    }
    return !paused;
}

void AudioVideoPlaybackController::setPaused(bool p) {
    paused = p;
    if (p) {
        // Pausing is silent: the owner asked for it.
        std::lock_guard<std::mutex> g(stateMutex_);
        state_ = IDLE;
    }
    MutexGuard g(frameMutex_);
    if (playout_ && (p || !holdPlayout_)) playout_->setPaused(p);
}

void AudioVideoPlaybackController::markJump() {
    cache_->markJump();
}

bool AudioVideoPlaybackController::jumpToTimestamp(long seconds, bool clear) {
    waitForKey = true;
    {
        MutexGuard g(frameMutex_);
        if (playout_) {
            playout_->flush();
            // The jump places the cursor anew: a step's hold is over.
            if (holdPlayout_.exchange(false) && !paused) playout_->setPaused(false);
        }
    }
    return cache_->jumpToTimestamp(seconds, clear);
}

void AudioVideoPlaybackController::setJitterBufferLen(unsigned ms) {
    std::vector<std::function<void()>> ends;
    {
        MutexGuard g(frameMutex_);
        if (playout_) {
            playout_->soft_flush();
            // The flush played what had ended: its actions are due.
            ends = playout_->takeEndActions();
            playout_->close();
            playout_.reset();
        }
        jitterMs_ = ms;
        if (ms != 0) playout_ = std::make_unique<PlayoutBuffer>(env(), this, ms, clock_);
    }
    for (auto &then : ends) then();
}

void AudioVideoPlaybackController::endOfMaterial(int mediaType, std::function<void()> then) {
    {
        MutexGuard g(frameMutex_);
        if (playout_) {
            playout_->endOfMaterial(mediaType, std::move(then));
            return;
        }
    }
    then();
}

void AudioVideoPlaybackController::closePlayout() {
    MutexGuard g(frameMutex_);
    if (playout_) playout_->close();
}

void AudioVideoPlaybackController::drainSinks(int mediaType) {
    for (int type : {AUDIO_SINK, VIDEO_SINK}) {
        if (mediaType != PlayoutBuffer::kAllMedia && mediaType != type) continue;
        SinkUse use(*this, type);
        if (use.get() != nullptr) use.get()->drain();
    }
}

int AudioVideoPlaybackController::sinkType(const PlayoutSink *sink) const {
    std::lock_guard<std::mutex> g(sinkMutex_);
    for (int type : {AUDIO_SINK, VIDEO_SINK})
        if (sink != nullptr && sinks_[type] == sink) return type;
    return PlayoutBuffer::kAllMedia;
}

void AudioVideoPlaybackController::clear() {
    for (int type : {AUDIO_SINK, VIDEO_SINK}) {
        SinkUse use(*this, type);
        if (use.get() != nullptr) use.get()->clear();
    }
}

CacheBoundaries AudioVideoPlaybackController::cacheBoundaries() const {
    CacheBoundaries b;
    cache_->boundaries(&b.begin, &b.end);
    return b;
}

}  // namespace corvane::media
