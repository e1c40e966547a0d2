// RTSP client (RFC 2326) over one TCP connection: DESCRIBE, SETUP (RTP over
// UDP or interleaved in the connection), PLAY, PAUSE, TEARDOWN,
// SET_PARAMETER, GET_PARAMETER and OPTIONS, with Basic and Digest
// authentication, keep-alive within the session time-out, and responses
// matched by CSeq even when they arrive among interleaved RTP and RTCP.
//
// Threads. The connection is read only by the scheduler's loop thread.
// Requests may be sent from any thread once the connection is open; the
// request lock serialises writes, CSeq numbers and the table of outstanding
// requests. Response handlers always run on the loop thread. Opening the
// connection (the first request) must happen on the loop thread or before
// any loop runs.
//
// Waiting for an answer (the blocking forms):
//  - on the loop thread (or, while no loop runs, on the thread that ran it
//    last or before it ever ran) the caller runs a nested event loop until
//    the answer or the time-out;
//  - on any other thread the caller sleeps on a condition until the loop
//    thread has handled the answer (or the time-out).
// Requests sent with wait=false return once written; their answer is
// matched and recorded (lastResultMsg) when it comes.
//
// Server quirks handled here, each a named policy:
//  - Content-Base without scheme, relative or absolute control URLs;
//  - a session id that changes between SETUPs (followSessionIdChange);
//  - servers without GET_PARAMETER: keep-alive falls back to OPTIONS;
//  - RTP-Info with bogus or missing fields, trailing semicolons; SSRC given
//    only in RTP-Info or Transport;
//  - interleaved data before the PLAY answer or on channels never set up.
//
// The text of the answers is read by pure functions (TransportHeader.h,
// RtpInfo.h, RtspAnswers.h, Authentication.h); this class keeps the state
// and applies what they find to its sessions.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/Authentication.h"
#include "rtsp/MediaSession.h"
#include "rtsp/Medium.h"
#include "rtsp/RtspMessage.h"
#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

class RTSPClient : public Medium {
  public:
    struct Result {
        // The RTSP status code of the answer, or a negative local error:
        // kTransportError, kTimeout, kProtocolError.
        int code = 0;
        std::string message;
        RtspMessage response;
        bool ok() const { return code >= 200 && code < 300; }
    };
    static constexpr int kTransportError = -1;
    static constexpr int kTimeout = -2;
    static constexpr int kProtocolError = -3;
    using ResponseHandler = std::function<void(const Result &)>;

    struct Policies {
        int64_t requestTimeout_us = 15000000;
        int64_t connectTimeout_us = 10000000;
        int64_t teardownTimeout_us = 3000000;
        // Basic sends the password readable by anyone on the path; we use it
        // only when the server offers nothing else.
        bool allowBasicAuth = true;
        // Cameras that hand out a new session id for each SETUP: use the
        // newest one from then on instead of failing.
        bool followSessionIdChange = true;
        // Answers to session requests that name another session are errors.
        bool rejectForeignSession = true;
        // Zero-length datagrams and a receiver report from the client ports
        // right after SETUP open NAT mappings before the media flows.
        bool punchNatHoles = true;
    };

    // applicationName is sent as the whole User-Agent value. Tunnelling RTSP
    // over HTTP is not supported: a non-zero port fails.
    static RTSPClient *createNew(UsageEnvironment &env, const char *url, int verbosity = 0,
                                 const char *applicationName = nullptr, uint16_t tunnelOverHTTPPortNum = 0);
    ~RTSPClient() override;

    Policies &policies() { return policies_; }
    // Credentials given here replace those of the URL.
    void setCredentials(const std::string &user, const std::string &password);
    // The URL as sent, without credentials.
    const std::string &url() const { return url_; }
    // Thread-safe copy of the last request's outcome text.
    std::string lastResultMsg() const;
    bool playAnswered() const;
    uint64_t unknownChannelFrames() const { return unknownChannelFrames_; }

    // Asynchronous forms: the handler runs on the loop thread. They return
    // the CSeq, or 0 when the request could not be sent (the handler then
    // has already run with the error).
    uint32_t sendDescribeCommand(ResponseHandler handler);
    uint32_t sendOptionsCommand(ResponseHandler handler);
    uint32_t sendSetupCommand(MediaSubsession &subsession, bool streamUsingTCP, ResponseHandler handler);
    uint32_t sendPlayCommand(MediaSession &session, double start, double end, float scale,
                             ResponseHandler handler);
    uint32_t sendPauseCommand(MediaSession &session, ResponseHandler handler);
    uint32_t sendTeardownCommand(MediaSession &session, ResponseHandler handler);
    uint32_t sendSetParameterCommand(MediaSession &session, const std::string &name, const std::string &value,
                                     ResponseHandler handler);
    uint32_t sendGetParameterCommand(MediaSession &session, const std::string &name, ResponseHandler handler);

    // Blocking forms: false with the result message set on failure.
    bool describe(std::string &sdpDescription);
    bool options(std::string &publicMethods);
    // outcome, when given, receives the answer's status and text.
    bool setupSubsession(MediaSubsession &subsession, bool streamUsingTCP = false, Result *outcome = nullptr);
    // end < 0: no end. scale 1 sends no Scale header.
    bool playMediaSession(MediaSession &session, double start = 0, double end = -1, float scale = 1.0f,
                          bool waitForResponse = true);
    bool pauseMediaSession(MediaSession &session, bool waitForResponse = true);
    bool teardownMediaSession(MediaSession &session);
    // One parameter as a header line "name: value" after the Session,
    // Authorization and User-Agent lines, no body.
    bool setMediaSessionParameter(MediaSession &session, const char *name, const char *value,
                                  bool waitForResponse = true);
    bool getMediaSessionParameter(MediaSession &session, const char *name, std::string &value);

    // Base URL from the last DESCRIBE (Content-Base, Content-Location or the
    // request URL).
    std::string baseUrl() const;
    int socketNum() const { return socket_; }
    // Local address of the connection (numeric), e.g. for binding RTP ports.
    std::string localAddress() const;
    int addressFamily() const;

  private:
    struct Pending;
    struct WaitState;
    class ParserHandler;

    RTSPClient(UsageEnvironment &env, RtspUrl url, int verbosity, const char *applicationName);

    bool connectIfNeeded(std::string &error);
    // endStreams: interleaved sources hear that their connection is gone
    // (not when the client itself goes away).
    void closeConnection(const std::string &why, bool endStreams = true);
    void forgetSession(MediaSession *session);
    static void readHandler(void *clientData, int mask);
    void readSocket();
    static void sweepTask(void *clientData);
    void sweep();

    uint32_t sendRequest(std::shared_ptr<Pending> p);
    std::string buildRequestLocked(const Pending &p, uint32_t cseq);
    bool writeAllLocked(const uint8_t *data, size_t size, std::string &error);
    void sendInterleaved(uint8_t channel, const uint8_t *data, size_t size);
    void fail(const std::shared_ptr<Pending> &p, int code, const std::string &message);
    void finish(const std::shared_ptr<Pending> &p, Result &result);

    void handleMessage(RtspMessage &&msg);
    void handleInterleaved(uint8_t channel, const uint8_t *data, size_t size);
    void handleResponse(const std::shared_ptr<Pending> &p, RtspMessage &&msg);
    bool handleAuthChallenge(const std::shared_ptr<Pending> &p, const RtspMessage &msg);
    void afterDescribe(Pending &p, Result &r);
    void afterSetup(Pending &p, Result &r);
    void afterPlay(Pending &p, Result &r);
    bool checkSession(const Pending &p, Result &r);
    std::string authorizationLocked(const std::string &method, const std::string &uri);

    bool wait(const std::shared_ptr<WaitState> &w, int64_t timeout_us);
    bool runBlocking(const std::function<uint32_t(ResponseHandler)> &send, Result &out, int64_t timeout_us,
                     bool waitForResponse = true);
    void setResult(const std::string &msg);

    std::string sessionUrl(const MediaSession &session) const;
    void scheduleSweep();

    RtspUrl parsedUrl_;
    std::string url_;
    int verbosity_ = 0;
    std::string userAgent_;
    Policies policies_;

    mutable std::recursive_mutex lock_;  // the request lock
    int socket_ = -1;
    sockaddr_storage peer_{};
    sockaddr_storage local_{};
    uint32_t nextCSeq_ = 1;
    std::map<uint32_t, std::shared_ptr<Pending>> pending_;
    std::string lastResultMsg_;
    std::string baseUrl_;
    bool playAnswered_ = false;
    int64_t lastSent_us_ = 0;

    // Authentication state.
    std::string user_, password_;
    enum class AuthScheme { None, Basic, Digest } authScheme_ = AuthScheme::None;
    DigestChallenge digest_;
    uint32_t nonceCount_ = 0;

    // Session state used to build keep-alives.
    MediaSession *keepAliveSession_ = nullptr;
    bool getParameterUnsupported_ = false;

    // Loop thread only.
    std::unique_ptr<RtspStreamParser> parser_;
    std::unique_ptr<ParserHandler> parserHandler_;
    struct Channel {
        MediaSubsession *subsession;
        bool rtcp;
    };
    std::map<uint8_t, Channel> channels_;
    uint64_t unknownChannelFrames_ = 0;
    TaskScheduler::TaskToken sweepToken_ = 0;
    uint8_t nextChannel_ = 0;
    std::vector<uint8_t> readBuf_;
    std::vector<MediaSession *> hookedSessions_;
};

}  // namespace corvane::rtsp
