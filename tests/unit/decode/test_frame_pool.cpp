// The frame pool: its size classes and bound, and a stream played through
// the real decoder stages (H.264 to RGBA, AAC to PCM) for a few thousand
// frames, after whose first key-frame intervals the pool takes nothing more
// from the allocator, and all of whose blocks are back when it closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "DecodeTestSupport.h"
#include "decode/AudioFrameConsumer.h"
#include "playout/FramePool.h"
#include "decode/VideoFrameConsumer.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif
#ifdef POOL_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace corvane::media::test {
namespace {

TEST(FramePoolClasses, EverySizeFitsItsClassAndClassesGrowByAQuarterOctave) {
    for (size_t size : {size_t{1}, size_t{64}, size_t{65}, size_t{80}, size_t{81}, size_t{1000}, size_t{4096},
                        size_t{4097}, size_t{150000}, size_t{1} << 26}) {
        SCOPED_TRACE(size);
        int c = FramePool::classOf(size);
        ASSERT_GE(c, 0);
        EXPECT_GE(FramePool::capacityOf(c), size);
        if (c > 0) {
            EXPECT_LT(FramePool::capacityOf(c - 1), size);  // the smallest class that fits
            EXPECT_LE(FramePool::capacityOf(c), FramePool::capacityOf(c - 1) * 5 / 4);
        }
    }
    EXPECT_EQ(FramePool::classOf(FramePool::capacityOf(FramePool::kClasses - 1) + 1), -1);
}

TEST(FramePoolReuse, ReturnedBlocksServeTheNextRequestsUpToTheBound) {
    auto pool = std::make_shared<FramePool>(10000);
    FramePool::Block a = pool->acquire(4000, false);
    FramePool::Block b = pool->acquire(4000, false);
    FramePool::Block c = pool->acquire(4000, false);
    ASSERT_NE(a.memory, nullptr);
    pool->release(a);
    pool->release(b);
    pool->release(c);  // 3 x 4096 bytes: the third is over the bound and freed
    FramePool::Counters n = pool->counters();
    EXPECT_EQ(n.allocations, 3u);
    EXPECT_EQ(n.kept, 2u);
    EXPECT_EQ(n.freed, 1u);
    EXPECT_EQ(n.outstanding, 0u);

    // A slightly smaller request takes a kept block of a larger class when
    // asked to; a frame record (exact class) does not.
    FramePool::Block d = pool->acquire(3500, true);
    EXPECT_EQ(d.sizeClass, FramePool::classOf(4000));
    FramePool::Block e = pool->acquire(3000, false);
    n = pool->counters();
    EXPECT_EQ(n.reuses, 1u);
    EXPECT_EQ(n.allocations, 4u);
    pool->release(e);
    pool->close();
    n = pool->counters();
    EXPECT_EQ(n.kept, 0u);
    EXPECT_EQ(n.keptBytes, 0u);
    pool->release(d);  // after closing: freed at once
    n = pool->counters();
    EXPECT_EQ(n.kept, 0u);
    EXPECT_EQ(n.outstanding, 0u);
    EXPECT_EQ(n.freed, n.allocations);
}

#ifdef POOL_TEST_ASAN
// A pool must not hide overruns: past a frame's padding and inside a
// returned block the memory stays unaddressable.
TEST(FramePoolSanitizer, KeptBlocksAndTheRestOfAClassArePoisoned) {
    auto pool = std::make_shared<FramePool>(1 << 20);
    MediaFramePtr f = allocateMediaFrame(pool, nullptr, 1000, 100, nullptr);
    ASSERT_TRUE(f);
    EXPECT_FALSE(__asan_address_is_poisoned(f->data + 1099));
    EXPECT_TRUE(__asan_address_is_poisoned(f->data + 1100));
    uint8_t *data = f->data;
    f.reset();
    EXPECT_TRUE(__asan_address_is_poisoned(data));
    MediaFramePtr g = allocateMediaFrame(pool, nullptr, 900, 100, nullptr);  // the same block again
    ASSERT_EQ(g->data, data);
    EXPECT_FALSE(__asan_address_is_poisoned(g->data + 999));
    EXPECT_TRUE(__asan_address_is_poisoned(g->data + 1000));
}
#endif

StreamInfo *aacInfo(const Bytes &config) {
    auto *info = new StreamInfo;
    info->mediaType = 0;
    info->codecName = "MPEG4-GENERIC";
    info->config = config;
    info->sampleRate = 44100;
    info->channels = 2;
    info->bitsPerSample = 16;
    return info;
}

// One key-frame interval of H.264 (with its parameter sets) and AAC for the
// same time, played over and over as a live stream would bring them: 60
// rounds of 50 pictures and 2 s of audio, about 8000 frames. Without a frame
// cache every frame is let go of once played, and after the first interval
// the pool takes nothing more from the allocator. With a cache that the
// first interval fills halfway, the cache lets go of one old frame for each
// new one from then on; the sizes it lets go of match those asked for once
// it has turned over, after the second interval.
TEST(FramePoolStream, AfterTheFirstKeyFrameIntervalsNothingIsAllocatedAndAllComesBackAtClose) {
    constexpr int kGop = 50;
    constexpr int kRounds = 60;
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, kGop, kGop, nullptr, 0, ""});
    AudioSpec as;
    as.frames = 2 * 44100 / 1024;
    EncodedAudio a = encodeAac(as);
    ASSERT_GT(a.frameSamples, 0);
    size_t roundBytes = 0;
    for (const Bytes &p : v.payloads) roundBytes += p.size();
    roundBytes += a.payloads.size() * static_cast<size_t>(a.frameSamples) * 4;  // decoded PCM

    struct Case {
        const char *name;
        unsigned cacheBytes;
        int steadyFromRound;
    } cases[] = {
        {"no cache", 0, 1},
        {"cache of half an interval", static_cast<unsigned>(roundBytes / 2), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<DecodeFixture>(0, nullptr, c.cacheBytes);
        std::shared_ptr<FramePool> pool = f->controller.framePool();
        ASSERT_TRUE(pool);
        std::unique_ptr<VideoFrameConsumer> video(VideoFrameConsumer::createNew(
            *f->env, &f->controller, 1 << 20, 3, PIXEL_FORMAT_RGBA, videoInfo("H264"), false));
        std::unique_ptr<AudioFrameConsumer> audio(
            AudioFrameConsumer::createNew(*f->env, &f->controller, 1 << 16, 2, aacInfo(a.config)));
        ASSERT_NE(audio, nullptr);
        f->controller.addSink(video.get(), AudioVideoPlaybackController::VIDEO_SINK);
        f->controller.addSink(audio.get(), AudioVideoPlaybackController::AUDIO_SINK);
        ErrorStream err;
        ASSERT_TRUE(video->init());

        const Micros start = 1700000000LL * kMicrosPerSecond;
        auto audioTime = [](Micros t0, size_t i) {
            return fromMicros(t0 + static_cast<Micros>(i) * 1024 * kMicrosPerSecond / 44100);
        };
        FramePool::Counters steady;
        size_t cached = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (round == c.steadyFromRound) steady = pool->counters();
            Micros t0 = start + static_cast<Micros>(round) * kGop * 40000;
            size_t audioNext = 0;
            for (size_t n = 0; n < v.payloads.size(); ++n) {
                int pic = v.picture[n] >= 0 ? v.picture[n] : 0;
                video->addData(v.payloads[n].data(), static_cast<unsigned>(v.payloads[n].size()),
                               fromMicros(t0 + pic * 40000));
                // Audio up to this picture's time, as the two arrive interleaved.
                for (; audioNext < a.payloads.size() &&
                       static_cast<Micros>(audioNext) * 1024 * kMicrosPerSecond / 44100 <= pic * 40000;
                     ++audioNext) {
                    const Bytes &p = a.payloads[audioNext];
                    audio->addData(p.data(), static_cast<unsigned>(p.size()), audioTime(t0, audioNext));
                }
            }
            for (; audioNext < a.payloads.size(); ++audioNext) {
                const Bytes &p = a.payloads[audioNext];
                audio->addData(p.data(), static_cast<unsigned>(p.size()), audioTime(t0, audioNext));
            }
            cached = std::max(cached, f->controller.cache().frameCount());
        }
        FramePool::Counters end = pool->counters();
        size_t pictures = 0;
        size_t pcm = 0;
        for (const Delivered &d : f->owner.frames()) (d.width > 0 ? pictures : pcm)++;
        ASSERT_EQ(pictures, static_cast<size_t>(kGop) * kRounds) << err.take();
        ASSERT_EQ(pcm, a.payloads.size() * kRounds - 1);  // the decoder's first block yields no samples
        EXPECT_GT(steady.allocations, 0u);
        EXPECT_EQ(end.allocations, steady.allocations) << "blocks taken in the steady state";
        EXPECT_GT(end.reuses, static_cast<uint64_t>(kGop) * (kRounds - c.steadyFromRound));
        EXPECT_EQ(end.freed, 0u);
        if (c.cacheBytes > 0) {
            EXPECT_GT(cached, 0u);
        }

        // Teardown as a session does it: sinks, then the controller.
        f->controller.removeSink(video.get());
        f->controller.removeSink(audio.get());
        video.reset();
        audio.reset();
        f.reset();
        end = pool->counters();
        EXPECT_EQ(end.outstanding, 0u);
        EXPECT_EQ(end.kept, 0u);
        EXPECT_EQ(end.freed, end.allocations);
    }
}

}  // namespace
}  // namespace corvane::media::test
