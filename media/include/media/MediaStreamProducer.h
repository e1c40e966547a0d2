// Entry point of the media engine: turns one media URL into frames and state
// reports for one owner. The implementation is chosen by the URL's scheme.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "media/MediaStreamHandler.h"

namespace corvane::media {

class MediaStreamProducerImpl;

enum class ProducerKind { None, Http, Rtsp, File };

// The URL's scheme, at its very start and in lower case: "rtsp://" and
// "rtsps://" (RTSP), "http://" (motion JPEG), "file://" (a local clip).
// Anything else, "https://" included (the motion-JPEG producer speaks no
// TLS), is None.
ProducerKind producerKindForUrl(const std::string &url);

struct ProducerParams {
    MediaStreamHandler *handler = nullptr;
    std::string url;
    unsigned cacheSize = 0;
    unsigned streamTag = 0;
    bool streamOverTCP = false;
    unsigned jitterBufferLen = 0;
};

// Makes the implementation of a kind; null when there is none.
using ProducerFactory =
    std::function<std::unique_ptr<MediaStreamProducerImpl>(ProducerKind kind, const ProducerParams &params)>;

// The engine's own producers.
std::unique_ptr<MediaStreamProducerImpl> createProducerImpl(ProducerKind kind, const ProducerParams &params);

class MediaStreamProducer {
  public:
    MediaStreamProducer(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize,
                        unsigned streamTag, bool streamOverTCP, unsigned jitterBufferLen);
    MediaStreamProducer(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize,
                        unsigned streamTag, bool streamOverTCP, unsigned jitterBufferLen,
                        const ProducerFactory &factory);
    ~MediaStreamProducer();
    MediaStreamProducer(const MediaStreamProducer &) = delete;
    MediaStreamProducer &operator=(const MediaStreamProducer &) = delete;

    // Each forwards to the implementation. Without one (no known scheme),
    // the first call reports STOPPED with 10003 and every call does nothing.
    void open();
    void play();
    void pause();
    void teardown();
    void setPlayDirection(int direction);
    void setStepMode(bool on);
    // STEP_NO_PICTURE without an implementation.
    STEP_RESULT stepPicture(int direction, const timeval *from);
    void setSpeed(float speed);
    void setJitterBufferLen(unsigned ms);
    void enableDecoding(unsigned decoderMode, PIXEL_FORMAT format);
    void moveToTimestamp(long seconds);
    // Before open(): a refused or silent RTSP transport is replaced by the
    // other one unless this is off (on by default).
    void setTransportFallback(bool on);
    // Before open(): the first key picture is shown as it arrives, before
    // the jitter buffer has filled (off by default).
    void setFirstPictureAtOnce(bool on);

    ProducerKind kind() const { return kind_; }
    MediaStreamProducerImpl *impl() const { return impl_.get(); }

  private:
    // True when there is an implementation to forward to.
    bool ready();

    MediaStreamHandler *handler_;
    ProducerKind kind_;
    std::unique_ptr<MediaStreamProducerImpl> impl_;
    std::atomic<bool> unsupportedReported_{false};
};

}  // namespace corvane::media
