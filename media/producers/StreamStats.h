// Periodic reception statistics of one RTP video stream, reported to the
// owner through MediaStreamHandler::newReport: the interarrival jitter, the
// average rate over the first 10 seconds, and whether the packet loss of
// each later 8-second interval stays within 7 percent.
//
// Runs entirely on the producer's session thread: the updates are delayed
// tasks of the environment's scheduler, and creation and destruction happen
// on that thread (or before its loop runs / after it ended).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "media/MediaStreamHandler.h"
#include "rtsp/RTPSource.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

namespace corvane::media {

class StreamStats {
  public:
    // What the stream's first sender has delivered so far.
    struct Sample {
        uint64_t packetsReceived = 0;
        int64_t packetsLost = 0;
        double bytesReceived = 0;
        double jitter_90k = 0;  // RTP timestamp units at 90 kHz
    };
    // Returns nothing while the stream has no sender yet.
    using SampleSource = std::function<std::optional<Sample>()>;

    static constexpr int64_t kFirstUpdate_us = 10000000;
    static constexpr int64_t kUpdateInterval_us = 8000000;
    // A loss quotient above this makes an interval bad.
    static constexpr double kMaxLossRatio = 0.07;

    StreamStats(rtsp::UsageEnvironment &env, rtsp::RTPSource &source, StreamInfo &info,
                MediaStreamHandler &handler);
    StreamStats(rtsp::UsageEnvironment &env, SampleSource source, StreamInfo &info,
                MediaStreamHandler &handler);
    ~StreamStats();
    StreamStats(const StreamStats &) = delete;
    StreamStats &operator=(const StreamStats &) = delete;

    // One update: reports when due and schedules the next one.
    void update();
    bool updateScheduled() const { return task_ != 0; }

    static std::optional<Sample> sampleOf(const rtsp::RTPSource &source);

  private:
    static void updateTask(void *self);

    rtsp::UsageEnvironment &env_;
    SampleSource source_;
    StreamInfo &info_;
    MediaStreamHandler &handler_;
    rtsp::TaskScheduler::TaskToken task_ = 0;
    bool updatedOnce_ = false;
    uint64_t prevReceived_ = 0;
    int64_t prevLost_ = 0;
    float prevKBytes_ = 0;
};

}  // namespace corvane::media
