/*
 * Turns the media engine's callbacks into the C records of the player interface and hands them to
 * the functions the caller registered. A method that calls out first builds a Delivery, which
 * takes the handle's callback lock while the handler is active, and then checks that its function
 * pointer is set. The records are built on the stack and point into the engine's objects, so they
 * are valid only until the callback returns.
 */
#include "player/qn_player_stream_handler.h"

#include <cstring>

using corvane::MutexGuard;
using corvane::media::CacheBoundaries;
using corvane::media::Frame;
using corvane::media::Report;
using corvane::media::ResultStatus;
using corvane::media::STREAM_STATE;
using corvane::media::StreamInfo;

namespace {

// The codec and extradata pointers are borrowed from info, which must outlive the record. Without
// withDuration the duration is 0, as the interface promises for frames.
qn_player_stream_info_t toC(const StreamInfo &info, bool withDuration) {
    qn_player_stream_info_t r{};
    r.type = static_cast<QN_PLAYER_MEDIA_TYPE>(info.mediaType);
    r.tag = info.streamTag;
    r.duration = withDuration ? info.duration : 0;
    r.codec = info.codecName.c_str();
    r.sample_rate = info.sampleRate;
    r.bits_per_sample = info.bitsPerSample;
    r.channels = info.channels;
    r.extradata = info.config.empty() ? nullptr : info.config.data();
    r.extradata_size = static_cast<uint32_t>(info.config.size());
    return r;
}

qn_player_cache_boundaries_t toC(const CacheBoundaries &b) {
    qn_player_cache_boundaries_t r{};
    r.begin = b.begin;
    r.end = b.end;
    return r;
}

}  // namespace

class QN_Media_Stream_Handler::Delivery {
  public:
    explicit Delivery(QN_Media_Stream_Handler &h) : h_(h) {
        // This look without the lock spares an inactive handler the wait. Only the second look,
        // under the lock, decides, because the flag is cleared under that same lock.
        if (!h_.active()) return;
        h_.ctx_->callbackLock.lock();
        // qn_player_destroy() may have cleared the flag while we waited.
        if (!h_.active()) {
            h_.ctx_->callbackLock.unlock();
            return;
        }
        held_ = true;
    }
    ~Delivery() {
        if (held_) h_.ctx_->callbackLock.unlock();
    }
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;
    explicit operator bool() const { return held_; }

  private:
    QN_Media_Stream_Handler &h_;
    bool held_ = false;
};

// The callbacks and user data are copied here, so a later change of the handle's table does not
// reach this handler.
QN_Media_Stream_Handler::QN_Media_Stream_Handler(qn_player_context_t *ctx)
    : ctx_(ctx), callbacks_(ctx->callbacks), userData_(ctx->config.user_data) {}

void QN_Media_Stream_Handler::newFrame(const Frame &frame, const CacheBoundaries &bounds) {
    Delivery d(*this);
    if (!d || callbacks_.new_frame == nullptr) return;
    // Declared outside the condition because the frame record keeps its address until the callback
    // has returned.
    qn_player_stream_info_t info{};
    if (frame.streamInfo != nullptr) info = toC(*frame.streamInfo, false);
    qn_player_frame_t f{};
    f.stream_info = frame.streamInfo != nullptr ? &info : nullptr;
    for (int i = 0; i < 4; ++i) {
        f.data[i] = frame.data[i];
        f.linesize[i] = frame.linesize[i];
    }
    f.width = frame.width;
    f.height = frame.height;
    f.aspect = frame.aspect;
    f.ts = &frame.time;
    f.metadata = frame.metadata.empty() ? nullptr : frame.metadata.c_str();
    f.metadata_len = static_cast<uint32_t>(frame.metadata.size());
    qn_player_cache_boundaries_t b = toC(bounds);
    callbacks_.new_frame(&f, &b, userData_);
}

void QN_Media_Stream_Handler::bufferChanged(const CacheBoundaries &bounds) {
    Delivery d(*this);
    if (!d || callbacks_.buffer_changed == nullptr) return;
    qn_player_cache_boundaries_t b = toC(bounds);
    callbacks_.buffer_changed(&b, userData_);
}

void QN_Media_Stream_Handler::stateChanged(STREAM_STATE state, const ResultStatus &status) {
    Delivery d(*this);
    if (!d || callbacks_.state_changed == nullptr) return;
    // The streaming library's own texts are not meant for the user.
    static const char kLibraryPrefix[] = "liveMedia";
    const std::string &m = status.message;
    std::string empty;
    // The prefix counts 9 characters without its terminator. "liveMedia: timeout" is delivered as
    // an empty text, while a shorter message such as "live" compares unequal and passes unchanged.
    // The code is delivered either way, and the text is never null.
    const char *text =
        m.compare(0, sizeof kLibraryPrefix - 1, kLibraryPrefix) == 0 ? empty.c_str() : m.c_str();
    qn_player_result_status_t s{status.code, text};
    // The cast carries the number over unchanged, so both state enumerations must keep the same
    // values.
    callbacks_.state_changed(static_cast<QN_PLAYER_STREAM_STATE>(state), &s, userData_);
}

void QN_Media_Stream_Handler::newStream(const StreamInfo &info) {
    Delivery d(*this);
    if (!d || callbacks_.new_stream == nullptr) return;
    qn_player_stream_info_t i = toC(info, true);
    callbacks_.new_stream(&i, userData_);
}

void QN_Media_Stream_Handler::removeStream(const StreamInfo &info) {
    Delivery d(*this);
    if (!d || callbacks_.stream_removed == nullptr) return;
    qn_player_stream_info_t i = toC(info, true);
    callbacks_.stream_removed(&i, userData_);
}

void QN_Media_Stream_Handler::newReport(const Report &) {}

// An inactive handler and an unset callback both give null, which the interface defines as leaving
// the allocation to the decoder.
uint8_t *QN_Media_Stream_Handler::createImageBuffer(int width, int height, float aspect) {
    Delivery d(*this);
    if (!d || callbacks_.create_image_buffer == nullptr) return nullptr;
    return static_cast<uint8_t *>(callbacks_.create_image_buffer(width, height, aspect, userData_));
}

void QN_Media_Stream_Handler::lockImageBuffer() {
    Delivery d(*this);
    if (d && callbacks_.lock_image_buffer != nullptr) callbacks_.lock_image_buffer(userData_);
}

void QN_Media_Stream_Handler::unlockImageBuffer() {
    Delivery d(*this);
    if (d && callbacks_.unlock_image_buffer != nullptr) callbacks_.unlock_image_buffer(userData_);
}

// Both sizes come from one atomic load, so a width is never paired with the height of another
// setting. 1280 x 720 is stored as 1280 * 2^32 + 720 and split back here. No callback lock is
// taken.
corvane::media::OutputBox QN_Media_Stream_Handler::outputBox() const {
    const uint64_t box = ctx_->outputBox.load(std::memory_order_relaxed);
    return {static_cast<int>(box >> 32), static_cast<int>(box & 0xffffffffu)};
}

void QN_Media_Stream_Handler::log(const char *text) {
    Delivery d(*this);
    if (d && callbacks_.msg_log != nullptr && text != nullptr) callbacks_.msg_log(text, userData_);
}
