// RTP packets through the receive-side state: records of (flags, length,
// packet bytes); flags advance the stepped clock. Packets come out in
// strictly increasing sequence order, statistics stay consistent, and a
// clean run afterwards comes through whole.
#include <vector>

#include "fuzz_check.h"
#include "rtsp/RtpPacket.h"
#include "rtsp/RtpStream.h"

using namespace corvane::rtsp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RtpStream::Config cfg;
    cfg.clockRate_hz = 90000;
    cfg.reorderWindow_us = 30000;
    cfg.maxHeldPackets = 16;
    RtpStream stream(cfg);
    uint64_t lastSeq = 0;
    bool haveLast = false;
    uint64_t delivered = 0;
    int restarts = 0;
    stream.onRestart = [&] {
        ++restarts;
        haveLast = false;
    };
    RtpStream::Deliver deliver = [&](const OrderedRtpPacket &p) {
        if (haveLast) FUZZ_CHECK(p.extSeq > lastSeq);
        FUZZ_CHECK(p.lossBefore == (haveLast && p.extSeq != lastSeq + 1) || !haveLast);
        FUZZ_CHECK(p.header.payload + p.header.payloadSize >= p.header.payload);
        lastSeq = p.extSeq;
        haveLast = true;
        ++delivered;
    };
    int64_t now = 1000000;
    size_t pos = 0;
    fuzzrtsp::FuzzRecord rec;
    while (fuzzrtsp::nextRecord(data, size, pos, rec)) {
        const uint8_t flags = rec.flags;
        const std::vector<uint8_t> &pkt = rec.bytes;
        now += (flags & 0x0F) * 5000;
        if (flags & 0x10) {
            RtcpSenderReport sr;
            sr.rtpTimestamp = static_cast<uint32_t>(now);
            sr.ntp = NtpTime::fromUnix_us(1700000000000000 + now);
            stream.noteSenderReport(sr, now);
        }
        if (auto h = parseRtp(pkt.data(), pkt.size()))
            FUZZ_CHECK(h->payload + h->payloadSize <= pkt.data() + pkt.size());
        stream.push(pkt.data(), pkt.size(), now, 1700000000000000 + now, deliver);
        stream.flush(now, deliver);
        auto st = stream.stats();
        FUZZ_CHECK(delivered <= st.packetsReceived);
        FUZZ_CHECK(st.jitter_ts >= 0);
    }
    stream.flushAll(deliver);
    FUZZ_CHECK(delivered == stream.stats().packetsReceived);
    stream.makeReportBlock(now);

    // Still usable: a clean run of one sender, continuing after the highest
    // number seen, comes out in order. A different SSRC than the one locked
    // on is followed after a few packets, so the tail of the run must be
    // whole.
    constexpr uint32_t kSsrc = 0x5EED5EED;
    constexpr int kRun = 20;
    auto seq0 = static_cast<uint16_t>(stream.stats().highestExtSeq + 1);
    std::vector<OrderedRtpPacket> clean;
    RtpStream::Deliver collect = [&](const OrderedRtpPacket &p) {
        deliver(p);
        if (p.header.ssrc == kSsrc) clean.push_back(p);
    };
    for (int i = 0; i < kRun; ++i) {
        auto seq = static_cast<uint16_t>(seq0 + i);
        uint32_t ts = 1000u + 3000u * static_cast<uint32_t>(i);
        uint8_t pkt[13] = {0x80,
                           96,
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq),
                           static_cast<uint8_t>(ts >> 24),
                           static_cast<uint8_t>(ts >> 16),
                           static_cast<uint8_t>(ts >> 8),
                           static_cast<uint8_t>(ts),
                           static_cast<uint8_t>(kSsrc >> 24),
                           static_cast<uint8_t>(kSsrc >> 16),
                           static_cast<uint8_t>(kSsrc >> 8),
                           static_cast<uint8_t>(kSsrc),
                           0xAB};
        now += 1000;
        stream.push(pkt, sizeof pkt, now, 1700000000000000 + now, collect);
        stream.flush(now, collect);
    }
    stream.flushAll(collect);
    FUZZ_CHECK(clean.size() >= static_cast<size_t>(kRun) - cfg.ssrcSwitchPackets);
    FUZZ_CHECK(clean.back().header.seq == static_cast<uint16_t>(seq0 + kRun - 1));
    for (size_t i = 1; i < clean.size(); ++i) {
        FUZZ_CHECK(clean[i].extSeq == clean[i - 1].extSeq + 1);
        FUZZ_CHECK(!clean[i].lossBefore);
        FUZZ_CHECK(clean[i].timestamp - clean[i - 1].timestamp == 3000);
    }
    FUZZ_CHECK(stream.stats().ssrc == kSsrc);
    RtcpReportBlock b = stream.makeReportBlock(now);
    FUZZ_CHECK(b.ssrc == kSsrc);
    FUZZ_CHECK(b.cumulativeLost >= 0);
    return 0;
}
