/*
 * Samples one stream's reception counters on the scheduler's timer and turns them into reports for
 * the handler. The constructor arms the first task, updateTask() passes control to update(), and
 * update() compares the sample with the stored one, stores the new counters and arms the next
 * task. A sample source that returns nothing ends this chain.
 */
#include "producers/StreamStats.h"

namespace corvane::media {

StreamStats::StreamStats(rtsp::UsageEnvironment &env, rtsp::RTPSource &source, StreamInfo &info,
                         MediaStreamHandler &handler)
    : StreamStats(
          env, [src = &source] { return sampleOf(*src); }, info, handler) {}

StreamStats::StreamStats(rtsp::UsageEnvironment &env, SampleSource source, StreamInfo &info,
                         MediaStreamHandler &handler)
    : env_(env), source_(std::move(source)), info_(info), handler_(handler) {
    task_ = env_.taskScheduler().scheduleDelayedTask(kFirstUpdate_us, updateTask, this);
}

StreamStats::~StreamStats() {
    env_.taskScheduler().unscheduleDelayedTask(task_);
}

std::optional<StreamStats::Sample> StreamStats::sampleOf(const rtsp::RTPSource &source) {
    rtsp::RtpReceptionStats s = source.receptionStats();
    if (!s.haveSsrc) return std::nullopt;
    Sample out;
    out.packetsReceived = s.packetsReceived;
    out.packetsLost = s.cumulativeLost;
    out.bytesReceived = static_cast<double>(s.bytesReceived);
    // The jitter is kept in the stream's own clock units; reports use 90 kHz.
    uint32_t rate = source.clockRate_hz();
    // A jitter of 16 at 8000 Hz becomes 180; a rate of 0 gives 0 instead of a division by zero.
    out.jitter_90k = rate != 0 ? s.jitter_ts * 90000.0 / rate : 0;
    return out;
}

void StreamStats::updateTask(void *self) {
    auto *stats = static_cast<StreamStats *>(self);
    // This task has already fired, so its token is cleared; if update() then stops early,
    // updateScheduled() correctly says false.
    stats->task_ = 0;
    stats->update();
}

void StreamStats::update() {
    // A direct call can arrive while a task is pending; cancelling that one keeps a single chain
    // of updates.
    env_.taskScheduler().unscheduleDelayedTask(task_);
    std::optional<Sample> s = source_ ? source_() : std::nullopt;
    if (!s) return;  // no sender: no report and no further update

    Report r;
    r.streamInfo = &info_;
    r.jitterUs = static_cast<uint32_t>(s->jitter_90k * 1000000.0 / 90000.0);
    float kBytes = static_cast<float>(s->bytesReceived / 1000.0);
    bool report = false;
    if (!updatedOnce_) {
        // 1,250 kB over the first ten seconds gives 125; less than 10 kB truncates to 0 and sends
        // no report.
        r.rateKBps = static_cast<uint32_t>(kBytes / 10.0f);
        r.good = true;
        report = r.rateKBps != 0;
    } else if (s->packetsReceived != prevReceived_) {
        // Single precision on purpose: a quotient of exactly 7 in 100 comes
        // out just above 0.07 and counts as bad.
        float lost = static_cast<float>(s->packetsLost - prevLost_);
        float received = static_cast<float>(static_cast<int64_t>(s->packetsReceived - prevReceived_));
        float ratio = lost / received;
        r.rateKBps = 0;
        r.good = static_cast<double>(ratio) <= kMaxLossRatio;
        report = true;
    }
    if (report) handler_.newReport(r);

    updatedOnce_ = true;
    prevReceived_ = s->packetsReceived;
    prevLost_ = s->packetsLost;
    prevKBytes_ = kBytes;
    task_ = env_.taskScheduler().scheduleDelayedTask(kUpdateInterval_us, updateTask, this);
}

}  // namespace corvane::media
