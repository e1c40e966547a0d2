// The Transport header of a SETUP answer (RFC 2326 12.39). Pure: text in,
// fields out, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::rtsp {

struct TransportHeader {
    bool tcp = false;
    bool multicast = false;
    std::optional<std::pair<uint16_t, uint16_t>> clientPorts, serverPorts;
    std::optional<std::pair<uint8_t, uint8_t>> interleaved;
    std::optional<uint32_t> ssrc;
    std::string source;
};

// The first of the listed transports; nullopt when it is not RTP/AVP or its
// interleaved channels are out of range. Unparsable ports and SSRCs are left
// out, the rest of the header still counts.
std::optional<TransportHeader> parseTransport(std::string_view value);

}  // namespace corvane::rtsp
