#include "depack_harness.h"

static void check(const std::vector<uint8_t> &f) {
    // Units come without start code and never with the forbidden bit.
    FUZZ_CHECK((f[0] & 0x80) == 0);
    FUZZ_CHECK((f[0] & 0x1F) != 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1f};
    fuzzrtsp::runDepacketizer("H264", {}, data, size, {sps}, sps, check);
    return 0;
}
