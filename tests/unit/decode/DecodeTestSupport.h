// An owner that records what the decoder stages hand over, a producer that
// only answers step mode and the streamer version, and a controller set-up
// without jitter buffer whose cache play never sleeps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "DecodeMaterial.h"
#include "media/MediaStreamHandler.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "playout/AudioVideoPlaybackController.h"
#include "NullProducer.h"
#include "rtsp/TaskScheduler.h"

namespace corvane::media::test {

struct Delivered {
    uint8_t *data[4] = {};
    uint32_t linesize[4] = {};
    uint32_t width = 0;
    uint32_t height = 0;
    float aspect = 0;
    timeval time{};
    std::string metadata;
    int avFormat = -1;  // format code of the decoder's picture (data[3])
    Bytes plane0;       // copy of plane 0: the payload, or the first picture row
    // Centre pixel: luma for YUV, the first three bytes for packed formats.
    uint8_t centre[3] = {};
    // Planar pictures: Cb and Cr at the centre (4:2:0 planes).
    uint8_t centreChroma[2] = {};
    uint8_t lastRowFirst = 0;  // first byte of the picture's last row
    StreamInfo info;
};

class RecordingOwner : public MediaStreamHandler {
  public:
    void newFrame(const Frame &f, const CacheBoundaries &) override {
        std::lock_guard<std::mutex> g(m_);
        Delivered d;
        for (int i = 0; i < 4; ++i) {
            d.data[i] = f.data[i];
            d.linesize[i] = f.linesize[i];
        }
        d.width = f.width;
        d.height = f.height;
        d.aspect = f.aspect;
        d.time = f.time;
        d.metadata = f.metadata;
        if (f.streamInfo != nullptr) d.info = *f.streamInfo;
        if (f.linesize[3] == kDecodedPictureMarker && f.data[3] != nullptr)
            d.avFormat = reinterpret_cast<AVFrame *>(f.data[3])->format;
        if (f.data[0] != nullptr) {
            bool picture = f.width > 0 && f.height > 0;
            size_t n = picture ? f.linesize[0] : f.linesize[0];
            d.plane0.assign(f.data[0], f.data[0] + n);
            if (picture) {
                const uint8_t *row = f.data[0] + static_cast<size_t>(f.linesize[0]) * (f.height / 2);
                size_t bpp = f.data[1] != nullptr ? 1 : f.linesize[0] / f.width;
                for (size_t c = 0; c < 3 && c < bpp; ++c) d.centre[c] = row[(f.width / 2) * bpp + c];
                if (bpp == 1) d.centre[1] = d.centre[2] = d.centre[0];
                for (int p = 1; p < 3 && f.data[1] != nullptr && f.data[2] != nullptr; ++p)
                    d.centreChroma[p - 1] =
                        f.data[p][static_cast<size_t>(f.linesize[p]) * (f.height / 4) + f.width / 4];
                d.lastRowFirst = f.data[0][static_cast<size_t>(f.linesize[0]) * (f.height - 1)];
            }
        }
        frames_.push_back(std::move(d));
        events_.push_back("frame " + std::to_string(f.width) + "x" + std::to_string(f.height));
        cv_.notify_all();
    }
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE, const ResultStatus &) override {}
    void newStream(const StreamInfo &info) override {
        std::lock_guard<std::mutex> g(m_);
        streams_.push_back(info);
    }
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &) override {}
    uint8_t *createImageBuffer(int w, int h, float aspect) override {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back("create " + std::to_string(w) + "x" + std::to_string(h));
        createAspects_.push_back(aspect);
        if (!giveMemory) return nullptr;
        // Exactly what the picture needs in memoryFormat (tightly packed),
        // or room for the largest packed format; a guard area follows.
        size_t need = static_cast<size_t>(w) * h * 4;
        if (memoryFormat != AV_PIX_FMT_NONE)
            need = static_cast<size_t>(av_image_get_buffer_size(memoryFormat, w, h, 1));
        auto b = std::make_unique<Bytes>(need + kGuardBytes, kGuardByte);
        guardFrom_.push_back(need);
        buffers_.push_back(std::move(b));
        return buffers_.back()->data();
    }
    void lockImageBuffer() override {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back("lock");
    }
    void unlockImageBuffer() override {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back("unlock");
    }
    void log(const char *text) override {
        std::lock_guard<std::mutex> g(m_);
        log_ += text;
    }

    // Waits (at most 20 s) until n frames have arrived.
    bool waitForFrames(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return frames_.size() >= n; });
    }
    std::vector<Delivered> frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::vector<StreamInfo> streams() {
        std::lock_guard<std::mutex> g(m_);
        return streams_;
    }
    std::vector<float> createAspects() {
        std::lock_guard<std::mutex> g(m_);
        return createAspects_;
    }
    std::string logText() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    // Whether p lies in memory this owner handed out.
    bool ownsMemory(const uint8_t *p) {
        std::lock_guard<std::mutex> g(m_);
        for (auto &b : buffers_)
            if (p >= b->data() && p < b->data() + b->size()) return true;
        return false;
    }

    // Whether nothing was written past the picture in the owner's memory.
    bool guardsIntact() {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < buffers_.size(); ++i)
            for (size_t k = guardFrom_[i]; k < buffers_[i]->size(); ++k)
                if ((*buffers_[i])[k] != kGuardByte) return false;
        return true;
    }

    OutputBox outputBox() const override { return {boxWidth.load(), boxHeight.load()}; }

    bool giveMemory = false;
    AVPixelFormat memoryFormat = AV_PIX_FMT_NONE;
    // The output box the owner asks for (0 x 0: none).
    std::atomic<int> boxWidth{0};
    std::atomic<int> boxHeight{0};
    static constexpr size_t kGuardBytes = 256;
    static constexpr uint8_t kGuardByte = 0xEE;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivered> frames_;
    std::vector<std::string> events_;
    std::vector<StreamInfo> streams_;
    std::vector<std::unique_ptr<Bytes>> buffers_;
    std::vector<size_t> guardFrom_;
    std::vector<float> createAspects_;
    std::string log_;
};

class NoSleep : public Sleeper {
  public:
    int wait(Micros) override { return 0; }
};

// Environment, owner, producer and a controller with a 16 MB cache (unless
// told otherwise) and no jitter buffer: frames added to it are played at
// once on the caller's thread. A clock is given only where a jitter buffer
// is used (it paces by it); otherwise the controller's clock stands still
// and cache play never sleeps.
struct DecodeFixture {
    explicit DecodeFixture(int serverVersion = 0, std::shared_ptr<Clock> clock = nullptr,
                           unsigned cacheBytes = 16u << 20)
        : producer(nullptr, serverVersion),
          controller(*env, &producer, &owner, cacheBytes, 0,
                     PlaybackTiming{clock ? clock : std::make_shared<ManualClock>(1000000),
                                    std::make_shared<NoSleep>()}) {}
    std::unique_ptr<rtsp::TaskScheduler> scheduler = rtsp::TaskScheduler::createNew();
    RecordingOwner owner;
    std::unique_ptr<AdaptiveUsageEnvironment> env = AdaptiveUsageEnvironment::createNew(*scheduler, &owner);
    NullProducer producer;
    AudioVideoPlaybackController controller;
};

inline StreamInfo *videoInfo(const std::string &codec) {
    auto *info = new StreamInfo;
    info->mediaType = 1;
    info->codecName = codec;
    return info;
}

// Captures the process's error stream for the lifetime of the object.
class ErrorStream {
  public:
    ErrorStream() { ::testing::internal::CaptureStderr(); }
    ~ErrorStream() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

  private:
    bool taken_ = false;
};

inline size_t countOf(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace corvane::media::test
