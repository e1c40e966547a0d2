// RTPSource on a real loopback UDP socket. Video pictures arrive as bursts and
// the source may leave the socket alone for a moment to read a burst's tail
// in one go: whatever the timing, every whole picture must come out whole and
// in order, a picture that lost its end must be dropped, and reading must go
// on after it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RtpTestPackets.h"
#include "rtsp/Depacketizer.h"
#include "rtsp/RTPSource.h"
#include "rtsp/SdpParser.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

using namespace corvane::rtsp;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes &payload) {
    return rtpPacket(seq, ts, 0x12345678, marker, payload);
}

// An MPEG-4 picture: a picture start code and a body that tells pictures
// apart, cut into `pieces` payloads.
Bytes picture(int k) {
    Bytes b = {0x00, 0x00, 0x01, 0xB6};
    for (int i = 0; i < 900; ++i) b.push_back(static_cast<uint8_t>(k * 31 + i % 97 + 1));
    return b;
}

struct Sent {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    Bytes payload;
};

// Packets of pictures `k`, numbered from `seq`, ending with the marker.
std::vector<Sent> packets(int k, uint16_t seq, int pieces) {
    Bytes pic = picture(k);
    std::vector<Sent> out;
    size_t step = (pic.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
    for (size_t off = 0; off < pic.size(); off += step) {
        size_t end = std::min(pic.size(), off + step);
        out.push_back({seq++, static_cast<uint32_t>(3000 * k), end == pic.size(),
                       Bytes(pic.begin() + static_cast<long>(off), pic.begin() + static_cast<long>(end))});
    }
    return out;
}

struct Reader {
    RTPSource *source = nullptr;
    std::vector<Bytes> frames;
    std::vector<unsigned> truncated;
    size_t want = 0;
    volatile char *watch = nullptr;
    uint8_t buf[65536];

    void ask() { source->getNextFrame(buf, sizeof buf, &got, this, &closed, this); }
    static void got(void *self, unsigned size, unsigned trunc, timeval, unsigned) {
        auto *r = static_cast<Reader *>(self);
        r->frames.emplace_back(r->buf, r->buf + size);
        r->truncated.push_back(trunc);
        if (r->frames.size() >= r->want)
            *r->watch = 1;
        else
            r->ask();
    }
    static void closed(void *self) { *static_cast<Reader *>(self)->watch = 1; }
};

TEST(RtpSourceUdp, BurstsComeOutWholeAPictureThatLostItsEndIsDroppedAndReadingGoesOn) {
    struct Case {
        const char *name;
        unsigned coalesce_us;  // 0 reads every packet as it arrives
    };
    for (const Case &c : {Case{"default", RTPSource::kDefaultBurstCoalescing_us}, Case{"off", 0u}}) {
        SCOPED_TRACE(c.name);
        int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len), 0);

        auto sched = TaskScheduler::createNew();
        UsageEnvironment env(*sched);
        SdpMedia media;
        media.medium = "video";
        media.codecName = "MP4V-ES";
        media.clockRate_hz = 90000;
        media.payloadType = 96;
        std::string error;
        auto depacketizer = makeMpeg4VideoDepacketizer(media, &error);
        ASSERT_TRUE(depacketizer) << error;
        auto *source = new RTPSource(env, rx, std::move(depacketizer), 90000, "MP4V-ES");
        EXPECT_EQ(source->burstCoalescing_us(), RTPSource::kDefaultBurstCoalescing_us);
        source->setBurstCoalescing_us(c.coalesce_us);
        source->setPacketReorderingThresholdTime(30000);

        // Picture 1 arrives in two halves with a pause between them, so a
        // read ends inside it; picture 2 loses its last packet; pictures 3
        // and 4 are whole, sent back to back.
        std::vector<Sent> p1 = packets(1, 1, 6), p2 = packets(2, 7, 4), p3 = packets(3, 11, 3),
                          p4 = packets(4, 14, 3);
        p2.pop_back();
        auto send = [&](const std::vector<Sent> &ps, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                Bytes b = rtp(ps[i].seq, ps[i].ts, ps[i].marker, ps[i].payload);
                ::sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            }
        };
        std::thread sender([&] {
            send(p1, 0, 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            send(p1, 3, p1.size());
            send(p2, 0, p2.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            send(p3, 0, p3.size());
            send(p4, 0, p4.size());
        });

        volatile char watch = 0;
        Reader reader;
        reader.source = source;
        reader.want = 3;
        reader.watch = &watch;
        reader.ask();
        // Bound for a stalled source: the frames are due within milliseconds.
        sched->scheduleDelayedTask(
            20 * 1000 * 1000, [](void *w) { *static_cast<volatile char *>(w) = 1; },
            const_cast<char *>(&watch));
        sched->doEventLoop(&watch);
        sender.join();

        ASSERT_EQ(reader.frames.size(), 3u);
        EXPECT_EQ(reader.frames[0], picture(1));
        EXPECT_EQ(reader.frames[1], picture(3));
        EXPECT_EQ(reader.frames[2], picture(4));
        for (unsigned t : reader.truncated) EXPECT_EQ(t, 0u);
        EXPECT_EQ(source->depacketizerStats().framesDropped, 1u);
        Medium::close(source);
        ::close(rx);
        ::close(tx);
    }
}

}  // namespace

namespace {

// An environment that keeps its log, one entry per write.
class LogEnvironment : public UsageEnvironment {
  public:
    using UsageEnvironment::UsageEnvironment;
    using UsageEnvironment::operator<<;
    UsageEnvironment &operator<<(const char *text) override {
        pieces.emplace_back(text);
        return *this;
    }
    std::vector<std::string> pieces;
};

}  // namespace

// A burst of packets the H.264 depacketizer cannot read: the session's log
// gets the first at once, with the packet's extended sequence number, SSRC
// and RTP time and the reason; the rest are withheld and counted, and told
// in one summary line once the second is over. However the burst falls
// across seconds on a loaded machine, every bad packet is accounted for.
TEST(RtpSourceInterleaved, ABurstOfBadPacketsIsLoggedAtABoundedRateWithTheWithheldCount) {
    SdpMedia m;
    m.codecName = "H264";
    m.clockRate_hz = 90000;
    auto sched = TaskScheduler::createNew();
    LogEnvironment env(*sched);
    RTPSource source(env, -1, createDepacketizer(m), 90000, "H264");

    const int kBurst = 20;
    for (int i = 0; i < kBurst; ++i) {
        // Packet type 30 does not exist in RFC 6184.
        Bytes b = rtpPacket(static_cast<uint16_t>(65530 + i), 5000u + 3000u * static_cast<uint32_t>(i),
                            0xCAFE0001u, true, {0x1E, 0x01, 0x02});
        source.handleInterleavedPacket(b.data(), b.size());
    }
    ASSERT_FALSE(env.pieces.empty());
    EXPECT_EQ(env.pieces[0],
              "Depacketizer error on H264 stream: unsupported H.264 packet type 30 (packet 65530, SSRC "
              "0xCAFE0001, RTP time 5000)\n");

    // The summary comes from a timer of the session's loop.
    const std::string summary = "Depacketizer errors on H264 stream: ";
    auto summarised = [&] { return env.pieces.back().rfind(summary, 0) == 0; };
    volatile char watch = 0;
    struct Poll {
        TaskScheduler *sched;
        std::function<bool()> done;
        volatile char *watch;
        std::chrono::steady_clock::time_point deadline;
        static void tick(void *p) {
            auto *self = static_cast<Poll *>(p);
            if (self->done() || std::chrono::steady_clock::now() > self->deadline)
                *self->watch = 1;
            else
                self->sched->scheduleDelayedTask(10000, tick, self);
        }
    } poll{sched.get(), summarised, &watch, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    sched->scheduleDelayedTask(0, Poll::tick, &poll);
    sched->doEventLoop(&watch);
    ASSERT_TRUE(summarised()) << env.pieces.back();
    // The wrap is counted: the last packet is 65549 of the sender's count.
    EXPECT_NE(env.pieces.back().find(" lines withheld, the last: unsupported H.264 packet type 30 (packet "
                                     "65549, SSRC 0xCAFE0001, RTP time 62000)\n"),
              std::string::npos)
        << env.pieces.back();

    unsigned long accounted = 0;
    for (const std::string &line : env.pieces) {
        if (line.rfind("Depacketizer error on ", 0) == 0) {
            ++accounted;
            size_t at = line.find("; ");
            if (at != std::string::npos) accounted += std::stoul(line.substr(at + 2));
        } else if (line.rfind(summary, 0) == 0) {
            accounted += std::stoul(line.substr(summary.size()));
        }
    }
    EXPECT_EQ(accounted, static_cast<unsigned long>(kBurst));
    EXPECT_LE(env.pieces.size(), 4u);  // the burst takes far less than the seconds this allows
}
