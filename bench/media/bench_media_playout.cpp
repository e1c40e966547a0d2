// CPU cost of the media engine's frame path, per frame:
//   1. addFrame -> jitter buffer -> a null decoder stage, at 25 frames per
//      second on many streams at once, in real time (the buffers' timers
//      really wait for their frames' due times), once while the frame caches
//      fill and once with full caches;
//   2. frame-cache add, forward and backward steps and jumps, as fast as
//      possible.
// Each figure is shown beside a reference measured in the same run: the bare
// cost of building a frame (allocate, copy, free), the least any frame path
// must spend.
//
//   bench_media_playout [--streams N] [--seconds S] [--frame-bytes B]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "producers/AdaptiveUsageEnvironment.h"
#include "playout/AudioVideoPlaybackController.h"
#include "playout/Cache.h"
#include "decode/FrameConsumer.h"
#include "rtsp/TaskScheduler.h"

using namespace corvane::media;

namespace {

double cpuSeconds(clockid_t which = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(which, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class QuietHandler : public MediaStreamHandler {
  public:
    void newFrame(const Frame &, const CacheBoundaries &) override {}
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE, const ResultStatus &) override {}
    void newStream(const StreamInfo &) override {}
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &) override {}
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *) override {}
};

// A decoder stage that only counts.
class NullConsumer : public FrameConsumer {
  public:
    NullConsumer(corvane::rtsp::UsageEnvironment &env, AudioVideoPlaybackController *c)
        : FrameConsumer(env, c, 16, 0, new StreamInfo) {}
    bool init() override { return true; }
    void setFrameType(const MediaFramePtr &f) override {
        f->mediaType = 1;
        f->frameType = f->seqNo % 25 == 0 ? 0 : 1;
    }
    void playFrame(const MediaFramePtr &, bool) override { played.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t> played{0};
};

struct Stream {
    QuietHandler handler;
    std::unique_ptr<AdaptiveUsageEnvironment> env;
    std::unique_ptr<AudioVideoPlaybackController> controller;
    std::unique_ptr<NullConsumer> sink;
};

// Reference: build and drop a frame of the same size.
double referenceNsPerFrame(size_t frameBytes, int frames) {
    std::vector<uint8_t> payload(frameBytes, 0x5A);
    double t0 = cpuSeconds();
    for (int i = 0; i < frames; ++i) {
        MediaFramePtr f = allocateMediaFrame(payload.data(), payload.size(), kFramePadding, nullptr);
        if (!f) std::abort();
    }
    return (cpuSeconds() - t0) * 1e9 / frames;
}

// With `warmup` seconds fed before the measured window and a cache that is
// full by then, the window sees a stream in its steady state: the cache
// drops a frame for every one it stores and the heap reuses that memory.
// Without, every frame the caches keep is new memory touched for the first
// time, which the feeding thread pays for in page faults.
void jitterPipeline(int streams, double seconds, size_t frameBytes, double refNs, unsigned cacheBytes,
                    double warmup) {
    auto scheduler = corvane::rtsp::TaskScheduler::createNew();
    std::vector<std::unique_ptr<Stream>> all;
    for (int i = 0; i < streams; ++i) {
        auto s = std::make_unique<Stream>();
        s->env = AdaptiveUsageEnvironment::createNew(*scheduler, &s->handler);
        s->controller =
            std::make_unique<AudioVideoPlaybackController>(*s->env, nullptr, &s->handler, cacheBytes, 200);
        s->sink = std::make_unique<NullConsumer>(*s->env, s->controller.get());
        s->controller->addSink(s->sink.get(), AudioVideoPlaybackController::VIDEO_SINK);
        all.push_back(std::move(s));
    }
    std::vector<uint8_t> payload(frameBytes, 0x5A);
    const auto period = std::chrono::microseconds(40000);
    const int warmupTicks = static_cast<int>(warmup * 25);
    const int ticks = static_cast<int>(seconds * 25);
    timeval mediaStart{1700000000, 0};
    auto playedSoFar = [&] {
        uint64_t n = 0;
        for (auto &s : all) n += s->sink->played.load();
        return n;
    };

    double cpu0 = 0, feedCpu0 = 0;
    uint64_t played0 = 0;
    auto wall0 = std::chrono::steady_clock::now();
    auto next = wall0;
    for (int tick = 0; tick < warmupTicks + ticks; ++tick) {
        if (tick == warmupTicks) {
            cpu0 = cpuSeconds();
            feedCpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            played0 = playedSoFar();
            wall0 = std::chrono::steady_clock::now();
        }
        timeval t = fromMicros(toMicros(mediaStart) + static_cast<Micros>(tick) * 40000);
        for (auto &s : all) s->sink->addData(payload.data(), static_cast<unsigned>(payload.size()), t);
        next += period;
        std::this_thread::sleep_until(next);
    }
    double cpu = cpuSeconds() - cpu0;
    double feedCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - feedCpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    uint64_t played = playedSoFar() - played0;
    for (auto &s : all) s->controller.reset();
    double nsPerFrame = played > 0 ? cpu * 1e9 / static_cast<double>(played) : 0;
    if (warmup > 0)
        std::printf("jitter buffer, caches full (%u kB each, %.0f s fed before), %d streams x 25 fps, "
                    "%zu-byte frames, %.1f s:\n",
                    cacheBytes / 1024, warmup, streams, frameBytes, wall);
    else
        std::printf("jitter buffer, %d streams x 25 fps, %zu-byte frames, %.1f s:\n", streams, frameBytes, wall);
    std::printf("  frames in %d, played %llu (%.0f fps total)\n", ticks * streams,
                static_cast<unsigned long long>(played), static_cast<double>(played) / wall);
    std::printf("  CPU per frame %.2f us   reference (build a frame) %.2f us   ratio %.1f\n",
                nsPerFrame / 1000, refNs / 1000, refNs > 0 ? nsPerFrame / refNs : 0);
    // The feeding thread builds every frame and inserts it into its buffer
    // (the producer's side); the rest is the buffers' timers and playout.
    std::printf("  of which feeding thread (build and insert) %.2f us, timers and playout %.2f us per frame\n",
                played > 0 ? feedCpu * 1e6 / static_cast<double>(played) : 0,
                played > 0 ? (cpu - feedCpu) * 1e6 / static_cast<double>(played) : 0);
    std::printf("  CPU load %.1f%% of one core\n", cpu / wall * 100);
}

void cacheOps(size_t frameBytes, int frames, double refNs) {
    auto scheduler = corvane::rtsp::TaskScheduler::createNew();
    QuietHandler handler;
    auto env = AdaptiveUsageEnvironment::createNew(*scheduler, &handler);
    auto counter = std::make_shared<MemCounter>();
    // Room for about 60 s of 25 fps frames.
    Cache cache(*env, static_cast<unsigned>(frameBytes * 1500), counter);
    std::vector<uint8_t> payload(frameBytes, 0x5A);

    double t0 = cpuSeconds();
    for (int i = 0; i < frames; ++i) {
        MediaFramePtr f = allocateMediaFrame(payload.data(), payload.size(), kFramePadding, nullptr);
        f->memCounter = counter;
        f->mediaType = 1;
        f->time = fromMicros(static_cast<Micros>(1700000000) * 1000000 + static_cast<Micros>(i) * 40000);
        cache.add(f, true);
    }
    double addNs = (cpuSeconds() - t0) * 1e9 / frames;

    Cache::CACHE_STATUS st;
    timeval first{}, last{};
    cache.boundaries(&first, &last);
    const long lo = static_cast<long>(first.tv_sec), hi = static_cast<long>(last.tv_sec);
    int steps = 0;
    t0 = cpuSeconds();
    for (int round = 0; round < frames / 100; ++round) {
        cache.jumpToTimestamp(lo + (round * 7) % (hi - lo + 1), false);
        for (int i = 0; i < 50; ++i, ++steps) cache.advance(Cache::FORWARD, &st);
        for (int i = 0; i < 50; ++i, ++steps) cache.advance(Cache::BACKWARD, &st);
    }
    double stepNs = (cpuSeconds() - t0) * 1e9 / steps;
    int jumps = 20000;
    t0 = cpuSeconds();
    for (int i = 0; i < jumps; ++i) cache.jumpToTimestamp(lo + i % (hi - lo + 1), false);
    double jumpNs = (cpuSeconds() - t0) * 1e9 / jumps;

    std::printf("frame cache, %zu frames held of %d added, %zu-byte frames:\n", cache.frameCount(), frames,
                frameBytes);
    std::printf("  add (incl. building the frame) %.3f us   reference %.3f us   ratio %.2f\n", addNs / 1000,
                refNs / 1000, refNs > 0 ? addNs / refNs : 0);
    std::printf("  advance %.3f us   jump %.3f us per call\n", stepNs / 1000, jumpNs / 1000);
}

}  // namespace

int main(int argc, char **argv) {
    int streams = 64;
    double seconds = 5;
    size_t frameBytes = 4000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--streams") == 0)
            streams = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--frame-bytes") == 0)
            frameBytes = static_cast<size_t>(std::atol(argv[i + 1]));
    }
    if (streams < 1 || seconds <= 0 || frameBytes < 1) {
        std::fprintf(stderr, "usage: bench_media_playout [--streams N] [--seconds S] [--frame-bytes B]\n");
        return 2;
    }
    double refNs = referenceNsPerFrame(frameBytes, 200000);
    jitterPipeline(streams, seconds, frameBytes, refNs, 8u << 20, 0);
    // Caches that hold about 2.5 s, full after 3 s.
    jitterPipeline(streams, seconds, frameBytes, refNs, static_cast<unsigned>(frameBytes * 64), 3);
    cacheOps(frameBytes, 100000, refNs);
    return 0;
}
