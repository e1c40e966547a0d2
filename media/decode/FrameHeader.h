// The in-band frame header of the streamer: "QNTime: <sec>.<usec>;Size: <n>;
// ObjsSize: <m>" ended by a NUL byte, followed by <m> bytes of object
// metadata. Each codec carries it inside an element its decoder ignores:
//   motion JPEG   a comment segment (FF FE) that replaces the end marker,
//                 followed by a new FF D9; searched backward from the end
//   MPEG-4, MPEG-1/2  searched forward; at least 9 bytes before the end
//   H.264         its own SEI unit (type 6, second byte 0x20), which is kept
//                 and applies to the pictures that follow it
//   AAC           begins within the first 10 bytes of the payload
// Every function here works on a bounded byte range and never reads or
// writes outside it; the fuzz target checks that.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::media {

enum class MediaCodec { Other, Jpeg, H264, Mpeg4, Mpeg12, Aac };

// By the RTP payload format name (exact, case-sensitive): "JPEG", "H264",
// "MP4V-ES", "MPV", "MPEG4-GENERIC".
MediaCodec codecFromName(const std::string &name);

// Key-frame class of a video payload: 0 key, 1 predicted, 2 bidirectional,
// 3 sprite (only MPEG-4 yields 2 and 3). Codecs other than H.264, MPEG-4 and
// MPEG-1/2 always give 0. An empty payload gives 0.
uint16_t classifyVideoFrame(const uint8_t *data, size_t len, MediaCodec codec);

constexpr char kFrameHeaderKey[] = "QNTime: ";
constexpr size_t kFrameHeaderKeyLen = sizeof(kFrameHeaderKey) - 1;
// Largest H.264 header SEI copy that is kept.
constexpr size_t kMaxHeaderSei = 1024;

// First occurrence of the key lying wholly within [data, data+len) and
// starting at an offset < startLimit; null when none.
const uint8_t *findFrameHeaderForward(const uint8_t *data, size_t len, size_t startLimit);
// Last occurrence of the key lying wholly within [data, data+len).
const uint8_t *findFrameHeaderBackward(const uint8_t *data, size_t len);
// The codec's own search rule (see above). For H.264 the area searched is the
// kept SEI copy, forward for a server-side transcode, else backward.
const uint8_t *findFrameHeader(MediaCodec codec, const uint8_t *data, size_t len, bool transcode = false);
// True for an H.264 SEI unit (no start code) that carries the header.
bool isHeaderSei(const uint8_t *unit, size_t len);

struct FrameHeaderFields {
    // From the key up to the NUL (or the end of the area): a view of the
    // parsed bytes, valid as long as they are.
    std::string_view text;
    size_t textLen = 0;       // == text.size()
    bool terminated = false;  // a NUL ends the text inside the area
    int count = 0;            // fields parsed, 0 to 4
    long sec = 0;
    long usec = 0;
    long long size = 0;
    long long objsSize = 0;
};

// Parses the header whose key starts at `key` within an area ending at `end`.
FrameHeaderFields parseFrameHeader(const uint8_t *key, const uint8_t *end);

// What to do with one payload after its header has been looked at.
struct HeaderDecision {
    enum Outcome { NoHeader, Accepted, Dropped };
    Outcome outcome = NoHeader;
    std::string logLine;    // Dropped: the line to log
    timeval time{};         // Accepted: the frame's time from the header
    std::string objects;    // Accepted: the object metadata
    size_t payloadLen = 0;  // bytes of the payload the frame keeps
    bool jpegCut = false;   // the kept payload's last two bytes become FF D9
};

// Copies the payload that a decision keeps into `out` (decision.payloadLen
// bytes), writing the JPEG end marker over the comment marker when cut.
void copyKeptPayload(const HeaderDecision &decision, const uint8_t *payload, uint8_t *out);

// Header handling of the video stage. Holds the latest H.264 header SEI.
class VideoHeaderReader {
  public:
    VideoHeaderReader(MediaCodec codec, bool transcode) : codec_(codec), transcode_(transcode) {}

    // H.264: keeps a copy (at most kMaxHeaderSei bytes) of a header-carrying
    // SEI unit and returns true; such a unit is not a frame.
    bool takeHeaderSei(const uint8_t *unit, size_t len);

    // requireHeaders: the server puts a header in every frame, so a payload
    // without one is dropped rather than stamped with its arrival time.
    HeaderDecision read(const uint8_t *payload, size_t len, bool requireHeaders) const;

    bool hasHeaderSei() const { return seiLen_ > 0; }

  private:
    MediaCodec codec_;
    bool transcode_;
    uint8_t sei_[kMaxHeaderSei] = {};
    size_t seiLen_ = 0;
};

// Header handling of the audio stage: only the time is read and required;
// the payload always stays whole.
HeaderDecision readAudioHeader(const uint8_t *payload, size_t len, bool requireHeaders);

// Appends a header for a motion-JPEG picture as its final comment segment:
// the picture's FF D9 becomes FF FE, the segment length, the text with its
// NUL, and a new FF D9. `buf` holds the picture in its first `len` bytes and
// has room for `cap` bytes. Returns the new length, or 0 when the picture
// does not end in FF D9 or there is no room.
size_t appendJpegFrameHeader(uint8_t *buf, size_t len, size_t cap, const timeval &time);

}  // namespace corvane::media
