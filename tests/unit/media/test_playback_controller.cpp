// The playback controller: routing by state, speed and step mode, play from
// the cache in both directions, jumps and state reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "MediaTestSupport.h"
#include "playout/MyAudioVideoPlaybackController.h"

namespace corvane::media::test {
namespace {

// Cache-play waits that step the manual clock instead of sleeping.
class RecordingSleeper : public Sleeper {
  public:
    explicit RecordingSleeper(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}
    int wait(Micros d) override {
        waits.push_back(d);
        clock->advance(d);
        if (onWait) onWait();
        return 0;
    }
    std::shared_ptr<ManualClock> clock;
    std::vector<Micros> waits;
    std::function<void()> onWait;
};

class ControllerTest : public ::testing::Test {
  protected:
    void make(unsigned cacheBytes = 1 << 20) {
        controller = std::make_unique<AudioVideoPlaybackController>(*f.env, &producer, &f.handler, cacheBytes,
                                                                    0, PlaybackTiming{clock, sleeper});
        video = std::make_unique<TestConsumer>(*f.env, controller.get(), 1);
        audio = std::make_unique<TestConsumer>(*f.env, controller.get(), 0, "MPEG4-GENERIC");
        controller->addSink(video.get(), AudioVideoPlaybackController::VIDEO_SINK);
        controller->addSink(audio.get(), AudioVideoPlaybackController::AUDIO_SINK);
    }
    // Arrives from the network (no jitter buffer: played and cached at once).
    void add(int mediaType, Micros t, uint16_t frameType = 0) {
        MediaFramePtr fr = makeFrame(mediaType, t, frameType, 100, controller->memCounter());
        fr->seqNo = seq++;
        controller->addFrame(fr);
    }
    std::vector<int64_t> seqs(TestConsumer &c, size_t from = 0) {
        std::vector<int64_t> out;
        auto p = c.played();
        for (size_t i = from; i < p.size(); ++i) out.push_back(p[i].seqNo);
        return out;
    }

    EnvFixture f;
    NullProducer producer;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(sec(100));
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>(clock);
    std::unique_ptr<AudioVideoPlaybackController> controller;
    std::unique_ptr<TestConsumer> video;
    std::unique_ptr<TestConsumer> audio;
    int64_t seq = 0;
};

TEST_F(ControllerTest, RepeatedPlayFromServerIsReportedOnceOtherStatesEveryTime) {
    make();
    f.env->setResultMsg("last message");
    controller->setState(PLAY_FROM_SERVER, 5);
    controller->setState(PLAY_FROM_SERVER, 5);
    controller->setState(BUFFERING, 7);
    controller->setState(BUFFERING, 7);
    controller->setState(PLAY_FROM_SERVER, 5);
    errno = ENOENT;
    controller->setState(IDLE, 0);  // code 0 carries the current error number
    auto st = f.handler.states();
    ASSERT_EQ(st.size(), 5u);
    EXPECT_EQ(f.handler.count(PLAY_FROM_SERVER), 2);
    EXPECT_EQ(f.handler.count(BUFFERING), 2);
    EXPECT_EQ(st[0].message, "last message");
    EXPECT_EQ(st[4].state, IDLE);
    EXPECT_EQ(st[4].code, ENOENT);
}

TEST_F(ControllerTest, RoutingBySpeedAndStepMode) {
    make();
    add(1, sec(1));  // first video frame: PLAY_FROM_SERVER
    ASSERT_EQ(video->played().size(), 1u);
    EXPECT_EQ(f.handler.count(PLAY_FROM_SERVER), 1);

    controller->speed = 2.0f;
    add(0, sec(1) + ms(10));
    add(1, sec(1) + ms(40));
    EXPECT_TRUE(audio->played().empty());  // audio is dropped away from normal speed
    EXPECT_EQ(video->played().size(), 2u);

    controller->speed = 1.0f;
    add(0, sec(1) + ms(50));
    EXPECT_EQ(audio->played().size(), 1u);

    producer.stepMode = true;
    add(0, sec(1) + ms(60));
    add(1, sec(1) + ms(80));
    EXPECT_EQ(audio->played().size(), 1u);
    EXPECT_EQ(video->played().size(), 3u);
    EXPECT_EQ(controller->cache().frameCount(), 6u);  // every frame is cached regardless
    EXPECT_EQ(f.handler.count(PLAY_FROM_SERVER), 1);
}

TEST_F(ControllerTest, AfterAJumpVideoWaitsForAKeyFrame) {
    make();
    add(1, sec(1));
    controller->jumpToTimestamp(500, false);
    add(1, sec(2), 1);
    add(0, sec(2) + ms(10));
    add(1, sec(2) + ms(40), 1);
    add(1, sec(2) + ms(80), 0);
    add(1, sec(2) + ms(120), 1);
    EXPECT_EQ(seqs(*video), (std::vector<int64_t>{0, 4, 5}));
    EXPECT_EQ(audio->played().size(), 1u);
    int waits = 0;
    for (auto &l : f.handler.logs()) waits += l == "Still waiting for key frame\n";
    EXPECT_EQ(waits, 2);
}

TEST_F(ControllerTest, ForwardPlayFromTheCachePacesByVideoTime) {
    make();
    // Second 10: key frame and P frames 40 ms apart, audio between them; a
    // 1.5 s gap; then a 4 s gap.
    add(1, sec(10), 0);
    add(0, sec(10) + ms(20));
    add(1, sec(10) + ms(40), 1);
    add(1, sec(10) + ms(80), 1);
    add(1, sec(11) + ms(580), 1);
    add(1, sec(15) + ms(580), 1);
    controller->setPaused(true);
    size_t v0 = video->played().size(), a0 = audio->played().size();
    ASSERT_TRUE(controller->jumpToTimestamp(10, false));
    controller->setPaused(false);

    controller->speed = 2.0f;  // audio skipped, waits halved
    EXPECT_TRUE(controller->playFromCache(1));
    EXPECT_EQ(seqs(*video, v0), (std::vector<int64_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(audio->played().size(), a0);
    EXPECT_EQ(sleeper->waits, (std::vector<Micros>{ms(20), ms(20), ms(750)}));  // 4 s is not waited
    EXPECT_EQ(f.handler.count(PLAY_FROM_BUFFER), 1);

    // At normal speed the audio plays back to back with the video.
    sleeper->waits.clear();
    controller->speed = 1.0f;
    ASSERT_TRUE(controller->jumpToTimestamp(10, false));
    EXPECT_TRUE(controller->playFromCache(1));
    EXPECT_EQ(audio->played().size(), a0 + 1);
    EXPECT_EQ(sleeper->waits, (std::vector<Micros>{ms(40), ms(40), ms(1500)}));
}

TEST_F(ControllerTest, ForwardPlayStopsAtAJumpMarkAndAsksTheProducerToJump) {
    make();
    for (int i = 0; i < 3; ++i) add(1, sec(20) + ms(40) * i, i == 0 ? 0 : 1);
    for (int i = 0; i < 3; ++i) add(1, sec(21) + ms(40) * i, 1);
    controller->setPaused(true);
    ASSERT_TRUE(controller->jumpToTimestamp(21, false));
    controller->markJump();
    ASSERT_TRUE(controller->jumpToTimestamp(20, false));
    controller->setPaused(false);
    size_t v0 = video->played().size();

    EXPECT_TRUE(controller->playFromCache(1));
    EXPECT_EQ(seqs(*video, v0), (std::vector<int64_t>{0, 1, 2}));  // the marked frame is not played
    ASSERT_EQ(producer.jumps.size(), 1u);
    EXPECT_EQ(producer.jumps[0], std::make_pair(21, false));
    EXPECT_EQ(controller->cache().frameCount(), 3u);
}

TEST_F(ControllerTest, BackwardPlayShowsKeyFramesNewestFirst) {
    make();
    // Key frames at 30.0, 30.5, 31.0 and 35.0 with P frames and audio between.
    add(1, sec(30), 0);
    add(1, sec(30) + ms(40), 1);
    add(0, sec(30) + ms(60));
    add(1, sec(30) + ms(500), 0);
    add(1, sec(30) + ms(540), 1);
    add(1, sec(31), 0);
    add(1, sec(35), 0);
    add(1, sec(35) + ms(40), 1);
    controller->setPaused(true);
    controller->setPaused(false);
    size_t v0 = video->played().size();

    EXPECT_TRUE(controller->playFromCache(-1));
    EXPECT_EQ(controller->direction, -1);
    EXPECT_EQ(seqs(*video, v0), (std::vector<int64_t>{6, 5, 3, 0}));
    EXPECT_EQ(sleeper->waits, (std::vector<Micros>{ms(500), ms(500)}));  // 4 s is not waited
    EXPECT_EQ(f.handler.count(PLAY_FROM_BUFFER), 1);
}

// A live server keeps sending while the cache plays backward. Its frames
// stay off the screen while the reversed picture is shown, also when the
// user pauses there; once backward play runs out they play again, the owner
// hears PLAY_FROM_SERVER, and each one tells the RTSP producer that the
// server is alive.
TEST_F(ControllerTest, LiveFramesPlayAgainOnceBackwardPlayRunsOut) {
    controller = std::make_unique<MyAudioVideoPlaybackController>(*f.env, &producer, &f.handler, 1 << 20, 0,
                                                                  PlaybackTiming{clock, sleeper});
    video = std::make_unique<TestConsumer>(*f.env, controller.get(), 1);
    controller->addSink(video.get(), AudioVideoPlaybackController::VIDEO_SINK);
    for (int i = 0; i < 4; ++i) add(1, sec(50) + ms(500) * i, i == 3 ? 1 : 0);  // seq 0..3
    ASSERT_EQ(f.handler.count(PLAY_FROM_SERVER), 1);
    // The producer's pause and resume.
    controller->followLive = false;
    controller->setPaused(true);
    controller->setPaused(false);
    const size_t v0 = video->played().size();

    Micros live = sec(60);
    sleeper->onWait = [&] {
        add(1, live += ms(40), 1);
        controller->setPaused(true);  // the user pauses after the first reversed picture
    };
    EXPECT_FALSE(controller->playFromCache(-1));
    add(1, live += ms(40), 1);
    controller->setPaused(false);
    sleeper->onWait = [&] { add(1, live += ms(40), 1); };
    EXPECT_TRUE(controller->playFromCache(-1));
    sleeper->onWait = nullptr;
    EXPECT_EQ(seqs(*video, v0), (std::vector<int64_t>{2, 1, 0}));  // no live frame among them
    EXPECT_EQ(f.handler.count(PLAY_FROM_SERVER), 1);
    EXPECT_EQ(controller->direction, -1);

    // The producer reports IDLE for the end of backward play; then the
    // network's frames play.
    controller->setState(IDLE, 0);
    const int notes = producer.livenessNotes.load();
    const int64_t next = seq;
    add(1, live += ms(40), 1);
    add(1, live += ms(40), 1);
    EXPECT_EQ(seqs(*video, v0 + 3), (std::vector<int64_t>{next, next + 1}));
    EXPECT_EQ(f.handler.states().back().state, PLAY_FROM_SERVER);
    EXPECT_EQ(f.handler.count(PLAY_FROM_SERVER), 2);
    EXPECT_EQ(producer.livenessNotes.load(), notes + 2);
}

TEST_F(ControllerTest, PauseEndsCachePlayAndStoresWithBoundaryReports) {
    make();
    for (int i = 0; i < 5; ++i) add(1, sec(40) + ms(40) * i, 0);
    controller->setPaused(true);
    EXPECT_FALSE(controller->playFromCache(1));  // paused: returns at once
    add(1, sec(40) + ms(200), 0);                // stored while paused: boundaries reported
    ASSERT_EQ(f.handler.bounds().size(), 1u);
    EXPECT_EQ(f.handler.bounds()[0].begin.tv_sec, 40);
    EXPECT_EQ(f.handler.bounds()[0].end.tv_usec, 200000);

    ASSERT_TRUE(controller->jumpToTimestamp(40, false));
    controller->setPaused(false);
    size_t v0 = video->played().size();
    sleeper->onWait = [&] { controller->setPaused(true); };  // the user pauses during a wait
    EXPECT_FALSE(controller->playFromCache(1));
    EXPECT_EQ(video->played().size(), v0 + 2);
}

TEST_F(ControllerTest, DisabledCacheNeverReportsBoundariesAndPlaysNothing) {
    make(0);
    add(1, sec(1), 0);
    controller->setPaused(true);
    add(1, sec(1) + ms(40), 0);
    EXPECT_TRUE(f.handler.bounds().empty());
    controller->setPaused(false);
    size_t v0 = video->played().size();
    EXPECT_TRUE(controller->playFromCache(1));
    EXPECT_TRUE(controller->playFromCache(-1));
    EXPECT_EQ(video->played().size(), v0);
}

TEST_F(ControllerTest, RemovingASinkWaitsForAFramePlayingThroughIt) {
    make();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    video->onPlay = [&](const MediaFramePtr &) {
        video->onPlay = nullptr;
        entered.set_value();
        released.wait();
    };
    std::thread player([&] { add(1, sec(1), 0); });
    entered.get_future().wait();
    auto removed = std::async(std::launch::async, [&] { controller->removeSink(video.get()); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    removed.wait();
    player.join();
    EXPECT_EQ(controller->sink(AudioVideoPlaybackController::VIDEO_SINK), nullptr);
    add(1, sec(2), 0);  // no sink: dropped
    EXPECT_EQ(video->played().size(), 1u);
}

TEST_F(ControllerTest, ClearReachesAudioThenVideo) {
    make();
    controller->clear();
    EXPECT_EQ(audio->clears, 1);
    EXPECT_EQ(video->clears, 1);
}

// Without a jitter buffer nothing else stands between the consumers and the
// cache, so the controller itself refuses what no consumer can build.
TEST_F(ControllerTest, NullFramesAndUnknownMediaTypesAreFatalWithoutAJitterBuffer) {
    make();
    MediaFramePtr bad = makeFrame(2, sec(1), 0, 100, controller->memCounter());
    EXPECT_DEATH(controller->addFrame(bad), "impl/AudioVideoPlaybackController.*frame->mediaType < 2");
    EXPECT_DEATH(controller->addFrame(nullptr), "impl/AudioVideoPlaybackController.*frame != 0");
}

}  // namespace
}  // namespace corvane::media::test
