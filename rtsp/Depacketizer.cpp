/*
 * Maps an SDP codec name to the factory of its depacketizer through one constant table. Creation
 * scans the table for the media's codec name and hands over to the matching factory, while the
 * codec listing walks the same table, so the two cannot disagree.
 */
#include "rtsp/Depacketizer.h"

namespace corvane::rtsp {

namespace {

struct Entry {
    const char *codec;  // as in a=rtpmap, upper case
    std::unique_ptr<Depacketizer> (*make)(const SdpMedia &, std::string *);
};

// The one table of payload formats.
constexpr Entry kTable[] = {
    {"H264", makeH264Depacketizer},           // RFC 6184
    {"MP4V-ES", makeMpeg4VideoDepacketizer},  // RFC 3016
    {"JPEG", makeJpegDepacketizer},           // RFC 2435
    {"MPEG4-GENERIC", makeAacDepacketizer},   // RFC 3640
    {"MPV", makeMpegVideoDepacketizer},       // RFC 2250
    {"PCMU", makeG711Depacketizer},           // RFC 3551
    {"PCMA", makeG711Depacketizer},           // RFC 3551
};

}  // namespace

std::unique_ptr<Depacketizer> createDepacketizer(const SdpMedia &media, std::string *error) {
    // A media section that already carries an error fails with that reason, before any lookup.
    if (!media.error.empty()) {
        if (error != nullptr) *error = media.error;
        return nullptr;
    }
    for (const Entry &e : kTable) {
        // The match is exact and case-sensitive; a factory's own refusal is returned as is.
        if (media.codecName == e.codec) return e.make(media, error);
    }
    if (error != nullptr) *error = "RTP payload format unknown or not supported: \"" + media.codecName + "\"";
    return nullptr;
}

std::vector<std::string> supportedCodecs() {
    std::vector<std::string> out;
    for (const Entry &e : kTable) out.emplace_back(e.codec);
    return out;
}

}  // namespace corvane::rtsp
