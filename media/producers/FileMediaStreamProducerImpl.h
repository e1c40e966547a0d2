// Producer for "file://" URLs: plays a recorded clip as if it were an
// archive stream. Stream 0 holds the video frames, each carrying the in-band
// header with its time; packets of a data (or text subtitle) stream carry
// the object metadata of the frames that follow. Frames are paced by their
// header times, divided by the playback speed; gaps of 4 seconds or more
// are crossed at once forward and cost one second backward, where only key
// frames are played.
//
// The clip is read as it plays: opening reads the first frame and, through
// the container's seek index, the last one (for the duration); playing
// forward reads on frame by frame, and backward play, jumps and direction
// changes seek. What the producer keeps does not grow with the clip.
//
// Pacing: each run of the playback task schedules the next run before it
// hands its frame to the video stage, against a running schedule of when
// each frame is due, so neither decoding nor the owner's handling of the
// picture adds to the wait between frames.
//
// Threads and locks: play() runs the producer's event loop on the owner's
// thread; the playback task runs there. jumpToTimestamp and
// setPlayDirection come from callers' threads. The producer lock guards the
// demuxer and the play position; it is released while a frame is handed
// to the video stage. The video stage pointer is set once on the thread
// that opens the clip and read by the owner's calls, hence atomic.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/FrameHeader.h"
#include "media/ClipWriter.h"
#include "media/MediaStreamProducerImpl.h"
#include "playout/AudioVideoPlaybackController.h"
#include "playout/MediaFrame.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "rtsp/TaskScheduler.h"
#include "support/FfmpegHandles.h"
#include "support/Mutex.h"

struct AVFormatContext;
struct AVPacket;

namespace corvane::media {

class VideoFrameConsumer;

// Codec name of a clip's video by the first bytes of its first frame:
// "JPEG", "H264", "MPV" or "MP4V-ES"; empty when unknown.
std::string detectClipCodec(const uint8_t *data, size_t len);

// The frame time of a clip frame ("QNTime: <sec>.<usec>" inside its bytes).
bool clipFrameTime(const uint8_t *data, size_t len, timeval *time);

// An H.264 decoder configuration record ("avcC", ISO/IEC 14496-15), as
// containers such as Matroska and MP4 keep it: the size of the length
// field in front of each NAL unit, and the parameter sets.
struct AvcConfig {
    int lengthSize = 4;
    std::vector<uint8_t> parameterSets;  // Annex B: each behind 00 00 00 01
};
// False when the bytes are not such a record.
bool parseAvcConfig(const uint8_t *data, size_t len, AvcConfig *config);

// A frame of length-prefixed NAL units as Annex B (each unit behind
// 00 00 00 01), the way frames arrive from a camera; an IDR picture that
// carries no sequence parameter set gets the record's sets in front so that
// it decodes on its own. False (out unspecified) when a length runs past
// the end of the frame.
bool lengthPrefixedToAnnexB(const uint8_t *data, size_t len, const AvcConfig &config,
                            std::vector<uint8_t> *out);

class FileMediaStreamProducerImpl : public MediaStreamProducerImpl {
  public:
    static constexpr unsigned kSinkBufferBytes = 1000000;
    static constexpr int64_t kPoll_us = 50000;
    static constexpr int64_t kMaxBackwardDelay_us = 1000000;
    // A gap whose whole seconds exceed this is crossed at once.
    static constexpr long kMaxGapSeconds = 3;
    // Frames that fall further behind their schedule than this (a stalled
    // machine, decoding slower than the clip's rate) are not caught up
    // with: the schedule starts again from the present.
    static constexpr int64_t kMaxLag_us = 500000;

    FileMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize);
    ~FileMediaStreamProducerImpl() override;

    void open() override;
    void play() override;
    void resume();
    void pause() override;
    void teardown() override;
    void stop() { teardown(); }
    void setPlayDirection(int direction) override;
    void setStepMode(bool on) override;
    void setSpeed(float speed) override;
    void setJitterBufferLen(unsigned) override {}
    void jumpToTimestamp(int seconds, bool tryCache) override;
    void moveToTimestamp(long seconds) override { jumpToTimestamp(static_cast<int>(seconds), true); }
    void changeState(STREAM_STATE state, int code) override;
    bool isPlayingArchive() const override { return true; }
    bool isStepMode() const override { return stepMode_.load(); }

    // Opens the clip, finds its first and last frame and sets up the video
    // stage; reports STOPPED with the reason when it cannot. play() does
    // this first.
    bool openClip();
    // One run of the playback task without its scheduling: hands over at
    // most one frame and returns the delay to the next run in microseconds,
    // or -1 to stop.
    int64_t playbackStep();

    AudioVideoPlaybackController *controller() const { return controller_; }
    const std::string &path() const { return path_; }
    const std::string &codecName() const { return codecName_; }
    timeval firstTime() const { return first_; }
    timeval lastTime() const { return last_; }
    // Bytes read from the file so far.
    int64_t bytesRead() const;

  private:
    // A video frame as read from the file.
    struct ClipFrame {
        int64_t pts = 0;  // in stream 0's time base
        bool key = false;
        bool hasTime = false;
        timeval time{};
        std::vector<uint8_t> bytes;  // as the video stage takes them
        std::string metadata;        // the metadata text in force
    };
    // Where the next run starts: at the frame with a timestamp, at the one
    // after it, or nowhere (an end was reached).
    enum class Cursor { At, After, End };
    // What one run did, to be finished outside the producer lock.
    struct Step {
        int64_t delay = -1;    // to the next run; -1: stop
        MediaFramePtr frame;   // to hand to the video stage
        bool ended = false;    // an end was reached: drain, then report it
        bool playing = false;  // the delay is a frame's, kept on schedule
    };

    static void playbackTask(void *self);
    void runTask();
    Step prepareStep();
    void finishStep(Step &step);
    // The delay until the next run, measured against when the frame that
    // follows is due rather than from now.
    int64_t scheduleDelay(const Step &step);

    // Demuxer access, producer lock held.
    bool readVideo(ClipFrame *frame);
    bool seekTo(int64_t pts);
    bool frameAt(Cursor cursor, int64_t pts, ClipFrame *frame);
    bool keyFrameBefore(int64_t pts, ClipFrame *frame);
    void findLastFrame(bool firstHasTime);
    // The bytes of the packet just read, in the form the video stage takes
    // (length-prefixed H.264 becomes Annex B).
    void packetBytes(std::vector<uint8_t> *bytes) const;
    void closeClip();
    bool atEndReported() const;

    std::unique_ptr<rtsp::TaskScheduler> scheduler_;
    std::unique_ptr<AdaptiveUsageEnvironment> env_;
    AudioVideoPlaybackController *controller_ = nullptr;
    std::atomic<VideoFrameConsumer *> sink_{nullptr};
    volatile char watch_ = 0;
    // Loop thread only.
    rtsp::TaskScheduler::TaskToken task_ = 0;
    bool onSchedule_ = false;
    int64_t due_us_ = 0;  // when the next frame is due (the controller's clock)

    // Recursive; guards everything below except the atomics, and is taken
    // before the controller's locks.
    mutable Mutex lock_;
    std::atomic<bool> reposition_{false};
    std::atomic<bool> stepMode_{false};
    std::atomic<int> direction_{1};
    std::string path_;
    std::string codecName_;
    InputFormatPtr fmt_;
    AvPacketPtr pkt_;
    MediaCodec codec_ = MediaCodec::Other;
    bool lengthPrefixed_ = false;  // stream 0 is H.264 stored with an avcC record
    AvcConfig avcConfig_;
    std::string metadata_;           // the last metadata text read
    std::optional<ClipFrame> held_;  // a frame read ahead of its run
    bool demuxKnown_ = false;        // the demuxer goes on after demuxLast_
    int64_t demuxLast_ = 0;          // the video frame the demuxer returned last
    Cursor cursor_ = Cursor::At;
    bool endedForward_ = false;  // with Cursor::End: which end
    int64_t cursorPts_ = 0;
    bool played_ = false;
    int64_t positionPts_ = 0;  // the frame played last
    int64_t firstPts_ = 0;
    int64_t lastPts_ = 0;
    timeval first_{};
    timeval last_{};
};

}  // namespace corvane::media
