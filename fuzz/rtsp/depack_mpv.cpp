/*
 * Fuzzes the MPV depacketizer, which must strip the closing packet's four leading bytes: 11 in, 7
 * out.
 */
#include "depack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> pic = {0, 0, 1, 0x00, 0x00, 0x08, 0xAA};
    std::vector<uint8_t> packet = {0, 0, 0, 0};
    packet.insert(packet.end(), pic.begin(), pic.end());
    fuzzrtsp::runDepacketizer("MPV", {}, data, size, {packet}, pic);
    return 0;
}
