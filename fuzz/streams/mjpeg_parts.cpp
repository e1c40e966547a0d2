// The motion-JPEG part reader over arbitrary stream bytes: every picture it
// returns lies within the buffer, leaves room for the header comment and
// starts with FF; appending the header then always succeeds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decode/FrameHeader.h"
#include "producers/HTTPMediaStreamProducerImpl.h"

using namespace corvane::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks a buffer size, small ones included.
    size_t bufSize = 80 + static_cast<size_t>(data[0]) * 64;
    MemorySource in(data + 1, size - 1);
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 64; ++i) {
        int n = readMjpegPicture(in, buf.data(), buf.size());
        if (n < 0) break;
        if (n < 2 || static_cast<size_t>(n) + kJpegHeaderRoom > bufSize || buf[0] != 0xFF) std::abort();
        buf[n - 2] = 0xFF;
        buf[n - 1] = 0xD9;
        timeval t{1700000000, 999999};
        if (appendJpegFrameHeader(buf.data(), static_cast<size_t>(n), buf.size(), t) == 0) std::abort();
    }
    return 0;
}
