// A scripted RTSP server on a loopback address of its own, for tests of the
// RTSP client and producer. It answers the usual requests of one session
// (the tracks of its description, RTP over UDP or interleaved in the
// connection); a test's policy may replace any answer, hold it until the
// test releases it, or leave the request unanswered. It records every
// request and the interleaved frames the client sends, can send RTP and
// RTCP to a track over the track's transport, and can stream H.264 access
// units on track 1 after PLAY. Serves one connection at a time.
//
// It parses requests with its own few lines of code, not with the client
// library, so that a misreading on one side cannot hide on the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test {

struct RtspRequest {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string text;                            // the whole request as sent
    // The value of a header, its name in any case; "" when absent.
    std::string header(const std::string &name) const;
    bool has(const std::string &name) const;
};

class ScriptedRtspServer {
  public:
    // What to do with a request: answer it at once (with the usual answer
    // when `text` is empty), hold the answer until release(), or never
    // answer. With `thenClose` the connection is closed after the answer.
    struct Reply {
        enum Kind { Answer, Hold, Ignore } kind = Answer;
        std::string text;
        bool thenClose = false;
    };
    using Policy = std::function<Reply(const RtspRequest &)>;

    // What the usual answer does with the transport a SETUP asks for.
    struct Transports {
        bool refuseInterleaved = false;  // "461 Unsupported transport" to a SETUP for RTP over TCP
        bool refuseUdp = false;          // "461 Unsupported transport (no UDP)" to one over UDP
        bool silentUdp = false;          // accepts UDP, then streams nothing over it
    };

    // Track 1 is video/H264 (payload type 96), track 2 audio/PCMU (0).
    static const char *const kTwoTrackSdp;
    // Track 1 only.
    static const char *const kH264Sdp;

    struct Options {
        std::string sdp = kTwoTrackSdp;
        Policy policy;  // null: the usual answers
        // Annex B access units streamed on track 1 from each PLAY on (25 a
        // second, in a loop, payload type 96) until the next SETUP, TEARDOWN
        // or the end of the connection; none: nothing is streamed.
        std::vector<std::vector<uint8_t>> accessUnits;
        Transports transports;
    };

    // Throws std::runtime_error when it cannot listen.
    ScriptedRtspServer();
    // The usual description and transports, answers from `policy`.
    explicit ScriptedRtspServer(Policy policy);
    explicit ScriptedRtspServer(Options options);
    ~ScriptedRtspServer();
    ScriptedRtspServer(const ScriptedRtspServer &) = delete;
    ScriptedRtspServer &operator=(const ScriptedRtspServer &) = delete;

    // rtsp://<userinfo><address>:<port><path>
    std::string url(const std::string &path = "/cam", const std::string &userinfo = "") const;
    const std::string &address() const { return address_; }

    // A request is recorded (and waiters woken) while its answer is being
    // written: whatever a test sends after seeing it follows the answer.
    std::vector<RtspRequest> requests();
    // The method of each request, in order.
    std::vector<std::string> methods();
    // "udp" or "tcp" for each SETUP answered 200, in order.
    std::vector<std::string> setUps();
    int count(const std::string &method);
    // Waits at most `timeout` until `n` requests of `method` arrived.
    bool waitForCount(const std::string &method, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the held answers of `method` (all of them), usual answers when
    // the policy gave no text.
    void release(const std::string &method);
    // Closes the current connection.
    void closeConnection();
    // Interleaved frames the client sent: channel and bytes.
    std::vector<std::pair<uint8_t, std::string>> interleaved();

    // After SETUP of track `track` (1 or 2): a packet to the client's RTP
    // or RTCP port from the track's server port, or interleaved on the
    // track's channel. False when the track is not set up or sending failed.
    bool sendRtp(int track, const std::vector<uint8_t> &packet);
    bool sendRtcp(int track, const std::vector<uint8_t> &packet);

    // An RTCP BYE (RFC 3550 6.6) from `ssrc`.
    static std::vector<uint8_t> rtcpBye(uint32_t ssrc);
    // An RTCP APP packet (RFC 3550 6.7) of subtype 1 with a three-letter
    // name and a zero byte, as the streamer sends them.
    static std::vector<uint8_t> rtcpApp(uint32_t ssrc, const char name[4]);

  private:
    struct Track {
        int rtpSocket = -1, rtcpSocket = -1;
        uint16_t serverRtpPort = 0, serverRtcpPort = 0;
        // From the track's last SETUP request:
        bool setUp = false;
        bool tcp = false;
        uint8_t channel = 0;  // RTP's interleaved channel; RTCP's is the next one
        uint16_t clientRtpPort = 0, clientRtcpPort = 0;
    };
    void run();
    void serve(int conn);
    // Waits at most 50 ms for `fd` to become readable or the server to stop;
    // true when `fd` is readable.
    bool readable(int fd);
    // Records the request's transport for its track.
    void noteSetUp(const RtspRequest &r);
    std::string usualAnswer(const RtspRequest &r);
    // Writes an answer to request `r` (empty text: none) and records `r`.
    void answer(const RtspRequest &r, const std::string &text, bool hold);
    bool writeLocked(const uint8_t *data, size_t size);
    bool send(int track, bool rtcp, const std::vector<uint8_t> &packet);
    void startStreaming();
    void stopStreaming();
    void stream();

    Options options_;
    std::vector<std::vector<std::vector<uint8_t>>> pictures_;  // NAL units of each access unit
    std::string address_;
    uint16_t port_ = 0;
    int listen_ = -1;
    int wake_ = -1;  // an event that becomes readable when the server is destroyed
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Lock order: writeMutex_, then m_.
    std::mutex writeMutex_;  // guards conn_ and writes on it (one writer at a time)
    int conn_ = -1;
    std::mutex m_;  // guards what follows down to cv_
    Track tracks_[2];
    std::string clientAddress_;  // of the current connection
    std::vector<RtspRequest> requests_;
    std::vector<std::string> setUps_;
    std::vector<std::pair<RtspRequest, std::string>> held_;  // request, policy text
    std::vector<std::pair<uint8_t, std::string>> interleaved_;
    std::condition_variable cv_;

    // Serving thread only; the streaming thread runs between them.
    std::thread streamer_;
    std::atomic<bool> streaming_{false};
};

}  // namespace corvane::test
