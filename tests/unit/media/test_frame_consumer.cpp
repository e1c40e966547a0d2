// The common decoder-stage base: receive loop timing, frame building and
// hand-over; and the environment that carries the engine's log output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "MediaTestSupport.h"

namespace corvane::media::test {
namespace {

// A source that hands out scripted payloads, standing in for the network.
class ScriptedSource : public rtsp::FramedSource {
  public:
    struct Item {
        std::vector<uint8_t> data;
        Micros presentation;
        bool synchronized;
        unsigned truncated = 0;
    };
    explicit ScriptedSource(rtsp::UsageEnvironment &env) : FramedSource(env) {}
    bool hasBeenSynchronizedUsingRTCP() const override { return synced_; }

    std::deque<Item> items;
    bool endWhenEmpty = false;

  protected:
    void doGetNextFrame() override {
        if (items.empty()) {
            if (endWhenEmpty) handleClosure();
            return;
        }
        Item it = items.front();
        items.pop_front();
        size_t n = std::min<size_t>(it.data.size(), fMaxSize);
        std::memcpy(fTo, it.data.data(), n);
        fFrameSize = static_cast<unsigned>(n);
        fNumTruncatedBytes = it.truncated;
        fPresentationTime = fromMicros(it.presentation);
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
    int logCount(const std::string &prefix) {
        int n = 0;
        for (auto &l : f.handler.logs()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    EnvFixture f;
    TestProducer producer;
    std::shared_ptr<ManualClock> wall = std::make_shared<ManualClock>(sec(1700000000));
    std::unique_ptr<ScriptedSource> source;  // outlives the consumer reading it
    std::unique_ptr<AudioVideoPlaybackController> controller;
    std::unique_ptr<RtpTestConsumer> consumer;
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 1, 2, 3};
};

TEST_F(ConsumerTest, SynchronisedSenderAheadIsShiftedToArrivalTimeOnce) {
    const Micros now = sec(1700000000);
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
    EXPECT_EQ(stamps(), (std::vector<Micros>{now - sec(1), now, now + ms(40)}));
    EXPECT_NE(f.handler.logText().find("RTP time diff: +1.0\n"), std::string::npos);

    // Not an RTP source: stamped with the arrival time.
    ScriptedSource other(*f.env);
    auto plain = std::make_unique<RtpTestConsumer>(*f.env, controller.get(), 1);
    plain->rtp = false;
    plain->setWallClock(wall);
    other.items = {{idr, 12345, true}};
    controller->addSink(plain.get(), AudioVideoPlaybackController::VIDEO_SINK);
    ASSERT_TRUE(plain->startPlaying(other, nullptr, nullptr));
    ASSERT_EQ(plain->played().size(), 1u);
    EXPECT_EQ(plain->played()[0].time, now);
    controller->removeSink(plain.get());
}

TEST_F(ConsumerTest, FramesAreBuiltNumberedAndHandedOver) {
    timeval t = fromMicros(sec(5));
    MediaFramePtr seen;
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
    for (unsigned i = 0; i < kFramePadding; ++i) ASSERT_EQ(seen->data[sizeof pframe + i], 0) << i;
    EXPECT_TRUE(f.handler.logs().empty());

    // A built frame without payload is dropped silently.
    auto empty = std::make_shared<MediaFrame>();
    consumer->addData(empty);
    EXPECT_EQ(consumer->played().size(), 2u);
}

TEST_F(ConsumerTest, TruncatedFramesAreDroppedAndClosureEndsPlaying) {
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
    aenv << -5 << 7u << 1.5;
    aenv << static_cast<void *>(nullptr);
    auto logs = f.handler.logs();
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(logs[3], "-5");
    EXPECT_EQ(logs[4], "7");
    EXPECT_EQ(logs[5], "1.500000");
    EXPECT_EQ(logs[6], "(nil)");

    errno = ENOENT;
    env.setResultErrMsg("open failed: ");
    EXPECT_EQ(std::string(env.getResultMsg()), std::string("open failed: ") + std::strerror(ENOENT));
    f.env->reportBackgroundError();
    EXPECT_EQ(f.handler.logs().back(), env.getResultMsg());
}

}  // namespace
}  // namespace corvane::media::test
