/*
 * Picks a producer by the scheme of a media URL and passes the owner's calls on to it. The
 * constructor settles the kind and asks a factory for the implementation; an unknown scheme or an
 * empty factory result leaves impl_ null. Calls then pass through ready(), which tells the handler
 * once that the stream type is unsupported and turns the call into a no-op.
 */
#include "media/MediaStreamProducer.h"

#include "media/MediaStreamProducerImpl.h"
#include "memory/AllocatorSettings.h"

namespace corvane::media {

ProducerKind producerKindForUrl(const std::string &url) {
    // The scheme decides, never text further on: a query that carries
    // another URL must not pick another producer (or a local file).
    const struct {
        const char *scheme;
        ProducerKind kind;
    } schemes[] = {
        {"rtsp://", ProducerKind::Rtsp},
        // Refused by the RTSP client with its own message (no TLS there).
        {"rtsps://", ProducerKind::Rtsp},
        {"http://", ProducerKind::Http},
        {"file://", ProducerKind::File},
    };
    for (const auto &s : schemes)
        if (url.rfind(s.scheme, 0) == 0) return s.kind;
    return ProducerKind::None;
}

MediaStreamProducer::MediaStreamProducer(MediaStreamHandler *handler, const std::string &url,
                                         unsigned cacheSize, unsigned streamTag, bool streamOverTCP,
                                         unsigned jitterBufferLen)
    : MediaStreamProducer(handler, url, cacheSize, streamTag, streamOverTCP, jitterBufferLen,
                          createProducerImpl) {}

MediaStreamProducer::MediaStreamProducer(MediaStreamHandler *handler, const std::string &url,
                                         unsigned cacheSize, unsigned streamTag, bool streamOverTCP,
                                         unsigned jitterBufferLen, const ProducerFactory &factory)
    : handler_(handler), kind_(producerKindForUrl(url)) {
    limitAllocatorArenas();  // normally done at start-up already; idempotent
    // Nothing is reported here, so the handler is not called from inside the constructor; the
    // first forwarded call does it through ready().
    if (kind_ == ProducerKind::None || !factory) return;
    ProducerParams p;
    p.handler = handler;
    p.url = url;
    p.cacheSize = cacheSize;
    p.streamTag = streamTag;
    p.streamOverTCP = streamOverTCP;
    p.jitterBufferLen = jitterBufferLen;
    impl_ = factory(kind_, p);
}

MediaStreamProducer::~MediaStreamProducer() {
    // Session, decoders and frame pool go first; what they freed is then
    // handed back to the system rather than kept by the allocator.
    impl_.reset();
    returnFreedMemory();
}

// The exchange lets one caller report even when several threads arrive together. The handler is
// called on that caller's thread, before its call returns.
bool MediaStreamProducer::ready() {
    if (impl_) return true;
    if (!unsupportedReported_.exchange(true) && handler_ != nullptr)
        handler_->stateChanged(STOPPED, ResultStatus(kResultUnsupported, "Unsupported stream type"));
    return false;
}

// For RTSP this runs the session's event loop and returns once the session ends or cannot be set
// up, so teardown() has to come from another thread or a callback.
void MediaStreamProducer::open() {
    if (ready()) impl_->open();
}

// For HTTP the whole stream is received inside this call, whereas the first RTSP play only wakes
// the loop that open() is running.
void MediaStreamProducer::play() {
    if (ready()) impl_->play();
}

void MediaStreamProducer::pause() {
    if (ready()) impl_->pause();
}

void MediaStreamProducer::teardown() {
    if (ready()) impl_->teardown();
}

void MediaStreamProducer::setPlayDirection(int direction) {
    if (ready()) impl_->setPlayDirection(direction);
}

void MediaStreamProducer::setStepMode(bool on) {
    if (ready()) impl_->setStepMode(on);
}

// Without an implementation the answer is STEP_NO_PICTURE, the same as for a stream that has no
// picture to step to.
STEP_RESULT MediaStreamProducer::stepPicture(int direction, const timeval *from) {
    return ready() ? impl_->stepPicture(direction, from) : STEP_NO_PICTURE;
}

void MediaStreamProducer::setSpeed(float speed) {
    if (ready()) impl_->setSpeed(speed);
}

void MediaStreamProducer::setJitterBufferLen(unsigned ms) {
    if (ready()) impl_->setJitterBufferLen(ms);
}

void MediaStreamProducer::enableDecoding(unsigned decoderMode, PIXEL_FORMAT format) {
    if (ready()) impl_->enableDecoding(decoderMode, format);
}

void MediaStreamProducer::setTransportFallback(bool on) {
    if (ready()) impl_->setTransportFallback(on);
}

void MediaStreamProducer::setFirstPictureAtOnce(bool on) {
    if (ready()) impl_->setFirstPictureAtOnce(on);
}

void MediaStreamProducer::moveToTimestamp(long seconds) {
    if (ready()) impl_->moveToTimestamp(seconds);
}

}  // namespace corvane::media
