// The RTP-Info header of a PLAY answer (RFC 2326 12.33). Pure: text in,
// entries out, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rtsp {

struct RtpInfoEntry {
    std::string url;
    std::optional<uint16_t> seq;
    std::optional<uint32_t> rtptime;
    std::optional<uint32_t> ssrc;
};

// One entry per stream. Entries with unparsable fields keep the fields that
// parse; trailing semicolons and empty entries are skipped.
std::vector<RtpInfoEntry> parseRtpInfo(std::string_view value);

}  // namespace corvane::rtsp
