/*
 * Records the video of one media URL into a clip file without re-encoding it. runRecord runs the
 * producer's session on its own thread and waits for the time limit, a stop or a failure, while
 * ClipRecorder receives the compressed frames. The recorder holds frames back until SizeProbe and,
 * for H.264, H264ParameterSets have what the container header needs; then it opens the writer and
 * drains what it kept. finishClip closes the file and turns the recorder's state into a result, so
 * it comes after the last frame that should be in the clip.
 */
#include "cli/RecordCommand.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "media/ClipTimeline.h"
#include "media/ClipWriter.h"
#include "media/MediaStreamProducer.h"
#include "support/FfmpegHandles.h"

namespace corvane::cli {

using corvane::media::CacheBoundaries;
using corvane::media::ClipTimeline;
using corvane::media::ClipWriter;
using corvane::media::Frame;
using corvane::media::MediaStreamProducer;
using corvane::media::ProducerKind;
using corvane::media::ResultStatus;
using corvane::media::STREAM_STATE;
using corvane::media::StreamInfo;

namespace {

// Keeps the latest H.264 sequence and picture parameter sets seen in Annex B
// frames: containers such as Matroska want them in their header.
class H264ParameterSets {
  public:
    void scan(const uint8_t *d, size_t len) {
        // Looks for 00 00 01. A four-byte start code is found one step later, at its second zero.
        size_t i = 0;
        while (i + 3 < len) {
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) {
                ++i;
                continue;
            }
            size_t start = i + 3;
            size_t end = start;
            // The unit ends at the next 00 00 01 or 00 00 00, so the extra zero of a following
            // four-byte start code is not taken into the parameter set.
            while (end + 2 < len && !(d[end] == 0 && d[end + 1] == 0 && (d[end + 2] == 1 || d[end + 2] == 0)))
                ++end;
            // No further start code was found, so the unit runs to the end of the frame, including
            // the last two bytes the loop could not test.
            if (end + 2 >= len) end = len;
            // The low five bits are the unit type: 0x67 gives 7, a sequence set, and 0x68 gives 8,
            // a picture set. A later set replaces an earlier one.
            uint8_t type = d[start] & 0x1F;
            if (type == 7) sps_.assign(d + start, d + end);
            if (type == 8) pps_.assign(d + start, d + end);
            i = end;
        }
    }
    bool complete() const { return !sps_.empty() && !pps_.empty(); }
    // Sequence set first, then picture set, each behind a four-byte start code. Useful only once
    // complete() is true.
    std::vector<uint8_t> annexB() const {
        std::vector<uint8_t> out = {0, 0, 0, 1};
        out.insert(out.end(), sps_.begin(), sps_.end());
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), pps_.begin(), pps_.end());
        return out;
    }

  private:
    std::vector<uint8_t> sps_, pps_;
};

// Learns the picture size by decoding the first frames: containers want it
// in their header, and the frames of a recording arrive compressed.
class SizeProbe {
  public:
    // True once the size is known.
    bool feed(const std::string &codec, const std::vector<uint8_t> &bytes) {
        if (width_ > 0) return true;
        if (ctx_ == nullptr && !start(codec)) return false;
        // av_new_packet adds the zeroed padding that decoders may read past the data, which the
        // frame's own vector does not have.
        if (av_new_packet(pkt_.get(), static_cast<int>(bytes.size())) < 0) return false;
        std::memcpy(pkt_->data, bytes.data(), bytes.size());
        // The result is not needed: a frame that cannot be decoded yet, such as one before the
        // first key frame, yields no picture and the next frame is tried.
        avcodec_send_packet(ctx_.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
            width_ = frame_->width;
            height_ = frame_->height;
            av_frame_unref(frame_.get());
        }
        return width_ > 0;
    }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    bool start(const std::string &codec) {
        AVCodecID id = codec == "JPEG"      ? AV_CODEC_ID_MJPEG
                       : codec == "H264"    ? AV_CODEC_ID_H264
                       : codec == "MPV"     ? AV_CODEC_ID_MPEG2VIDEO
                       : codec == "MP4V-ES" ? AV_CODEC_ID_MPEG4
                                            : AV_CODEC_ID_NONE;
        // An unknown codec name finds no decoder, so feed() stays false and the recorder gives up
        // at its limit of kept frames.
        const AVCodec *c = avcodec_find_decoder(id);
        if (c == nullptr) return false;
        ctx_.reset(avcodec_alloc_context3(c));
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        if (ctx_ == nullptr || frame_ == nullptr || pkt_ == nullptr) return false;
        // Decoding with several frame threads holds pictures back; one thread gives the size
        // sooner.
        ctx_->thread_count = 1;
        return avcodec_open2(ctx_.get(), c, nullptr) >= 0;
    }

    corvane::CodecContextPtr ctx_;
    corvane::AvFramePtr frame_;
    corvane::AvPacketPtr pkt_;
    int width_ = 0;
    int height_ = 0;
};

// Frames kept while the picture size is not yet known.
constexpr size_t kMaxPendingFrames = 600;

int64_t microsOf(const timeval &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Reverses microsOf for times from the epoch on: 1500000 becomes 1 s and 500000 us.
timeval timevalOf(int64_t us) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return t;
}

}  // namespace

// Handler that writes the video frames to the clip. Callbacks and the waiting thread share its
// fields under m_, and cv_ is signalled when a state, a written frame or a failure may end a wait.
class ClipRecorder : public corvane::media::MediaStreamHandler {
  public:
    explicit ClipRecorder(std::string path) : path_(std::move(path)) {}

    void newFrame(const Frame &f, const CacheBoundaries &) override {
        if (f.streamInfo == nullptr || f.streamInfo->mediaType != 1 || f.linesize[3] != 0 ||
            f.data[0] == nullptr)
            return;
        std::lock_guard<std::mutex> g(m_);
        if (failed_) return;
        const std::string &codec = f.streamInfo->codecName;
        // Makes an own copy, since the frame has to outlive this call while it is pending. An
        // empty result drops the frame.
        std::vector<uint8_t> bytes =
            corvane::media::withFrameHeader(codec, f.data[0], f.linesize[0], static_cast<long>(f.time.tv_sec),
                                            static_cast<long>(f.time.tv_usec));
        if (bytes.empty()) return;
        // Each frame goes through pending_, also after opening, when the list holds just this one
        // and is emptied below.
        pending_.push_back({std::move(bytes), f.time, f.metadata});
        if (!opened_) {
            codec_ = codec;
            const std::vector<uint8_t> &latest = pending_.back().bytes;
            if (codec == "H264") parameterSets_.scan(latest.data(), latest.size());
            // Both the size and, for H.264, the two parameter sets are needed. The probe stands
            // first so that it sees each frame while the sets are still incomplete.
            bool ready = probe_.feed(codec, latest) && (codec != "H264" || parameterSets_.complete());
            if (!ready) {
                // Bounds the memory used while waiting: at 25 frames a second, 600 frames are 24 s
                // of video.
                if (pending_.size() >= kMaxPendingFrames) {
                    failed_ = true;
                    error_ = "no picture could be decoded from the stream";
                    cv_.notify_all();
                }
                return;
            }
            std::vector<uint8_t> extradata;
            if (codec == "H264") extradata = parameterSets_.annexB();
            if (!writer_.open(path_, codec, probe_.width(), probe_.height(), true, extradata)) {
                failed_ = true;
                error_ = writer_.error();
                cv_.notify_all();
                return;
            }
            opened_ = true;
        }
        // Frames kept during probing are written too, in order of arrival. With two dependent
        // frames before a key frame, those two are skipped and the clip starts at the key frame.
        // Skipped frames do not reach the timeline.
        for (auto &p : pending_) {
            bool key = corvane::media::isKeyFrame(codec_, p.bytes.data(), p.bytes.size());
            // A clip starts with a picture that decodes on its own.
            if (!key && frames_ == 0) continue;
            const timeval placed = timevalOf(timeline_.place(microsOf(p.time)));
            // Written only when it differs from the last one, at the same placed time as its frame
            // and before it.
            if (!p.metadata.empty() && p.metadata != lastMetadata_) {
                writer_.writeMetadata(p.metadata, placed);
                lastMetadata_ = p.metadata;
            }
            // On failure the remaining pending frames are dropped, and failed_ makes newFrame
            // ignore later ones.
            if (!writer_.writeVideo(p.bytes.data(), p.bytes.size(), placed, key)) {
                failed_ = true;
                error_ = writer_.error();
                break;
            }
            ++frames_;
        }
        pending_.clear();
        cv_.notify_all();
    }
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE s, const ResultStatus &st) override {
        std::lock_guard<std::mutex> g(m_);
        if (s == corvane::media::OPENED) opened_state_ = true;
        if (s == corvane::media::STOPPED) {
            stopped_ = true;
            stopCode_ = st.code;
            stopMessage_ = st.message;
        }
        cv_.notify_all();
    }
    void newStream(const StreamInfo &) override {}
    void removeStream(const StreamInfo &) override {}
    void newReport(const corvane::media::Report &) override {}
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *) override {}

    std::mutex m_;
    std::condition_variable cv_;
    std::string path_;
    ClipWriter writer_;
    // Says that the clip file is open; opened_state_ says that the stream is.
    bool opened_ = false;
    bool opened_state_ = false;
    bool failed_ = false;
    bool stopped_ = false;
    int stopCode_ = 0;
    std::string stopMessage_;
    std::string error_;
    std::string codec_;
    std::string lastMetadata_;
    unsigned frames_ = 0;
    struct Pending {
        std::vector<uint8_t> bytes;
        timeval time;
        std::string metadata;
    };
    std::vector<Pending> pending_;
    SizeProbe probe_;
    H264ParameterSets parameterSets_;
    // The video stream's times as stored, in microseconds; metadata is
    // placed with the frame it belongs to.
    ClipTimeline timeline_;
};

// Defined where ClipRecorder is complete, so code that knows the class only by name can still own
// one.
void ClipRecorderDelete::operator()(ClipRecorder *recorder) const {
    delete recorder;
}

std::unique_ptr<ClipRecorder, ClipRecorderDelete> makeClipRecorder(const std::string &path) {
    return std::unique_ptr<ClipRecorder, ClipRecorderDelete>(new ClipRecorder(path));
}

// The conversion to the base class needs the full definition, so it is done here for callers
// without it.
corvane::media::MediaStreamHandler &handlerOf(ClipRecorder &recorder) {
    return recorder;
}

RecordResult finishClip(ClipRecorder &rec) {
    RecordResult r;
    std::lock_guard<std::mutex> g(rec.m_);
    // Closed before the result is judged, because finishing the file can itself fail.
    bool closed = rec.writer_.close();
    r.codec = rec.codec_;
    r.frames = rec.frames_;
    // A write failure gives 6 even when frames were stored, and the recorder's own error text is
    // preferred to the general one.
    if (rec.failed_ || !closed) {
        r.exitCode = 6;
        r.message = rec.error_.empty() ? "cannot write " + rec.path_ : rec.error_;
    } else if (rec.frames_ == 0) {
        // A stop message that begins with "Could not" gives 4; another stop, or no frames at all,
        // gives 5.
        r.exitCode = rec.stopped_ && rec.stopMessage_.rfind("Could not", 0) == 0 ? 4 : 5;
        r.message = rec.stopped_ ? rec.stopMessage_ : "no frames received";
    }
    // The writer's own timeline moves a frame only where two times placed
    // here fall on one tick of the clip's time base.
    const unsigned moved = rec.timeline_.moved() + rec.writer_.videoFramesMoved();
    // The notice does not change the exit code. The shift is in microseconds, so 40000 is shown as
    // 40 ms.
    if (moved > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "video frame times went back or repeated %u time(s); later frames were moved forward "
                      "by up to %lld ms to keep the clip in order",
                      moved, static_cast<long long>(rec.timeline_.shift() / 1000));
        r.notice = text;
    }
    return r;
}

RecordResult runRecord(const RecordOptions &o) {
    RecordResult r;
    // Declared before the producer and so destroyed after it, as the producer calls back into it.
    ClipRecorder rec(o.path);
    MediaStreamProducer producer(&rec, o.url, 0, 0, o.tcp, 0);
    if (producer.kind() == ProducerKind::None) {
        r.exitCode = 5;
        r.message = "unsupported stream type";
        return r;
    }
    producer.setTransportFallback(o.fallback);
    // Compressed frames: nothing is decoded while recording.
    producer.enableDecoding(0, corvane::media::PIXEL_FORMAT_NATIVE);
    // For RTSP, play() is asked for from this thread once the stream is open; for other kinds the
    // session thread calls it straight after open().
    const bool playInsideOpen = producer.kind() != ProducerKind::Rtsp;
    std::thread session([&] {
        producer.open();
        if (playInsideOpen) producer.play();
    });
    {
        std::unique_lock<std::mutex> lk(rec.m_);
        if (!playInsideOpen) {
            rec.cv_.wait_for(lk, std::chrono::seconds(30), [&] { return rec.opened_state_ || rec.stopped_; });
            if (rec.opened_state_ && !rec.stopped_) {
                // The callbacks lock m_ as well, so it is released while play() runs.
                lk.unlock();
                producer.play();
                lk.lock();
            }
        }
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000));
        // Returns at once if the stream stopped or writing failed while the lock was not held.
        rec.cv_.wait_until(lk, deadline, [&] { return rec.stopped_ || rec.failed_; });
    }
    // Ends the session first; joining before that would wait for as long as the stream runs.
    producer.teardown();
    session.join();
    return finishClip(rec);
}

}  // namespace corvane::cli
