// Writing clips that the engine's file producer ("file://" URLs) plays back:
// video in stream 0 with the in-band frame header inside each frame, object
// metadata as a text stream beside it. The engine owns that format; the
// reader and this writer are implemented side by side in
// producers/FileMediaStreamProducerImpl.cpp.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/ClipTimeline.h"
#include "support/FfmpegHandles.h"

namespace corvane::media {

// Codec names below are the RTP payload format names of the video: "JPEG",
// "H264", "MPV" or "MP4V-ES".

// The picture with the in-band header put inside it where the file producer
// finds it: a JPEG gets its comment segment back; an H.264 access unit gets
// a user-data SEI in front of its first slice; MPEG-4 and MPEG-2 frames keep
// their own. Empty when the header cannot be added.
std::vector<uint8_t> withFrameHeader(const std::string &codec, const uint8_t *data, size_t len, long sec,
                                     long usec);

// True for a video frame that decodes on its own (a clip starts with one).
bool isKeyFrame(const std::string &codec, const uint8_t *data, size_t len);

// Writes a clip. The container follows the file name's extension.
class ClipWriter {
  public:
    ClipWriter() = default;
    ~ClipWriter();
    ClipWriter(const ClipWriter &) = delete;
    ClipWriter &operator=(const ClipWriter &) = delete;

    // extradata is the codec's configuration, which some containers need in
    // their header: for H.264 the parameter sets in Annex B (the container
    // may then store the frames length-prefixed; the file producer turns
    // them back). False with error() set.
    bool open(const std::string &path, const std::string &codecName, int width, int height, bool withMetadata,
              const std::vector<uint8_t> &extradata = {});
    bool writeVideo(const uint8_t *data, size_t len, const timeval &time, bool key);
    bool writeMetadata(const std::string &text, const timeval &time);
    bool close();
    const std::string &error() const { return error_; }
    // Video frames whose times were moved to keep the stream in order.
    unsigned videoFramesMoved() const { return timelines_.empty() ? 0 : timelines_[0].moved(); }

  private:
    bool writePacket(int stream, const uint8_t *data, size_t len, const timeval &time, bool key);

    OutputFormatPtr ctx_;
    bool headerWritten_ = false;
    bool withMetadata_ = false;
    bool haveStart_ = false;
    int64_t start_us_ = 0;
    std::vector<ClipTimeline> timelines_;  // one per stream, in its time base
    std::string error_;
};

}  // namespace corvane::media
