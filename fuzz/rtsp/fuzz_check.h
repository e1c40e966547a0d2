// Invariant checks for the RTSP library's fuzz targets: a broken invariant
// aborts with a message, which libFuzzer and the replay test both report.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzrtsp {

// Most inputs are a sequence of records: one flags byte, one length byte,
// then that many bytes (fewer when the input ends first).
struct FuzzRecord {
    uint8_t flags = 0;
    std::vector<uint8_t> bytes;
};

// Reads the record at `pos` and moves past it; false when fewer than the two
// header bytes are left.
inline bool nextRecord(const uint8_t *data, size_t size, size_t &pos, FuzzRecord &r) {
    if (pos + 2 > size) return false;
    r.flags = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    r.bytes.assign(data + pos, data + pos + len);
    pos += len;
    return true;
}

}  // namespace fuzzrtsp
