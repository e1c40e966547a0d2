/*
 * Speaks RTSP over one TCP connection that can also carry interleaved media. A command builds a
 * Pending and gives it to sendRequest(), which connects if necessary, stores it in pending_ under
 * its CSeq and writes it; readSocket() feeds the parser, whose messages come back through
 * handleMessage() and handleResponse() to finish(), which runs the caller's handler. The sweep
 * task fails overdue requests and keeps the session alive. lock_ guards the socket, pending_ and
 * the login state, and is released before handlers run. Blocking forms wrap the same commands and
 * wait for the handler, driving the event loop themselves when their thread may.
 */
#include "rtsp/RTSPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "rtsp/Authentication.h"
#include "rtsp/NetUtil.h"
#include "rtsp/RtpInfo.h"
#include "rtsp/RtspAnswers.h"
#include "rtsp/TransportHeader.h"

namespace corvane::rtsp {

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// One request from sendRequest() until finish(). Whoever takes it out of pending_, be it the
// answer, the sweep or the closing connection, finishes it, so its handler runs once. After a 401
// the same object is sent again under a new CSeq, which is why it keeps everything needed to
// rebuild the text.
struct RTSPClient::Pending {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // after User-Agent
    std::string body;
    std::string sessionId;  // sent in the Session header, empty for none
    ResponseHandler handler;
    // Raw pointers: forgetSession() clears both when the session goes away first, so they are
    // tested before use.
    MediaSubsession *subsession = nullptr;
    MediaSession *session = nullptr;
    bool requestedTcp = false;
    int authAttempts = 0;
    uint32_t cseq = 0;
    int64_t deadline_us = 0;
};

// What a blocking call waits on. The request's handler holds it by shared
// pointer, never the caller's frame: the handler can run long after the
// caller has left (it did not wait, its wait ran out, or the client is
// being destroyed and fails every request still outstanding).
struct RTSPClient::WaitState {
    std::mutex m;
    std::condition_variable cv;
    volatile char done = 0;  // also the nested loop's watch byte
    Result result;
};

// Turns the parser's callbacks into calls on the client. They run inside feed() or finish(), so
// whatever a handler does, closing the connection included, happens while the parser is still on
// the stack.
class RTSPClient::ParserHandler : public RtspStreamParser::Handler {
  public:
    explicit ParserHandler(RTSPClient &c) : c_(c) {}
    void onMessage(RtspMessage &&msg) override { c_.handleMessage(std::move(msg)); }
    void onInterleaved(uint8_t channel, const uint8_t *data, size_t size) override {
        c_.handleInterleaved(channel, data, size);
    }
    void onParseError(const std::string &what) override {
        if (c_.verbosity_ > 0) c_.env() << "RTSP connection: " << what.c_str() << "\n";
    }

  private:
    RTSPClient &c_;
};

// Refuses what the client cannot do before creating anything: the caller then gets null and the
// reason in the environment's result message. No connection is made here; the first request opens
// it.
RTSPClient *RTSPClient::createNew(UsageEnvironment &env, const char *url, int verbosity,
                                  const char *applicationName, uint16_t tunnelOverHTTPPortNum) {
    if (tunnelOverHTTPPortNum != 0) {
        env.setResultMsg("RTSP over HTTP tunnelling is not supported");
        return nullptr;
    }
    auto parsed = parseRtspUrl(url != nullptr ? url : "");
    if (!parsed) {
        env.setResultMsg("not an rtsp:// URL");
        return nullptr;
    }
    if (parsed->scheme != "rtsp") {
        env.setResultMsg("RTSP over TLS (rtsps://) is not supported");
        return nullptr;
    }
    return new RTSPClient(env, std::move(*parsed), verbosity, applicationName);
}

RTSPClient::RTSPClient(UsageEnvironment &env, RtspUrl url, int verbosity, const char *applicationName)
    : Medium(env, "RTSPClient"),
      parsedUrl_(std::move(url)),
      verbosity_(verbosity),
      userAgent_(applicationName != nullptr ? applicationName : "Corvane RTSP client") {
    url_ = parsedUrl_.withoutCredentials();
    user_ = parsedUrl_.user;
    password_ = parsedUrl_.password;
    // The URL copy must not keep the password around either.
    OPENSSL_cleanse(parsedUrl_.password.data(), parsedUrl_.password.size());
    parsedUrl_.password.clear();
    parser_ = std::make_unique<RtspStreamParser>();
    parserHandler_ = std::make_unique<ParserHandler>(*this);
    readBuf_.resize(64 * 1024);
}

RTSPClient::~RTSPClient() {
    // Sessions may outlive the client; without this their hooks would later call into freed
    // memory. closeConnection() then fails the outstanding requests while the members their
    // handlers may use still exist.
    for (MediaSession *s : hookedSessions_) s->removeDestroyHook(this);
    closeConnection("client closed", false);
    env().taskScheduler().unscheduleDelayedTask(sweepToken_);
    OPENSSL_cleanse(password_.data(), password_.size());
}

void RTSPClient::setCredentials(const std::string &user, const std::string &password) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    OPENSSL_cleanse(password_.data(), password_.size());
    user_ = user;
    password_ = password;
}

std::string RTSPClient::lastResultMsg() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return lastResultMsg_;
}

bool RTSPClient::playAnswered() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return playAnswered_;
}

std::string RTSPClient::baseUrl() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return baseUrl_.empty() ? url_ : baseUrl_;
}

std::string RTSPClient::localAddress() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return socket_ < 0 ? std::string() : addressText(local_);
}

int RTSPClient::addressFamily() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return socket_ < 0 ? AF_INET : local_.ss_family;
}

void RTSPClient::setResult(const std::string &msg) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        lastResultMsg_ = msg;
    }
    // The environment is not thread-safe: only the thread that owns the
    // loop (or any thread while no loop runs) writes its result message.
    if (env().taskScheduler().mayDriveLoop()) env().setResultMsg(msg.c_str());
}

// ---------------------------------------------------------------------------
// Connection

bool RTSPClient::connectIfNeeded(std::string &error) {
    // An open connection is kept. Otherwise this blocks the calling thread through name resolution
    // and one connection attempt after another, and it demands that the thread may drive the loop,
    // because the new socket and the sweep task are registered with the scheduler.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (socket_ >= 0) return true;
    TaskScheduler &sched = env().taskScheduler();
    if (!sched.mayDriveLoop()) {
        error = "not connected (the connection is opened from the session thread only)";
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    std::string port = std::to_string(parsedUrl_.port);
    int rc = ::getaddrinfo(parsedUrl_.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        error = "cannot resolve \"" + parsedUrl_.host + "\": " + ::gai_strerror(rc);
        return false;
    }
    int s = -1;
    std::string lastError = "no address";
    // Addresses are tried in the resolver's order until one connects. The time limit holds for
    // each: with 5 seconds and three silent addresses the call takes about 15.
    for (addrinfo *ai = res; ai != nullptr && s < 0; ai = ai->ai_next) {
        s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect() finishes in the background. The socket turning writable means
        // that it ended, not that it succeeded; SO_ERROR tells which.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd pfd{s, POLLOUT, 0};
            int pr = ::poll(&pfd, 1, static_cast<int>(policies_.connectTimeout_us / 1000));
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (pr == 1)
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
            else
                soerr = pr == 0 ? ETIMEDOUT : errno;
            r = soerr == 0 ? 0 : -1;
            errno = soerr;
        }
        if (r != 0) {
            lastError = std::strerror(errno);
            ::close(s);
            s = -1;
            continue;
        }
        // Kept for afterSetup(), which takes the RTSP peer as the media sender unless the answer
        // names another address.
        std::memcpy(&peer_, ai->ai_addr, ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
    if (s < 0) {
        error = "cannot connect to " + parsedUrl_.authority + ": " + lastError;
        return false;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t llen = sizeof local_;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&local_), &llen);
    socket_ = s;
    // A half-received message from the previous connection must not be joined to the first bytes
    // of this one.
    parser_->reset();
    sched.setBackgroundHandling(socket_, TaskScheduler::SOCKET_READABLE, readHandler, this);
    scheduleSweep();
    return true;
}

void RTSPClient::forgetSession(MediaSession *session) {
    // Called from the session's destroy hook; drops the raw pointers held here to it and its
    // subsessions. The subsessions must still exist at this point, since each channel is matched
    // through its subsession's parentSession().
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (&it->second.subsession->parentSession() == session)
            it = channels_.erase(it);
        else
            ++it;
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (keepAliveSession_ == session) keepAliveSession_ = nullptr;
        // The requests themselves stay pending and still get their answer or time-out;
        // afterSetup() turns the missing subsession into an error.
        for (auto &kv : pending_) {
            if (kv.second->session == session) {
                kv.second->session = nullptr;
                kv.second->subsession = nullptr;
            }
        }
    }
    hookedSessions_.erase(std::remove(hookedSessions_.begin(), hookedSessions_.end(), session),
                          hookedSessions_.end());
}

void RTSPClient::closeConnection(const std::string &why, bool endStreams) {
    std::map<uint32_t, std::shared_ptr<Pending>> failed;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (socket_ < 0) return;
        env().taskScheduler().disableBackgroundHandling(socket_);
        ::close(socket_);
        socket_ = -1;
        failed.swap(pending_);
    }
    // Handlers run outside the lock and on a private map, so one that sends a new request does not
    // change the map being walked.
    for (auto &kv : failed) fail(kv.second, kTransportError, why);
    // Interleaved streams end with their connection.
    std::map<uint8_t, Channel> channels;
    channels.swap(channels_);
    if (!endStreams) return;
    for (auto &kv : channels) {
        if (!kv.second.rtcp && kv.second.subsession->rtpSource() != nullptr)
            kv.second.subsession->rtpSource()->signalEnd();
    }
}

void RTSPClient::readHandler(void *clientData, int) {
    static_cast<RTSPClient *>(clientData)->readSocket();
}

void RTSPClient::readSocket() {
    // At most 64 reads of 64 KiB, 4 MiB in all, before other loop tasks get a turn. socket_ is
    // tested again each time because a handler run by feed() may have closed the connection.
    for (int i = 0; i < 64 && socket_ >= 0; ++i) {
        ssize_t n = ::recv(socket_, readBuf_.data(), readBuf_.size(), 0);
        if (n > 0) {
            parser_->feed(readBuf_.data(), static_cast<size_t>(n), *parserHandler_);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The parser hears of the end before closeConnection() fails the requests, so a message it
        // still completes finds its request in pending_.
        parser_->finish(*parserHandler_);
        closeConnection(n == 0 ? "connection closed by the server"
                               : std::string("connection error: ") + std::strerror(errno));
        return;
    }
}

void RTSPClient::scheduleSweep() {
    // One sweep is scheduled at a time, half a second ahead; a request can therefore run up to
    // about 0.5 s past its deadline before it fails.
    if (sweepToken_ == 0) sweepToken_ = env().taskScheduler().scheduleDelayedTask(500000, sweepTask, this);
}

void RTSPClient::sweepTask(void *clientData) {
    auto *self = static_cast<RTSPClient *>(clientData);
    self->sweepToken_ = 0;
    self->sweep();
    if (self->socket_ >= 0) self->scheduleSweep();
}

void RTSPClient::sweep() {
    int64_t now = now_us();
    std::vector<std::shared_ptr<Pending>> expired;
    MediaSession *keepAlive = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->deadline_us <= now) {
                expired.push_back(it->second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Keep-alive at half the session time-out, counted from the last
        // request we sent.
        if (keepAliveSession_ != nullptr && !keepAliveSession_->sessionId.empty()) {
            // A time-out of 60 s gives a keep-alive after 30 s without a request; one of 1 s would
            // give 0.5 s and is raised to 1 s. The cast comes first so that the product is
            // computed in 64 bits.
            int64_t interval = static_cast<int64_t>(keepAliveSession_->sessionTimeout_s) * 1000000 / 2;
            if (interval < 1000000) interval = 1000000;
            if (now - lastSent_us_ >= interval) keepAlive = keepAliveSession_;
        }
    }
    for (auto &p : expired) fail(p, kTimeout, "no answer within the time limit");
    if (keepAlive != nullptr) {
        ResponseHandler onAnswer = [this](const Result &r) {
            // 405/501: the server has no GET_PARAMETER; OPTIONS from now on.
            if (r.code == 405 || r.code == 501 || r.code == 551) getParameterUnsupported_ = true;
        };
        // The flag is set by the answer to an earlier keep-alive. This OPTIONS is built by hand
        // because it needs the session's URL and id, which sendOptionsCommand() does not send.
        if (getParameterUnsupported_) {
            auto p = std::make_shared<Pending>();
            p->method = "OPTIONS";
            p->url = sessionUrl(*keepAlive);
            p->sessionId = keepAlive->sessionId;
            p->handler = [](const Result &) {};
            sendRequest(p);
        } else {
            sendGetParameterCommand(*keepAlive, "", onAnswer);
        }
    }
}

// ---------------------------------------------------------------------------
// Sending

std::string RTSPClient::authorizationLocked(const std::string &method, const std::string &uri) {
    // The caller holds lock_, as the nonce count changes here. Until a 401 has chosen a scheme the
    // result is empty, so the first request goes out without credentials.
    if (authScheme_ == AuthScheme::Basic) return basicAuthorization(user_, password_);
    if (authScheme_ != AuthScheme::Digest) return std::string();
    // One client nonce per request, and a nonce count with qop "auth".
    bool qopAuth = digestUsesQopAuth(digest_);
    std::string cnonce = qopAuth || digestUsesSessionKey(digest_) ? makeClientNonce() : std::string();
    // The count is raised before use, so the first request on a nonce carries 1, the next 2;
    // handleAuthChallenge() sets it back to 0 when it takes over a new challenge.
    uint32_t nonceCount = qopAuth ? ++nonceCount_ : 0;
    return digestAuthorization(digest_, user_, password_, method, uri, nonceCount, cnonce);
}

std::string RTSPClient::buildRequestLocked(const Pending &p, uint32_t cseq) {
    std::string r = p.method + " " + p.url + " RTSP/1.0\r\n";
    r += "CSeq: " + std::to_string(cseq) + "\r\n";
    if (!p.sessionId.empty()) r += "Session: " + p.sessionId + "\r\n";
    std::string auth = authorizationLocked(p.method, p.url);
    if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
    OPENSSL_cleanse(auth.data(), auth.size());
    r += "User-Agent: " + userAgent_ + "\r\n";
    for (const auto &h : p.headers) r += h.first + ": " + h.second + "\r\n";
    if (!p.body.empty()) r += "Content-Length: " + std::to_string(p.body.size()) + "\r\n";
    r += "\r\n";
    r += p.body;
    return r;
}

bool RTSPClient::writeAllLocked(const uint8_t *data, size_t size, std::string &error) {
    // Writes all of it or reports failure; the caller holds lock_ throughout, which keeps requests
    // and interleaved frames from mixing on the wire. The 5 s limit covers the whole write, not
    // each wait.
    size_t off = 0;
    int64_t deadline = now_us() + 5000000;
    while (off < size) {
        ssize_t n = ::send(socket_, data + off, size - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            int64_t left = deadline - now_us();
            if (left <= 0) {
                error = "connection stalled while sending";
                return false;
            }
            // The division rounds down: with 400 us left it gives 0, and the added 1 makes poll()
            // wait 1 ms instead of returning at once and spinning.
            pollfd pfd{socket_, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(left / 1000) + 1);
            continue;
        }
        error = std::string("send failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void RTSPClient::sendInterleaved(uint8_t channel, const uint8_t *data, size_t size) {
    if (size > 65535) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (socket_ < 0) return;
    std::vector<uint8_t> frame(4 + size);
    frame[0] = '$';
    frame[1] = channel;
    // High byte first: a size of 300 is written as 1 and 44.
    frame[2] = static_cast<uint8_t>(size >> 8);
    frame[3] = static_cast<uint8_t>(size);
    std::memcpy(frame.data() + 4, data, size);
    std::string error;
    writeAllLocked(frame.data(), frame.size(), error);
}

uint32_t RTSPClient::sendRequest(std::shared_ptr<Pending> p) {
    // Returns the CSeq, or 0 when the request could not be sent; in that case the handler has
    // already run with the error, and a caller must not report the failure a second time.
    std::string error;
    uint32_t cseq = 0;
    {
        // The entry in pending_ and the write share one lock, so a reader on another thread cannot
        // look for the answer's CSeq before it is there. The mutex is recursive, since
        // connectIfNeeded() takes it again.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!connectIfNeeded(error)) {
            // fall through to fail() outside the lock
        } else {
            cseq = nextCSeq_++;
            p->cseq = cseq;
            // Set anew for each send, so a request repeated after a 401 gets the full time again.
            p->deadline_us = now_us() + (p->method == "TEARDOWN" ? policies_.teardownTimeout_us
                                                                 : policies_.requestTimeout_us);
            std::string text = buildRequestLocked(*p, cseq);
            if (verbosity_ > 0 && env().taskScheduler().isLoopThread()) {
                env() << "Sending request: " << p->method.c_str() << " " << p->url.c_str() << " (CSeq "
                      << cseq << ")\n";
            }
            pending_[cseq] = p;
            bool ok = writeAllLocked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), error);
            OPENSSL_cleanse(text.data(), text.size());
            if (!ok) {
                pending_.erase(cseq);
                cseq = 0;
            } else {
                lastSent_us_ = now_us();
            }
        }
    }
    if (cseq == 0) {
        fail(p, kTransportError, error);
        return 0;
    }
    return cseq;
}

void RTSPClient::fail(const std::shared_ptr<Pending> &p, int code, const std::string &message) {
    Result r;
    r.code = code;
    r.message = message;
    finish(p, r);
}

void RTSPClient::finish(const std::shared_ptr<Pending> &p, Result &r) {
    // Last stop of a request. A failure gets its context in front, for example SETUP, the URL and
    // (CSeq 3) failed: 454 Session Not Found. The CSeq is left out when the request was never
    // numbered, as when connecting failed.
    if (!r.ok()) {
        std::string context = p->method + " " + p->url;
        if (p->cseq != 0) context += " (CSeq " + std::to_string(p->cseq) + ")";
        r.message = context + " failed: " + r.message;
    } else if (r.message.empty()) {
        r.message = "OK";
    }
    // The message is stored before the handler runs, so lastResultMsg() already gives this outcome
    // inside it.
    setResult(r.message);
    if (p->handler) p->handler(r);
}

// ---------------------------------------------------------------------------
// Receiving

void RTSPClient::handleInterleaved(uint8_t channel, const uint8_t *data, size_t size) {
    // afterSetup() fills the map, so frames that come before the SETUP answer is handled are
    // counted and dropped. No lock is taken here: code that changes channels_ must run on the
    // thread that reads the socket.
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
        ++unknownChannelFrames_;
        return;
    }
    MediaSubsession *s = it->second.subsession;
    if (it->second.rtcp) {
        if (s->rtcpInstance() != nullptr) s->rtcpInstance()->handleInterleavedPacket(data, size);
    } else if (s->rtpSource() != nullptr) {
        s->rtpSource()->handleInterleavedPacket(data, size);
    }
}

void RTSPClient::handleMessage(RtspMessage &&msg) {
    if (!msg.isResponse) {
        // The server asks us something (some send OPTIONS as their own
        // keep-alive). Answer what we can; the rest is not implemented.
        auto cseq = msg.cseq();
        if (!cseq) return;
        std::string reply =
            iequals(msg.method, "OPTIONS")
                ? "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(*cseq) + "\r\nPublic: OPTIONS\r\n\r\n"
                : "RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(*cseq) + "\r\n\r\n";
        std::lock_guard<std::recursive_mutex> g(lock_);
        std::string error;
        if (socket_ >= 0)
            writeAllLocked(reinterpret_cast<const uint8_t *>(reply.data()), reply.size(), error);
        return;
    }
    std::shared_ptr<Pending> p;
    auto cseq = msg.cseq();
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!cseq) {
            // We cannot tell which request this answers; the oldest one
            // fails rather than taking an answer that may not be its own.
            if (pending_.empty()) return;
            p = pending_.begin()->second;
            pending_.erase(pending_.begin());
        } else {
            auto it = pending_.find(*cseq);
            if (it == pending_.end()) return;  // late answer to a timed-out or forgotten request
            p = it->second;
            pending_.erase(it);
        }
    }
    if (!cseq) {
        fail(p, kProtocolError, "answer without CSeq");
        return;
    }
    handleResponse(p, std::move(msg));
}

bool RTSPClient::handleAuthChallenge(const std::shared_ptr<Pending> &p, const RtspMessage &msg) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (user_.empty() && password_.empty()) return false;
    // At most two repeats, for instance one with credentials for the first nonce and another when
    // the server declares that nonce stale. A third 401 goes to the caller.
    if (p->authAttempts >= 2) return false;
    AuthChallenges offered = parseAuthChallenges(msg);
    // Digest is taken whenever it is offered. Basic needs the policy's consent, and a second 401
    // under it is final, as there is no nonce that could have changed.
    if (offered.digest) {
        // A second 401 for the same nonce means the credentials are wrong,
        // unless the server says the nonce went stale.
        if (p->authAttempts > 0 && authScheme_ == AuthScheme::Digest && offered.digest->nonce == digest_.nonce &&
            !offered.digest->stale)
            return false;
        authScheme_ = AuthScheme::Digest;
        digest_ = *offered.digest;
        nonceCount_ = 0;
    } else if (offered.basic && policies_.allowBasicAuth) {
        if (p->authAttempts > 0 && authScheme_ == AuthScheme::Basic) return false;
        authScheme_ = AuthScheme::Basic;
    } else {
        return false;
    }
    ++p->authAttempts;
    return true;
}

bool RTSPClient::checkSession(const Pending &p, Result &r) {
    // Compares the answer's session with the one the request was sent for; there is nothing to
    // compare before the first SETUP or when the policy is off. On a mismatch r itself becomes an
    // error, so a caller may ignore the return value.
    if (p.sessionId.empty() || !policies_.rejectForeignSession) return true;
    const std::string *s = r.response.header("Session");
    if (s == nullptr) return true;  // many servers leave it out
    std::string id = sessionIdOf(*s);
    if (id == p.sessionId) return true;
    r.code = kProtocolError;
    r.message = "answer names session \"" + id + "\", ours is \"" + p.sessionId + "\"";
    return false;
}

void RTSPClient::handleResponse(const std::shared_ptr<Pending> &p, RtspMessage &&msg) {
    if (verbosity_ > 0) {
        env() << "Received answer to " << p->method.c_str() << " (CSeq " << p->cseq << "): " << msg.statusCode
              << " " << msg.reason.c_str() << "\n";
    }
    // The handler does not run for this answer: the same Pending goes back through sendRequest(),
    // and the handler gets the outcome of the repeat.
    if (msg.statusCode == 401 && handleAuthChallenge(p, msg)) {
        sendRequest(p);  // same request, new CSeq, with credentials
        return;
    }
    Result r;
    r.code = msg.statusCode;
    r.response = std::move(msg);
    if (!r.ok()) {
        r.message = std::to_string(r.code) + " " + r.response.reason;
        finish(p, r);
        return;
    }
    // These steps may turn a 200 into kProtocolError by changing r, and finish() then treats it as
    // a failure.
    if (p->method == "DESCRIBE")
        afterDescribe(*p, r);
    else if (p->method == "SETUP")
        afterSetup(*p, r);
    else if (p->method == "PLAY")
        afterPlay(*p, r);
    else
        checkSession(*p, r);
    finish(p, r);
}

void RTSPClient::afterDescribe(Pending &p, Result &r) {
    DescribeAnswer answer = parseDescribeAnswer(r.response, parsedUrl_, p.url);
    if (!answer.error.empty()) {
        r.code = kProtocolError;
        r.message = answer.error;
        return;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    baseUrl_ = answer.baseUrl;
}

std::string RTSPClient::sessionUrl(const MediaSession &session) const {
    if (!session.controlUrl.empty()) return session.controlUrl;
    std::string base = session.baseUrl.empty() ? baseUrl() : session.baseUrl;
    return resolveControlUrl(base, session.description().control);
}

void RTSPClient::afterSetup(Pending &p, Result &r) {
    if (p.subsession == nullptr) {
        r.code = kProtocolError;
        r.message = "the media session was closed before the answer came";
        return;
    }
    MediaSubsession &sub = *p.subsession;
    MediaSession &session = sub.parentSession();
    SetupAnswer answer =
        parseSetupAnswer(r.response, p.requestedTcp, session.sessionId, policies_.followSessionIdChange);
    if (answer.sessionIdChanged && verbosity_ > 0) env() << "Server changed the session id between SETUPs\n";
    if (!answer.error.empty()) {
        r.code = kProtocolError;
        r.message = answer.error;
        return;
    }
    const TransportHeader *t = &answer.transport;
    // Later SETUPs of the same session send this id, which ties its media into one session on the
    // server; sweep() derives the keep-alive interval from the time-out.
    session.sessionId = answer.sessionId;
    session.sessionTimeout_s = answer.timeout_s;
    sub.sessionId = answer.sessionId;
    sub.setUp = true;
    sub.streamingOverTcp = p.requestedTcp;
    if (t->ssrc && sub.rtpSource() != nullptr) sub.rtpSource()->expectSsrc(*t->ssrc);
    if (p.requestedTcp) {
        // The server may pick other channels than those we proposed.
        if (t->interleaved) {
            sub.rtpChannelId = t->interleaved->first;
            sub.rtcpChannelId = t->interleaved->second;
        }
        // Registered after the server's choice was taken over: with 0-1 proposed and 2-3 answered,
        // frames arrive on 2 and 3.
        channels_[sub.rtpChannelId] = Channel{&sub, false};
        channels_[sub.rtcpChannelId] = Channel{&sub, true};
        if (sub.rtpSource() != nullptr) sub.rtpSource()->useInterleaved();
        if (sub.rtcpInstance() != nullptr) {
            // Copied by value, as the lambda outlives this call. It also keeps a raw pointer to
            // this client, which has to exist for as long as the RTCP instance sends.
            uint8_t ch = sub.rtcpChannelId;
            sub.rtcpInstance()->useInterleaved(
                [this, ch](const uint8_t *data, size_t size) { sendInterleaved(ch, data, size); });
        }
    } else {
        sockaddr_storage server = peer_;
        // The server may stream from another of its addresses.
        if (!t->source.empty()) {
            sockaddr_storage src{};
            // inet_pton() takes numeric addresses alone; a host name or other text fails both
            // tests and leaves the RTSP peer in place.
            if (::inet_pton(AF_INET, t->source.c_str(), &reinterpret_cast<sockaddr_in *>(&src)->sin_addr) ==
                1) {
                src.ss_family = AF_INET;
                server = src;
            } else if (::inet_pton(AF_INET6, t->source.c_str(),
                                   &reinterpret_cast<sockaddr_in6 *>(&src)->sin6_addr) == 1) {
                src.ss_family = AF_INET6;
                server = src;
            }
        }
        if (sub.rtpSource() != nullptr) sub.rtpSource()->setAllowedSender(server);
        if (t->serverPorts) {
            sub.serverPortNum = t->serverPorts->first;
            // With server ports 6970-6971, reports go to 6971 and the empty datagram below to
            // 6970. setServerAddress() has to come before sendReport(), since a report without an
            // address is dropped.
            sockaddr_storage rtcpAddr = server;
            setPort(rtcpAddr, t->serverPorts->second);
            if (sub.rtcpInstance() != nullptr) sub.rtcpInstance()->setServerAddress(rtcpAddr);
            if (policies_.punchNatHoles && sub.rtpSource() != nullptr && sub.rtpSource()->socketNum() >= 0) {
                // Sending first from both local sockets makes a NAT on the way open a mapping for
                // each, through which the server's packets can then come in.
                sockaddr_storage rtpAddr = server;
                setPort(rtpAddr, t->serverPorts->first);
                socklen_t len = rtpAddr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                ::sendto(sub.rtpSource()->socketNum(), "", 0, MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr *>(&rtpAddr), len);
                if (sub.rtcpInstance() != nullptr) sub.rtcpInstance()->sendReport();
            }
        }
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    // One pointer, so the session set up last is the one kept alive. It is set after success
    // alone: before that there is no id to send.
    keepAliveSession_ = &session;
}

void RTSPClient::afterPlay(Pending &p, Result &r) {
    if (!checkSession(p, r)) return;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        playAnswered_ = true;
    }
    const std::string *ri = r.response.header("RTP-Info");
    if (ri == nullptr || p.session == nullptr) return;
    for (const RtpInfoEntry &e : parseRtpInfo(*ri)) {
        if (!e.ssrc) continue;
        for (const auto &sub : p.session->subsessions()) {
            // RTP-Info may name a stream by its full URL or just its tail: trackID=1 matches a
            // control URL ending in /trackID=1. An empty URL on either side matches nothing.
            const std::string &cu = sub->controlUrl;
            bool match = !cu.empty() &&
                         (e.url == cu || (cu.size() >= e.url.size() && !e.url.empty() &&
                                          cu.compare(cu.size() - e.url.size(), e.url.size(), e.url) == 0));
            if (match && sub->rtpSource() != nullptr) sub->rtpSource()->expectSsrc(*e.ssrc);
        }
    }
}

// ---------------------------------------------------------------------------
// Commands

uint32_t RTSPClient::sendDescribeCommand(ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "DESCRIBE";
    p->url = url_;
    p->headers.emplace_back("Accept", "application/sdp");
    p->handler = std::move(handler);
    return sendRequest(p);
}

uint32_t RTSPClient::sendOptionsCommand(ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "OPTIONS";
    p->url = url_;
    p->handler = std::move(handler);
    return sendRequest(p);
}

uint32_t RTSPClient::sendSetupCommand(MediaSubsession &sub, bool streamUsingTCP, ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    MediaSession &session = sub.parentSession();
    // One hook per session, however many subsessions are set up. It is needed before the request
    // exists, because Pending, channels_ and keepAliveSession_ will hold raw pointers into the
    // session.
    if (std::find(hookedSessions_.begin(), hookedSessions_.end(), &session) == hookedSessions_.end()) {
        hookedSessions_.push_back(&session);
        session.addDestroyHook(this, [this, s = &session] { forgetSession(s); });
    }
    if (session.baseUrl.empty()) session.baseUrl = baseUrl();
    if (session.controlUrl.empty())
        session.controlUrl = resolveControlUrl(session.baseUrl, session.description().control);
    // A session-level control that is an absolute URL is the base of the
    // media controls (RFC 2326 C.1.1).
    std::string mediaBase = session.baseUrl;
    const std::string &sc = session.description().control;
    if (istartsWith(sc, "rtsp://")) mediaBase = sc;
    sub.controlUrl = resolveControlUrl(mediaBase, sub.controlPath());
    p->method = "SETUP";
    p->url = sub.controlUrl;
    p->sessionId = session.sessionId;
    p->subsession = &sub;
    p->session = &session;
    p->requestedTcp = streamUsingTCP;
    std::string transport;
    if (streamUsingTCP) {
        // Channels go out in pairs, RTP then RTCP. The sum is an int, so the casts bring it back
        // to the 8-bit channel field: after 254 and 255 the next pair starts at 0.
        sub.rtpChannelId = nextChannel_;
        sub.rtcpChannelId = static_cast<uint8_t>(nextChannel_ + 1);
        nextChannel_ = static_cast<uint8_t>(nextChannel_ + 2);
        transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(sub.rtpChannelId) + "-" +
                    std::to_string(sub.rtcpChannelId);
    } else {
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(sub.clientPortNum()) + "-" +
                    std::to_string(sub.clientRtcpPortNum());
    }
    p->headers.emplace_back("Transport", transport);
    p->handler = std::move(handler);
    return sendRequest(p);
}

uint32_t RTSPClient::sendPlayCommand(MediaSession &session, double start, double end, float scale,
                                     ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "PLAY";
    p->url = sessionUrl(session);
    p->sessionId = session.sessionId;
    p->session = &session;
    // Numbers in the protocol always use a decimal point, whatever the
    // process locale says.
    char range[64];
    // A negative start sends no Range header, and a negative end leaves the range open: 10 and -1
    // give npt=10.000-, while 10 and 20.5 give npt=10.000-20.500.
    if (start >= 0) {
        if (end >= 0)
            std::snprintf(range, sizeof range, "npt=%.3f-%.3f", start, end);
        else
            std::snprintf(range, sizeof range, "npt=%.3f-", start);
        std::string r(range);
        // snprintf() writes the locale's separator, so 10,000 becomes 10.000 here; the format
        // produces no other comma.
        for (char &c : r)
            if (c == ',') c = '.';
        p->headers.emplace_back("Range", r);
    }
    if (scale != 1.0f) {
        char s[32];
        std::snprintf(s, sizeof s, "%f", static_cast<double>(scale));
        std::string v(s);
        for (char &c : v)
            if (c == ',') c = '.';
        p->headers.emplace_back("Scale", v);
    }
    p->handler = std::move(handler);
    return sendRequest(p);
}

uint32_t RTSPClient::sendPauseCommand(MediaSession &session, ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "PAUSE";
    p->url = sessionUrl(session);
    p->sessionId = session.sessionId;
    p->session = &session;
    p->handler = std::move(handler);
    return sendRequest(p);
}

uint32_t RTSPClient::sendTeardownCommand(MediaSession &session, ResponseHandler handler) {
    // The BYEs go first: with interleaved transport they share the connection, and after TEARDOWN
    // the server may close it.
    for (const auto &sub : session.subsessions())
        if (sub->setUp && sub->rtcpInstance() != nullptr) sub->rtcpInstance()->sendBye();
    auto p = std::make_shared<Pending>();
    p->method = "TEARDOWN";
    p->url = sessionUrl(session);
    p->sessionId = session.sessionId;
    p->session = &session;
    p->handler = std::move(handler);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Cleared before the request goes out, so that sweep() sends no keep-alive for a session
        // being closed.
        if (keepAliveSession_ == &session) keepAliveSession_ = nullptr;
    }
    uint32_t cseq = sendRequest(p);
    // Must follow the request's copy of the id: an authenticated repeat of the TEARDOWN still
    // names the session through p->sessionId. Clearing it lets a later SETUP start a new session,
    // even if this request failed.
    session.sessionId.clear();
    return cseq;
}

uint32_t RTSPClient::sendSetParameterCommand(MediaSession &session, const std::string &name,
                                             const std::string &value, ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "SET_PARAMETER";
    p->url = sessionUrl(session);
    p->sessionId = session.sessionId;
    p->session = &session;
    p->handler = std::move(handler);
    // A line break in either would let the caller's text add headers or a
    // whole request of its own.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
        fail(p, kProtocolError, "parameter name or value not allowed in a header line");
        return 0;
    }
    p->headers.emplace_back(name, value);
    return sendRequest(p);
}

uint32_t RTSPClient::sendGetParameterCommand(MediaSession &session, const std::string &name,
                                             ResponseHandler handler) {
    auto p = std::make_shared<Pending>();
    p->method = "GET_PARAMETER";
    p->url = sessionUrl(session);
    p->sessionId = session.sessionId;
    p->session = &session;
    p->handler = std::move(handler);
    // Without a name there is no body; sweep() uses that form as a keep-alive.
    if (!name.empty()) {
        p->headers.emplace_back("Content-Type", "text/parameters");
        p->body = name + "\r\n";
    }
    return sendRequest(p);
}

// ---------------------------------------------------------------------------
// Blocking forms

bool RTSPClient::wait(const std::shared_ptr<WaitState> &w, int64_t timeout_us) {
    // w->result holds the outcome in both branches; when the loop is driven here the return value
    // is true even after a time-out, so callers go by the result.
    TaskScheduler &sched = env().taskScheduler();
    if (sched.mayDriveLoop()) {
        // Drive the loop ourselves; the sweep task ends it at the latest at
        // the request's deadline, the guard task below if even that fails.
        struct Guard {
            std::shared_ptr<WaitState> w;
        } guard{w};
        // With a limit of 10 s the sweep normally fails the request by about 10.5 s, and this
        // guard would fire at 11 s.
        auto token = sched.scheduleDelayedTask(
            timeout_us + 1000000,
            [](void *g) {
                auto *gd = static_cast<Guard *>(g);
                std::lock_guard<std::mutex> l(gd->w->m);
                if (!gd->w->done) {
                    gd->w->result.code = kTimeout;
                    gd->w->result.message = "no answer within the time limit";
                    gd->w->done = 1;
                }
            },
            &guard);
        sched.doEventLoop(&w->done);
        // Needed before guard leaves scope, as the task holds its address.
        sched.unscheduleDelayedTask(token);
        return true;
    }
    // On any other thread the loop's owner runs the handler, which notifies cv. wait_for() gives
    // up the mutex while sleeping, so the handler can take it, and the predicate covers an answer
    // that came before the wait began.
    std::unique_lock<std::mutex> l(w->m);
    bool done =
        w->cv.wait_for(l, std::chrono::microseconds(timeout_us + 1000000), [&] { return w->done != 0; });
    if (!done) {
        w->result.code = kTimeout;
        w->result.message = "no answer within the time limit";
    }
    return done;
}

bool RTSPClient::runBlocking(const std::function<uint32_t(ResponseHandler)> &send, Result &out,
                             int64_t timeout_us, bool waitForResponse) {
    auto w = std::make_shared<WaitState>();
    uint32_t cseq = send([w](const Result &r) {
        std::lock_guard<std::mutex> l(w->m);
        w->result = r;
        w->done = 1;
        w->cv.notify_all();
    });
    if (cseq == 0) {
        // The request failed before it was written; its handler has run.
        std::lock_guard<std::mutex> l(w->m);
        out = w->result;
        if (out.message.empty()) out.message = lastResultMsg();
        if (out.code == 0) out.code = kTransportError;
        setResult(out.message);
        return false;
    }
    if (!waitForResponse) {
        // 200 means here that the request was written, not that the server agreed; a later failure
        // still reaches lastResultMsg() through finish().
        out.code = 200;
        return true;
    }
    wait(w, timeout_us);
    std::lock_guard<std::mutex> l(w->m);
    out = w->result;
    // A time-out set by wait() has not passed through finish(), so its message is recorded here.
    if (!out.ok()) setResult(out.message);
    return out.ok();
}

bool RTSPClient::describe(std::string &sdpDescription) {
    Result r;
    if (!runBlocking([this](ResponseHandler h) { return sendDescribeCommand(std::move(h)); }, r,
                     policies_.requestTimeout_us))
        return false;
    sdpDescription = r.response.body;
    return true;
}

bool RTSPClient::options(std::string &publicMethods) {
    Result r;
    if (!runBlocking([this](ResponseHandler h) { return sendOptionsCommand(std::move(h)); }, r,
                     policies_.requestTimeout_us))
        return false;
    const std::string *pub = r.response.header("Public");
    publicMethods = pub != nullptr ? *pub : std::string();
    return true;
}

bool RTSPClient::setupSubsession(MediaSubsession &subsession, bool streamUsingTCP, Result *outcome) {
    Result r;
    bool ok = runBlocking(
        [&](ResponseHandler h) { return sendSetupCommand(subsession, streamUsingTCP, std::move(h)); }, r,
        policies_.requestTimeout_us);
    // Copied on failure too, so the caller can tell a refusal such as 461 from a lost connection.
    if (outcome != nullptr) *outcome = r;
    return ok;
}

bool RTSPClient::playMediaSession(MediaSession &session, double start, double end, float scale,
                                  bool waitForResponse) {
    Result r;
    // Capturing by reference holds even without waiting: runBlocking() calls this lambda before it
    // returns, and what stays behind is the handler, which owns its state.
    return runBlocking(
        [&](ResponseHandler h) { return sendPlayCommand(session, start, end, scale, std::move(h)); }, r,
        policies_.requestTimeout_us, waitForResponse);
}

bool RTSPClient::pauseMediaSession(MediaSession &session, bool waitForResponse) {
    Result r;
    return runBlocking([&](ResponseHandler h) { return sendPauseCommand(session, std::move(h)); }, r,
                       policies_.requestTimeout_us, waitForResponse);
}

bool RTSPClient::teardownMediaSession(MediaSession &session) {
    Result r;
    bool ok = runBlocking([&](ResponseHandler h) { return sendTeardownCommand(session, std::move(h)); }, r,
                          policies_.teardownTimeout_us);
    return ok;
}

bool RTSPClient::setMediaSessionParameter(MediaSession &session, const char *name, const char *value,
                                          bool waitForResponse) {
    Result r;
    // A null name becomes empty and is then refused by sendSetParameterCommand(); a null value is
    // sent as an empty one.
    std::string n = name != nullptr ? name : "", v = value != nullptr ? value : "";
    return runBlocking(
        [&](ResponseHandler h) { return sendSetParameterCommand(session, n, v, std::move(h)); }, r,
        policies_.requestTimeout_us, waitForResponse);
}

bool RTSPClient::getMediaSessionParameter(MediaSession &session, const char *name, std::string &value) {
    Result r;
    std::string n = name != nullptr ? name : "";
    if (!runBlocking([&](ResponseHandler h) { return sendGetParameterCommand(session, n, std::move(h)); }, r,
                     policies_.requestTimeout_us))
        return false;
    // The raw body: an answer of the form name: value comes back whole, not just the value.
    value = r.response.body;
    return true;
}

}  // namespace corvane::rtsp
