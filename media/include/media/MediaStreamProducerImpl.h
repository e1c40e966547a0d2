// Common base of the stream producers (RTSP, HTTP motion JPEG, file). Each
// producer turns one media URL into timed frames and state reports for the
// owner's handler. Public because the facade's ProducerFactory makes these:
// an owner can put a producer of its own behind the facade.
#pragma once

#include <string>

#include "media/MediaStreamHandler.h"

namespace corvane::media {

class MediaStreamProducerImpl {
  public:
    MediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize,
                            bool streamOverTCP, unsigned streamTag, unsigned jitterBufferLen);
    virtual ~MediaStreamProducerImpl();
    MediaStreamProducerImpl(const MediaStreamProducerImpl &) = delete;
    MediaStreamProducerImpl &operator=(const MediaStreamProducerImpl &) = delete;

    virtual void open() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void teardown() = 0;
    // 1 forward, -1 backward.
    virtual void setPlayDirection(int direction) = 0;
    virtual void setStepMode(bool on) = 0;
    // While paused: shows the picture after (1) or before (-1) the one at
    // `from` (null: the last one handed over) in presentation order,
    // decoded from the frame cache on the caller's thread. Producers
    // without it answer STEP_NO_PICTURE.
    virtual STEP_RESULT stepPicture(int, const timeval *) { return STEP_NO_PICTURE; }
    virtual void setSpeed(float speed) = 0;
    virtual void setJitterBufferLen(unsigned ms) = 0;
    // Repositions to a presentation time in seconds (the scale of the
    // frames' timeval seconds); with tryCache the frame cache is tried first.
    virtual void jumpToTimestamp(int seconds, bool tryCache) = 0;
    // Same as jumpToTimestamp(seconds, true) in every producer.
    virtual void moveToTimestamp(long seconds) = 0;
    // Must be called before the producer creates its consumers. Mode 0 hands
    // compressed frames on; other modes decode and convert to `format`.
    virtual void enableDecoding(unsigned decoderMode, PIXEL_FORMAT format);
    virtual void changeState(STREAM_STATE state, int code) = 0;
    virtual bool isPlayingArchive() const = 0;
    virtual bool isStepMode() const = 0;
    // Evidence that the server is alive; the RTSP producer restarts its
    // liveness timer.
    virtual void noteLiveness() {}
    // Before open(): whether a transport the server refuses, or one that
    // brings no media, is replaced by the other one (RTSP; on by default).
    virtual void setTransportFallback(bool) {}
    // Before open(): whether the first key picture is shown at once, before
    // the jitter buffer has filled (RTSP; off by default).
    virtual void setFirstPictureAtOnce(bool) {}

    const std::string &url() const { return url_; }
    unsigned cacheSize() const { return cacheSize_; }
    bool streamOverTCP() const { return streamOverTCP_; }
    MediaStreamHandler *handler() const { return handler_; }
    unsigned streamTag() const { return streamTag_; }
    unsigned decoderMode() const { return decoderMode_; }
    PIXEL_FORMAT pixelFormat() const { return pixelFormat_; }
    // major * 100 + minor * 10 + patch of the server's streamer; 0 when
    // unknown. Nonzero means every frame carries the in-band header.
    int serverVersion() const { return serverVersion_; }
    unsigned jitterBufferLen() const { return jitterBufferLen_; }

  protected:
    std::string url_;
    unsigned cacheSize_;
    bool streamOverTCP_;
    MediaStreamHandler *handler_;
    unsigned streamTag_;
    unsigned decoderMode_ = 0;
    PIXEL_FORMAT pixelFormat_ = PIXEL_FORMAT_NATIVE;
    int serverVersion_ = 0;
    unsigned jitterBufferLen_;
};

}  // namespace corvane::media
