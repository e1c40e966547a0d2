// Pushes arbitrary payloads through a decoder stage with a real decoder, then
// replays the cached frames in step mode. Input: one control byte, for AAC
// a configuration (length byte and bytes; length 0 takes a valid stereo
// configuration), then payloads as 2-byte big-endian length and bytes (the
// rest of the input is the last payload).
// Checked after every step: a delivered picture has a size and every byte of
// its rows can be read; PCM is whole samples; nothing reads outside a buffer
// (the sanitizers watch that). The owner's picture memory has exactly the
// size the requested format needs and ends at an inaccessible page, so that
// a converter writing past it faults even though the scaler library is not
// instrumented.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "media/MediaStreamHandler.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "decode/AudioFrameConsumer.h"
#include "playout/AudioVideoPlaybackController.h"
#include "NullProducer.h"
#include "decode/PixelFormat.h"
#include "decode/VideoFrameConsumer.h"
#include "rtsp/TaskScheduler.h"

#ifndef FUZZ_CODEC
#error "FUZZ_CODEC names the stream's codec"
#endif

namespace {

using namespace corvane::media;

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        __builtin_trap();
    }
}

class CheckingOwner : public MediaStreamHandler {
  public:
    void newFrame(const Frame &f, const CacheBoundaries &) override {
        volatile uint8_t sink = 0;
        if (f.linesize[3] == kDecodedPictureMarker) {
            require(f.width > 0 && f.height > 0 && f.data[0] != nullptr && f.data[3] != nullptr,
                    "a decoded picture has a size and planes");
            size_t rowBytes = f.width;
            if (f.data[1] == nullptr) rowBytes = f.linesize[0] / f.width * f.width;  // packed
            require(f.linesize[0] >= rowBytes, "rows fit their line size");
            for (uint32_t y = 0; y < f.height; ++y)
                for (size_t x = 0; x < rowBytes; x += 7) sink = sink + f.data[0][y * f.linesize[0] + x];
        } else if (f.data[0] != nullptr) {
            for (uint32_t i = 0; i < f.linesize[0]; i += 5) sink = sink + f.data[0][i];
            if (f.streamInfo != nullptr && f.streamInfo->mediaType == 0 &&
                f.streamInfo->bitsPerSample == 16 && f.streamInfo->codecName == "MPEG4-GENERIC")
                require(f.linesize[0] % 2 == 0, "PCM is whole samples");
        }
        ++frames;
    }
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE, const ResultStatus &) override {}
    void newStream(const StreamInfo &) override {}
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &) override {}
    ~CheckingOwner() override { release(); }
    uint8_t *createImageBuffer(int w, int h, float) override {
        if (!giveMemory) return nullptr;
        int need =
            memoryFormat != AV_PIX_FMT_NONE ? av_image_get_buffer_size(memoryFormat, w, h, 1) : w * h * 4;
        require(need > 0, "a picture size the owner can hold");
        // The memory of the previous geometry is unmapped: a converter still
        // writing into it faults as well.
        release();
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (static_cast<size_t>(need) + page - 1) / page * page + page;
        void *m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        require(m != MAP_FAILED, "owner memory mapped");
        map_ = static_cast<uint8_t *>(m);
        require(mprotect(map_ + mapped_ - page, page, PROT_NONE) == 0, "guard page set");
        return map_ + mapped_ - page - need;
    }
    void lockImageBuffer() override { require(!locked, "lock is not nested"), locked = true; }
    void unlockImageBuffer() override { require(locked, "unlock follows lock"), locked = false; }
    void log(const char *) override {}

    bool giveMemory = false;
    AVPixelFormat memoryFormat = AV_PIX_FMT_NONE;  // none: room for any packed format
    bool locked = false;
    int frames = 0;

  private:
    void release() {
        if (map_ != nullptr) munmap(map_, mapped_);
        map_ = nullptr;
    }
    uint8_t *map_ = nullptr;
    size_t mapped_ = 0;
};

class NoSleep : public Sleeper {
  public:
    int wait(Micros) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t control = data[0];
    size_t pos = 1;
    const std::string codec = FUZZ_CODEC;
    const bool audio = codec == "MPEG4-GENERIC";

    auto info = std::make_unique<StreamInfo>();
    info->codecName = codec;
    info->mediaType = audio ? 0 : 1;
    if (audio) {
        if (pos >= size) return 0;
        size_t cfgLen = data[pos++] & 0x3F;
        if (cfgLen == 0) {
            info->config = {0x12, 0x10};  // AAC LC, 44,100 Hz, stereo
        } else {
            if (pos + cfgLen > size) return 0;
            info->config.assign(data + pos, data + pos + cfgLen);
            pos += cfgLen;
        }
        info->sampleRate = 44100;
        info->channels = 2;
        info->bitsPerSample = 16;
    }

    auto scheduler = corvane::rtsp::TaskScheduler::createNew();
    CheckingOwner owner;
    owner.giveMemory = (control & 0x08) != 0;
    // The size the converted picture needs (the full-range variant of 4:2:0
    // is as large as the plain one); a native picture may be any.
    if (!audio)
        owner.memoryFormat =
            chooseOutputFormat(static_cast<PIXEL_FORMAT>(control % 5), AV_PIX_FMT_YUV420P).target;
    auto env = AdaptiveUsageEnvironment::createNew(*scheduler, &owner);
    corvane::media::test::NullProducer producer;
    if (control & 0x10) producer.setServerVersion(310);  // headers required
    AudioVideoPlaybackController controller(
        *env, &producer, &owner, 4u << 20, 0,
        PlaybackTiming{std::make_shared<ManualClock>(0), std::make_shared<NoSleep>()});
    std::unique_ptr<FrameConsumer> consumer;
    // Decoding with one thread or the decoder's own choice.
    unsigned mode = (control & 0x20) ? 2 : 3;
    if (audio) {
        consumer.reset(AudioFrameConsumer::createNew(*env, &controller, 1 << 16, mode, info.release()));
        if (!consumer) return 0;  // a configuration the decoder refuses
        controller.addSink(consumer.get(), AudioVideoPlaybackController::AUDIO_SINK);
    } else {
        auto format = static_cast<PIXEL_FORMAT>(control % 5);
        auto *v = VideoFrameConsumer::createNew(*env, &controller, 1 << 20, mode, format, info.release(),
                                                (control & 0x40) != 0);
        consumer.reset(v);
        require(v->init(), "a supported codec opens");
        controller.addSink(v, AudioVideoPlaybackController::VIDEO_SINK);
    }

    timeval t{1700000000, 0};
    int payloads = 0;
    while (pos < size && payloads < 256) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            if (want + 2 <= len) {
                len = want;
                pos += 2;
            }
        }
        consumer->addData(data + pos, static_cast<unsigned>(len), t);
        pos += len;
        t.tv_usec += 40000;
        if (t.tv_usec >= 1000000) {
            t.tv_usec -= 1000000;
            ++t.tv_sec;
        }
        ++payloads;
    }

    // Step over the cache: forward, back onto the same frame, forward again.
    if (control & 0x80) {
        controller.setPaused(true);
        producer.stepMode = true;
        controller.jumpToTimestamp(1700000000, false);
        Cache::CACHE_STATUS st = Cache::NO_FRAME;
        for (int i = 0; i < 64; ++i) {
            int dir = (i % 4 == 2) ? Cache::BACKWARD : Cache::FORWARD;
            MediaFramePtr fr = controller.cache().advance(dir, &st);
            if (st != Cache::FRAME_FOUND || !fr) break;
            consumer->playFrame(fr, true);
        }
    }
    require(!owner.locked, "every lock was unlocked");
    controller.removeSink(consumer.get());
    return 0;
}
