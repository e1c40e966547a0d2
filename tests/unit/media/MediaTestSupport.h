// Stand-ins for the owner, the producer and the decoder stages, so that the
// engine's frame path can be driven and observed without a network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/MediaStreamHandler.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "playout/AudioVideoPlaybackController.h"
#include "decode/FrameConsumer.h"
#include "decode/FrameHeader.h"
#include "NullProducer.h"
#include "rtsp/TaskScheduler.h"

namespace corvane::media::test {

// Gives engine tests a recording owner, a recording decoder stage, an environment and ready-made
// frames. Callbacks end in RecordingHandler and played frames in TestConsumer::playFrame; state
// changes and played frames are stored under a mutex, wake waiting threads and then run an
// optional hook. The getters return copies, so a test can inspect a record while callbacks go on.
// Times are whole microseconds, so ms(40) is 40000.
inline Micros ms(Micros v) {
    return v * 1000;
}
inline Micros sec(Micros v) {
    return v * kMicrosPerSecond;
}

// Records every callback; waits are bounded in real time.
class RecordingHandler : public MediaStreamHandler {
  public:
    struct State {
        STREAM_STATE state;
        int code;
        std::string message;
    };

    void newFrame(const Frame &, const CacheBoundaries &) override {}
    void bufferChanged(const CacheBoundaries &b) override {
        std::lock_guard<std::mutex> g(m_);
        bounds_.push_back(b);
    }
    // The hook is copied under the lock but run after its release, because std::mutex is not
    // recursive and a hook that calls states() or count() would otherwise block itself. The state
    // is stored and waiters are woken first, so a waiter may go on before the hook has run.
    void stateChanged(STREAM_STATE s, const ResultStatus &st) override {
        std::function<void(STREAM_STATE)> hook;
        {
            std::lock_guard<std::mutex> g(m_);
            states_.push_back({s, st.code, st.message});
            hook = onState;
        }
        cv_.notify_all();
        if (hook) hook(s);
    }
    void newStream(const StreamInfo &) override {}
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &) override {}
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *text) override {
        std::lock_guard<std::mutex> g(m_);
        logs_.emplace_back(text);
    }

    std::vector<State> states() {
        std::lock_guard<std::mutex> g(m_);
        return states_;
    }
    std::vector<std::string> logs() {
        std::lock_guard<std::mutex> g(m_);
        return logs_;
    }
    // Joined without separators, since one log line can arrive as several pieces and a search of
    // the single entries would miss it.
    std::string logText() {
        std::string all;
        for (auto &l : logs()) all += l;
        return all;
    }
    std::vector<CacheBoundaries> bounds() {
        std::lock_guard<std::mutex> g(m_);
        return bounds_;
    }
    int count(STREAM_STATE s) {
        int n = 0;
        for (auto &st : states())
            if (st.state == s) ++n;
        return n;
    }
    // Looks at the whole record, so a state reported before the call satisfies it at once. The
    // predicate loops over states_ itself because count() would lock m_ again. Returns false if
    // ten seconds pass first.
    bool waitForState(STREAM_STATE s, int atLeast = 1) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
            int n = 0;
            for (auto &st : states_)
                if (st.state == s) ++n;
            return n >= atLeast;
        });
    }

    std::function<void(STREAM_STATE)> onState;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<State> states_;
    std::vector<std::string> logs_;
    std::vector<CacheBoundaries> bounds_;
};

// A decoder stage that records what the controller plays through it.
class TestConsumer : public FrameConsumer {
  public:
    struct Played {
        int64_t seqNo;
        int mediaType;
        Micros time;
        bool deliver;
        Micros playedAt;  // the controller's clock when it was played
    };

    TestConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *c, int mediaType,
                 const std::string &codec = "H264", unsigned bufferSize = 4096)
        : FrameConsumer(env, c, bufferSize, 0, makeInfo(mediaType, codec)) {}

    static StreamInfo *makeInfo(int mediaType, const std::string &codec) {
        auto *info = new StreamInfo;
        info->mediaType = mediaType;
        info->codecName = codec;
        return info;
    }

    bool init() override { return true; }
    // The media type has to be set first, as the second assignment reads it. Only type 1 is
    // classified from its payload and codec name; other types get frame type 0.
    void setFrameType(const MediaFramePtr &f) override {
        f->mediaType = streamInfo()->mediaType;
        f->frameType = f->mediaType == 1
                           ? classifyVideoFrame(f->data, f->size, codecFromName(streamInfo()->codecName))
                           : 0;
    }
    void playFrame(const MediaFramePtr &f, bool deliver) override {
        // Read before m_ is taken, so the controller's clock is not called with the lock held.
        // Without a controller the time is recorded as 0.
        Micros at = controller() != nullptr ? controller()->clock()->now() : 0;
        {
            std::lock_guard<std::mutex> g(m_);
            played_.push_back({f->seqNo, f->mediaType, toMicros(f->time), deliver, at});
        }
        cv_.notify_all();
        auto hook = onPlay;  // the hook may replace itself
        if (hook) hook(f);
    }
    void clear() override { ++clears; }

    std::vector<Played> played() {
        std::lock_guard<std::mutex> g(m_);
        return played_;
    }
    // Counts frames played since construction, whatever their deliver flag, and returns false
    // after ten seconds.
    bool waitForPlayed(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return played_.size() >= n; });
    }
    using FrameConsumer::addData;
    using FrameConsumer::afterGettingFrame;

    std::function<void(const MediaFramePtr &)> onPlay;
    int clears = 0;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Played> played_;
};

// Scheduler and environment for one test; the environment's log goes to
// `handler`.
struct EnvFixture {
    // Members are built in this order and destroyed in reverse. The environment is created from
    // the scheduler and the handler's address, so both must stay declared before it.
    std::unique_ptr<rtsp::TaskScheduler> scheduler = rtsp::TaskScheduler::createNew();
    RecordingHandler handler;
    std::unique_ptr<AdaptiveUsageEnvironment> env = AdaptiveUsageEnvironment::createNew(*scheduler, &handler);
};

// A frame of `size` bytes (content 0xAB) charged to nothing yet.
inline MediaFramePtr makeFrame(int mediaType, Micros timeUs, uint16_t frameType = 0, size_t size = 100,
                               std::shared_ptr<MemCounter> counter = nullptr) {
    std::vector<uint8_t> payload(size, 0xAB);
    MediaFramePtr f = allocateMediaFrame(payload.data(), payload.size(), kFramePadding, nullptr);
    f->mediaType = mediaType;
    f->time = fromMicros(timeUs);
    f->frameType = frameType;
    f->memCounter = std::move(counter);
    return f;
}

}  // namespace corvane::media::test
