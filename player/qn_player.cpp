// The player interface: one producer facade per handle, its blocking calls
// on threads of the player, and a handle whose release waits for them.
//
// Session lifetime. A session (producer and handler) is created by
// qn_player_open() and removed by whichever of its threads finishes last:
// the open thread (the producer's open(), and for producers whose open()
// returns at once also their play()) or a resume thread (play() from the
// cache). Removal happens outside the API lock, since destroying the
// producer joins engine threads that may be delivering a callback which in
// turn calls into this interface; while it runs, `endingHandler` lets
// qn_player_destroy() silence that handler, and qn_player_open() waits.
#include "player/qn_player.h"

#include <new>
#include <system_error>
#include <thread>

#include "media/MediaStreamProducerImpl.h"
#include "player/qn_player_stream_handler.h"
#include "support/Assert.h"

using corvane::MutexGuard;
using corvane::media::MediaStreamProducer;
using corvane::media::ProducerKind;

static_assert(QN_PLAYER_STEP_SHOWN == corvane::media::STEP_SHOWN &&
                  QN_PLAYER_STEP_NOT_PAUSED == corvane::media::STEP_NOT_PAUSED &&
                  QN_PLAYER_STEP_NO_PICTURE == corvane::media::STEP_NO_PICTURE &&
                  QN_PLAYER_STEP_AT_END == corvane::media::STEP_AT_END &&
                  QN_PLAYER_STEP_NOT_CACHED == corvane::media::STEP_NOT_CACHED,
              "the step codes are the engine's");

namespace {

#define QN_PLAYER_CHECK(ctx) \
    CORVANE_ASSERT((ctx)->magic == QN_PLAYER_MAGIC, "ctx->magic == QN_PLAYER_MAGIC", "qn_player")

// Extra state the session threads share, kept beside the handle so that
// the handle's fields stay as documented.
struct SessionState {
    QN_Media_Stream_Handler *endingHandler = nullptr;  // a session being removed
    int apiDepth = 0;                                  // API lock holds of the current holder
};

// Holds the API lock and counts nested holds, so that a wait on the lock's
// condition (which releases it only once) is never made while nested.
class ApiGuard {
  public:
    explicit ApiGuard(qn_player_context_t *ctx) : ctx_(ctx) {
        ctx_->apiLock.lock();
        ++depth();
    }
    ~ApiGuard() { release(); }
    ApiGuard(const ApiGuard &) = delete;
    ApiGuard &operator=(const ApiGuard &) = delete;
    void release() {
        if (!held_) return;
        held_ = false;
        --depth();
        ctx_->apiLock.unlock();
    }
    void acquire() {
        if (held_) return;
        ctx_->apiLock.lock();
        ++depth();
        held_ = true;
    }
    bool nested() const { return depth() > 1; }
    // Waits on the API lock's condition; only for a single hold.
    void wait() {
        int saved = depth();
        depth() = 0;
        ctx_->apiLock.wait();
        depth() = saved;
    }

  private:
    int &depth() const;
    qn_player_context_t *ctx_;
    bool held_ = true;
};

SessionState &sessionState(qn_player_context_t *ctx);

int &ApiGuard::depth() const {
    return sessionState(ctx_).apiDepth;
}

struct ContextWithState : qn_player_context {
    SessionState session;
};

SessionState &sessionState(qn_player_context_t *ctx) {
    return static_cast<ContextWithState *>(ctx)->session;
}

void releaseHandle(qn_player_context_t *ctx) {
    ctx->magic = 0;
    delete static_cast<ContextWithState *>(ctx);
}

bool streamsOnOpenThread(const MediaStreamProducer *p) {
    // These producers' open() returns at once; play() is what receives.
    return p->kind() == ProducerKind::Http || p->kind() == ProducerKind::File;
}

// Removes the current session. Called with the API lock held once; returns
// with it released. Releases the handle when its destruction was asked for.
void endSession(qn_player_context_t *ctx, ApiGuard &guard) {
    MediaStreamProducer *producer = ctx->producer;
    QN_Media_Stream_Handler *handler = ctx->handler;
    ctx->producer = nullptr;
    ctx->handler = nullptr;
    ctx->openEndedDuringResume = false;
    sessionState(ctx).endingHandler = handler;
    guard.release();

    delete producer;

    guard.acquire();
    sessionState(ctx).endingHandler = nullptr;
    bool release = ctx->destroyRequested;
    ctx->apiLock.broadcast();
    guard.release();
    // Only now: until endingHandler was cleared under the lock,
    // qn_player_destroy() could still be deactivating this handler.
    delete handler;
    if (release) releaseHandle(ctx);
}

void doOpen(qn_player_context_t *ctx) {
    MediaStreamProducer *producer = nullptr;
    {
        ApiGuard g(ctx);
        producer = ctx->producer;
    }
    // The producer stays until this thread removes it (or hands that to a
    // running resume thread), so it is used here without the lock.
    producer->open();
    if (streamsOnOpenThread(producer)) {
        bool stream = false;
        {
            ApiGuard g(ctx);
            stream = !ctx->destroyRequested;
        }
        if (stream) producer->play();
    }
    ApiGuard g(ctx);
    if (ctx->resumeThreadsRunning > 0) {
        ctx->openEndedDuringResume = true;
        return;
    }
    endSession(ctx, g);
}

void doResume(qn_player_context_t *ctx) {
    MediaStreamProducer *producer = nullptr;
    {
        ApiGuard g(ctx);
        producer = ctx->producer;
        ctx->resumeStarted = true;
        ctx->apiLock.broadcast();
    }
    producer->play();
    ApiGuard g(ctx);
    if (--ctx->resumeThreadsRunning == 0) {
        ctx->resumePending = false;
        ctx->resumeStarted = false;
        if (ctx->openEndedDuringResume) {
            endSession(ctx, g);
            return;
        }
    }
}

bool startThread(void (*fn)(qn_player_context_t *), qn_player_context_t *ctx) {
    try {
        std::thread(fn, ctx).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

}  // namespace

namespace corvane::player {

void setProducerFactory(qn_player_context_t *ctx, corvane::media::ProducerFactory factory) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    ctx->factory = std::move(factory);
}

}  // namespace corvane::player

extern "C" {

qn_player_context_t *qn_player_create(const qn_player_config_t *config) {
    auto *ctx = new (std::nothrow) ContextWithState();
    if (ctx == nullptr) return nullptr;
    if (config != nullptr) ctx->config = *config;
    ctx->factory = corvane::media::createProducerImpl;
    ctx->magic = QN_PLAYER_MAGIC;
    return ctx;
}

void qn_player_set_callbacks(qn_player_context_t *ctx, const qn_player_callbacks_t *callbacks) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    ctx->callbacks = callbacks != nullptr ? *callbacks : qn_player_callbacks_t{};
}

int qn_player_open(qn_player_context_t *ctx, const char *url) {
    if (ctx == nullptr) return 0;
    QN_PLAYER_CHECK(ctx);
    if (url == nullptr) return 0;
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) return 1;
    // The previous session's removal must finish first: its handler is
    // still reachable by qn_player_destroy() until then.
    while (sessionState(ctx).endingHandler != nullptr) {
        if (g.nested()) return 0;
        g.wait();
    }
    if (ctx->producer != nullptr) return 1;
    auto *handler = new (std::nothrow) QN_Media_Stream_Handler(ctx);
    if (handler == nullptr) return 0;
    MediaStreamProducer *producer = nullptr;
    try {
        producer = new MediaStreamProducer(handler, url, ctx->config.cache_size_mb << 20, 0,
                                           ctx->config.transport == QN_PLAYER_TRANSPORT_TCP,
                                           ctx->config.jitter_buffer_len, ctx->factory);
    } catch (const std::bad_alloc &) {
        delete handler;
        return 0;
    }
    ctx->handler = handler;
    ctx->producer = producer;
    producer->setTransportFallback(ctx->transportFallback);
    producer->setFirstPictureAtOnce(ctx->firstPictureAtOnce);
    if (ctx->config.decode != QN_PLAYER_DECODE_NONE)
        producer->enableDecoding(static_cast<unsigned>(ctx->config.decode),
                                 static_cast<corvane::media::PIXEL_FORMAT>(ctx->config.pixel_format));
    if (!startThread(doOpen, ctx)) {
        ctx->producer = nullptr;
        ctx->handler = nullptr;
        delete producer;
        delete handler;
        return 0;
    }
    return 1;
}

void qn_player_play(qn_player_context_t *ctx) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    // Producers that stream inside play() already do so on the open thread.
    if (ctx->producer != nullptr && !streamsOnOpenThread(ctx->producer)) ctx->producer->play();
}

void qn_player_pause(qn_player_context_t *ctx) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) ctx->producer->pause();
}

int qn_player_resume(qn_player_context_t *ctx, int direction) {
    if (ctx == nullptr) return 0;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer == nullptr) return 1;
    ctx->producer->setPlayDirection(direction);
    ctx->resumeStarted = false;
    ctx->resumePending = true;
    // Counted before the thread starts, so that the open thread cannot
    // remove the session under it.
    ++ctx->resumeThreadsRunning;
    if (!startThread(doResume, ctx)) {
        if (--ctx->resumeThreadsRunning == 0) ctx->resumePending = false;
        return 0;
    }
    // A nested caller (a callback inside another call of this interface)
    // cannot release the lock for the thread; the count above keeps the
    // session alive anyway.
    if (!g.nested())
        while (ctx->resumePending && !ctx->resumeStarted) g.wait();
    return 1;
}

void qn_player_set_step_mode(qn_player_context_t *ctx, int on) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) ctx->producer->setStepMode(on != 0);
}

int qn_player_step(qn_player_context_t *ctx, int direction, const struct timeval *from) {
    if (ctx == nullptr) return QN_PLAYER_STEP_NO_SESSION;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer == nullptr) return QN_PLAYER_STEP_NO_SESSION;
    return ctx->producer->stepPicture(direction >= 0 ? 1 : -1, from);
}

void qn_player_set_playback_speed(qn_player_context_t *ctx, float speed) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) ctx->producer->setSpeed(speed);
}

void qn_player_set_jitter_buffer_len(qn_player_context_t *ctx, unsigned len) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) ctx->producer->setJitterBufferLen(len);
}

void qn_player_set_transport_fallback(qn_player_context_t *ctx, int on) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    ctx->transportFallback = on != 0;
}

void qn_player_set_first_picture_at_once(qn_player_context_t *ctx, int on) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    ctx->firstPictureAtOnce = on != 0;
}

void qn_player_set_output_size(qn_player_context_t *ctx, int width, int height) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    // No API lock: the view sets it on every resize, and the box is one
    // atomic word.
    const bool none = width <= 0 || height <= 0;
    const uint64_t box = none ? 0 : (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
                                        static_cast<uint32_t>(height);
    ctx->outputBox.store(box, std::memory_order_relaxed);
}

void qn_player_move_to_ts(qn_player_context_t *ctx, long seconds) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    if (ctx->producer != nullptr) ctx->producer->moveToTimestamp(seconds);
}

void qn_player_destroy(qn_player_context_t *ctx) {
    if (ctx == nullptr) return;
    QN_PLAYER_CHECK(ctx);
    ApiGuard g(ctx);
    MutexGuard cb(ctx->callbackLock);
    if (ctx->producer != nullptr) {
        // No callback is running (they hold the callback lock) and none
        // will be delivered from here on.
        ctx->handler->deactivate();
        ctx->producer->teardown();
        ctx->destroyRequested = true;
        return;
    }
    if (QN_Media_Stream_Handler *ending = sessionState(ctx).endingHandler) {
        ending->deactivate();
        ctx->destroyRequested = true;
        return;
    }
    cb.release();
    g.release();
    releaseHandle(ctx);
}

const char *qn_player_state_to_str(QN_PLAYER_STREAM_STATE state) {
    switch (static_cast<int>(state)) {
        case 0:
            return "IDLE";
        case 1:
            return "PLAY_FROM_SERVER";
        case 2:
            return "PLAY_FROM_BUFFER";
        case 3:
            return "STOPPED";
        case 4:
            return "OPENNING";
        case 5:
            return "BUFFERING";
        case 6:
            return "OPENED";
        default:
            return "UNKNOWN";
    }
}

}  // extern "C"
