#include "depack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // AAC-hbr: 16 bits of AU headers, one unit of 3 bytes.
    std::vector<uint8_t> good = {0x00, 0x10, 0x00, 0x18, 'a', 'b', 'c'};
    fuzzrtsp::runDepacketizer(
        "MPEG4-GENERIC",
        {{"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"}, {"indexdeltalength", "3"}}, data,
        size, {good}, {'a', 'b', 'c'});
    return 0;
}
