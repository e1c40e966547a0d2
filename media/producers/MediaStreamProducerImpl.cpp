/*
 * Holds the settings that the producers share: the constructor stores them unchanged, and derived
 * classes read them when they build their controllers and consumers.
 */
#include "media/MediaStreamProducerImpl.h"

namespace corvane::media {

MediaStreamProducerImpl::MediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url,
                                                 unsigned cacheSize, bool streamOverTCP, unsigned streamTag,
                                                 unsigned jitterBufferLen)
    : url_(url),
      cacheSize_(cacheSize),
      streamOverTCP_(streamOverTCP),
      handler_(handler),
      streamTag_(streamTag),
      jitterBufferLen_(jitterBufferLen) {}

MediaStreamProducerImpl::~MediaStreamProducerImpl() = default;

// Only stores the choice. RTSP hands it to its consumers in open() and HTTP in play(), so it must
// be set before those calls.
void MediaStreamProducerImpl::enableDecoding(unsigned decoderMode, PIXEL_FORMAT format) {
    decoderMode_ = decoderMode;
    pixelFormat_ = format;
}

}  // namespace corvane::media
