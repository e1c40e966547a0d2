// RTP packets through the receive-side state: records of (flags, length,
// packet bytes); flags advance the stepped clock. Packets come out in
// strictly increasing sequence order, statistics stay consistent.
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
    while (pos + 2 <= size) {
        uint8_t flags = data[pos];
        size_t len = data[pos + 1];
        pos += 2;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> pkt(data + pos, data + pos + len);
        pos += len;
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
    return 0;
}
