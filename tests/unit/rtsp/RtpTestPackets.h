// RTP packets for the tests, written byte by byte from RFC 3550 (version 2,
// no padding, extension or CSRCs, payload type 96) rather than by the
// library under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                                      const std::vector<uint8_t> &payload) {
    // Sized once and filled in place: growing a 12-byte list by the payload
    // trips GCC 12's array-bounds warning at -O2.
    std::vector<uint8_t> p(12 + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    auto put32 = [&p](size_t at, uint32_t v) {
        for (size_t b = 0; b < 4; ++b) p[at + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
    };
    put32(4, ts);
    put32(8, ssrc);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}
