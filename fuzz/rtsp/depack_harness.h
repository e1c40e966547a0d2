// Shared driver for the depacketizer fuzz targets. The input is a sequence
// of records: one flags byte (bit 0 marker, bit 1 loss before, bit 2 new
// timestamp, bit 3 timestamp backwards), one length byte, then that many
// payload bytes. After every packet the invariants of the depacketizer
// contract are checked; at the end a known-good frame must come through
// whole, whatever came before.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rtsp/Depacketizer.h"

namespace fuzzrtsp {

using namespace corvane::rtsp;

struct Collect : FrameOutput {
    std::vector<std::vector<uint8_t>> frames;
    void frame(const uint8_t *d, size_t n, int64_t) override {
        FUZZ_CHECK(n > 0);
        FUZZ_CHECK(n <= kMaxAssembledFrame + 1024);
        frames.emplace_back(d, d + n);
        if (frames.size() > 64) frames.erase(frames.begin());
    }
};

// good: payloads (each with marker) that must yield exactly `expect` as the
// last frame.
inline void runDepacketizer(const std::string &codec, const std::map<std::string, std::string> &fmtp,
                            const uint8_t *data, size_t size, const std::vector<std::vector<uint8_t>> &good,
                            const std::vector<uint8_t> &expect,
                            void (*checkFrame)(const std::vector<uint8_t> &) = nullptr) {
    SdpMedia m;
    m.codecName = codec;
    m.clockRate_hz = 90000;
    m.fmtp = fmtp;
    auto d = createDepacketizer(m);
    FUZZ_CHECK(d != nullptr);
    Collect out;
    int64_t ts = 1000000;
    uint64_t seq = 1;
    DepacketizerStats prev = d->stats();
    size_t pos = 0;
    FuzzRecord rec;
    while (nextRecord(data, size, pos, rec)) {
        const uint8_t flags = rec.flags;
        const std::vector<uint8_t> &payload = rec.bytes;
        if (flags & 4) ts += 3000;
        if (flags & 8) ts -= 1500;
        OrderedRtpPacket p;
        p.header.payload = payload.data();
        p.header.payloadSize = payload.size();
        p.header.marker = flags & 1;
        p.lossBefore = flags & 2;
        p.timestamp = ts;
        p.extSeq = seq++;
        size_t before = out.frames.size();
        d->push(p, out);
        const DepacketizerStats &now = d->stats();
        FUZZ_CHECK(now.framesEmitted >= prev.framesEmitted);
        FUZZ_CHECK(now.framesDropped >= prev.framesDropped);
        FUZZ_CHECK(now.packetsInvalid >= prev.packetsInvalid);
        if (out.frames.size() > before && checkFrame != nullptr) {
            for (size_t i = before; i < out.frames.size(); ++i) checkFrame(out.frames[i]);
        }
        prev = now;
    }
    // Still usable: a clean frame at a fresh timestamp arrives whole.
    ts += 900000;
    for (const auto &g : good) {
        OrderedRtpPacket p;
        p.header.payload = g.data();
        p.header.payloadSize = g.size();
        p.header.marker = true;
        p.timestamp = ts;
        p.extSeq = seq++;
        d->push(p, out);
    }
    FUZZ_CHECK(!out.frames.empty());
    FUZZ_CHECK(out.frames.back() == expect);
}

}  // namespace fuzzrtsp
