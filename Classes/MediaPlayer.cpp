#include "Classes/MediaPlayer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "Classes/ThreadHandover.h"
#include "media/G711.h"
#include "platform/AudioOutput.h"

namespace corvane::media::iphone {

namespace {

// The video screen's player: RTP inside the RTSP connection, hardware
// decoding preferred, 32-bit pictures (RGBA unless the view asks for
// another layout), a 2 MB frame cache and a
// 2-second jitter buffer.
constexpr QN_PLAYER_TRANSPORT kTransportInterleaved = QN_PLAYER_TRANSPORT_TCP;
constexpr QN_PLAYER_DECODE_MODE kDecodePreferHardware = QN_PLAYER_DECODE_PREFER_HARDWARE;
constexpr uint32_t kCacheSizeMb = 2;
constexpr uint32_t kJitterBufferMs = 2000;

bool onMainThread() {
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

template <class F>
void postToMain(F call) {
    corvane::viewer::queueCall(QCoreApplication::instance(), std::move(call));
}

std::atomic<int> liveInstances{0};
std::atomic<MediaPlayer::PictureArrivalObserver> pictureArrivalObserver{nullptr};

std::string errorText(int line, const char *call, const std::string &why) {
    return std::string("MediaPlayer ") + std::to_string(line) + " failed: " + why + " " + call;
}

}  // namespace

const char *state_to_str(int state) {
    switch (state) {
        case QN_PLAYER_IDLE:
            return "IDLE";
        case QN_PLAYER_PLAY_FROM_SERVER:
            return "PLAY_FROM_SERVER";
        case QN_PLAYER_PLAY_FROM_BUFFER:
            return "PLAY_FROM_BUFFER";
        case QN_PLAYER_STOPPED:
            return "STOPPED";
        case QN_PLAYER_OPENING:
            return "OPENING";
        case QN_PLAYER_BUFFERING:
            return "BUFFERING";
        case QN_PLAYER_OPENED:
            return "OPENED";
        default:
            return "UNKNOWN";
    }
}

bool isServerMediaUrl(const std::string &url) {
    for (const char *scheme : {"rtsp://", "rtsps://", "http://", "https://"}) {
        const std::size_t n = std::strlen(scheme);
        if (url.size() > n && url.compare(0, n, scheme) == 0) return true;
    }
    return false;
}

// State shared by the player object, the player interface's callbacks (its
// user data), the calls posted to the main thread and the audio output's
// render callback. Posted calls hold it by a shared reference, so it
// outlives the player object when they run late.
struct MediaPlayer::Shared : std::enable_shared_from_this<MediaPlayer::Shared> {
    // One call handed to the main thread. `released`: the callback no
    // longer waits for it (a main-thread call into the player began).
    struct Handover {
        bool done = false;
        bool released = false;
    };

    // Guards view, owner, userClosed, stopped, controlCalls and waiting.
    // Never held while calling the view or the player, nor together with
    // fifoMutex.
    std::mutex mutex;
    std::condition_variable handoverDone;  // waited on under `mutex`
    MediaPlayerView *view = nullptr;       // null once nothing more may reach the view
    MediaPlayer *owner = nullptr;
    bool userClosed = false;  // teardown() was called
    bool stopped = false;     // STOPPED was reported: the stream is over
    int controlCalls = 0;     // main-thread calls into the player in progress
    std::shared_ptr<Handover> waiting;
    // False: the stream's sound is dropped and no audio output is opened
    // (set before open(), read by the engine's thread).
    std::atomic<bool> audioWanted{true};

    // Used on the main thread only (creation, control calls, teardown).
    qn_player_context_t *player = nullptr;
    // The time of the last picture handed to the view, main thread only: a
    // step goes from it (the engine may have handed over a picture that a
    // control call made this player drop).
    timeval shownTime{};
    bool hasShown = false;

    // Guards fifo. Taken by the decoding thread and the audio thread, each
    // time on its own.
    std::mutex fifoMutex;
    std::string fifo;
    // Opened by the engine's thread at a new audio stream, closed by the
    // player's destructor after the handle is gone.
    std::unique_ptr<platform::AudioOutput> audio;
    std::atomic<bool> hasAudio{false};
    // How the stream's sound reaches the FIFO: kLinearPcm as the engine
    // decoded it, else the G711Law (as an int) its bytes are expanded by.
    // Set with the audio output, before hasAudio.
    static constexpr int kLinearPcm = -1;
    std::atomic<int> soundLaw{kLinearPcm};

    // Runs `call` with the view on the main thread. From another thread it
    // waits for the call when `wait` and no main-thread call into the player
    // is in progress; a picture (`dropWhenReleased`) is skipped when the
    // wait was given up before it ran, since its memory may be reused.
    void toMain(std::function<void(MediaPlayerView *)> call, bool wait, bool dropWhenReleased) {
        if (onMainThread()) {
            MediaPlayerView *v = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!userClosed) v = view;
            }
            if (v != nullptr) call(v);
            return;
        }
        auto self = shared_from_this();
        auto handover = std::make_shared<Handover>();
        std::unique_lock<std::mutex> lock(mutex);
        if (userClosed || stopped || view == nullptr) return;
        if (controlCalls > 0) wait = false;
        if (!wait) {
            if (dropWhenReleased) return;
            handover->released = true;
        } else {
            waiting = handover;
        }
        lock.unlock();
        postToMain([self, handover, call = std::move(call), dropWhenReleased] {
            MediaPlayerView *v = nullptr;
            {
                std::lock_guard<std::mutex> g(self->mutex);
                if (!self->userClosed && !(dropWhenReleased && handover->released)) v = self->view;
            }
            if (v != nullptr) call(v);
            std::lock_guard<std::mutex> g(self->mutex);
            handover->done = true;
            self->handoverDone.notify_all();
        });
        if (!wait) return;
        lock.lock();
        handoverDone.wait(lock, [&] { return handover->done || handover->released; });
        if (waiting == handover) waiting = nullptr;
    }

    // Lets a callback that waits for the main thread go on. Under `mutex`.
    void releaseWaiting() {
        if (waiting) {
            waiting->released = true;
            waiting = nullptr;
            handoverDone.notify_all();
        }
    }

    static void render(uint8_t *buffer, std::size_t bytes, void *ref) {
        auto *s = static_cast<Shared *>(ref);
        bool enabled = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            enabled = s->view != nullptr && s->view->audioOutputEnabled();
        }
        std::lock_guard<std::mutex> lock(s->fifoMutex);
        renderFromFifo(s->fifo, buffer, bytes, enabled);
    }

    // ---- the player interface's callbacks --------------------------------

    static void newFrame(const qn_player_frame_t *frame, const qn_player_cache_boundaries_t *bounds,
                         void *ud) {
        auto *s = static_cast<Shared *>(ud);
        if (frame == nullptr || frame->stream_info == nullptr) return;
        if (frame->stream_info->type == 0) {
            if (!s->hasAudio.load() || frame->data[0] == nullptr) return;
            const int law = s->soundLaw.load();
            if (law != kLinearPcm) {
                // One byte per sample, expanded to 16 bits before the FIFO.
                const std::vector<uint8_t> pcm =
                    expandG711(frame->data[0], frame->linesize[0], static_cast<G711Law>(law));
                std::lock_guard<std::mutex> lock(s->fifoMutex);
                appendFirstChannel(s->fifo, kAudioFifoBytes, pcm.data(), pcm.size(), 16,
                                   frame->stream_info->channels);
                return;
            }
            std::lock_guard<std::mutex> lock(s->fifoMutex);
            appendFirstChannel(s->fifo, kAudioFifoBytes, frame->data[0], frame->linesize[0],
                               frame->stream_info->bits_per_sample, frame->stream_info->channels);
            return;
        }
        if (PictureArrivalObserver observe = pictureArrivalObserver.load(std::memory_order_acquire))
            observe(frame);
        s->toMain(
            [s, frame, bounds](MediaPlayerView *view) {
                if (frame->ts != nullptr) {
                    s->shownTime = *frame->ts;
                    s->hasShown = true;
                }
                CallBackCommonParams params;
                params.frame = frame;
                params.bounds = bounds;
                view->displayFrame(params);
            },
            true, true);
    }

    static void newStream(const qn_player_stream_info_t *info, void *ud) {
        auto *s = static_cast<Shared *>(ud);
        if (info == nullptr || info->type != 0 || !s->audioWanted.load()) return;
        MediaPlayer *owner = nullptr;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->userClosed) return;
            owner = s->owner;
        }
        try {
            owner->initAudioOutput(info);
        } catch (const std::runtime_error &e) {
            // No sound is not fatal: the video plays and the speaker stays off.
            std::fprintf(stderr, "Audio output init failed: %s\n", e.what());
            return;
        }
        s->toMain([](MediaPlayerView *view) { view->enableAudioIcon(); }, false, false);
    }

    static void stateChanged(QN_PLAYER_STREAM_STATE state, const qn_player_result_status_t *status,
                             void *ud) {
        auto *s = static_cast<Shared *>(ud);
        const int code = status != nullptr ? status->code : 0;
        const std::string message = status != nullptr && status->message != nullptr ? status->message : "";
        std::fprintf(stderr, "State Changed---\nState: %d (%s)\nResult status: %d (%s)\n---\n",
                     static_cast<int>(state), state_to_str(state), code, message.c_str());
        auto self = s->shared_from_this();
        const bool end = state == QN_PLAYER_STOPPED;
        s->toMain(
            [self, state, code, message, end](MediaPlayerView *view) {
                const int st = state;
                qn_player_result_status_t copy{code, message.c_str()};
                CallBackCommonParams params;
                params.state = &st;
                params.status = &copy;
                view->stateChanged(params);
                if (end) {
                    // The view has dropped its pointer; the sound stops
                    // asking it too.
                    std::lock_guard<std::mutex> lock(self->mutex);
                    self->view = nullptr;
                }
            },
            true, false);
        if (state == QN_PLAYER_OPENED) {
            // Started from the main thread, which makes every call into the
            // player: a call from this callback would take the interface's
            // lock in the opposite order to a teardown running meanwhile.
            postToMain([self] {
                MediaPlayer *owner = nullptr;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    if (self->userClosed || self->stopped) return;
                    owner = self->owner;
                }
                owner->play();
            });
        } else if (end) {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->stopped = true;
            }
            // Ends the player once the view has seen the state.
            postToMain([self] {
                MediaPlayer *owner = nullptr;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    if (self->userClosed) return;
                    owner = self->owner;
                }
                delete owner;
            });
        }
    }
};

namespace {

// A main-thread call into the player: releases a callback that waits for
// the main thread (the call may need a lock that callback holds) and keeps
// later callbacks from waiting until it returns.
class ControlCall {
  public:
    explicit ControlCall(MediaPlayer::Shared &s) : s_(s) {
        std::lock_guard<std::mutex> lock(s_.mutex);
        ok_ = !s_.userClosed && s_.player != nullptr;
        if (!ok_) return;
        ++s_.controlCalls;
        s_.releaseWaiting();
    }
    ~ControlCall() {
        if (!ok_) return;
        std::lock_guard<std::mutex> lock(s_.mutex);
        --s_.controlCalls;
    }
    ControlCall(const ControlCall &) = delete;
    ControlCall &operator=(const ControlCall &) = delete;
    explicit operator bool() const { return ok_; }

  private:
    MediaPlayer::Shared &s_;
    bool ok_ = false;
};

}  // namespace

MediaPlayer::MediaPlayer(const std::string &url, MediaPlayerView *view, QN_PLAYER_PIXEL_FORMAT pixelFormat)
    : url_(url), shared_(std::make_shared<Shared>()) {
    ++liveInstances;
    shared_->view = view;
    shared_->owner = this;
    qn_player_config_t configuration{};
    configuration.transport = kTransportInterleaved;
    configuration.decode = kDecodePreferHardware;
    configuration.pixel_format = pixelFormat;
    configuration.cache_size_mb = kCacheSizeMb;
    configuration.jitter_buffer_len = kJitterBufferMs;
    configuration.user_data = shared_.get();
    shared_->player = qn_player_create(&configuration);
    if (shared_->player == nullptr) return;
    qn_player_callbacks_t callbacks{};
    callbacks.new_frame = &Shared::newFrame;
    callbacks.state_changed = &Shared::stateChanged;
    callbacks.new_stream = &Shared::newStream;
    qn_player_set_callbacks(shared_->player, &callbacks);
    // A live camera's first key picture shows at once, as a still while the
    // jitter buffer fills.
    qn_player_set_first_picture_at_once(shared_->player, 1);
}

void MediaPlayer::setAudioWanted(bool wanted) {
    shared_->audioWanted.store(wanted);
}

MediaPlayer::~MediaPlayer() {
    teardown();
    // No callback runs any more; closing the device waits for the render
    // callback, which takes the FIFO lock, so it is not held here.
    if (shared_->audio) {
        shared_->audio->stop();
        shared_->audio.reset();
    }
    shared_->hasAudio = false;
    {
        std::lock_guard<std::mutex> lock(shared_->fifoMutex);
        std::string().swap(shared_->fifo);
    }
    --liveInstances;
}

int MediaPlayer::instances() {
    return liveInstances.load();
}

void MediaPlayer::setPictureArrivalObserver(PictureArrivalObserver observer) {
    pictureArrivalObserver.store(observer, std::memory_order_release);
}

int MediaPlayer::open() {
    ControlCall call(*shared_);
    if (!call) return 0;
    return qn_player_open(shared_->player, url_.c_str());
}

int MediaPlayer::play() {
    ControlCall call(*shared_);
    if (!call) return 0;
    qn_player_play(shared_->player);
    return 1;
}

int MediaPlayer::pause() {
    ControlCall call(*shared_);
    if (!call) return 0;
    qn_player_pause(shared_->player);
    return 1;
}

int MediaPlayer::resume(int direction) {
    ControlCall call(*shared_);
    if (!call) return 0;
    return qn_player_resume(shared_->player, direction);
}

int MediaPlayer::moveToTimestamp(long seconds) {
    ControlCall call(*shared_);
    if (!call) return 0;
    qn_player_move_to_ts(shared_->player, seconds);
    return 1;
}

int MediaPlayer::setStepMode(bool on) {
    ControlCall call(*shared_);
    if (!call) return 0;
    qn_player_set_step_mode(shared_->player, on ? 1 : 0);
    return 1;
}

int MediaPlayer::step(int direction) {
    ControlCall call(*shared_);
    if (!call) return QN_PLAYER_STEP_NO_SESSION;
    return qn_player_step(shared_->player, direction, shared_->hasShown ? &shared_->shownTime : nullptr);
}

int MediaPlayer::teardown() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->userClosed) return 0;
        shared_->userClosed = true;
        shared_->view = nullptr;
        shared_->releaseWaiting();
    }
    if (shared_->player == nullptr) return 0;
    qn_player_destroy(shared_->player);
    shared_->player = nullptr;
    return 1;
}

int MediaPlayer::setOutputSize(int width, int height) {
    // Not a control call: it takes no engine lock, so a picture callback
    // waiting for the main thread need not be released.
    if (shared_->player == nullptr) return 0;
    qn_player_set_output_size(shared_->player, width, height);
    return 1;
}

void MediaPlayer::initAudioOutput(const qn_player_stream_info_t *info) {
    std::fprintf(stderr, "Trying to init audio device: rate: %d, channels: %d, bits: %d\n",
                 static_cast<int>(info->sample_rate), static_cast<int>(info->channels),
                 static_cast<int>(info->bits_per_sample));
    // One channel is played: the first of every sample frame.
    platform::PcmFormat format;
    format.sampleRate = info->sample_rate;
    format.channels = 1;
    format.bitsPerSample = info->bits_per_sample;
    if (info->channels == 0)
        throw std::runtime_error(errorText(__LINE__, "AudioOutput::open()", "no channels"));
    // The output plays linear PCM: what the engine decodes (AAC), and G.711,
    // whose bytes are expanded to 16-bit samples on their way to the FIFO.
    // Other payloads would play as noise.
    const std::string codec = info->codec != nullptr ? info->codec : "";
    const std::optional<G711Law> law = g711LawOf(codec);
    if (law) {
        format.bitsPerSample = 16;
    } else if (codec != "MPEG4-GENERIC") {
        throw std::runtime_error(errorText(__LINE__, "AudioOutput::open()",
                                           "\"" + codec + "\" audio is not decoded to linear PCM"));
    }
    platform::Status status;
    std::unique_ptr<platform::AudioOutput> out =
        platform::AudioOutput::open(format, 0, &Shared::render, shared_.get(), &status);
    if (!out) throw std::runtime_error(errorText(__LINE__, "AudioOutput::open()", status.message));
    std::fprintf(stderr, "audioFormat.mSampleRate: %f\n", static_cast<double>(out->format().sampleRate));
    std::fprintf(stderr, "audioFormat.mChannelsPerFrame: %d\n", static_cast<int>(out->format().channels));
    std::fprintf(stderr, "ioBufferDuration: %f\n", out->ioBufferDuration());
    if (shared_->audio) {
        // A new audio stream replaces the old output.
        shared_->hasAudio = false;
        shared_->audio.reset();
    }
    {
        std::lock_guard<std::mutex> lock(shared_->fifoMutex);
        shared_->fifo.clear();
        shared_->fifo.reserve(kAudioFifoBytes);
    }
    shared_->audio = std::move(out);
    shared_->soundLaw = law ? static_cast<int>(*law) : Shared::kLinearPcm;
    shared_->hasAudio = true;
    shared_->audio->start();
}

bool MediaPlayer::hasAudioOutput() const {
    return shared_->hasAudio.load();
}

std::size_t MediaPlayer::appendFirstChannel(std::string &fifo, std::size_t capacity, const uint8_t *pcm,
                                            std::size_t bytes, unsigned bitsPerSample, unsigned channels) {
    const std::size_t sampleBytes = bitsPerSample / 8;
    const std::size_t step = sampleBytes * channels;
    if (pcm == nullptr || step == 0) return 0;
    std::size_t appended = 0;
    for (std::size_t at = 0; at + step <= bytes; at += step) {
        if (fifo.size() + sampleBytes > capacity) break;
        fifo.append(reinterpret_cast<const char *>(pcm + at), sampleBytes);
        appended += sampleBytes;
    }
    return appended;
}

std::size_t MediaPlayer::renderFromFifo(std::string &fifo, uint8_t *out, std::size_t size, bool enabled) {
    if (fifo.empty()) {
        std::memset(out, 0, size);
        return 0;
    }
    const std::size_t n = std::min(size, fifo.size());
    if (enabled)
        std::memcpy(out, fifo.data(), n);
    else
        std::memset(out, 0, n);
    fifo.erase(0, n);
    std::memset(out + n, 0, size - n);
    return n;
}

}  // namespace corvane::media::iphone
