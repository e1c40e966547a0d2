// Frame-accurate play and stepping over the frame cache with a real H.264
// stream: after a jump video resumes at a key picture that decodes by itself,
// and a step that offers the frame just decoded shows it again without
// decoding it twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DecodeTestSupport.h"
#include "decode/VideoFrameConsumer.h"

namespace corvane::media::test {
namespace {

constexpr long kSec0 = 1700000000;
constexpr Micros kFrameUs = 250000;  // 4 pictures a second

class CacheStepping : public ::testing::Test {
  protected:
    void SetUp() override {
        // Key pictures at 0, 1.5, 3 and 4.5 s.
        v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 20, 6, nullptr, 0, ""});
        consumer.reset(VideoFrameConsumer::createNew(*f.env, &f.controller, 1 << 20, 3, PIXEL_FORMAT_RGBA,
                                                     videoInfo("H264"), false));
        f.controller.addSink(consumer.get(), AudioVideoPlaybackController::VIDEO_SINK);
        ASSERT_TRUE(consumer->init());
        for (size_t n = 0; n < v.payloads.size(); ++n) {
            int pic = v.picture[n] >= 0 ? v.picture[n] : v.picture[n + 1];
            consumer->addData(v.payloads[n].data(), static_cast<unsigned>(v.payloads[n].size()), timeOf(pic));
        }
        ASSERT_EQ(f.owner.frames().size(), 20u);
    }
    void TearDown() override { f.controller.removeSink(consumer.get()); }

    static timeval timeOf(int picture) { return fromMicros(kSec0 * kMicrosPerSecond + picture * kFrameUs); }
    static int pictureAt(const timeval &t) {
        return static_cast<int>((toMicros(t) - kSec0 * kMicrosPerSecond) / kFrameUs);
    }
    // Pictures delivered since `from`, each checked against its content.
    std::vector<int> deliveredSince(size_t from) {
        std::vector<int> out;
        auto frames = f.owner.frames();
        for (size_t i = from; i < frames.size(); ++i) {
            int pic = pictureAt(frames[i].time);
            EXPECT_NEAR(frames[i].centre[0], (defaultLevel(pic) - 16) * 255 / 219, 6) << "picture " << pic;
            out.push_back(pic);
        }
        return out;
    }

    EncodedVideo v;
    DecodeFixture f;
    ErrorStream err;
    std::unique_ptr<VideoFrameConsumer> consumer;
};

TEST_F(CacheStepping, PlayAfterAJumpStartsAtAKeyPictureAndStaysFrameAccurate) {
    size_t before = f.owner.frames().size();
    f.controller.setPaused(true);
    // Second 2 begins with picture 8, a predicted picture: play waits for 12.
    EXPECT_TRUE(f.controller.jumpToTimestamp(kSec0 + 2, false));
    f.controller.setPaused(false);
    EXPECT_TRUE(f.controller.playFromCache(1));
    EXPECT_EQ(deliveredSince(before), (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST_F(CacheStepping, SteppingBackOntoTheDecodedFrameShowsItAgain) {
    f.controller.setPaused(true);
    f.producer.stepMode = true;
    EXPECT_TRUE(f.controller.jumpToTimestamp(kSec0 + 3, false));  // picture 12, a key picture
    size_t before = f.owner.frames().size();
    Cache &cache = f.controller.cache();
    Cache::CACHE_STATUS st = Cache::NO_FRAME;
    auto step = [&](int direction) {
        MediaFramePtr fr = cache.advance(direction, &st);
        ASSERT_EQ(st, Cache::FRAME_FOUND);
        consumer->playFrame(fr, true);
    };
    step(Cache::FORWARD);   // 12
    step(Cache::FORWARD);   // 13
    step(Cache::FORWARD);   // 14
    step(Cache::BACKWARD);  // 14 again: the cursor moved back onto it
    step(Cache::FORWARD);   // 14 once more
    step(Cache::FORWARD);   // 15
    EXPECT_EQ(deliveredSince(before), (std::vector<int>{12, 13, 14, 14, 14, 15}));
    EXPECT_EQ(countOf(err.take(), "Reason: was decoded early"), 2u);
}

// Single-picture steps while paused, on material without and with
// B-pictures (whose decode order differs from their presentation order).
struct StepMaterial {
    const char *name;
    int bFrames;
};

void PrintTo(const StepMaterial &m, std::ostream *os) {
    *os << m.name;
}

class PictureSteps : public ::testing::TestWithParam<StepMaterial> {
  protected:
    static constexpr int kPictures = 20;

    void SetUp() override {
        VideoSpec spec;
        spec.frames = kPictures;
        spec.gop = 6;  // key pictures at 0, 6, 12 and 18
        spec.bFrames = GetParam().bFrames;
        v = encodeVideo(spec);
        if (spec.bFrames > 0) {
            // The material really is out of order.
            std::vector<int> order;
            for (int p : v.picture)
                if (p >= 0) order.push_back(p);
            ASSERT_FALSE(std::is_sorted(order.begin(), order.end()));
        }
        consumer.reset(VideoFrameConsumer::createNew(*f.env, &f.controller, 1 << 20, 3, PIXEL_FORMAT_RGBA,
                                                     videoInfo("H264"), false));
        f.controller.addSink(consumer.get(), AudioVideoPlaybackController::VIDEO_SINK);
        ASSERT_TRUE(consumer->init());
        EXPECT_EQ(f.controller.stepPicture(1), STEP_NOT_PAUSED);
        f.controller.setPaused(true);
        EXPECT_EQ(f.controller.stepPicture(1), STEP_NO_PICTURE) << "nothing shown yet";
        f.controller.setPaused(false);
        for (size_t n = 0; n < v.payloads.size(); ++n) {
            size_t k = n;
            while (v.picture[k] < 0) ++k;
            consumer->addData(v.payloads[n].data(), static_cast<unsigned>(v.payloads[n].size()),
                              timeOf(v.picture[k]));
        }
        ASSERT_FALSE(f.owner.frames().empty());
    }
    void TearDown() override { f.controller.removeSink(consumer.get()); }

    static timeval timeOf(int picture) { return fromMicros(kSec0 * kMicrosPerSecond + picture * kFrameUs); }
    static int pictureAt(const timeval &t) {
        return static_cast<int>((toMicros(t) - kSec0 * kMicrosPerSecond) / kFrameUs);
    }
    int lastShown() { return pictureAt(f.owner.frames().back().time); }
    // Pictures delivered since `from`, each checked against its content.
    std::vector<int> deliveredSince(size_t from) {
        std::vector<int> out;
        auto frames = f.owner.frames();
        for (size_t i = from; i < frames.size(); ++i) {
            int pic = pictureAt(frames[i].time);
            EXPECT_NEAR(frames[i].centre[0], (defaultLevel(pic) - 16) * 255 / 219, 6) << "picture " << pic;
            out.push_back(pic);
        }
        return out;
    }
    // One step: its outcome and the pictures it delivered.
    std::pair<STEP_RESULT, std::vector<int>> step(int direction) {
        size_t before = f.owner.frames().size();
        STEP_RESULT r = f.controller.stepPicture(direction);
        return {r, deliveredSince(before)};
    }

    EncodedVideo v;
    DecodeFixture f;
    ErrorStream err;
    std::unique_ptr<VideoFrameConsumer> consumer;
};

TEST_P(PictureSteps, EachStepShowsExactlyTheNeighbouringPictureUntilTheCacheEnds) {
    f.controller.setPaused(true);
    int at = lastShown();
    while (at > 0) {
        SCOPED_TRACE(at);
        auto [r, shown] = step(-1);
        ASSERT_EQ(r, STEP_SHOWN);
        ASSERT_EQ(shown, std::vector<int>{at - 1});
        --at;
    }
    auto [first, none] = step(-1);
    EXPECT_EQ(first, STEP_NOT_CACHED);
    EXPECT_TRUE(none.empty());
    while (at < kPictures - 1) {
        SCOPED_TRACE(at);
        auto [r, shown] = step(1);
        ASSERT_EQ(r, STEP_SHOWN);
        ASSERT_EQ(shown, std::vector<int>{at + 1});
        ++at;
    }
    auto [last, nothing] = step(1);
    EXPECT_EQ(last, STEP_AT_END);
    EXPECT_TRUE(nothing.empty());
    // Still there after running out: a step back goes on from the last shown.
    auto [back, previous] = step(-1);
    EXPECT_EQ(back, STEP_SHOWN);
    EXPECT_EQ(previous, std::vector<int>{kPictures - 2});
}

TEST_P(PictureSteps, PlayAfterStepsGoesOnFromThePictureShownInOrder) {
    f.controller.setPaused(true);
    const int shown = lastShown();
    ASSERT_GE(shown, 12);
    // Back over a key picture, then forward once: picture shown - 5.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(step(-1).first, STEP_SHOWN);
    ASSERT_EQ(step(1).second, std::vector<int>{shown - 5});
    size_t before = f.owner.frames().size();
    f.controller.setPaused(false);
    EXPECT_TRUE(f.controller.playFromCache(1));
    consumer->drain();  // the pictures the decoder holds back at the end
    std::vector<int> expected;
    for (int p = shown - 4; p < kPictures; ++p) expected.push_back(p);
    EXPECT_EQ(deliveredSince(before), expected);
}

INSTANTIATE_TEST_SUITE_P(Material, PictureSteps,
                         ::testing::Values(StepMaterial{"InOrder", 0}, StepMaterial{"BPictures", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::media::test
