/*
 * Fuzzes the MP4V-ES depacketizer, whose closing six-byte payload must come back unchanged.
 */
#include "depack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> vop = {0, 0, 1, 0xB6, 0x10, 0x20};
    fuzzrtsp::runDepacketizer("MP4V-ES", {}, data, size, {vop}, vop);
    return 0;
}
