/*
 * Reads the first transport listed in a Transport header into a TransportHeader. parseTransport
 * checks the protocol, then matches the parameters between semicolons without regard to case and
 * skips unknown ones. A wrong protocol or a bad interleaved pair rejects the whole header, while
 * bad ports or a bad ssrc do not.
 */
#include "rtsp/TransportHeader.h"

#include <cstdlib>
#include <vector>

#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

std::optional<TransportHeader> parseTransport(std::string_view value) {
    // Several transports may be listed; the server answers with one.
    std::string_view first = value.substr(0, value.find(','));
    auto parts = split(first, ';');
    std::string_view spec = trim(parts[0]);
    if (!istartsWith(spec, "RTP/AVP")) return std::nullopt;
    TransportHeader t;
    t.tcp = istartsWith(spec, "RTP/AVP/TCP");
    auto pair16 = [](std::string_view v) -> std::optional<std::pair<uint16_t, uint16_t>> {
        auto ab = split(v, '-');
        auto a = parseUnsigned(ab[0]);
        if (!a || *a > 65535) return std::nullopt;
        // A single number implies its successor: "5000" gives 5000 and 5001. For 65535 the
        // successor does not fit and is clamped to 65535 below.
        uint64_t b = *a + 1;
        if (ab.size() > 1) {
            auto pb = parseUnsigned(ab[1]);
            if (!pb || *pb > 65535) return std::nullopt;
            b = *pb;
        }
        return std::make_pair(static_cast<uint16_t>(*a), static_cast<uint16_t>(b > 65535 ? 65535 : b));
    };
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view p = trim(parts[i]);
        size_t eq = p.find('=');
        std::string_view key = trim(p.substr(0, eq));
        std::string_view v = eq == std::string_view::npos ? std::string_view() : trim(p.substr(eq + 1));
        if (iequals(key, "multicast"))
            t.multicast = true;
        else if (iequals(key, "client_port"))
            t.clientPorts = pair16(v);
        else if (iequals(key, "server_port"))
            t.serverPorts = pair16(v);
        else if (iequals(key, "interleaved")) {
            auto pr = pair16(v);
            // Channel numbers must fit in one byte. "0-1" passes, but a lone "255" is rejected
            // because its implied second channel is 256.
            if (!pr || pr->first > 255 || pr->second > 255) return std::nullopt;
            t.interleaved = std::make_pair(static_cast<uint8_t>(pr->first), static_cast<uint8_t>(pr->second));
        } else if (iequals(key, "ssrc")) {
            std::string hex(v);
            char *end = nullptr;
            unsigned long long x = std::strtoull(hex.c_str(), &end, 16);
            // The whole value must be hexadecimal and fit in 32 bits. The test for empty is needed
            // because strtoull then stops at the terminator, just as after a full match.
            if (!hex.empty() && end != nullptr && *end == '\0' && x <= 0xFFFFFFFFull)
                t.ssrc = static_cast<uint32_t>(x);
        } else if (iequals(key, "source")) {
            t.source = std::string(v);
        }
    }
    return t;
}

}  // namespace corvane::rtsp
