// What the media engine tells its owner: stream states, the records handed
// to the owner's callbacks, and the callback interface itself.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/ResultStatus.h"

namespace corvane::media {

enum STREAM_STATE : int32_t {
    IDLE = 0,
    PLAY_FROM_SERVER = 1,
    PLAY_FROM_BUFFER = 2,
    STOPPED = 3,
    OPENING = 4,
    BUFFERING = 5,
    OPENED = 6,
};

// Outcome of a single-picture step while paused (equal to the player
// interface's QN_PLAYER_STEP_* codes).
enum STEP_RESULT : int32_t {
    STEP_SHOWN = 1,        // exactly one picture was handed to newFrame
    STEP_NOT_PAUSED = -1,  // steps are only made while paused
    STEP_NO_PICTURE = -2,  // nothing shown yet to step from, no decoded video, or no steps here
    STEP_AT_END = -3,      // forward: no picture after the one shown has been received
    STEP_NOT_CACHED = -4,  // the picture, or the key picture it decodes from, is not in the cache
};

// Output pixel formats of the video decoder.
enum PIXEL_FORMAT : int32_t {
    PIXEL_FORMAT_NATIVE = 0,  // the decoder's own picture, unconverted
    PIXEL_FORMAT_YUV420P = 1,
    PIXEL_FORMAT_BGR24 = 2,
    PIXEL_FORMAT_BGRA = 3,
    PIXEL_FORMAT_RGBA = 4,
};

// One received elementary stream, owned by the producer that discovered it.
struct StreamInfo {
    int32_t mediaType = 0;  // 1 video, 0 audio
    uint32_t streamTag = 0;
    std::string codecName;  // RTP payload format name, "JPEG" for motion JPEG, ...
    uint32_t sampleRate = 0;
    uint32_t bitsPerSample = 0;
    uint32_t channels = 0;
    std::vector<uint8_t> config;  // codec configuration bytes, may be empty
    uint32_t duration = 0;        // clip duration (file producer), else 0

    // Fills `config` from a hexadecimal string such as a "config" format
    // parameter. A string with an odd length or a non-hex character leaves
    // `config` empty and returns false.
    bool setConfigFromHex(const char *hex);
};

// One presented frame, valid only during the newFrame call.
struct Frame {
    const StreamInfo *streamInfo = nullptr;
    uint8_t *data[4] = {nullptr, nullptr, nullptr, nullptr};
    uint32_t linesize[4] = {0, 0, 0, 0};
    uint32_t width = 0;
    uint32_t height = 0;
    float aspect = 0.0f;
    timeval time{};
    std::string metadata;
};

// Marker in Frame::linesize[3] when data[3] holds the decoder's picture object.
constexpr uint32_t kDecodedPictureMarker = 0x41564652;

// A size in pixels; 0 x 0 for none.
struct OutputBox {
    int width = 0;
    int height = 0;
};

// Presentation times of the oldest and newest frame held in the frame cache.
struct CacheBoundaries {
    timeval begin{};
    timeval end{};
};

// Periodic reception statistics of an RTP video stream.
struct Report {
    const StreamInfo *streamInfo = nullptr;
    uint32_t jitterUs = 0;
    uint32_t rateKBps = 0;  // first report only
    bool good = true;
};

class MediaStreamHandler {
  public:
    virtual void newFrame(const Frame &frame, const CacheBoundaries &bounds) = 0;
    virtual void bufferChanged(const CacheBoundaries &bounds) = 0;
    virtual void stateChanged(STREAM_STATE state, const ResultStatus &status) = 0;
    virtual void newStream(const StreamInfo &info) = 0;
    virtual void removeStream(const StreamInfo &info) = 0;
    virtual void newReport(const Report &report) = 0;
    // Memory for converted pictures, or null to let the decoder allocate.
    virtual uint8_t *createImageBuffer(int width, int height, float aspect) = 0;
    virtual void lockImageBuffer() = 0;
    virtual void unlockImageBuffer() = 0;
    // One piece of diagnostic text, not necessarily a whole line.
    virtual void log(const char *text) = 0;
    // The box converted pictures are shown in, in pixels: a picture larger
    // than it is converted smaller, to fit with its display aspect, in the
    // same pass (never larger than decoded). 0 x 0: the decoded size. Asked
    // on the decoding thread at every picture, so it must be cheap and safe
    // from any thread. Pictures converted into the owner's memory
    // (createImageBuffer) keep the decoded size.
    virtual OutputBox outputBox() const { return {}; }
    virtual ~MediaStreamHandler() = default;
};

}  // namespace corvane::media
