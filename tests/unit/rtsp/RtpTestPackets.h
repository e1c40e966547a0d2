// RTP packets for the tests, written byte by byte from RFC 3550 (version 2,
// no padding, extension or CSRCs, payload type 96) rather than by the
// library under test.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                                      const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p = {0x80,
                              static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              static_cast<uint8_t>(ssrc >> 24),
                              static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8),
                              static_cast<uint8_t>(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}
