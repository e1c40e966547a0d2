// The common decoder-stage base: receive loop timing, frame building and
// hand-over; and the environment that carries the engine's log output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstring>
#include <deque>

#include "MediaTestSupport.h"
#include "RtpTestPackets.h"
#include "rtsp/Depacketizer.h"
#include "rtsp/RTPSource.h"
#include "rtsp/SdpParser.h"

namespace corvane::media::test {
namespace {

// A source that hands out scripted payloads, standing in for the network.
class ScriptedSource : public rtsp::FramedSource {
  public:
    // The truncated count is scripted and independent of the data: an item can deliver all its
    // bytes and still report 500 as cut off.
    struct Item {
        std::vector<uint8_t> data;
        Micros presentation;
        bool synchronized;
        unsigned truncated = 0;
    };
    explicit ScriptedSource(rtsp::UsageEnvironment &env) : FramedSource(env) {}
    bool hasBeenSynchronizedUsingRTCP() const override { return synced_; }

    std::deque<Item> items;
    // When false, running out of items leaves the request unanswered, so the consumer keeps its
    // source and no closure is reported.
    bool endWhenEmpty = false;

  protected:
    // Answers within the call instead of through the scheduler. The consumer asks for its next
    // frame from the completion callback, so startPlaying() works through the whole script before
    // it returns, and tests can check the results right after it.
    void doGetNextFrame() override {
        if (items.empty()) {
            if (endWhenEmpty) handleClosure();
            return;
        }
        // Taken off the queue before afterGetting(), because the nested request for the next frame
        // reads the same queue.
        Item it = items.front();
        items.pop_front();
        size_t n = std::min<size_t>(it.data.size(), fMaxSize);
        std::memcpy(fTo, it.data.data(), n);
        fFrameSize = static_cast<unsigned>(n);
        fNumTruncatedBytes = it.truncated;
        fPresentationTime = fromMicros(it.presentation);
        // Set before the callback, since the consumer asks for the synchronisation state while it
        // handles this frame.
        synced_ = it.synchronized;
        afterGetting(this);
    }

  private:
    bool synced_ = false;
};

// A video stage whose source counts as an RTP source when told so.
class RtpTestConsumer : public TestConsumer {
  public:
    using TestConsumer::TestConsumer;
    bool rtp = true;

  protected:
    bool sourceIsRTP() const override { return rtp; }
};

// Connects a scripted source, a controller and a video stage. Arrival times come from the manual
// wall clock, which moves only when a test moves it, while the controller runs on the steady
// clock. Members are destroyed in reverse order, so the consumer goes before the controller and
// the source it refers to.
class ConsumerTest : public ::testing::Test {
  protected:
    ConsumerTest() {
        source = std::make_unique<ScriptedSource>(*f.env);
        controller = std::make_unique<AudioVideoPlaybackController>(*f.env, &producer, &f.handler, 1 << 20, 0,
                                                                    PlaybackTiming{steadyClock(), nullptr});
        consumer = std::make_unique<RtpTestConsumer>(*f.env, controller.get(), 1);
        consumer->setWallClock(wall);
        controller->addSink(consumer.get(), AudioVideoPlaybackController::VIDEO_SINK);
    }
    std::vector<Micros> stamps() {
        std::vector<Micros> out;
        for (auto &p : consumer->played()) out.push_back(p.time);
        return out;
    }
    // Counts log pieces that begin with the prefix, since rfind() with position 0 can match only
    // at the start. A prefix in the middle of a piece is not counted.
    int logCount(const std::string &prefix) {
        int n = 0;
        for (auto &l : f.handler.logs()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    EnvFixture f;
    NullProducer producer;
    std::shared_ptr<ManualClock> wall = std::make_shared<ManualClock>(sec(1700000000));
    std::unique_ptr<ScriptedSource> source;  // outlives the consumer reading it
    std::unique_ptr<AudioVideoPlaybackController> controller;
    std::unique_ptr<RtpTestConsumer> consumer;
    // A four-byte start code, then 0x65, whose low five bits give 5, the H.264 type of an IDR
    // slice.
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 1, 2, 3};
};

TEST_F(ConsumerTest, SynchronisedSenderAheadIsShiftedToArrivalTimeOnce) {
    const Micros now = sec(1700000000);
    // The first stamp is 2500 ms ahead and arrival is at 3 ms, so the offset is 3 - 2500 = -2497
    // ms. Applied to the second stamp it gives 2540 - 2497 = 43 ms, which is arrival plus 40 ms.
    source->items = {{idr, now + ms(2500), true}, {idr, now + ms(2540), true}, {idr, now + ms(2580), true}};
    wall->advance(ms(3));  // the later frames arrive a little later: their stamps keep the sender's spacing
    ASSERT_TRUE(consumer->startPlaying(*source, nullptr, nullptr));
    const Micros arrival = now + ms(3);
    EXPECT_EQ(stamps(), (std::vector<Micros>{arrival, arrival + ms(40), arrival + ms(80)}));
    EXPECT_EQ(logCount("RTP time diff: "), 1);
    EXPECT_NE(f.handler.logText().find("RTP time diff: -2.497000\n"), std::string::npos);
}

TEST_F(ConsumerTest, TimeSourcesByKindOfSource) {
    const Micros now = sec(1700000000);
    // Sender behind the local clock: the offset is added.
    source->items = {
        {idr, now - sec(1), false}, {idr, now - sec(1), true}, {idr, now - sec(1) + ms(40), true}};
    ASSERT_TRUE(consumer->startPlaying(*source, nullptr, nullptr));
    // The unsynchronised frame keeps its stamp. The first synchronised one is a second behind,
    // which sets the offset to +1 s, and the third takes the same offset and keeps its 40 ms
    // distance.
    EXPECT_EQ(stamps(), (std::vector<Micros>{now - sec(1), now, now + ms(40)}));
    EXPECT_NE(f.handler.logText().find("RTP time diff: +1.0\n"), std::string::npos);

    // Not an RTP source: stamped with the arrival time.
    ScriptedSource other(*f.env);
    auto plain = std::make_unique<RtpTestConsumer>(*f.env, controller.get(), 1);
    plain->rtp = false;
    plain->setWallClock(wall);
    // The stamp 12345 is marked synchronised, yet must be ignored because this stage says its
    // source is not RTP.
    other.items = {{idr, 12345, true}};
    controller->addSink(plain.get(), AudioVideoPlaybackController::VIDEO_SINK);
    ASSERT_TRUE(plain->startPlaying(other, nullptr, nullptr));
    ASSERT_EQ(plain->played().size(), 1u);
    EXPECT_EQ(plain->played()[0].time, now);
    // The controller outlives this local stage, so the stage has to be taken off it before it is
    // destroyed.
    controller->removeSink(plain.get());
}

// A real RTP source with B-frames: pictures come in decode order (I0 P4 B1
// B2 B3 P8 ...) and the first sender report arrives between two B-frames.
// However far the first synchronised picture's arrival lies from the
// stream's earlier, arrival-based times (ahead or behind), the times in
// presentation order never go back.
TEST_F(ConsumerTest, TimesStayInPresentationOrderAcrossTheFirstSenderReportWithBFrames) {
    // Entry i is the presentation number of the picture sent as packet i. With the report before
    // index 3, pictures 0, 4 and 1 are stamped without it and picture 2 is the first with it.
    const int decodeOrder[] = {0, 4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15};
    const size_t reportBefore = 3;  // ... P4 B1 | report | B2 B3 ...
    for (Micros shift : {sec(10), -sec(10)}) {
        SCOPED_TRACE(shift > 0 ? "first synchronised picture late" : "first synchronised picture early");
        rtsp::SdpMedia m;
        m.codecName = "MP4V-ES";
        m.clockRate_hz = 90000;
        auto *rtp = new rtsp::RTPSource(*f.env, -1, rtsp::createDepacketizer(m), 90000, "MP4V-ES");
        // A plain TestConsumer, so the base class decides whether the source is RTP. It is new for
        // each shift because its frame numbers must start at 0 to index decodeOrder.
        auto stage = std::make_unique<TestConsumer>(*f.env, controller.get(), 1);
        controller->removeSink(consumer.get());
        controller->addSink(stage.get(), AudioVideoPlaybackController::VIDEO_SINK);
        const Micros realNow = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        // Ten seconds off the system clock in either direction, far more than the 40 ms between
        // pictures, so a jump at the change of time base would show as a reversed order.
        wall->set(realNow + shift);
        stage->setWallClock(wall);
        ASSERT_TRUE(stage->startPlaying(*rtp, nullptr, nullptr));

        const uint32_t ts0 = 0x10000000u;
        uint16_t seq = 100;
        for (size_t i = 0; i < std::size(decodeOrder); ++i) {
            if (i == reportBefore) {
                rtsp::RtcpSenderReport sr;
                sr.ssrc = 0x5151;
                // Ties ts0 to the sender's time, so picture 2, 7200 ticks later at 90000 per
                // second, lies 80 ms after it. The SSRC has to match that of the packets.
                sr.rtpTimestamp = ts0;
                sr.ntp = rtsp::NtpTime::fromUnix_us(1800000000000000);
                rtp->noteSenderReport(sr);
            }
            // An MPEG-4 picture start code and one byte from 0x40 to 0x50, which makes each
            // payload different.
            std::vector<uint8_t> picture = {0x00, 0x00, 0x01, 0xB6, static_cast<uint8_t>(0x40 + i)};
            // 3600 ticks at 90 kHz are 40 ms. The sequence number follows sending order and the
            // timestamp presentation order, so picture 4 goes out second with ts0 + 14400.
            auto packet = rtpPacket(seq++, ts0 + 3600u * static_cast<uint32_t>(decodeOrder[i]), 0x5151, true,
                                    picture);
            rtp->handleInterleavedPacket(packet.data(), packet.size());
        }
        auto played = stage->played();
        ASSERT_EQ(played.size(), std::size(decodeOrder));
        std::vector<std::pair<int, Micros>> shown;  // (picture number, time)
        // The frame number counts arrivals, so decodeOrder turns it back into the picture number.
        // The size check above keeps the index in range.
        for (const auto &p : played) shown.emplace_back(decodeOrder[p.seqNo], p.time);
        // Pairs compare by picture number first, and the numbers are distinct, so a wrong time
        // cannot change the order being checked.
        std::sort(shown.begin(), shown.end());
        for (size_t k = 1; k < shown.size(); ++k)
            EXPECT_GT(shown[k].second, shown[k - 1].second)
                << "picture " << shown[k].first << " after picture " << shown[k - 1].first;
        // The stage leaves the controller, then is destroyed, and only then is the source it reads
        // from closed.
        controller->removeSink(stage.get());
        stage.reset();
        rtsp::Medium::close(rtp);
    }
}

TEST_F(ConsumerTest, FramesAreBuiltNumberedAndHandedOver) {
    timeval t = fromMicros(sec(5));
    MediaFramePtr seen;
    // Keeps a handle to the latest frame, so after both calls the checks below look at the
    // P-frame, not the IDR.
    consumer->onPlay = [&](const MediaFramePtr &fr) { seen = fr; };
    const uint8_t pframe[] = {0, 0, 0, 1, 0x41, 9};
    consumer->addData(idr.data(), static_cast<unsigned>(idr.size()), t);
    consumer->addData(pframe, sizeof pframe, t);
    consumer->addData(idr.data(), 0, t);  // nothing at all for an empty payload
    auto played = consumer->played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].seqNo, 0);
    EXPECT_EQ(played[1].seqNo, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->mediaType, 1);
    EXPECT_EQ(seen->frameType, 1);
    EXPECT_EQ(seen->size, sizeof pframe);
    EXPECT_EQ(seen->memCounter, controller->memCounter());
    // The padding after the payload must be zero, and size does not include it.
    for (unsigned i = 0; i < kFramePadding; ++i) ASSERT_EQ(seen->data[sizeof pframe + i], 0) << i;
    EXPECT_TRUE(f.handler.logs().empty());

    // A built frame without payload is dropped silently.
    auto empty = std::make_shared<MediaFrame>();
    consumer->addData(empty);
    EXPECT_EQ(consumer->played().size(), 2u);
}

TEST_F(ConsumerTest, TruncatedFramesAreDroppedAndClosureEndsPlaying) {
    // The first item reports 500 lost bytes and is dropped with a log entry; the second still
    // plays, so one bad frame does not stop the loop. The empty queue then closes the source.
    source->items = {{idr, 0, false, 500}, {idr, 0, false}};
    source->endWhenEmpty = true;
    bool ended = false;
    ASSERT_TRUE(consumer->startPlaying(
        *source, [](void *d) { *static_cast<bool *>(d) = true; }, &ended));
    EXPECT_EQ(consumer->played().size(), 1u);
    EXPECT_EQ(logCount("Frame truncated"), 1);
    EXPECT_TRUE(ended);
    EXPECT_EQ(consumer->source(), nullptr);
}

TEST_F(ConsumerTest, NullPayloadIsAProgrammingError) {
    timeval t{};
    // GoogleTest runs the statement in a child process, so the abort does not end this one. The
    // pattern is matched against the child's error output, so it depends on both the source path
    // and the assertion's wording.
    EXPECT_DEATH(consumer->addData(nullptr, 10, t), "impl/FrameConsumer.*data != 0");
}

TEST(AdaptiveUsageEnvironment, LogOutputReachesTheHandlerPieceByPiece) {
    EnvFixture f;
    rtsp::UsageEnvironment &env = *f.env;
    env << "Got SDP description: "
        << "v=0\r\n"
        << "\n";
    EXPECT_EQ(f.handler.logs(), (std::vector<std::string>{"Got SDP description: ", "v=0\r\n", "\n"}));

    AdaptiveUsageEnvironment &aenv = *f.env;
    // Three pieces are already logged, so these land at indexes 3 to 5 and the pointer at 6. The
    // double comes out with six decimals, and "(nil)" is how glibc prints a null pointer.
    aenv << -5 << 7u << 1.5;
    aenv << static_cast<void *>(nullptr);
    auto logs = f.handler.logs();
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(logs[3], "-5");
    EXPECT_EQ(logs[4], "7");
    EXPECT_EQ(logs[5], "1.500000");
    EXPECT_EQ(logs[6], "(nil)");

    // Set directly before the call, because setResultErrMsg() appends the text for the current
    // errno and another library call in between could change it.
    errno = ENOENT;
    env.setResultErrMsg("open failed: ");
    EXPECT_EQ(std::string(env.getResultMsg()), std::string("open failed: ") + std::strerror(ENOENT));
    f.env->reportBackgroundError();
    EXPECT_EQ(f.handler.logs().back(), env.getResultMsg());
}

}  // namespace
}  // namespace corvane::media::test
