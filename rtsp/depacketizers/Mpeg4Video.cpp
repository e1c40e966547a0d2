// MPEG-4 part 2 visual (RFC 3016): the payload is a piece of the elementary
// stream; a frame (a VOP with any headers before it) ends with the marker
// bit. Packets holding several VOPs are split (see SimpleAssembler).
#include "rtsp/depacketizers/SimpleAssembler.h"

namespace corvane::rtsp {

namespace {

// Visual object sequence, visual object, group of VOPs, VOP, and the video
// object / video object layer codes 0x00-0x2F.
bool mpeg4BeginsGroup(uint8_t c) {
    return c <= 0x2F || c == 0xB0 || c == 0xB3 || c == 0xB5 || c == 0xB6;
}
bool mpeg4IsPicture(uint8_t c) {
    return c == 0xB6;
}

}  // namespace

std::unique_ptr<Depacketizer> makeMpeg4VideoDepacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<SimpleAssembler>(
        SimpleAssembler::Format{"MPEG-4 video", nullptr, mpeg4BeginsGroup, mpeg4IsPicture});
}

}  // namespace corvane::rtsp
