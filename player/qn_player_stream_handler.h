// Internals of the player interface: the handle and the handler that turns
// the media engine's callbacks into the interface's C records.
//
// Locks: the API lock (a Cond) serialises the public functions and the
// session bookkeeping of the open and resume threads; the callback lock
// serialises the callbacks with each other and with qn_player_destroy().
// Order: API lock, then callback lock.
#pragma once

#include <atomic>
#include <memory>

#include "media/MediaStreamHandler.h"
#include "media/MediaStreamProducer.h"
#include "player/qn_player.h"
#include "support/Mutex.h"

class QN_Media_Stream_Handler;

struct qn_player_context {
    qn_player_config_t config{};
    qn_player_callbacks_t callbacks{};
    // Whether a refused or silent RTSP transport is replaced by the other
    // (qn_player_set_transport_fallback); under the API lock.
    bool transportFallback = true;
    // Whether the first key picture is shown before the jitter buffer has
    // filled (qn_player_set_first_picture_at_once); under the API lock.
    bool firstPictureAtOnce = false;
    // The output box of qn_player_set_output_size(), width in the high and
    // height in the low 32 bits; read by the decoding threads at every
    // picture.
    std::atomic<uint64_t> outputBox{0};
    corvane::media::MediaStreamProducer *producer = nullptr;
    QN_Media_Stream_Handler *handler = nullptr;
    bool destroyRequested = false;
    corvane::Cond apiLock;
    corvane::Mutex callbackLock;
    // Resume handshake: qn_player_resume() waits until its thread has
    // started.
    bool resumeStarted = false;
    bool resumePending = false;
    bool openEndedDuringResume = false;
    uint32_t magic = 0;
    // Resume threads still inside the producer's play(); the session is
    // removed only when the open thread and all of these have finished.
    int resumeThreadsRunning = 0;
    // How the session is created; the engine's own producers unless a test
    // sets another.
    corvane::media::ProducerFactory factory;
};

class QN_Media_Stream_Handler : public corvane::media::MediaStreamHandler {
  public:
    explicit QN_Media_Stream_Handler(qn_player_context_t *ctx);

    void newFrame(const corvane::media::Frame &frame, const corvane::media::CacheBoundaries &bounds) override;
    void bufferChanged(const corvane::media::CacheBoundaries &bounds) override;
    void stateChanged(corvane::media::STREAM_STATE state,
                      const corvane::media::ResultStatus &status) override;
    void newStream(const corvane::media::StreamInfo &info) override;
    void removeStream(const corvane::media::StreamInfo &info) override;
    void newReport(const corvane::media::Report &report) override;
    uint8_t *createImageBuffer(int width, int height, float aspect) override;
    void lockImageBuffer() override;
    void unlockImageBuffer() override;
    void log(const char *text) override;
    corvane::media::OutputBox outputBox() const override;

    // Cleared by qn_player_destroy() under the callback lock: no callback is
    // delivered after that.
    void deactivate() { active_ = false; }
    bool active() const { return active_.load(); }

  private:
    // Holds the callback lock for one delivery when the handler is active.
    class Delivery;

    qn_player_context_t *ctx_;
    qn_player_callbacks_t callbacks_;
    void *userData_;
    std::atomic<bool> active_{true};
};

namespace corvane::player {

// Replaces how sessions of this handle create their producer (tests use it
// to drive the interface with producers of their own). Call before
// qn_player_open().
void setProducerFactory(qn_player_context_t *ctx, corvane::media::ProducerFactory factory);

}  // namespace corvane::player
