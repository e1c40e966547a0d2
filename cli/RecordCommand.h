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
    bool fallback = true;  // a refused or silent transport is replaced by the other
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

}  // namespace corvane::cli
