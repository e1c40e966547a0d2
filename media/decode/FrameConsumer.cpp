/*
 * Runs the receive loop of a stream: continuePlaying() asks the source for one frame,
 * afterGettingFrame1() chooses its timestamp, addData() copies it into a media frame for the
 * controller, and the next frame is requested. There is a single receive buffer, so a frame must
 * be copied out before the next request. The offset between sender and local time is kept across
 * frames, which preserves their spacing.
 */
#include "decode/FrameConsumer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "media/MediaStreamProducerImpl.h"
#include "playout/AudioVideoPlaybackController.h"
#include "support/Assert.h"

#if __has_include("rtsp/RTPSource.h")
#include "rtsp/RTPSource.h"
// Without this header arrival_ stays 0 and sourceIsRTP() has to go by the RTCP state.
#define CORVANE_HAVE_RTP_SOURCE 1
#endif

namespace corvane::media {

// At least one byte is requested because malloc(0) may return null. If the allocation fails,
// bufferSize_ is 0, so the source is offered no room.
FrameConsumer::FrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                             unsigned bufferSize, unsigned decoderMode, StreamInfo *streamInfo)
    : MediaSink(env, "FrameConsumer"),
      controller_(controller),
      buffer_(static_cast<uint8_t *>(std::malloc(bufferSize > 0 ? bufferSize : 1))),
      bufferSize_(buffer_ != nullptr ? bufferSize : 0),
      decoderMode_(decoderMode),
      streamInfo_(streamInfo),
      wallClock_(systemClock()) {}

// A pending request may still point at buffer_, so playing stops before the buffer is freed.
FrameConsumer::~FrameConsumer() {
    stopPlaying();
    std::free(buffer_);
}

bool FrameConsumer::startPlaying(rtsp::FramedSource &source, AfterPlayingFunc *afterFunc,
                                 void *afterClientData) {
    // Set before the base call, so that it is in place for any frame delivered from within it.
    rtpSource_ = &source;
    return MediaSink::startPlaying(source, afterFunc, afterClientData);
}

bool FrameConsumer::continuePlaying() {
    if (fSource == nullptr) return false;
    fSource->getNextFrame(buffer_, bufferSize_, afterGettingFrame, this, MediaSink::onSourceClosure, this);
    return true;
}

void FrameConsumer::afterGettingFrame(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned durationInMicroseconds) {
    static_cast<FrameConsumer *>(clientData)
        ->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

bool FrameConsumer::sourceIsRTP() const {
#ifdef CORVANE_HAVE_RTP_SOURCE
    return dynamic_cast<const rtsp::RTPSource *>(rtpSource_) != nullptr;
#else
    // Without an RTP source type to ask, a source counts as RTP once RTCP has
    // synchronised it; before that its frames get their arrival time.
    return rtpSource_ != nullptr && rtpSource_->hasBeenSynchronizedUsingRTCP();
#endif
}

// Without a controller or producer the server version is unknown, and headers are not demanded.
bool FrameConsumer::requiresHeaders() const {
    return controller_ != nullptr && controller_->producer() != nullptr &&
           controller_->producer()->serverVersion() != 0;
}

void FrameConsumer::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                       struct timeval presentation) {
    if (numTruncatedBytes > 0) {
        // The frame did not fit the receive buffer: what arrived is a cut-off
        // picture that would only decode as garbage.
        env() << "Frame truncated (" << frameSize << " bytes received, " << numTruncatedBytes
              << " bytes lost). Skipping..\n";
        // The loop lives on these requests: returning without one would stall the stream.
        continuePlaying();
        return;
    }
    // 0 means unknown; clearing it keeps the previous frame's arrival from being reused.
    arrival_ = 0;
#ifdef CORVANE_HAVE_RTP_SOURCE
    if (controller_ != nullptr)
        if (auto *rtp = dynamic_cast<const rtsp::RTPSource *>(rtpSource_))
            arrival_ = controller_->clock()->now() - rtp->lastFrameAge_us();
#endif
    timeval time{};
    if (!sourceIsRTP()) {
        time = wallClock_->nowTimeval();
    } else if (!rtpSource_->hasBeenSynchronizedUsingRTCP()) {
        time = presentation;
    } else {
        // The first synchronised frame is stamped with its local arrival
        // time; later frames keep their sender-side spacing.
        Micros now = wallClock_->now();
#ifdef CORVANE_HAVE_RTP_SOURCE
        // Never earlier than the stream's arrival-based times would place
        // it: pictures stamped on those come before it and must stay so.
        if (toMicros(rtpOffset_) == 0)
            if (auto *rtp = dynamic_cast<const rtsp::RTPSource *>(rtpSource_))
                now = std::max<Micros>(now, rtp->lastFrameLocalTime_us());
#endif
        Micros pt = toMicros(presentation);
        // A zero offset means none is fixed yet. With pt = 5000000 and now = 3000000 the offset
        // becomes 2000000, to be subtracted: this frame gets 3000000, and a later one with pt =
        // 5040000 gets 3040000.
        if (toMicros(rtpOffset_) == 0) {
            Micros off = 0;
            if (pt >= now) {
                off = pt - now;
                rtpOffsetAdds_ = false;
            } else {
                off = now - pt;
            }
            if (off < 0) off = 0;
            rtpOffset_ = fromMicros(off);
            char line[96];
            std::snprintf(line, sizeof line, "RTP time diff: %s%ld.%ld\n", rtpOffsetAdds_ ? "+" : "-",
                          static_cast<long>(rtpOffset_.tv_sec), static_cast<long>(rtpOffset_.tv_usec));
            env() << line;
        }
        // A sender time smaller than a subtracted offset would go negative, so it is held at 0.
        Micros t = rtpOffsetAdds_ ? pt + toMicros(rtpOffset_) : pt - toMicros(rtpOffset_);
        time = fromMicros(t < 0 ? 0 : t);
    }
    // This order matters: the next request lets the source overwrite buffer_. The call is virtual,
    // so a subclass such as the audio consumer can decode first.
    addData(buffer_, frameSize, time);
    continuePlaying();
}

void FrameConsumer::reportAllocationFailure(int failedPart) {
    env().setResultErrMsg(failedPart == 0 ? "Request memory for pMediaFrame fail: "
                                          : "Request memory for pMediaFrame->data fail: ");
    env() << env().getResultMsg() << "\n";
}

void FrameConsumer::addData(const uint8_t *data, unsigned len, const timeval &time) {
    CORVANE_ASSERT(data != nullptr, "data != 0", "impl/FrameConsumer");
    if (len == 0) return;
    int failedPart = 0;
    // The frame gets its own copy plus padding, so data need only stay valid during this call.
    MediaFramePtr frame = allocateMediaFrame(controller_ != nullptr ? controller_->framePool() : nullptr,
                                             data, len, kFramePadding, &failedPart);
    if (!frame) {
        reportAllocationFailure(failedPart);
        return;
    }
    frame->time = time;
    if (controller_ != nullptr) frame->memCounter = controller_->memCounter();
    addData(frame);
}

// Type, number and arrival are set before the controller gets the frame. Refused frames use up no
// number, so dropped input leaves no gap in seqNo.
void FrameConsumer::addData(const MediaFramePtr &frame) {
    if (!frame || frame->data == nullptr || frame->size == 0) return;
    setFrameType(frame);
    frame->seqNo = frameCount_++;
    // A frame that already carries an arrival time keeps it.
    if (frame->arrival == 0) frame->arrival = arrival_;
    if (controller_ != nullptr) controller_->addFrame(frame);
}

}  // namespace corvane::media
