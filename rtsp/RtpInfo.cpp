/*
 * Turns the text of an RTP-Info value into entries. Commas split it into streams and semicolons
 * split each stream into key=value fields; unknown keys and values out of range are dropped
 * without an error, leaving the optional empty, so a missing seq differs from seq 0.
 */
#include "rtsp/RtpInfo.h"

#include <cstdlib>

#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

std::vector<RtpInfoEntry> parseRtpInfo(std::string_view value) {
    std::vector<RtpInfoEntry> out;
    // Entries are separated by commas; URLs may contain commas only in
    // theory, and servers do not do that.
    for (std::string_view entry : split(value, ',')) {
        entry = trim(entry);
        if (entry.empty()) continue;
        RtpInfoEntry e;
        for (std::string_view p : split(entry, ';')) {
            p = trim(p);
            size_t eq = p.find('=');
            if (eq == std::string_view::npos) continue;  // also trailing semicolons
            // Only the first equals sign splits, so url=a?x=1 keeps a?x=1 as its value.
            std::string_view key = trim(p.substr(0, eq));
            std::string_view v = trim(p.substr(eq + 1));
            if (iequals(key, "url"))
                e.url = std::string(v);
            else if (iequals(key, "seq")) {
                auto n = parseUnsigned(v);
                // 65536 leaves seq unset; the bare cast would turn it into 0.
                if (n && *n <= 65535) e.seq = static_cast<uint16_t>(*n);
            } else if (iequals(key, "rtptime")) {
                auto n = parseUnsigned(v);
                if (n && *n <= 0xFFFFFFFFull) e.rtptime = static_cast<uint32_t>(*n);
            } else if (iequals(key, "ssrc")) {
                // strtoull needs a terminated string, which a string_view does not promise.
                std::string hex(v);
                char *end = nullptr;
                unsigned long long x = std::strtoull(hex.c_str(), &end, 16);
                if (!hex.empty() && end != nullptr && *end == '\0' && x <= 0xFFFFFFFFull)
                    e.ssrc = static_cast<uint32_t>(x);
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace corvane::rtsp
