// The table of the engine's producers by URL kind. Each producer adds its
// constructor here when it is built; a kind without one yields no
// implementation, which the facade reports as an unsupported stream type.
#include "media/MediaStreamProducer.h"
#include "media/impl/MediaStreamProducerImpl.h"

namespace corvane::media {

std::unique_ptr<MediaStreamProducerImpl> createProducerImpl(ProducerKind kind, const ProducerParams &params) {
    switch (kind) {
        case ProducerKind::Http:
        case ProducerKind::Rtsp:
        case ProducerKind::File:
        case ProducerKind::None:
            break;
    }
    return nullptr;
}

}  // namespace corvane::media
