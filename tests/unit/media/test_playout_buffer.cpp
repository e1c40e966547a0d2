// The jitter buffer, driven through the playback controller with a clock
// that the test steps by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "MediaTestSupport.h"
#include "playout/PlayoutBuffer.h"

namespace corvane::media::test {
namespace {

class PlayoutTest : public ::testing::Test {
  protected:
    static constexpr Micros kStart = 1000 * kMicrosPerSecond;  // media times start here

    void make(unsigned jitterMs, unsigned cacheBytes = 1 << 20) {
        clock = std::make_shared<ManualClock>(sec(50));
        controller = std::make_unique<AudioVideoPlaybackController>(*f.env, &producer, &f.handler, cacheBytes,
                                                                    jitterMs, PlaybackTiming{clock, nullptr});
        video = std::make_unique<TestConsumer>(*f.env, controller.get(), 1);
        audio = std::make_unique<TestConsumer>(*f.env, controller.get(), 0, "MPEG4-GENERIC");
        controller->addSink(video.get(), AudioVideoPlaybackController::VIDEO_SINK);
        controller->addSink(audio.get(), AudioVideoPlaybackController::AUDIO_SINK);
    }

    void add(int mediaType, Micros mediaUs, int64_t seq, uint16_t frameType = 0) {
        MediaFramePtr fr = makeFrame(mediaType, kStart + mediaUs, frameType, 100, controller->memCounter());
        fr->seqNo = seq;
        controller->addFrame(fr);
    }

    void TearDown() override {
        controller.reset();  // stops the buffer's thread before the sinks go
    }

    EnvFixture f;
    NullProducer producer;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<AudioVideoPlaybackController> controller;
    std::unique_ptr<TestConsumer> video;
    std::unique_ptr<TestConsumer> audio;
};

TEST_F(PlayoutTest, StartsWhenTheSpanReachesTheJitterLengthAndPacesByMediaTime) {
    make(500);
    for (int i = 0; i < 13; ++i) add(1, ms(40) * i, i);  // span 480 ms
    EXPECT_EQ(clock->nextDeadline(100), -1);
    EXPECT_TRUE(video->played().empty());
    EXPECT_EQ(f.handler.count(BUFFERING), 1);  // only the first frame left the list short

    add(1, ms(40) * 13, 13);  // span 520 ms: playout starts at once
    ASSERT_TRUE(video->waitForPlayed(1));
    EXPECT_EQ(video->played()[0].seqNo, 0);
    EXPECT_EQ(video->played()[0].playedAt, sec(50));

    for (int i = 1; i <= 5; ++i) {
        Micros due = clock->nextDeadline();
        ASSERT_EQ(due, sec(50) + ms(40) * i) << "frame " << i;
        clock->set(due);
        ASSERT_TRUE(video->waitForPlayed(i + 1));
        EXPECT_EQ(video->played()[i].seqNo, i);
        EXPECT_TRUE(video->played()[i].deliver);
    }
    EXPECT_EQ(controller->cache().frameCount(), 6u);  // played frames are stored
}

// The schedule starts when the frame that filled the buffer arrived from the
// network, not when it reached the buffer: time lost on the way (a busy
// receiving thread) does not delay every later frame. An arrival that is
// unknown, or further back than the jitter length, starts it on insertion.
TEST_F(PlayoutTest, ScheduleStartsAtTheArrivalOfTheFrameThatFilledTheBuffer) {
    struct Case {
        const char *what;
        Micros arrivalBeforeInsertion;  // -1: not known
        Micros firstDue;                // of the frame after the first
    };
    for (Case c : {Case{"arrived 30 ms earlier", ms(30), sec(50) - ms(30) + ms(40)},
                   Case{"arrival not known", -1, sec(50) + ms(40)},
                   Case{"arrived 600 ms earlier", ms(600), sec(50) + ms(40)}}) {
        SCOPED_TRACE(c.what);
        make(500);
        for (int i = 0; i < 14; ++i) {
            MediaFramePtr fr = makeFrame(1, kStart + ms(40) * i, 0, 100, controller->memCounter());
            fr->seqNo = i;
            if (c.arrivalBeforeInsertion >= 0) fr->arrival = clock->now() - c.arrivalBeforeInsertion;
            controller->addFrame(fr);
        }
        ASSERT_TRUE(video->waitForPlayed(1));
        EXPECT_EQ(video->played()[0].playedAt, sec(50));  // due at or before now: at once
        EXPECT_EQ(clock->nextDeadline(), c.firstDue);
        // The pace from there on is the frames' distance.
        clock->set(c.firstDue);
        ASSERT_TRUE(video->waitForPlayed(2));
        EXPECT_EQ(clock->nextDeadline(), c.firstDue + ms(40));
        controller.reset();
    }
}

// Video frame `i` (media time 40 ms * i) arrives from the network at
// `arrival`, with the clock there.
class AnchorTest : public PlayoutTest {
  protected:
    void arrive(int i, Micros arrival) {
        clock->set(arrival);
        MediaFramePtr fr = makeFrame(1, kStart + ms(40) * i, 0, 100, controller->memCounter());
        fr->seqNo = i;
        fr->arrival = arrival;
        controller->addFrame(fr);
    }

    // The earliest deadline after now once the timer thread has settled on
    // `expected` (a move replaces a deadline a thread may still wait on).
    Micros settledDeadline(Micros expected) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Micros seen = -1;
        while (std::chrono::steady_clock::now() < until) {
            seen = clock->nextDeadline(100);
            if (seen == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return seen;
    }

    // Frames 0..last arrive at sec(50) + 40 ms * i + late(i). The clock
    // visits each arrival and each frame's expected play time in turn; every
    // frame must play at its expected time, in order, none skipped.
    void runTimeline(int last, const std::function<Micros(int)> &late,
                     const std::function<Micros(int)> &expected) {
        size_t next = 0;  // the next frame expected to play
        auto playDue = [&](Micros now) {
            // Frames due by now play without a further step of the clock.
            while (expected(static_cast<int>(next)) <= now) {
                ASSERT_TRUE(video->waitForPlayed(next + 1)) << "frame " << next << " due at " << now;
                ++next;
            }
        };
        for (int i = 0; i <= last; ++i) {
            Micros arrival = sec(50) + ms(40) * i + late(i);
            while (expected(static_cast<int>(next)) < arrival) {
                Micros due = expected(static_cast<int>(next));
                ASSERT_EQ(settledDeadline(due), due) << "frame " << next;
                clock->set(due);
                playDue(due);
                if (HasFatalFailure()) return;
            }
            arrive(i, arrival);
            playDue(arrival);
            if (HasFatalFailure()) return;
        }
        auto played = video->played();
        ASSERT_EQ(played.size(), next);
        for (size_t k = 0; k < played.size(); ++k) {
            EXPECT_EQ(played[k].seqNo, static_cast<int64_t>(k));
            EXPECT_EQ(played[k].playedAt, expected(static_cast<int>(k))) << "frame " << k;
        }
    }
};

// Sets the policy of the buffers a test creates, and restores it.
struct PolicyScope {
    explicit PolicyScope(PlayoutBuffer::AnchorPolicy p) : before(PlayoutBuffer::processAnchorPolicy()) {
        PlayoutBuffer::setProcessAnchorPolicy(p);
    }
    ~PolicyScope() { PlayoutBuffer::setProcessAnchorPolicy(before); }
    PlayoutBuffer::AnchorPolicy before;
};

TEST_F(AnchorTest, DefaultPolicyFollowsTheEarliestArrivals) {
    EXPECT_EQ(PlayoutBuffer::kDefaultAnchorPolicy, PlayoutBuffer::AnchorPolicy::EarliestArrival);
    EXPECT_EQ(PlayoutBuffer::processAnchorPolicy(), PlayoutBuffer::kDefaultAnchorPolicy);
}

TEST_F(AnchorTest, ScheduleFollowsTheEarliestArrivalsAndNeverMovesLater) {
    using Policy = PlayoutBuffer::AnchorPolicy;
    const Micros t0 = sec(50);
    struct Case {
        const char *what;
        Policy policy;
        unsigned jitterMs;
        std::function<Micros(int)> late;      // of frame i's arrival
        std::function<Micros(int)> expected;  // frame k's play time
    };
    const Case cases[] = {
        // Frame 13 fills the buffer (span 520 ms) 30 ms late; frame 14 is on
        // time and moves the schedule 50 ms earlier: frame 1, then overdue,
        // plays at once, and from frame 2 on each plays at its arrival plus
        // the jitter length.
        {"late anchor, earliest arrivals", Policy::EarliestArrival, 500,
         [](int i) { return i == 13 ? ms(30) : 0; },
         [=](int k) { return k == 0 ? t0 + ms(550) : std::max(t0 + ms(500) + ms(40) * k, t0 + ms(560)); }},
        // The same arrivals anchored for good: every frame 50 ms later.
        {"late anchor, first fill", Policy::FirstFill, 500, [](int i) { return i == 13 ? ms(30) : 0; },
         [=](int k) { return t0 + ms(550) + ms(40) * k; }},
        // Frame 14 comes 20 ms early and moves the schedule once frame 15
        // has arrived (at 630 ms: frame 3, due at 640, then plays at once);
        // the frames after it are 30 ms late and leave it where it is.
        {"early then late", Policy::EarliestArrival, 520,
         [](int i) { return i < 14    ? 0
                            : i == 14 ? -ms(20)
                                      : ms(30); },
         [=](int k) { return k <= 2 ? t0 + ms(520) + ms(40) * k : std::max(t0 + ms(500) + ms(40) * k, t0 + ms(630)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PolicyScope scope(c.policy);
        make(c.jitterMs);
        runTimeline(30, c.late, c.expected);
        controller.reset();
        if (HasFatalFailure()) return;
    }
}

// H.264 with B-frames arrives in decode order: each reference picture comes
// ahead of the B-frames shown before it (here I0 P4 B1 B2 B3 P8 B5 ...,
// one frame every 40 ms). Played in that order, the B-frames play right
// after their reference picture. The reference pictures' early arrival
// must not move the schedule: every frame stays buffered for the jitter
// length, none is lost to a jump back, and once the start's slack is taken
// up the last B-frame of each group plays exactly the jitter length after
// its arrival.
TEST_F(AnchorTest, ReferencePicturesSentAheadOfTheirBFramesAreNotEarly) {
    PolicyScope scope(PlayoutBuffer::AnchorPolicy::EarliestArrival);
    const Micros t0 = sec(50);
    const Micros jitter = ms(200);
    make(200);
    auto pictureOf = [](int i) {
        if (i == 0) return 0;
        const int group = (i - 1) / 4, at = (i - 1) % 4;
        return at == 0 ? 4 * group + 4 : 4 * group + at;
    };
    // Steps the clock to `until`, deadline by deadline, letting due frames play.
    auto advanceTo = [&](Micros until) {
        for (int guard = 0; guard < 1000; ++guard) {
            const Micros due = clock->nextDeadline(20);
            if (due < 0 || due > until) break;
            const size_t before = video->played().size();
            clock->set(std::max(due, clock->now()));
            if (!video->waitForPlayed(before + 1)) break;
        }
        clock->set(std::max(until, clock->now()));
    };
    const int last = 80;
    for (int i = 0; i <= last; ++i) {
        const Micros arrival = t0 + ms(40) * i;
        advanceTo(arrival);
        MediaFramePtr fr = makeFrame(1, kStart + ms(40) * pictureOf(i), 0, 100, controller->memCounter());
        fr->seqNo = i;
        fr->arrival = arrival;
        controller->addFrame(fr);
    }
    advanceTo(t0 + ms(40) * last);
    const auto played = video->played();
    ASSERT_GT(played.size(), 60u);
    for (size_t k = 0; k < played.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(played[k].seqNo, static_cast<int64_t>(k)) << "a frame was lost";
        const Micros arrival = t0 + ms(40) * static_cast<Micros>(k);
        EXPECT_GE(played[k].playedAt, arrival + jitter) << "buffered for less than the jitter length";
        // The last B-frame of a group (decode positions 4, 8, ...), after
        // the first second.
        if (k >= 28 && k % 4 == 0) {
            EXPECT_EQ(played[k].playedAt, arrival + jitter);
        }
    }
}

// A pause holds the schedule back on purpose: after the resume, frames that
// arrive at the same pace as before do not pull it forward again.
TEST_F(AnchorTest, ResumeKeepsTheDelayThePauseAdded) {
    const Micros t0 = sec(50);
    make(520);
    for (int i = 0; i <= 13; ++i) arrive(i, t0 + ms(40) * i);  // frame 13 fills it
    ASSERT_TRUE(video->waitForPlayed(1));
    controller->setPaused(true);
    // Filled again while paused, the buffer plays the one frame due.
    arrive(14, t0 + ms(560));
    ASSERT_TRUE(video->waitForPlayed(2));
    for (int i = 15; i <= 30; ++i) arrive(i, t0 + ms(40) * i);
    const Micros resumed = t0 + ms(1210);
    clock->set(resumed);
    controller->setPaused(false);
    ASSERT_TRUE(video->waitForPlayed(3));
    EXPECT_EQ(video->played()[2].playedAt, resumed);
    // 610 ms beyond the jitter length behind every arrival, frame 31's too.
    arrive(31, t0 + ms(40) * 31);
    EXPECT_EQ(settledDeadline(resumed + ms(40)), resumed + ms(40));
    EXPECT_EQ(video->played().size(), 3u);
}

TEST_F(PlayoutTest, GapsOfThreeSecondsOrMorePlayAtOnceShorterOnesAreWaited) {
    make(10000);
    add(1, 0, 0);
    add(1, sec(5), 1);
    add(1, sec(5) + ms(2900), 2);
    add(1, sec(10), 3);  // span 10 s: starts
    ASSERT_TRUE(video->waitForPlayed(2));
    EXPECT_EQ(video->played()[0].playedAt, sec(50));
    EXPECT_EQ(video->played()[1].playedAt, sec(50));  // 5 s distance counts as 0
    EXPECT_EQ(clock->nextDeadline(), sec(50) + ms(2900));
}

// The end of the material: what is buffered plays on at its pace, the last
// frames below the two that otherwise mean starvation, and the end action
// runs once the last play call has returned, with no BUFFERING report.
TEST_F(PlayoutTest, EndOfMaterialPlaysOutAtPaceThenRunsItsAction) {
    struct Case {
        const char *what;
        int framesBefore;  // added before the end; 14 starts playout at 50 s
        bool pause;
    };
    for (Case c : {Case{"playing", 14, false}, Case{"still filling", 4, false}, Case{"paused", 14, true}}) {
        SCOPED_TRACE(c.what);
        int bufferingBefore = f.handler.count(BUFFERING);
        make(500);
        for (int i = 0; i < c.framesBefore; ++i) add(1, ms(40) * i, i);
        if (c.framesBefore >= 14) {
            ASSERT_TRUE(video->waitForPlayed(1));
        }
        if (c.pause) controller->setPaused(true);
        size_t playedBefore = video->played().size();
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        size_t playedAtEnd = 0;
        Micros endedAt = -1;
        controller->endOfMaterial(PlayoutBuffer::kAllMedia, [&] {
            std::lock_guard<std::mutex> g(m);
            ended = true;
            playedAtEnd = video->played().size();
            endedAt = clock->now();
            cv.notify_all();
        });
        if (!c.pause) {
            // Playing: due 40 ms apart from 50 s; filling: from the end, at 50 s too.
            for (int i = static_cast<int>(playedBefore); i < c.framesBefore; ++i) {
                if (i > 0) {
                    Micros due = clock->nextDeadline();
                    ASSERT_EQ(due, sec(50) + ms(40) * i) << "frame " << i;
                    clock->set(due);
                }
                ASSERT_TRUE(video->waitForPlayed(static_cast<size_t>(i) + 1));
            }
        }
        {
            std::unique_lock<std::mutex> lk(m);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ended; }));
        }
        // Paused: nothing more plays, the end is not held back by it.
        size_t expected = c.pause ? playedBefore : static_cast<size_t>(c.framesBefore);
        EXPECT_EQ(playedAtEnd, expected);
        EXPECT_EQ(endedAt, c.pause ? sec(50) : sec(50) + ms(40) * (c.framesBefore - 1));
        auto played = video->played();
        ASSERT_EQ(played.size(), expected);
        for (size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i].seqNo, static_cast<int64_t>(i));
        // The first frame's report, none at the end.
        EXPECT_EQ(f.handler.count(BUFFERING) - bufferingBefore, 1);
        controller.reset();
    }
}

TEST(PlayoutList, NextFrameOrderAndDistances) {
    PlayoutList list;
    list.insert(makeFrame(0, sec(10)));
    list.insert(makeFrame(1, sec(10)));
    list.insert(makeFrame(1, sec(10) + ms(40)));
    list.insert(makeFrame(0, sec(10) + ms(20)));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.length(), ms(40));

    Micros d = -7;
    MediaFramePtr first = list.getNextFrame(&d);
    EXPECT_EQ(first->mediaType, 1);  // equal times: video first
    EXPECT_EQ(d, 0);                 // audio at the same time follows
    EXPECT_EQ(list.getNextFrame(&d)->mediaType, 0);
    EXPECT_EQ(d, ms(20));
    EXPECT_EQ(list.getNextFrame(&d)->mediaType, 0);
    EXPECT_EQ(d, ms(20));
    EXPECT_EQ(list.getNextFrame(&d)->mediaType, 1);
    EXPECT_EQ(d, 0);  // nothing follows
    EXPECT_EQ(list.getNextFrame(&d), nullptr);

    struct Case {
        Micros distance;
        Micros expected;
    };
    for (Case c : {Case{ms(2999), ms(2999)}, Case{sec(3), 0}, Case{-ms(999), -ms(999)}, Case{-sec(1), 0},
                   Case{-sec(5), 0}}) {
        // Out-of-order frames behind an older one give negative distances.
        PlayoutList l;
        l.insert(makeFrame(1, sec(90)));
        l.insert(makeFrame(1, sec(100)));
        l.insert(makeFrame(1, sec(100) + c.distance));
        l.getNextFrame();
        l.getNextFrame(&d);
        EXPECT_EQ(d, c.expected) << "distance " << c.distance;
    }
}

TEST(PlayoutList, JumpBackClearsOnlyThatMediaType) {
    PlayoutList list;
    for (int i = 0; i < 3; ++i) {
        list.insert(makeFrame(0, sec(20) + ms(40) * i));
        list.insert(makeFrame(1, sec(20) + ms(40) * i));
    }
    // Older than the newest but not the oldest: simply appended.
    list.insert(makeFrame(1, sec(20) + ms(40)));
    testing::internal::CaptureStderr();
    list.insert(makeFrame(1, sec(19)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "V Jump detected. Clear jitter buffer\n");
    EXPECT_EQ(list.size(), 3u);  // audio untouched, video holds one frame
    MediaFramePtr f = list.getNextFrame();
    EXPECT_EQ(f->mediaType, 1);
    EXPECT_EQ(toMicros(f->time), sec(19));
}

// Frames arrive in decoding order: a reference picture comes before the
// B-frames shown ahead of it. When the list has drained down to that
// reference, its B-frames are older than the oldest frame held, and are
// still no jump.
TEST(PlayoutList, BFramesBehindTheOnlyHeldReferenceAreAppended) {
    struct Case {
        Micros behind;  // how much older than the held reference picture
        size_t held;    // video frames held afterwards
    };
    for (Case c : {Case{ms(40), 2}, Case{ms(120), 2}, Case{ms(999), 2}, Case{sec(1), 1}, Case{sec(4), 1}}) {
        PlayoutList list;
        list.insert(makeFrame(1, sec(20) + ms(160)));
        testing::internal::CaptureStderr();
        list.insert(makeFrame(1, sec(20) + ms(160) - c.behind));
        const bool jumped = !testing::internal::GetCapturedStderr().empty();
        EXPECT_EQ(list.size(), c.held) << "behind " << c.behind;
        EXPECT_EQ(jumped, c.held == 1) << "behind " << c.behind;
        // Decoding order is kept: the reference picture plays first.
        if (c.held == 2) {
            EXPECT_EQ(toMicros(list.getNextFrame()->time), sec(20) + ms(160));
        }
    }
}

TEST(PlayoutListDeath, ProgrammingErrorsAreFatal) {
    PlayoutList list;
    MediaFramePtr bad = makeFrame(2, 0);
    EXPECT_DEATH(list.insert(bad), "impl/PlayoutBuffer.*frame->mediaType < 2");
    EXPECT_DEATH(list.insert(nullptr), "impl/PlayoutBuffer.*frame != 0");
}

TEST_F(PlayoutTest, OverflowWarnsOnceDropsToTheLimitAndSkipsToAKeyFrame) {
    make(1000);
    // Key frames every 10 frames, 40 ms apart. Frame 25 brings the span to 1 s.
    int next = 0;
    for (; next <= 25; ++next) add(1, ms(40) * next, next, next % 10 == 0 ? 0 : 1);
    ASSERT_TRUE(video->waitForPlayed(1));
    Micros due = clock->nextDeadline();
    ASSERT_EQ(due, sec(50) + ms(40));
    // The network delivers a burst: the newest frame is at 2.2 s, so after
    // frame 1 is taken the span is 2.12 s.
    for (; next <= 55; ++next) add(1, ms(40) * next, next, next % 10 == 0 ? 0 : 1);
    testing::internal::CaptureStderr();
    clock->set(due);
    ASSERT_TRUE(video->waitForPlayed(2));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WARNING! Buffer overfull: 2.120000. Size: 54 frames\n");
    // 1 was taken and discarded with 2, 3 and 4 (span now 2.0 s); 5 to 9
    // are not key frames.
    EXPECT_EQ(video->played()[1].seqNo, 10);
}

TEST_F(PlayoutTest, PauseStopsPlayoutAndResumeReanchorsTheSchedule) {
    make(100);
    for (int i = 0; i < 6; ++i) add(1, ms(40) * i, i);  // frame 3 starts it
    ASSERT_TRUE(video->waitForPlayed(1));
    ASSERT_EQ(clock->nextDeadline(), sec(50) + ms(40));

    controller->setPaused(true);
    EXPECT_EQ(controller->state(), IDLE);
    clock->advance(sec(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give a wrongly pending timer its chance
    EXPECT_EQ(video->played().size(), 1u);

    controller->setPaused(false);
    ASSERT_TRUE(video->waitForPlayed(2));
    EXPECT_EQ(video->played()[1].playedAt, sec(80));  // at once, not at the old schedule
    EXPECT_EQ(clock->nextDeadline(), sec(80) + ms(40));
}

TEST_F(PlayoutTest, SoftFlushPlaysEverythingAtOnceBypassingTheCache) {
    make(10000);
    for (int i = 0; i < 5; ++i) add(i % 2, ms(40) * i, i);
    EXPECT_TRUE(video->played().empty());
    controller->setJitterBufferLen(0);
    auto v = video->played();
    auto a = audio->played();
    EXPECT_EQ(v.size() + a.size(), 5u);
    for (auto &p : v) EXPECT_FALSE(p.deliver);
    EXPECT_EQ(controller->cache().frameCount(), 0u);
    EXPECT_FALSE(controller->hasJitterBuffer());

    // Without a jitter buffer a frame is played within the addFrame call.
    add(1, ms(400), 99);
    ASSERT_EQ(video->played().size(), v.size() + 1);
    EXPECT_EQ(video->played().back().seqNo, 99);
    EXPECT_TRUE(video->played().back().deliver);
}

TEST_F(PlayoutTest, JumpDiscardsBufferedFrames) {
    make(10000);
    for (int i = 0; i < 5; ++i) add(1, ms(40) * i, i);
    controller->jumpToTimestamp(1000, false);
    controller->setJitterBufferLen(0);  // would play whatever is still buffered
    EXPECT_TRUE(video->played().empty());
}

TEST(PlayoutRealClock, PlaysOutOnTheSteadyClock) {
    EnvFixture f;
    NullProducer producer;
    AudioVideoPlaybackController controller(*f.env, &producer, &f.handler, 1 << 20, 50);
    TestConsumer video(*f.env, &controller, 1);
    controller.addSink(&video, AudioVideoPlaybackController::VIDEO_SINK);
    for (int i = 0; i < 10; ++i) {
        MediaFramePtr fr = makeFrame(1, sec(7) + ms(10) * i);
        fr->seqNo = i;
        controller.addFrame(fr);
    }
    // Playout stops when one frame is left, reporting BUFFERING.
    ASSERT_TRUE(video.waitForPlayed(9));
    ASSERT_TRUE(f.handler.waitForState(BUFFERING, 2));
    auto played = video.played();
    for (size_t i = 1; i < played.size(); ++i) {
        EXPECT_EQ(played[i].seqNo, static_cast<int64_t>(i));
        EXPECT_GE(played[i].playedAt, played[i - 1].playedAt);
    }
    controller.removeSink(&video);
}

TEST_F(PlayoutTest, BufferingIsReportedWithoutHoldingTheFrameLock) {
    make(500);
    // An owner that pauses from another thread while handling the report, as
    // a player does when it is closed during buffering.
    std::promise<void> paused;
    f.handler.onState = [&](STREAM_STATE s) {
        if (s != BUFFERING) return;
        f.handler.onState = nullptr;
        std::thread t([&] {
            controller->setPaused(true);
            paused.set_value();
        });
        t.detach();
        if (paused.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "pause blocked while the BUFFERING report was made";
            std::abort();
        }
    };
    add(1, 0, 0);
    EXPECT_EQ(f.handler.count(BUFFERING), 1);
    EXPECT_TRUE(controller->paused);
}

}  // namespace
}  // namespace corvane::media::test
