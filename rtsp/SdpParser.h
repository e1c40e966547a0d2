// Session description (RFC 4566) parsing into plain records. Pure: no I/O,
// no global state. Tolerant of what real servers send:
//  - no "o=" line, "\n" instead of "\r\n", blank lines, trailing blanks;
//  - empty or malformed "a=fmtp:" (pieces without "=" become empty values,
//    unparsable pieces are skipped), fmtp for another payload type when the
//    media has only one format;
//  - trailing blanks in "a=rtpmap:", lower-case codec names (names are
//    upper-cased);
//  - static payload types without "a=rtpmap:" (RFC 3551 table).
// Rejected (the media record carries `error`): a clock rate of 0, an "m="
// line without port, protocol and format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rtsp {

struct SdpMedia {
    std::string medium;  // "video", "audio", "application", ...
    uint16_t port = 0;
    std::string protocol;  // "RTP/AVP", ...
    std::vector<std::string> formats;
    int payloadType = -1;   // first format as a number, -1 when not numeric
    std::string codecName;  // upper case, e.g. "H264", "MPEG4-GENERIC"
    uint32_t clockRate_hz = 0;
    unsigned channels = 1;
    std::string control;  // "a=control:" value, as given
    // Format parameters of the chosen payload type; keys in lower case.
    std::map<std::string, std::string> fmtp;
    // Every "a=name:value" (or "a=name") line, first occurrence wins; keys as
    // written.
    std::map<std::string, std::string> attributes;
    std::string connectionAddress;  // "c=" address, empty when none
    std::string error;              // why this media cannot be received
};

struct SessionDescription {
    std::string sessionName;  // "s="
    std::string info;         // "i="
    std::string tool;         // "a=tool:" value
    std::string control;      // session-level "a=control:"
    std::string range;        // session-level "a=range:"
    std::string connectionAddress;
    std::map<std::string, std::string> attributes;
    std::vector<SdpMedia> media;
};

// nullopt with *error set when the text is not a session description at all
// (no "v=" or "m=" line and nothing else recognisable, or a malformed "m=").
std::optional<SessionDescription> parseSdp(std::string_view text, std::string *error = nullptr);

// The fmtp value for key (case-insensitive), or empty.
std::string fmtpValue(const SdpMedia &m, std::string_view key);

}  // namespace corvane::rtsp
