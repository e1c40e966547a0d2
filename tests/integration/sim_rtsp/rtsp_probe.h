// A deliberately small RTSP/RTP reader for the simulator's RTSP tests,
// written from the RFCs and sharing no code with the server or with the
// client library: requests and answers, interleaved or UDP media, frame
// assembly per payload format, and the in-band time header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct RtspAnswer {
    int status = 0;                              // 0: no answer (connection closed or time-out)
    std::string reason;                          // the status line's reason phrase
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct RtpPacket {
    int track = 0;  // 0 video, 1 audio
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::string payload;
};

struct RtcpPacket {
    int track = 0;
    std::string bytes;  // one datagram or interleaved frame (may be compound)
};

// The APP packets of an RTCP datagram: (name without its zero byte, SSRC),
// each checked against the streamer's layout (V=2, subtype 1, PT 204,
// length 2, a zero fourth name byte); malformed ones are reported as "?".
std::vector<std::pair<std::string, uint32_t>> appPackets(const std::string &rtcp);
bool hasRtcpType(const std::string &rtcp, uint8_t type);

class RtspProbe {
  public:
    RtspProbe(const std::string &address, uint16_t port);
    ~RtspProbe();
    RtspProbe(const RtspProbe &) = delete;
    RtspProbe &operator=(const RtspProbe &) = delete;

    // Sends raw bytes; then reads until an answer arrives (media that
    // arrives meanwhile is kept). Bounded by `limit`.
    RtspAnswer raw(const std::string &bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    RtspAnswer request(const std::string &method, const std::string &url,
                       const std::vector<std::string> &headers = {}, const std::string &body = "");

    // DESCRIBE, SETUP of every track (interleaved or UDP), PLAY. Returns
    // false with the failing answer in last(). `beforePlay`, when given, is
    // one SET_PARAMETER header line sent between SETUP and PLAY;
    // `onlyTrack`, when not negative, is the one track set up.
    bool open(const std::string &url, bool tcp, const std::string &beforePlay = "", int onlyTrack = -1);
    const RtspAnswer &last() const { return last_; }
    const std::string &session() const { return session_; }
    const std::string &description() const { return description_; }
    const std::vector<std::string> &trackUrls() const { return trackUrls_; }

    // Reads media for at most `limit`, stopping early when `done` says so.
    void pump(std::chrono::milliseconds limit, const std::function<bool()> &done = nullptr);
    bool connectionClosed() const { return closed_; }
    void closeConnection();

    std::vector<RtpPacket> rtp;
    std::vector<RtcpPacket> rtcp;

  private:
    bool readSome(std::chrono::milliseconds limit);
    bool takeAnswer(RtspAnswer &answer);
    void takeInterleaved();

    int fd_ = -1;
    int udp_[4] = {-1, -1, -1, -1};  // RTP and RTCP per track
    bool tcp_ = true;
    bool closed_ = false;
    int cseq_ = 0;
    std::string input_;
    std::string session_;
    std::string description_;
    std::vector<std::string> trackUrls_;
    RtspAnswer last_;
};

// One frame of a track: the packets of one RTP timestamp up to the marker.
struct MediaFrame {
    uint32_t timestamp = 0;
    std::vector<const RtpPacket *> packets;
};
std::vector<MediaFrame> framesOf(const std::vector<RtpPacket> &packets, int track);

struct TimeHeader {
    int64_t seconds = 0;
    int64_t micros = 0;
    long size = 0;
    long objsSize = 0;
    std::string objects;
    size_t offset = 0;      // where "QNTime: " starts in the searched bytes
    size_t textLength = 0;  // length of the text before its NUL
    int64_t timeUs() const { return seconds * 1000000 + micros; }
};
// Parses the header that starts at the first "QNTime: " of `bytes` at or
// after `from` (forward) or the last one (backward).
std::optional<TimeHeader> findHeader(const std::string &bytes, bool backward = false);

// Per payload format: the header of a frame, and what a receiver rebuilds.
std::optional<TimeHeader> h264Header(const MediaFrame &frame);  // SEI unit, type 6, second byte 0x20
std::string mpeg4Frame(const MediaFrame &frame);                // payloads joined
std::string mpeg2Frame(const MediaFrame &frame);                // without the 4-byte MPEG video headers
std::string aacUnit(const RtpPacket &packet);                   // the access unit after its AU header
// RFC 2435 Appendix A: the JFIF picture rebuilt from the packets (type 0/1,
// Q 255 with in-band tables); empty when the packets are not a whole picture.
std::string rebuildJpeg(const MediaFrame &frame, unsigned *width = nullptr, unsigned *height = nullptr);

}  // namespace corvane::test
