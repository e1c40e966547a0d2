// The clip reader's H.264 configuration record and length-prefixed frames
// from arbitrary file bytes: a record it accepts has a defined length size
// and start codes in front of its parameter sets; a frame it converts is
// Annex B that starts with a start code and stays within a bounded size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "producers/FileMediaStreamProducerImpl.h"

using namespace corvane::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte splits the rest into the record and the frame.
    size_t recordLen = std::min<size_t>(data[0], size - 1);
    const uint8_t *record = data + 1;
    const uint8_t *frame = record + recordLen;
    size_t frameLen = size - 1 - recordLen;

    static const uint8_t kStart[4] = {0, 0, 0, 1};
    AvcConfig cfg;
    if (parseAvcConfig(record, recordLen, &cfg)) {
        if (cfg.lengthSize != 1 && cfg.lengthSize != 2 && cfg.lengthSize != 4) std::abort();
        if (!cfg.parameterSets.empty() && std::memcmp(cfg.parameterSets.data(), kStart, 4) != 0) std::abort();
        if (cfg.parameterSets.size() > 2 * recordLen) std::abort();
    }
    for (int lengthSize : {cfg.lengthSize, 1, 2}) {
        cfg.lengthSize = lengthSize;
        std::vector<uint8_t> out;
        if (!lengthPrefixedToAnnexB(frame, frameLen, cfg, &out)) continue;
        if (out.size() < 5 || std::memcmp(out.data(), kStart, 4) != 0) std::abort();
        // Each unit of n >= 1 bytes behind a length field of at least one
        // byte grows to 4 + n: at most 2.5 times; the parameter sets at most
        // once in front.
        if (out.size() > frameLen * 5 / 2 + cfg.parameterSets.size()) std::abort();
    }
    return 0;
}
