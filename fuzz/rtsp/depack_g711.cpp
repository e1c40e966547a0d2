/*
 * Fuzzes the PCMA depacketizer, whose closing 160-byte payload must come back unchanged.
 */
#include "depack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> samples(160, 0x7F);
    fuzzrtsp::runDepacketizer("PCMA", {}, data, size, {samples}, samples);
    return 0;
}
