// Receive-side sequencing and timing of one RTP stream, with stepped clocks.
#include <gtest/gtest.h>

#include <vector>

#include "RtpTestPackets.h"
#include "rtsp/Depacketizer.h"
#include "rtsp/RtpStream.h"

using namespace corvane::rtsp;

namespace {

std::vector<uint8_t> packet(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1111, bool marker = false) {
    return rtpPacket(seq, ts, ssrc, marker, {0xAB});
}

struct Got {
    uint16_t seq;
    bool loss;
    uint64_t lost;
    int64_t ts;
};

struct Harness {
    RtpStream stream;
    std::vector<Got> got;
    int64_t now_us = 1000000;
    RtpStream::Deliver deliver = [this](const OrderedRtpPacket &p) {
        got.push_back(Got{p.header.seq, p.lossBefore, p.lostBefore, p.timestamp});
    };
    explicit Harness(int64_t window_us) : stream(config(window_us)) {}
    static RtpStream::Config config(int64_t window_us) {
        RtpStream::Config c;
        c.clockRate_hz = 90000;
        c.reorderWindow_us = window_us;
        return c;
    }
    void push(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 0x1111) {
        auto p = packet(seq, ts, ssrc);
        stream.push(p.data(), p.size(), now_us, 1700000000000000 + now_us, deliver);
    }
    std::vector<uint16_t> seqs() const {
        std::vector<uint16_t> s;
        for (const Got &g : got) s.push_back(g.seq);
        return s;
    }
};

}  // namespace

TEST(RtpStream, WrapsReordersWithinTheWindowAndDropsDuplicates) {
    Harness h(30000);
    for (uint16_t s : {65533, 65534, 0, 65535, 1, 1, 65534}) h.push(s);
    EXPECT_EQ(h.seqs(), (std::vector<uint16_t>{65533, 65534, 65535, 0, 1}));
    for (const Got &g : h.got) EXPECT_FALSE(g.loss);
    auto st = h.stream.stats();
    EXPECT_EQ(st.packetsReceived, 5u);
    EXPECT_EQ(st.duplicates + st.lateDiscarded, 2u);
    EXPECT_EQ(st.cumulativeLost, 0);
    EXPECT_EQ(st.highestExtSeq - 65536, 65536u + 1);  // one cycle
}

TEST(RtpStream, AGapIsDeclaredLostOnlyAfterTheWindow) {
    Harness h(30000);
    h.push(10);
    h.push(12);
    h.push(13);
    EXPECT_EQ(h.seqs(), (std::vector<uint16_t>{10}));  // 12 and 13 wait for 11
    ASSERT_TRUE(h.stream.nextDeadline_us());
    EXPECT_EQ(*h.stream.nextDeadline_us(), h.now_us + 30000);
    h.now_us += 29999;
    h.stream.flush(h.now_us, h.deliver);
    EXPECT_EQ(h.got.size(), 1u);
    h.now_us += 1;
    h.stream.flush(h.now_us, h.deliver);
    ASSERT_EQ(h.seqs(), (std::vector<uint16_t>{10, 12, 13}));
    EXPECT_TRUE(h.got[1].loss);
    EXPECT_EQ(h.got[1].lost, 1u);
    EXPECT_FALSE(h.got[2].loss);
    h.push(11);  // too late now
    EXPECT_EQ(h.got.size(), 3u);
    EXPECT_EQ(h.stream.stats().cumulativeLost, 1);

    // Without a window (TCP) a gap is a loss at once.
    Harness t(0);
    t.push(1);
    t.push(3);
    ASSERT_EQ(t.seqs(), (std::vector<uint16_t>{1, 3}));
    EXPECT_TRUE(t.got[1].loss);
}

TEST(RtpStream, TimestampsWidenAcrossWrapAndBackwardSteps) {
    Harness h(0);
    h.push(1, 0xFFFFFF00u);
    h.push(2, 0x00000100u);  // wrapped forward by 512
    h.push(3, 0x000000F0u);  // a B-frame: slightly back
    ASSERT_EQ(h.got.size(), 3u);
    EXPECT_EQ(h.got[1].ts - h.got[0].ts, 512);
    EXPECT_EQ(h.got[2].ts - h.got[1].ts, -16);
}

TEST(RtpStream, PresentationTimesFollowTheSenderReport) {
    Harness h(0);
    h.push(1, 90000);
    // Before any report: local arrival time of the first packet.
    EXPECT_EQ(h.stream.presentationTime_us(h.got[0].ts), 1700000000000000 + 1000000);
    EXPECT_EQ(h.stream.presentationTime_us(h.got[0].ts + 45000), 1700000000000000 + 1500000);
    EXPECT_FALSE(h.stream.synchronized());
    // The report says RTP time 180000 is Unix time 1800000000.25 s.
    RtcpSenderReport sr;
    sr.ssrc = 0x1111;
    sr.rtpTimestamp = 180000;
    sr.ntp = NtpTime::fromUnix_us(1800000000250000);
    h.stream.noteSenderReport(sr, h.now_us);
    EXPECT_TRUE(h.stream.synchronized());
    EXPECT_EQ(h.stream.presentationTime_us(h.got[0].ts), 1800000000250000 - 1000000);
}

// Frames in decode order I0 P3 B1 B2 P6 B4 B5, the sender's report noted
// after B1: B2 was decoded after the report but is shown before P3, so it
// keeps the arrival-based time; the report's base starts at P6, the first
// frame beyond every earlier one, and holds for the B-frames after it. A
// timestamp a second or more behind is the sender starting over: the base
// in force is taken up at once.
TEST(RtpStream, ASenderReportTimesFramesFromTheFirstOneBeyondAllEarlierOnes) {
    Harness h(0);
    const int64_t local0 = 1700000000000000 + 1000000;  // arrival of the first packet
    const int64_t report0 = 1800000000000000;           // the report's time of picture 0
    struct Step {
        int picture;
        bool reportBefore;
        bool synchronized;
    };
    const Step steps[] = {{0, false, false}, {3, false, false}, {1, false, false}, {2, true, false},
                          {6, false, true},  {4, false, true},  {5, false, true}};
    uint16_t seq = 1;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.picture);
        if (st.reportBefore) {
            RtcpSenderReport sr;
            sr.ssrc = 0x1111;
            sr.rtpTimestamp = 90000;
            sr.ntp = NtpTime::fromUnix_us(report0);
            h.stream.noteSenderReport(sr, h.now_us);
            EXPECT_TRUE(h.stream.synchronized());  // the latest report, for reception reports
        }
        h.push(seq++, 90000 + 3600 * st.picture);
        const int64_t t = h.stream.frameTime_us(h.got.back().ts);
        EXPECT_EQ(h.stream.framesSynchronized(), st.synchronized);
        EXPECT_EQ(t, (st.synchronized ? report0 : local0) + 40000 * st.picture);
        EXPECT_EQ(h.stream.localTime_us(h.got.back().ts), local0 + 40000 * st.picture);
    }
    // A newer report applies from the next frame beyond the others, too.
    RtcpSenderReport sr;
    sr.ssrc = 0x1111;
    sr.rtpTimestamp = 90000;
    sr.ntp = NtpTime::fromUnix_us(report0 + 5000);
    const int64_t report1 = sr.ntp.toUnix_us();  // as the NTP fraction rounds it
    h.stream.noteSenderReport(sr, h.now_us);
    h.push(seq++, 90000 + 3600 * 3);  // a late B-frame shape: behind P6
    EXPECT_EQ(h.stream.frameTime_us(h.got.back().ts), report0 + 40000 * 3);
    h.push(seq++, 90000 + 3600 * 7);
    EXPECT_EQ(h.stream.frameTime_us(h.got.back().ts), report1 + 40000 * 7);
    h.push(seq++, 90000 - 90000);  // a second and more behind: taken as a new start
    EXPECT_EQ(h.stream.frameTime_us(h.got.back().ts), report1 - 1000000);
}

TEST(RtpStream, FollowsANewSenderOnlyWhenItKeepsSending) {
    Harness h(0);
    int restarts = 0;
    h.stream.onRestart = [&] { ++restarts; };
    h.push(100, 0, 0xA);
    h.push(500, 0, 0xB);  // a stray packet of another source
    h.push(101, 0, 0xA);
    EXPECT_EQ(h.seqs(), (std::vector<uint16_t>{100, 101}));
    // A keeps sending, one packet is lost; arrival times drift, so A has
    // jitter.
    for (uint16_t s = 103; s < 200; ++s) {
        h.now_us += 1000;
        h.push(s, 0, 0xA);
    }
    EXPECT_EQ(h.stream.stats().cumulativeLost, 1);
    EXPECT_GT(h.stream.stats().jitter_ts, 1.0);
    h.stream.makeReportBlock(h.now_us);
    for (uint16_t s = 7; s < 13; ++s) h.push(s, 0, 0xB);  // the camera restarted
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(h.stream.stats().ssrc, 0xBu);
    EXPECT_EQ(h.seqs().back(), 12);
    EXPECT_FALSE(h.got.back().loss);
    // B is counted from its first accepted packet (11): no loss, no jitter
    // of A's; the session total keeps A's loss.
    RtcpReportBlock b = h.stream.makeReportBlock(h.now_us);
    EXPECT_EQ(b.ssrc, 0xBu);
    EXPECT_EQ(b.cumulativeLost, 0);
    EXPECT_EQ(b.fractionLost, 0);
    EXPECT_EQ(b.highestExtSeq, 12u);
    EXPECT_EQ(b.jitter, 0u);
    EXPECT_EQ(h.stream.stats().cumulativeLost, 1);
    EXPECT_EQ(h.stream.stats().packetsReceived, 99u + 2u);
    h.push(14, 0, 0xB);  // 13 lost: one of the two expected since the last block
    b = h.stream.makeReportBlock(h.now_us);
    EXPECT_EQ(b.cumulativeLost, 1);
    EXPECT_EQ(b.fractionLost, 128);
    EXPECT_EQ(h.stream.stats().cumulativeLost, 2);
}

TEST(RtpStream, ASequenceJumpIsAcceptedWhenTheNextPacketConfirmsIt) {
    Harness h(0);
    h.push(10);
    h.push(20000);  // far ahead: held on probation, not delivered
    EXPECT_EQ(h.got.size(), 1u);
    h.push(20001);  // confirms the restart of the numbering
    EXPECT_EQ(h.seqs(), (std::vector<uint16_t>{10, 20001}));
    // Counting restarts with the new numbering: nothing lost.
    EXPECT_EQ(h.stream.stats().cumulativeLost, 0);
    RtcpReportBlock b = h.stream.makeReportBlock(h.now_us);
    EXPECT_EQ(b.cumulativeLost, 0);
    EXPECT_EQ(b.highestExtSeq, 20001u);
    h.push(20003);
    EXPECT_EQ(h.stream.makeReportBlock(h.now_us).cumulativeLost, 1);
}

TEST(RtpStream, JitterFollowsRfc3550) {
    Harness h(0);
    // 90 kHz: packets 40 ms apart in RTP time arriving 40, 50, 30 ms apart.
    h.push(1, 0);
    h.now_us += 50000;
    h.push(2, 3600);
    double j = 0;
    j += (std::abs(0.010 * 90000) - j) / 16;
    EXPECT_NEAR(h.stream.stats().jitter_ts, j, 1e-6);
    h.now_us += 30000;
    h.push(3, 7200);
    j += (std::abs(-0.010 * 90000) - j) / 16;
    EXPECT_NEAR(h.stream.stats().jitter_ts, j, 1e-6);
}

#include "rtsp/MediaSink.h"
#include "rtsp/RTPSource.h"

namespace {

class SmallSink : public MediaSink {
  public:
    using MediaSink::MediaSink;
    std::vector<std::pair<unsigned, unsigned>> got;  // size, truncated
    uint8_t buf[8];

  protected:
    bool continuePlaying() override {
        fSource->getNextFrame(buf, sizeof buf, after, this, onSourceClosure, this);
        return true;
    }

  private:
    static void after(void *p, unsigned size, unsigned trunc, timeval, unsigned) {
        auto *s = static_cast<SmallSink *>(p);
        s->got.emplace_back(size, trunc);
        s->continuePlaying();
    }
};

}  // namespace

TEST(RtpSource, AFrameLargerThanTheReadersBufferComesWithItsTrueSize) {
    auto sched = TaskScheduler::createNew();
    UsageEnvironment env(*sched);
    SdpMedia m;
    m.codecName = "PCMU";
    m.clockRate_hz = 8000;
    RTPSource source(env, -1, createDepacketizer(m), 8000, "PCMU");
    source.useInterleaved();
    SmallSink sink(env);
    int ended = 0;
    ASSERT_TRUE(sink.startPlaying(
        source, [](void *p) { ++*static_cast<int *>(p); }, &ended));
    auto small = packet(1, 0);
    auto big = packet(2, 160);
    big.insert(big.end(), 19, 0x55);  // 20 payload bytes
    source.handleInterleavedPacket(small.data(), small.size());
    source.handleInterleavedPacket(big.data(), big.size());
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0], std::make_pair(1u, 0u));
    EXPECT_EQ(sink.got[1], std::make_pair(8u, 12u));  // 8 delivered + 12 cut = 20
    // The connection ended: the reader hears it.
    source.signalEnd();
    EXPECT_EQ(ended, 1);
}
