// RTCP of one subsession fed compound packets as they come interleaved, RTP
// mixed in: records of (flags, length, bytes). Flags bit 0 sends the bytes
// to the RTP source instead of the RTCP instance; bit 1 asks for a receiver
// report afterwards. The handlers see what the packets carry (BYE at most
// once, APP names of at most four letters, one call per sender report), the
// reports we send parse back, and after any input a clean report, APP and
// BYE of the sender are still taken.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rtsp/Depacketizer.h"
#include "rtsp/RTCPInstance.h"
#include "rtsp/RTPSource.h"
#include "rtsp/RtpPacket.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

using namespace corvane::rtsp;

namespace {

struct Seen {
    int byes = 0;
    uint64_t srs = 0;
    std::vector<std::string> appNames;
    std::vector<std::vector<uint8_t>> appData;
    size_t lastRecord = 0;
};

void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto sched = TaskScheduler::createNew();
    UsageEnvironment env(*sched);
    SdpMedia media;
    media.codecName = "PCMU";
    media.clockRate_hz = 8000;
    RTPSource source(env, -1, createDepacketizer(media), 8000, "PCMU");
    source.useInterleaved();
    RTCPInstance rtcp(env, -1, &source, "fuzz@corvane");
    std::vector<std::vector<uint8_t>> sent;
    rtcp.useInterleaved([&](const uint8_t *d, size_t n) { sent.emplace_back(d, d + n); });

    Seen seen;
    rtcp.setByeHandler([](void *p) { ++static_cast<Seen *>(p)->byes; }, &seen);
    rtcp.setSRHandler([](void *p) { ++static_cast<Seen *>(p)->srs; }, &seen);
    rtcp.setAppHandler(
        [](void *p, uint8_t, const char *name, const uint8_t *d, unsigned n) {
            auto *s = static_cast<Seen *>(p);
            FUZZ_CHECK(name != nullptr && std::strlen(name) <= 4);
            FUZZ_CHECK(n <= s->lastRecord);
            s->appNames.emplace_back(name);
            s->appData.emplace_back(d, d + n);
        },
        &seen);

    auto checkReport = [&] {
        sent.clear();
        rtcp.sendReport();
        FUZZ_CHECK(sent.size() == 1);
        std::string error;
        RtcpCompound c = parseRtcp(sent[0].data(), sent[0].size(), &error);
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(c.receiverReportSsrcs.size() == 1);
        RtpReceptionStats st = source.receptionStats();
        if (st.haveSsrc && st.packetsReceived > 0) {
            // One block, about the source's current sender.
            FUZZ_CHECK(sent[0].size() >= 32 && (sent[0][0] & 0x1F) == 1);
            uint32_t ssrc = static_cast<uint32_t>(sent[0][8]) << 24 |
                            static_cast<uint32_t>(sent[0][9]) << 16 |
                            static_cast<uint32_t>(sent[0][10]) << 8 | sent[0][11];
            FUZZ_CHECK(ssrc == st.ssrc);
        }
    };

    size_t pos = 0;
    fuzzrtsp::FuzzRecord rec;
    while (fuzzrtsp::nextRecord(data, size, pos, rec)) {
        const uint8_t flags = rec.flags;
        const std::vector<uint8_t> &record = rec.bytes;
        seen.lastRecord = record.size();
        if (flags & 1) {
            source.handleInterleavedPacket(record.data(), record.size());
        } else {
            uint64_t before = rtcp.senderReportsReceived();
            rtcp.handleInterleavedPacket(record.data(), record.size());
            // One handler call per sender report taken.
            FUZZ_CHECK(seen.srs == rtcp.senderReportsReceived());
            FUZZ_CHECK(rtcp.senderReportsReceived() >= before);
        }
        FUZZ_CHECK(seen.byes <= 1);
        if (flags & 2) checkReport();
    }
    checkReport();

    // A clean compound packet from the sender: its report, an APP packet and
    // its BYE.
    const uint32_t sender = 0x0C1EA4u;
    std::vector<uint8_t> clean = {0x80, 200, 0, 6};
    put32(clean, sender);
    put32(clean, 0xE0000000u);  // NTP seconds
    put32(clean, 0x80000000u);  // and fraction
    put32(clean, 12345);        // RTP timestamp
    put32(clean, 10);           // packets
    put32(clean, 1600);         // octets
    clean.insert(clean.end(), {0x81, 204, 0, 3});
    put32(clean, sender);
    clean.insert(clean.end(), {'T', 'E', 'S', 'T', 1, 2, 3, 4});
    clean.insert(clean.end(), {0x81, 203, 0, 1});
    put32(clean, sender);
    uint64_t srsBefore = rtcp.senderReportsReceived();
    size_t appsBefore = seen.appNames.size();
    seen.lastRecord = clean.size();
    rtcp.handleInterleavedPacket(clean.data(), clean.size());
    FUZZ_CHECK(rtcp.senderReportsReceived() == srsBefore + 1);
    FUZZ_CHECK(seen.srs == rtcp.senderReportsReceived());
    FUZZ_CHECK(seen.appNames.size() == appsBefore + 1);
    FUZZ_CHECK(seen.appNames.back() == "TEST");
    FUZZ_CHECK(seen.appData.back() == std::vector<uint8_t>({1, 2, 3, 4}));
    // The stream's end is told exactly once, whatever came before.
    FUZZ_CHECK(seen.byes == 1);
    checkReport();
    return 0;
}
