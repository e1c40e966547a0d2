#include "depack_harness.h"

static void check(const std::vector<uint8_t> &f) {
    // A complete picture: SOI first, end marker last.
    FUZZ_CHECK(f.size() >= 4);
    FUZZ_CHECK(f[0] == 0xFF && f[1] == 0xD8);
    FUZZ_CHECK(f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> good = {0, 0, 0, 0, 1, 50, 8, 6, 1, 2, 3};
    // The expected frame: the rebuilt headers are checked by the unit
    // tests; here it is enough that the scan and end marker close it.
    std::vector<uint8_t> expect;
    {
        corvane::rtsp::SdpMedia jm;
        jm.codecName = "JPEG";
        jm.clockRate_hz = 90000;
        auto d = corvane::rtsp::createDepacketizer(jm);
        fuzzrtsp::Collect c;
        corvane::rtsp::OrderedRtpPacket p;
        p.header.payload = good.data();
        p.header.payloadSize = good.size();
        p.header.marker = true;
        d->push(p, c);
        FUZZ_CHECK(c.frames.size() == 1);
        expect = c.frames[0];
    }
    fuzzrtsp::runDepacketizer("JPEG", {}, data, size, {good}, expect, check);
    return 0;
}
