// Drives one player handle through the C interface and records what its
// callbacks deliver, for tests against the simulated server.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player/qn_player.h"

namespace corvane::test {

struct SeenState {
    int state = 0;
    int code = 0;
    std::string message;
    size_t framesBefore = 0;  // frames delivered before this state was reported
};

struct SeenFrame {
    int type = 0;  // 1 video, 0 audio
    std::string codec;
    int64_t ts_ms = 0;           // the frame's presentation time
    int64_t deliveredAt_ms = 0;  // wall clock at delivery
    unsigned width = 0, height = 0;
    std::optional<int64_t> stripe_ms;  // time read from the picture's stripe
    uint32_t bytes = 0;                // audio: PCM bytes
};

class PlayerHarness {
  public:
    // decode 0 leaves frames compressed; pixel format 1 (YUV 4:2:0) lets the
    // stripe be read from the luma plane.
    explicit PlayerHarness(bool tcp = true, int decode = 3, int pixelFormat = 1, unsigned jitterMs = 200,
                           unsigned cacheMb = 16);
    ~PlayerHarness();

    bool open(const std::string &url) { return qn_player_open(ctx_, url.c_str()) == 1; }
    qn_player_context_t *ctx() const { return ctx_; }
    // Destroys the handle; no callback may arrive after this returns.
    void destroy();

    // Waits at most `timeout` for the predicate, evaluated under the lock.
    bool waitFor(const std::function<bool()> &pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForState(int state, int code = -1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Index of the first state at or after `from` matching, or -1. Under
    // lock: for predicates given to waitFor().
    int findState(int state, int code = -1, size_t from = 0) const;
    // The same, taking the lock: for use outside waitFor().
    int stateIndex(int state, int code = -1, size_t from = 0) const;
    size_t stateCount();
    size_t videoCount();
    std::vector<SeenState> states();
    std::vector<SeenFrame> frames();
    std::string log();
    int callbacksAfterDestroy() const { return afterDestroy_.load(); }

    // Unlocked views for predicates given to waitFor().
    const std::vector<SeenState> &statesLocked() const { return states_; }
    const std::vector<SeenFrame> &framesLocked() const { return frames_; }
    const std::string &logLocked() const { return log_; }
    size_t videoCountLocked() const;

  private:
    static void onFrame(const qn_player_frame_t *f, const qn_player_cache_boundaries_t *, void *u);
    static void onState(QN_PLAYER_STREAM_STATE s, const qn_player_result_status_t *st, void *u);
    static void onLog(const char *text, void *u);
    void note();

    qn_player_context_t *ctx_ = nullptr;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<SeenState> states_;
    std::vector<SeenFrame> frames_;
    std::string log_;
    std::atomic<bool> destroyed_{false};
    std::atomic<int> afterDestroy_{0};
};

int64_t nowMs();

}  // namespace corvane::test
