/*
 * Expands G.711 audio to 16-bit linear PCM: g711LawOf() picks the law from the exact codec name,
 * and expandG711() applies that law's decoder to each byte.
 */
#include "media/G711.h"

namespace corvane::media {

std::optional<G711Law> g711LawOf(const std::string &codecName) {
    if (codecName == "PCMU") return G711Law::MuLaw;
    if (codecName == "PCMA") return G711Law::ALaw;
    return std::nullopt;
}

int16_t ulawToLinear(uint8_t code) {
    // Mu-law codes are sent inverted. 0xFF becomes 0, whose magnitude is just the bias 0x84,
    // giving 0; 0x00 gives 132 - 32256 = -32124.
    code = static_cast<uint8_t>(~code);
    int magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return static_cast<int16_t>((code & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

int16_t alawToLinear(uint8_t code) {
    code ^= 0x55;
    int magnitude = (code & 0x0F) << 4;
    const int segment = (code & 0x70) >> 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    // Here a set sign bit means positive: 0xD5 becomes 0x80 and gives 8, while 0x55 gives -8.
    return static_cast<int16_t>((code & 0x80) != 0 ? magnitude : -magnitude);
}

std::vector<uint8_t> expandG711(const uint8_t *data, std::size_t bytes, G711Law law) {
    std::vector<uint8_t> pcm(bytes * 2);
    if (data == nullptr) return {};
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto v =
            static_cast<uint16_t>(law == G711Law::MuLaw ? ulawToLinear(data[i]) : alawToLinear(data[i]));
        // Low byte first, whatever the host's byte order.
        pcm[2 * i] = static_cast<uint8_t>(v);
        pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return pcm;
}

}  // namespace corvane::media
