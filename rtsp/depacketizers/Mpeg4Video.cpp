// MPEG-4 part 2 visual (RFC 3016): the payload is a piece of the elementary
// stream; a frame (VOP, with any headers before it) ends with the marker bit.
#include "rtsp/depacketizers/SimpleAssembler.h"

namespace corvane::rtsp {

std::unique_ptr<Depacketizer> makeMpeg4VideoDepacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<SimpleAssembler>(nullptr, "MPEG-4 video");
}

}  // namespace corvane::rtsp
