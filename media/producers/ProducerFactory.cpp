// The table of the engine's producers by URL kind. Each producer adds its
// constructor here when it is built; a kind without one yields no
// implementation, which the facade reports as an unsupported stream type.
#include "media/MediaStreamProducer.h"
#include "media/MediaStreamProducerImpl.h"
#include "producers/FileMediaStreamProducerImpl.h"
#include "producers/HTTPMediaStreamProducerImpl.h"
#include "producers/RTSPMediaStreamProducerImpl.h"

namespace corvane::media {

std::unique_ptr<MediaStreamProducerImpl> createProducerImpl(ProducerKind kind, const ProducerParams &params) {
    switch (kind) {
        case ProducerKind::Rtsp:
            return std::make_unique<RTSPMediaStreamProducerImpl>(params.handler, params.url, params.cacheSize,
                                                                 params.streamTag, params.streamOverTCP,
                                                                 params.jitterBufferLen);
        case ProducerKind::Http:
            return std::make_unique<HTTPMediaStreamProducerImpl>(params.handler, params.url, params.cacheSize,
                                                                 params.streamTag);
        case ProducerKind::File:
            return std::make_unique<FileMediaStreamProducerImpl>(params.handler, params.url,
                                                                 params.cacheSize);
        case ProducerKind::None:
            break;
    }
    return nullptr;
}

}  // namespace corvane::media
