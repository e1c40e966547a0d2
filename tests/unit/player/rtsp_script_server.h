// A scripted RTSP server on a loopback address for tests of the RTSP
// producer and client: it answers the usual requests of one session (two
// tracks, UDP or interleaved transport), can hold any answer until the test
// releases it, records every request, and lets the test send RTP and RTCP
// to a track's client ports from that track's server ports.
//
// It parses requests with its own few lines of code, not with the client
// library, so that a misreading on one side cannot hide on the other.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

struct ScriptRequest {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string text;                            // the whole request as sent
    std::string header(const std::string &lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

class RtspScriptServer {
  public:
    // What to do with a request: answer it at once (the usual answer when
    // `text` is empty), hold the answer until release(), or never answer.
    struct Reply {
        enum Kind { Answer, Hold, Ignore } kind = Answer;
        std::string text;
    };
    using Policy = std::function<Reply(const ScriptRequest &)>;

    // Track 1 is video/H264 (payload type 96), track 2 audio/PCMU (0).
    static const char *const kTwoTrackSdp;

    explicit RtspScriptServer(std::string sdp = kTwoTrackSdp, Policy policy = nullptr);
    ~RtspScriptServer();
    RtspScriptServer(const RtspScriptServer &) = delete;
    RtspScriptServer &operator=(const RtspScriptServer &) = delete;

    // rtsp://<address>:<port><path>
    std::string url(const std::string &path = "/cam") const;
    const std::string &address() const { return address_; }

    std::vector<ScriptRequest> requests();
    int count(const std::string &method);
    // Waits at most `timeout` until `n` requests of `method` arrived.
    bool waitForCount(const std::string &method, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the held answers of `method` (all of them), usual answers when
    // the policy gave no text.
    void release(const std::string &method);
    // Closes the current connection.
    void closeConnection();

    // After SETUP over UDP: datagrams to track `track` (1 or 2) client's
    // RTP or RTCP port, from the track's server RTP or RTCP port.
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
        uint16_t serverRtpPort = 0;
        uint16_t clientRtpPort = 0, clientRtcpPort = 0;
    };
    void run();
    void serve(int conn);
    std::string usualAnswer(const ScriptRequest &r);
    void sendText(const std::string &text);
    bool sendTo(int socket, uint16_t port, const std::vector<uint8_t> &packet);

    std::string sdp_;
    Policy policy_;
    std::string address_;
    uint16_t port_ = 0;
    int listen_ = -1;
    Track tracks_[2];

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ScriptRequest> requests_;
    std::vector<std::pair<ScriptRequest, std::string>> held_;  // request, policy text
    std::string clientAddress_;                                // of the current connection, under m_
    int conn_ = -1;
    std::mutex writeMutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvane::test
