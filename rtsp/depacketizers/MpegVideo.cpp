// MPEG-1/2 video (RFC 2250 section 3): each payload starts with a 4-byte
// video-specific header, followed by a 4-byte MPEG-2 extension header when
// its T bit is set; the rest is elementary stream. A picture ends with the
// marker bit; packets holding several pictures are split (SimpleAssembler).
#include "rtsp/depacketizers/SimpleAssembler.h"

namespace corvane::rtsp {

namespace {

size_t mpegVideoHeaderLength(const uint8_t *d, size_t n) {
    if (n < 4) return SIZE_MAX;
    bool mpeg2Extension = d[0] & 0x04;
    size_t len = mpeg2Extension ? 8 : 4;
    return len <= n ? len : SIZE_MAX;
}

// Sequence header, group of pictures, picture.
bool mpegBeginsGroup(uint8_t c) {
    return c == 0xB3 || c == 0xB8 || c == 0x00;
}
bool mpegIsPicture(uint8_t c) {
    return c == 0x00;
}

}  // namespace

std::unique_ptr<Depacketizer> makeMpegVideoDepacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<SimpleAssembler>(
        SimpleAssembler::Format{"MPEG video", mpegVideoHeaderLength, mpegBeginsGroup, mpegIsPicture});
}

}  // namespace corvane::rtsp
