/*
 * Turns the player's callbacks into records that a test can wait for and inspect. The player
 * passes the harness back as user data; frames and states are appended under m_ and signal cv_,
 * which makes waitFor() test its predicate again. Accessors that lock return copies, so a test can
 * walk them while callbacks go on. m_ is not recursive: a predicate must use findState() and the
 * Locked views, or it deadlocks.
 */
#include "player_harness.h"

#include <thread>

#include "Scene.h"

namespace corvane::test {

// Wall-clock time, so it compares with frame timestamps; 12 s and 345678 us give 12345.
int64_t nowMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

PlayerHarness::PlayerHarness(bool tcp, int decode, int pixelFormat, unsigned jitterMs, unsigned cacheMb) {
    // Filled by position: the cache size comes before the jitter time here, the reverse of the
    // constructor's parameters, and both are unsigned, so a swap would compile.
    qn_player_config_t cfg{tcp ? QN_PLAYER_TRANSPORT_TCP : QN_PLAYER_TRANSPORT_UDP,
                           static_cast<QN_PLAYER_DECODE_MODE>(decode),
                           static_cast<QN_PLAYER_PIXEL_FORMAT>(pixelFormat),
                           cacheMb,
                           jitterMs,
                           this};
    ctx_ = qn_player_create(&cfg);
    qn_player_callbacks_t cb{};
    cb.new_frame = onFrame;
    cb.state_changed = onState;
    cb.msg_log = onLog;
    qn_player_set_callbacks(ctx_, &cb);
}

PlayerHarness::~PlayerHarness() {
    destroy();
    // The session thread may still be tearing down; this object is its
    // user data only until destroy() returned, so nothing more is needed.
}

void PlayerHarness::destroy() {
    if (ctx_ == nullptr) return;
    qn_player_destroy(ctx_);
    // Set only once the call has returned, so callbacks that arrive while it runs do not count as
    // late.
    destroyed_ = true;
    ctx_ = nullptr;
}

void PlayerHarness::note() {
    if (destroyed_) ++afterDestroy_;
}

void PlayerHarness::onFrame(const qn_player_frame_t *f, const qn_player_cache_boundaries_t *, void *u) {
    auto *h = static_cast<PlayerHarness *>(u);
    h->note();
    SeenFrame s;
    s.type = f->stream_info != nullptr ? static_cast<int>(f->stream_info->type) : -1;
    if (f->stream_info != nullptr && f->stream_info->codec != nullptr) s.codec = f->stream_info->codec;
    s.ts_ms = static_cast<int64_t>(f->ts->tv_sec) * 1000 + f->ts->tv_usec / 1000;
    s.deliveredAt_ms = nowMs();
    s.width = f->width;
    s.height = f->height;
    // A row stride below the width could not hold one luma byte per pixel, so such a picture gets
    // no stripe time.
    if (s.type == 1 && f->width > 0 && f->data[0] != nullptr && f->linesize[0] >= f->width) {
        auto info = corvane::sim::decodeStripe(f->data[0], f->width, f->height, f->linesize[0]);
        if (info) s.stripe_ms = info->timeMs;
    }
    if (s.type == 0) s.bytes = f->linesize[0];
    std::lock_guard<std::mutex> g(h->m_);
    h->frames_.push_back(s);
    h->cv_.notify_all();
}

void PlayerHarness::onState(QN_PLAYER_STREAM_STATE st, const qn_player_result_status_t *status, void *u) {
    auto *h = static_cast<PlayerHarness *>(u);
    h->note();
    std::lock_guard<std::mutex> g(h->m_);
    // The frame count is taken under the same lock that appends frames, which fixes the order
    // between the two lists: 12 means frames 0 to 11 came first.
    h->states_.push_back({static_cast<int>(st), status->code,
                          status->message != nullptr ? status->message : "", h->frames_.size()});
    h->cv_.notify_all();
}

void PlayerHarness::onLog(const char *text, void *u) {
    auto *h = static_cast<PlayerHarness *>(u);
    h->note();
    std::lock_guard<std::mutex> g(h->m_);
    // The cap of 4194304 bytes is tested before appending, so the last text may pass it and later
    // text is dropped. Nothing is signalled: a predicate on the log is tested again at the next
    // frame or state, or at the timeout.
    if (h->log_.size() < (4u << 20)) h->log_ += text;
}

bool PlayerHarness::waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, pred);
}

int PlayerHarness::stateIndex(int state, int code, size_t from) const {
    std::lock_guard<std::mutex> g(m_);
    return findState(state, code, from);
}

int PlayerHarness::findState(int state, int code, size_t from) const {
    for (size_t i = from; i < states_.size(); ++i)
        if (states_[i].state == state && (code < 0 || states_[i].code == code)) return static_cast<int>(i);
    return -1;
}

// Searches from the first state, so one reported earlier satisfies it at once; to wait for a new
// one, give findState() a mark from stateCount().
bool PlayerHarness::waitForState(int state, int code, std::chrono::milliseconds timeout) {
    return waitFor([&] { return findState(state, code) >= 0; }, timeout);
}

size_t PlayerHarness::stateCount() {
    std::lock_guard<std::mutex> g(m_);
    return states_.size();
}

size_t PlayerHarness::videoCountLocked() const {
    size_t n = 0;
    for (const auto &f : frames_) n += f.type == 1;
    return n;
}

size_t PlayerHarness::videoCount() {
    std::lock_guard<std::mutex> g(m_);
    return videoCountLocked();
}

std::vector<SeenState> PlayerHarness::states() {
    std::lock_guard<std::mutex> g(m_);
    return states_;
}

std::vector<SeenFrame> PlayerHarness::frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

std::string PlayerHarness::log() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
}

}  // namespace corvane::test
