// `corvane record`: stores a live or archive stream as a clip that the file
// producer plays back: the video frames in stream 0, each with the in-band
// header (time and sizes) inside it, and the object metadata as a text
// stream beside them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace corvane::media {
class MediaStreamHandler;
}

namespace corvane::cli {

struct RecordOptions {
    std::string url;
    double seconds = 10.0;
    std::string path;  // the clip; the container follows the extension
    bool tcp = true;
};

struct RecordResult {
    int exitCode = 0;  // 0 recorded, 4 unreachable, 5 refused or nothing recorded, 6 file not written
    std::string codec;
    unsigned frames = 0;
    std::string message;
    // Said once when frame times went back or repeated and later frames
    // were moved to keep the clip in order; empty otherwise.
    std::string notice;
};

RecordResult runRecord(const RecordOptions &options);

// Decode times of one stream of a clip, kept strictly increasing whatever
// the incoming frame times do. A repeated time or a step back (for example
// where a stream's times switch from arrival times to the sender's clock)
// moves that frame and every later one forward, just enough to put it one
// frame step (the last step seen in order) after the frame before; steps
// forward are kept. Frames nudged only a millisecond apart would keep the
// clip's own order but fall on one tick for readers that count at the
// frame rate.
class ClipTimeline {
  public:
    // The time to store for a frame that came with time `us`.
    int64_t place(int64_t us);
    // Frames moved so far, and the largest shift (microseconds).
    unsigned moved() const { return moved_; }
    int64_t shiftUs() const { return shift_us_; }

  private:
    static constexpr int64_t kDefaultStep_us = 40000;  // until a step in order has been seen
    static constexpr int64_t kMaxStep_us = 1000000;    // longer steps are gaps, not the frame rate
    bool started_ = false;
    int64_t last_us_ = 0;
    int64_t step_us_ = kDefaultStep_us;
    int64_t shift_us_ = 0;
    unsigned moved_ = 0;
};

// The owner runRecord gives the producer: it stores each video frame it is
// handed in the clip at `path`. Tests drive one with frames of their own.
class ClipRecorder;
struct ClipRecorderDelete {
    void operator()(ClipRecorder *recorder) const;
};
std::unique_ptr<ClipRecorder, ClipRecorderDelete> makeClipRecorder(const std::string &path);
corvane::media::MediaStreamHandler &handlerOf(ClipRecorder &recorder);
// Closes the clip; the result as runRecord reports it.
RecordResult finishClip(ClipRecorder &recorder);

// The picture with the in-band header put inside it where the file producer
// finds it: a JPEG gets its comment segment back; an H.264 access unit gets
// a user-data SEI in front of its first slice; MPEG-4 and MPEG-2 frames keep
// their own. Empty when the header cannot be added.
std::vector<uint8_t> withFrameHeader(const std::string &codec, const uint8_t *data, size_t len, long sec,
                                     long usec);

}  // namespace corvane::cli
