// G.711 (ITU-T) sound as 16-bit linear PCM. The engine hands mu-law
// ("PCMU") and A-law ("PCMA") on undecoded, one byte per sample; whoever
// plays or stores them expands them here. Pure functions: no state, no
// locks, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::media {

enum class G711Law { MuLaw, ALaw };

// The law of an RTP payload format name ("PCMU", "PCMA"); none for any
// other codec.
std::optional<G711Law> g711LawOf(const std::string &codecName);

int16_t ulawToLinear(uint8_t code);
int16_t alawToLinear(uint8_t code);

// The samples of `bytes` G.711 bytes as 16-bit little-endian PCM (two
// bytes per input byte, channels interleaved as they came).
std::vector<uint8_t> expandG711(const uint8_t *data, std::size_t bytes, G711Law law);

}  // namespace corvane::media
