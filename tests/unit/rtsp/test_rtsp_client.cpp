// The RTSP client against a scripted server on a loopback address: the exact
// requests it sends, how it takes malformed answers, authentication,
// requests from other threads while the loop reads interleaved media, and
// keep-alive.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"
#include "scripted_rtsp_server.h"

using namespace corvane::rtsp;

namespace {

using corvane::test::RtspRequest;
using corvane::test::ScriptedRtspServer;
using Reply = ScriptedRtspServer::Reply;

// The control attribute is relative, so the SETUP URL depends on the base URL the client derived
// from the DESCRIBE answer. Payload type 96 is the one MediaAfterPlay puts in its packets.
const std::string kSdp =
    "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// Repeats the CSeq of the request so that the client can match the answer. Each line in `headers`
// must bring its own CRLF, because the blank line that ends the header section is appended
// directly after them. Content-Length is written only for a non-empty body.
std::string ok(const RtspRequest &req, const std::string &headers = "", const std::string &body = "") {
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + req.header("CSeq") + "\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Answers the usual requests of a session.
std::string usualAnswer(const RtspRequest &req) {
    // The base is the request URL plus a slash: SETUP then goes to that base followed by track1,
    // and PLAY to the base itself, slash included.
    if (req.method == "DESCRIBE")
        return ok(req, "Content-Type: application/sdp\r\nContent-Base: " + req.url + "/\r\n", kSdp);
    // The timeout is a parameter of the header, not part of the session id: later requests must
    // carry 12345678 alone.
    if (req.method == "SETUP")
        return ok(req, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678;timeout=60\r\n");
    if (req.method == "PLAY") return ok(req, "Session: 12345678\r\nRTP-Info: url=track1;seq=1;rtptime=0\r\n");
    return ok(req, "Session: 12345678\r\n");
}

// What a test answers to its request number `index` (from 0): "" keeps the
// usual answer above, "-" sends none.
using Answer = std::function<std::string(const RtspRequest &, int index)>;

// The server of these tests: their usual answers, replaced where `answer`
// says; the connection is closed after the answer to request `closeAfter`.
ScriptedRtspServer::Policy answering(Answer answer, int closeAfter = -1) {
    // The counter sits behind a shared_ptr because the policy may be copied: all copies then count
    // the same requests. A plain int captured by value could not be incremented in this
    // non-mutable lambda either.
    auto next = std::make_shared<int>(0);  // the policy runs on the server's thread only
    return [answer = std::move(answer), closeAfter, next](const RtspRequest &req) {
        // The index advances for every request, also for one that is then left unanswered. It
        // starts at 0, so the default closeAfter of -1 never matches and the connection stays
        // open.
        const int index = (*next)++;
        const std::string text = answer(req, index);
        if (text == "-") return Reply{Reply::Ignore, ""};
        return Reply{Reply::Answer, text.empty() ? usualAnswer(req) : text, index == closeAfter};
    };
}

// Interleaved RTP on track 1 every 2 ms once PLAY was answered (SSRC 1,
// sequence numbers from 0, 2000 packets at most), leaving out skipSeq.
class MediaAfterPlay {
  public:
    // The thread keeps a reference to the server, so the server must outlive this object. The
    // tests declare the server first, then the media, then the client, and destruction runs in the
    // opposite order.
    explicit MediaAfterPlay(ScriptedRtspServer &server, int skipSeq = -1)
        : thread_([this, &server, skipSeq] {
              // Waiting in slices of 50 ms lets the thread notice stop_ when a test ends before
              // PLAY was requested; one long wait would hold up the join in the destructor.
              while (!stop_ && !server.waitForCount("PLAY", 1, std::chrono::milliseconds(50))) {
              }
              for (int i = 0; i < 2000 && !stop_; ++i) {
                  // The number is used up but nothing is sent or counted, so the receiver sees a
                  // gap: with skipSeq 5 it gets 0 to 4, then 6.
                  if (i == skipSeq) continue;
                  std::vector<uint8_t> rtp(12, 0);  // time stamp 0
                  // Version 2 with no padding, extension or CSRC entries, so the header is exactly
                  // the 12 bytes allocated and the packet has no payload.
                  rtp[0] = 0x80;
                  rtp[1] = 96;
                  // The sequence number is in network byte order: 300 becomes 0x01, 0x2C.
                  rtp[2] = static_cast<uint8_t>(i >> 8);
                  rtp[3] = static_cast<uint8_t>(i);
                  rtp[11] = 1;  // SSRC
                  ++sent_;  // counted before it leaves: a report may come back before the next line
                  server.sendRtp(1, rtp);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    // The flag has to be set before the join, or the join would last until the sending loop ran
    // out. Without a join, destroying the running std::thread would terminate the process.
    ~MediaAfterPlay() {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_; }

  private:
    // Members are initialised in the order of declaration. The thread comes last because its
    // function reads stop_ and sent_ as soon as it starts.
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// The texts of the requests the server received, in order.
std::vector<std::string> texts(ScriptedRtspServer &server) {
    std::vector<std::string> out;
    for (const auto &r : server.requests()) out.push_back(r.text);
    return out;
}

// One client with its own event loop. The environment holds a reference to the scheduler, so
// `sched` must stay declared before `env`: it is then built first and destroyed last.
struct Client {
    std::unique_ptr<TaskScheduler> sched = TaskScheduler::createNew();
    UsageEnvironment env{*sched};
    RTSPClient *client = nullptr;
    MediaSession *session = nullptr;
    explicit Client(const std::string &url) {
        client = RTSPClient::createNew(env, url.c_str(), 0, "QN_MediaPlayer");
    }
    // Closes the session before the client it was set up through. Both are closed while env and
    // sched still exist, since members are destroyed only after this body has run.
    ~Client() {
        Medium::close(session);
        Medium::close(client);
    }
    // DESCRIBE + SETUP over interleaved TCP.
    bool open() {
        // Stops at the first step that fails and leaves the reason in the environment's result
        // message, which the tests print. The session is stored in the member as soon as it
        // exists, so the destructor closes it even when a later step fails.
        std::string sdp;
        if (!client->describe(sdp)) return false;
        session = MediaSession::createNew(env, sdp.c_str());
        if (session == nullptr) return false;
        // The first subsession is the only one, as kSdp describes a single medium.
        auto &sub = *session->subsessions()[0];
        if (!sub.initiate(client->localAddress())) return false;
        // `true` asks for interleaved TCP, which the tests see as the RTP/AVP/TCP Transport line
        // of the SETUP.
        return client->setupSubsession(sub, true);
    }
};

// Lower-case hex, as digest authentication needs it, because the hex text itself is hashed again.
// The 16 digest bytes give 32 digits; each snprintf writes two and a terminator that the next call
// overwrites, so the buffer needs 33.
std::string md5(const std::string &s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

}  // namespace

// Compares the first four requests byte for byte, so a change in header order, spacing or CSeq
// counting shows up here. The six calls must produce exactly six requests, numbered from 1.
TEST(RtspClient, SendsTheRequestsAServerExpects) {
    ScriptedRtspServer server(answering([](const RtspRequest &, int) { return std::string(); }));
    Client c(server.url());
    ASSERT_TRUE(c.open()) << c.env.getResultMsg();
    ASSERT_TRUE(c.client->playMediaSession(*c.session)) << c.env.getResultMsg();
    ASSERT_TRUE(c.client->setMediaSessionParameter(*c.session, "videoSpeed", "2.000000"));
    ASSERT_TRUE(c.client->pauseMediaSession(*c.session));
    ASSERT_TRUE(c.client->teardownMediaSession(*c.session));
    auto req = texts(server);
    ASSERT_EQ(req.size(), 6u);
    // The trailing slash comes from the Content-Base of usualAnswer, not from the URL given to the
    // client.
    std::string base = server.url() + "/";
    EXPECT_EQ(req[0],
              "DESCRIBE " + server.url() +
                  " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: QN_MediaPlayer\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(req[1], "SETUP " + base +
                          "track1 RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: QN_MediaPlayer\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(req[2], "PLAY " + base +
                          " RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\nUser-Agent: QN_MediaPlayer\r\n"
                          "Range: npt=0.000-\r\n\r\n");
    // One parameter as a header line after Session and User-Agent, no body.
    EXPECT_EQ(req[3], "SET_PARAMETER " + base +
                          " RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\n"
                          "User-Agent: QN_MediaPlayer\r\nvideoSpeed: 2.000000\r\n\r\n");
    // For PAUSE and TEARDOWN only the request line is compared; their headers are left open.
    EXPECT_EQ(req[4].substr(0, req[4].find("\r\n")), "PAUSE " + base + " RTSP/1.0");
    EXPECT_EQ(req[5].substr(0, req[5].find("\r\n")), "TEARDOWN " + base + " RTSP/1.0");

    // Text that would add header lines of its own is refused, nothing sent.
    EXPECT_FALSE(c.client->setMediaSessionParameter(*c.session, "videoSpeed", "1\r\nX-Evil: 1"));
    // A colon in the name would move the border between name and value: "a:b: 1" reads as header
    // "a" with the value "b: 1".
    EXPECT_FALSE(c.client->setMediaSessionParameter(*c.session, "a:b", "1"));
    EXPECT_EQ(server.requests().size(), 6u);
}

namespace {

// Value of one field of an Authorization header ("" when absent).
std::string authField(const std::string &auth, const std::string &key) {
    // The leading space makes the key match as a whole word: a search for "nonce=" alone would
    // also hit the end of "cnonce=". The first field is found too, since a space follows the
    // scheme name.
    size_t at = auth.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    std::string v = auth.substr(at + key.size() + 2);
    // The closing quote is searched from position 1, past the opening one. For "admin" in quotes
    // it stands at 6, so 5 characters are taken from position 1.
    if (!v.empty() && v[0] == '"') return v.substr(1, v.find('"', 1) - 1);
    // An unquoted value ends at the next comma; when it is the last field, find gives npos and
    // substr takes the rest.
    return v.substr(0, v.find(','));
}

std::string base64(const std::string &s) {
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating NUL that its
    // result does not count. The buffer therefore holds the encoding of at most 189 input bytes
    // (252 + 1); the 12 bytes of "admin:s3cret" give 16 characters.
    unsigned char out[256];
    int n =
        EVP_EncodeBlock(out, reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

}  // namespace

// The scripted server accepts any Authorization header, right or wrong. Whether its contents are
// correct is decided only by each case's check, run afterwards on the recorded requests.
TEST(RtspClient, AuthenticationAnswersTheChallengeAndKeepsTheSecretOffTheWire) {
    // The expected Authorization of every request, computed here from RFC
    // 2617 with what the request itself carries (nc, cnonce).
    using Check = std::function<void(const std::string &auth, const RtspRequest &req)>;
    // Builds the check for one digest variant. The two flags are captured by value because the
    // returned function is used long after this call has ended.
    auto digest = [](bool sess, bool qop) -> Check {
        return [sess, qop](const std::string &auth, const RtspRequest &req) {
            // rfind with position 0 can match only at the very start. The ASSERT leaves just this
            // lambda, not the test, and needs it to return void.
            ASSERT_EQ(auth.rfind("Digest ", 0), 0u);  // Digest preferred over Basic
            EXPECT_EQ(authField(auth, "username"), "admin");
            EXPECT_EQ(authField(auth, "realm"), "cams");
            EXPECT_EQ(authField(auth, "uri"), req.url);
            EXPECT_EQ(authField(auth, "opaque"), "op");
            std::string cnonce = authField(auth, "cnonce");
            std::string ha1 = md5("admin:cams:s3cret");
            if (sess) {
                EXPECT_EQ(authField(auth, "algorithm"), "MD5-sess");
                ASSERT_GE(cnonce.size(), 8u);
                // The session variant hashes the hex text of the first hash together with both
                // nonces. The client nonce thus enters the result even without qop, so it must be
                // present in that case too.
                ha1 = md5(ha1 + ":abc123:" + cnonce);
            }
            std::string ha2 = md5(req.method + ":" + req.url);
            if (qop) {
                // The client has to pick plain "auth" also when the server offers "auth,auth-int",
                // as the MD5-sess case does.
                EXPECT_EQ(authField(auth, "qop"), "auth");
                EXPECT_EQ(authField(auth, "response"),
                          md5(ha1 + ":abc123:" + authField(auth, "nc") + ":" + cnonce + ":auth:" + ha2));
            } else {
                // Without qop in the challenge the response has the older form, which leaves out
                // the nonce count, the client nonce and the qop value.
                EXPECT_EQ(authField(auth, "qop"), "");
                EXPECT_EQ(authField(auth, "response"), md5(ha1 + ":abc123:" + ha2));
            }
        };
    };
    struct Case {
        const char *name;
        std::string challenges;  // WWW-Authenticate lines
        bool credentialsInUrl;   // otherwise given with setCredentials
        Check check;
    };
    const std::string basic = "WWW-Authenticate: Basic realm=\"cams\"\r\n";
    const std::vector<Case> cases = {
        {"Digest with qop",
         basic + "WWW-Authenticate: Digest realm=\"cams\", nonce=\"abc123\", qop=\"auth\", opaque=\"op\"\r\n",
         true, digest(false, true)},
        {"Digest MD5-sess with qop",
         "WWW-Authenticate: Digest realm=\"cams\", nonce=\"abc123\", qop=\"auth,auth-int\", opaque=\"op\", "
         "algorithm=MD5-sess\r\n",
         false, digest(true, true)},
        {"Digest MD5-sess without qop",
         "WWW-Authenticate: Digest realm=\"cams\", nonce=\"abc123\", opaque=\"op\", algorithm=MD5-sess\r\n",
         true, digest(true, false)},
        {"Basic only", basic, false,
         [](const std::string &auth, const RtspRequest &) {
             EXPECT_EQ(auth, "Basic " + base64("admin:s3cret"));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedRtspServer server(answering([&](const RtspRequest &req, int) -> std::string {
            // Only a request without Authorization is refused. The first DESCRIBE is therefore
            // sent twice, and a client that did not carry its authentication over to later
            // requests would be refused again and exceed the four expected below.
            if (!req.has("Authorization"))
                return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + req.header("CSeq") + "\r\n" + k.challenges +
                       "\r\n";
            return "";
        }));
        // Credentials given to the client replace those of the URL.
        Client c(server.url("/cam", k.credentialsInUrl ? "admin:s3cret@" : "admin:wrong@"));
        // The URL of these cases holds a wrong password, so the check passes only if the
        // credentials set here were the ones used.
        if (!k.credentialsInUrl) c.client->setCredentials("admin", "s3cret");
        ASSERT_TRUE(c.open()) << c.env.getResultMsg();
        ASSERT_TRUE(c.client->setMediaSessionParameter(*c.session, "stepMode", "1"));
        auto parsed = server.requests();
        // DESCRIBE without and with Authorization, SETUP, SET_PARAMETER.
        ASSERT_EQ(parsed.size(), 4u);
        EXPECT_FALSE(parsed[0].has("Authorization"));
        std::vector<std::string> cnonces;
        // Starts at 1 because the first DESCRIBE went out before any challenge was known.
        for (size_t i = 1; i < parsed.size(); ++i) {
            SCOPED_TRACE(parsed[i].method);
            ASSERT_TRUE(parsed[i].has("Authorization"));
            const std::string auth = parsed[i].header("Authorization");
            k.check(auth, parsed[i]);
            cnonces.push_back(authField(auth, "cnonce"));
        }
        // A fresh client nonce for each request.
        if (!cnonces[0].empty()) {
            EXPECT_NE(cnonces[0], cnonces[1]);
        }
        // The request URL never carries the credentials, and no request text
        // contains the password.
        for (const std::string &r : texts(server)) {
            // This looks for the plain text only: in the Basic case the header does carry the
            // password, encoded in base64.
            EXPECT_EQ(r.find("s3cret"), std::string::npos);
            EXPECT_EQ(r.find("wrong"), std::string::npos);
            EXPECT_EQ(r.find("admin@"), std::string::npos);
        }
        // The SET_PARAMETER keeps its order: Session, Authorization,
        // User-Agent, then the parameter.
        std::string sp = texts(server).back();
        size_t s = sp.find("Session:"), a = sp.find("Authorization:"), u = sp.find("User-Agent:"),
               p = sp.find("stepMode: 1");
        EXPECT_TRUE(s < a && a < u && u < p) << sp;
    }
}

TEST(RtspClient, ContentBaseAndContentLocationDecideTheControlUrls) {
    struct Case {
        const char *name;
        std::string headers;  // of the DESCRIBE answer; {hp} is host:port
        std::string base;     // expected, {hp} likewise
    };
    const std::vector<Case> cases = {
        {"Content-Location alone", "Content-Location: rtsp://{hp}/loc/\r\n", "rtsp://{hp}/loc/"},
        {"Content-Base without scheme", "Content-Base: {hp}/noscheme\r\n", "rtsp://{hp}/noscheme"},
        {"Content-Base wins over Content-Location",
         "Content-Location: rtsp://{hp}/loc/\r\nContent-Base: rtsp://{hp}/base/\r\n", "rtsp://{hp}/base/"},
        {"Content-Base as an absolute path", "Content-Base: /abs/\r\n", "rtsp://{hp}/abs/"},
        {"neither: the request URL", "", "rtsp://{hp}/cam"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The address is known only once the server is up, but the policy already needs it. The
        // policy therefore captures this string by reference, and it is filled in before the
        // client connects and causes the first request.
        std::string hp;
        // Replaces each placeholder, 4 characters long, in its own copy of the text. The loop ends
        // because the inserted host and port contain no placeholder themselves.
        auto fill = [&](std::string t) {
            for (size_t at; (at = t.find("{hp}")) != std::string::npos;) t.replace(at, 4, hp);
            return t;
        };
        ScriptedRtspServer server(answering([&](const RtspRequest &req, int) -> std::string {
            if (req.method != "DESCRIBE") return "";
            return ok(req, "Content-Type: application/sdp\r\n" + fill(k.headers), kSdp);
        }));
        hp = server.url("");
        hp = hp.substr(std::string("rtsp://").size());
        Client c(server.url());
        ASSERT_TRUE(c.open()) << c.env.getResultMsg();
        ASSERT_TRUE(c.client->playMediaSession(*c.session)) << c.env.getResultMsg();
        std::string base = fill(k.base);
        EXPECT_EQ(c.client->baseUrl(), base);
        auto parsed = server.requests();
        ASSERT_EQ(parsed.size(), 3u);
        // A slash is added only when the base lacks one: /noscheme gives /noscheme/track1, while
        // /loc/ gives /loc/track1. PLAY uses the base unchanged in both cases.
        EXPECT_EQ(parsed[1].url, base + (base.back() == '/' ? "" : "/") + "track1");  // SETUP
        EXPECT_EQ(parsed[2].url, base);                                               // PLAY
    }
}

// Each case spoils the answer to one request and leaves those before it as usual. The call must
// then fail with a message that holds the expected reason and names the request.
TEST(RtspClient, MalformedAnswersFailWithTheReason) {
    struct Case {
        const char *name;
        const char *method;  // the request whose answer is replaced
        std::string answer;  // "{cseq}" is replaced; "-" sends nothing
        std::string expected;
        bool closeAfter = false;
    };
    const std::vector<Case> cases = {
        {"missing CSeq", "DESCRIBE", "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nv=0",
         "answer without CSeq"},
        {"truncated SDP", "DESCRIBE",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\nContent-Length: "
         "200\r\n\r\nv=0\r\nm=vid",
         "connection closed", true},
        {"not a session description", "DESCRIBE",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n<b/>",
         "text/html"},
        {"401 without usable credentials", "DESCRIBE",
         "RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\nWWW-Authenticate: Digest realm=\"r\", "
         "nonce=\"n\"\r\n\r\n",
         "401 Unauthorized"},
        {"bad Transport", "SETUP",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 1\r\nTransport: RAW/RAW/UDP;unicast\r\n\r\n",
         "unusable Transport"},
        {"UDP answer to an interleaved request", "SETUP",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 1\r\nTransport: "
         "RTP/AVP;unicast;server_port=1-2\r\n\r\n",
         "not the kind requested"},
        {"SETUP without Session", "SETUP",
         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
         "without Session header"},
        {"wrong Session", "PLAY", "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 999\r\n\r\n",
         "names session \"999\""},
        {"454", "PLAY", "RTSP/1.0 454 Session Not Found\r\nCSeq: {cseq}\r\n\r\n", "454 Session Not Found"},
        {"no answer at all", "PLAY", "-", "no answer within the time limit"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Written on the server's thread and read here, hence atomic. It stays -1 if the replaced
        // request never arrived; the last check uses that to make sure the failure was not an
        // earlier, unrelated one.
        std::atomic<int> target{-1};
        // Position of the method in the usual order of requests. It is used only by the case that
        // closes the connection: the truncated SDP promises 200 bytes, and the close shows the
        // client that the rest will not come.
        int closeIndex = std::string(k.method) == "DESCRIBE" ? 0 : (std::string(k.method) == "SETUP" ? 1 : 2);
        ScriptedRtspServer server(answering(
            [&](const RtspRequest &req, int index) -> std::string {
                if (req.method != k.method) return "";
                target = index;
                std::string a = k.answer;
                size_t at = a.find("{cseq}");
                // The answer meant to lack a CSeq and the "-" have no placeholder and pass
                // unchanged.
                if (at != std::string::npos) a.replace(at, 6, req.header("CSeq"));
                return a;
            },
            k.closeAfter ? closeIndex : -1));
        Client c(server.url());
        // 0.3 s, so that the case without an answer ends quickly.
        c.client->policies().requestTimeout_us = 300000;
        // From here to the end of the loop body this variable hides the function ok(). Failures of
        // DESCRIBE and SETUP show up in open(); for PLAY, open() must succeed before the call
        // under test is made.
        bool ok = c.open();
        if (std::string(k.method) == "PLAY") {
            ASSERT_TRUE(ok) << c.env.getResultMsg();
            ok = c.client->playMediaSession(*c.session);
        }
        EXPECT_FALSE(ok);
        std::string msg = c.env.getResultMsg();
        EXPECT_NE(msg.find(k.expected), std::string::npos) << msg;
        // The context names the request: method and CSeq.
        EXPECT_NE(msg.find(std::string(k.method) + " rtsp://"), std::string::npos) << msg;
        EXPECT_EQ(c.client->lastResultMsg(), msg);
        EXPECT_GE(target, 0);
    }
}

// The main thread runs the loop while a second thread sends requests. The blocking ones return
// only because the loop is running at the same time and takes in their answers between the media
// packets.
TEST(RtspClient, RequestsFromOtherThreadsWhileTheLoopReadsInterleavedMedia) {
    ScriptedRtspServer server(answering([](const RtspRequest &, int) { return std::string(); }));
    MediaAfterPlay media(server);
    Client c(server.url());
    ASSERT_TRUE(c.open()) << c.env.getResultMsg();
    MediaSubsession &sub = *c.session->subsessions()[0];
    ASSERT_TRUE(c.client->playMediaSession(*c.session));

    volatile char stop = 0;
    // The trigger is created before the caller thread starts, since that thread uses its id.
    auto done = c.sched->createEventTrigger([](void *p) { *static_cast<volatile char *>(p) = 1; });
    std::atomic<int> okCount{0};
    std::thread caller([&] {
        // Blocking requests (the loop thread handles the answers) and
        // fire-and-forget ones, as the player's threads send them.
        for (int i = 0; i < 10; ++i) {
            if (c.client->setMediaSessionParameter(*c.session, "videoSpeed", "1.000000")) ++okCount;
            // The last argument `false` means not to wait for the answer, so requests pile up
            // while others are still unanswered.
            if (c.client->pauseMediaSession(*c.session, false)) ++okCount;
            if (c.client->playMediaSession(*c.session, 0, -1, 1.0f, false)) ++okCount;
        }
        // The watch byte is set on the loop thread, through a trigger.
        c.sched->triggerEvent(done, const_cast<char *>(&stop));
    });
    c.sched->doEventLoop(&stop);
    // Triggering the event is the caller's last action, so once the loop has ended the join has no
    // request left to wait for.
    caller.join();
    // Ten rounds of three requests.
    EXPECT_EQ(okCount.load(), 30);
    // Let the last fire-and-forget answers arrive, then check that every
    // request was answered and matched.
    volatile char settle = 0;
    c.sched->scheduleDelayedTask(
        300000, [](void *p) { *static_cast<volatile char *>(p) = 1; }, const_cast<char *>(&settle));
    c.sched->doEventLoop(&settle);
    // DESCRIBE, SETUP and PLAY from the main thread, then the caller's 30.
    EXPECT_EQ(server.requests().size(), 3u + 30u);
    EXPECT_NE(c.client->lastResultMsg().find("OK"), std::string::npos) << c.client->lastResultMsg();
    EXPECT_GT(sub.rtpSource()->receptionStats().packetsReceived, 0u);
    EXPECT_EQ(c.client->unknownChannelFrames(), 0u);
}

TEST(RtspClient, ReceiverReportsReachTheServerOnTheRtcpChannel) {
    ScriptedRtspServer server(answering([](const RtspRequest &, int) { return std::string(); }));
    MediaAfterPlay media(server, /*skipSeq=*/5);
    Client c(server.url());
    ASSERT_TRUE(c.open()) << c.env.getResultMsg();
    ASSERT_TRUE(c.client->playMediaSession(*c.session));

    // RFC 3550 6.4.2 receiver report blocks read from the bytes the server
    // got, in arrival order.
    struct Block {
        uint32_t reporter, ssrc, highest;
        uint8_t fraction;
        int32_t lost;
    };
    // Reads a big-endian 32-bit number. The inner cast to uint8_t matters where char is signed: a
    // byte of 0x80 or more would otherwise be sign-extended and set all the bits above it.
    auto be32 = [](const std::string &b, size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
    };
    // Parses everything received so far anew on each call and takes the first report block of each
    // packet. Unfit packets are recorded as test failures and skipped, so that no read goes past
    // their end.
    auto blocks = [&] {
        std::vector<Block> out;
        for (const auto &[channel, b] : server.interleaved()) {
            EXPECT_EQ(channel, 1);  // the RTCP channel of the SETUP
            // The compound packet starts with the report: V=2, PT 201.
            if (b.size() < 8 || static_cast<uint8_t>(b[1]) != 201) {
                ADD_FAILURE() << "not a receiver report first";
                continue;
            }
            EXPECT_EQ(static_cast<uint8_t>(b[0]) >> 6, 2);
            // The low five bits count the report blocks.
            if ((b[0] & 0x1F) == 0) continue;  // nothing received yet
            // 8 bytes of header and reporter SSRC, plus 24 for one block.
            if (b.size() < 32) {
                ADD_FAILURE() << "short report block";
                continue;
            }
            Block k;
            k.reporter = be32(b, 4);
            k.ssrc = be32(b, 8);
            k.fraction = static_cast<uint8_t>(b[12]);
            // The word at 12 holds the loss fraction in its top byte and the cumulative loss in
            // the lower 24 bits.
            uint32_t lost = be32(b, 12) & 0xFFFFFF;
            // The loss is a signed 24-bit number, negative when duplicates outnumber losses, so
            // bit 23 is extended upwards: 0xFFFFFF becomes 0xFFFFFFFF, which is -1.
            k.lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
            k.highest = be32(b, 16);
            out.push_back(k);
        }
        return out;
    };
    // The loop runs until a report covers the missing packet (the first
    // report comes a second after SETUP), at most 10 s.
    volatile char stop = 0;
    struct Ctx {
        std::function<bool()> done;
        volatile char *stop;
        TaskScheduler *sched;
        int polls = 0;
    } ctx{[&] {
              // The loss of 5 can be seen only once a later number has arrived, so the report must
              // reach at least 6.
              for (const Block &b : blocks())
                  if (b.highest > 5) return true;
              return false;
          },
          &stop, c.sched.get()};
    // A task must be a plain function pointer, so the lambda may not capture anything. It reaches
    // itself through this static variable in order to schedule the next poll.
    static TaskScheduler::TaskFunc *pollRef;
    pollRef = [](void *p) {
        auto *x = static_cast<Ctx *>(p);
        // 200 polls of 50 ms make up the 10 s limit. Once the flag is set no further poll is
        // scheduled, so none is left holding a pointer to ctx.
        if (x->done() || ++x->polls > 200) *x->stop = 1;
        if (!*x->stop) x->sched->scheduleDelayedTask(50000, pollRef, p);
    };
    c.sched->scheduleDelayedTask(50000, pollRef, &ctx);
    c.sched->doEventLoop(&stop);

    std::vector<Block> got = blocks();
    auto it = std::find_if(got.begin(), got.end(), [](const Block &b) { return b.highest > 5; });
    ASSERT_NE(it, got.end()) << "no receiver report with a block reached the server";
    EXPECT_EQ(it->ssrc, 1u);  // the media's SSRC
    EXPECT_NE(it->reporter, 1u);
    EXPECT_EQ(it->lost, 1);  // sequence number 5 never came
    // With 5 left out, reaching number N takes N packets: for 6 these are 0 to 4 and 6, six in
    // all. A higher value would name a packet that was not sent.
    EXPECT_LE(it->highest, static_cast<uint32_t>(media.sent()));
    // The first block covers everything from sequence number 0.
    if (it == got.begin()) {
        // One packet lost out of highest + 1 expected, in units of 1/256 and rounded down: with
        // highest 99 this is 256 / 100 = 2. A later block covers only the time since the one
        // before, so the formula would not hold for it.
        EXPECT_EQ(it->fraction, (1u << 8) / (it->highest + 1));
    }
}

// No PLAY is sent here: the keep-alive has to start from SETUP alone. The timeout of 2 s keeps the
// test short, and the 501 makes the client change its method.
TEST(RtspClient, KeepAliveWithinTheSessionTimeoutFallsBackToOptions) {
    ScriptedRtspServer server(answering([](const RtspRequest &req, int) -> std::string {
        if (req.method == "SETUP")
            return ok(req, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 77;timeout=2\r\n");
        if (req.method == "GET_PARAMETER")
            return "RTSP/1.0 501 Not Implemented\r\nCSeq: " + req.header("CSeq") + "\r\n\r\n";
        return "";
    }));
    Client c(server.url());
    ASSERT_TRUE(c.open()) << c.env.getResultMsg();
    // Run the loop until an OPTIONS keep-alive came (bounded).
    volatile char stop = 0;
    struct Ctx {
        ScriptedRtspServer *server;
        volatile char *stop;
        TaskScheduler *sched;
        int polls = 0;
    } ctx{&server, &stop, c.sched.get()};
    TaskScheduler::TaskFunc *poll = nullptr;
    // Static for the same reason as in the receiver report test: the capture-free lambda has to
    // name itself. It must be assigned before the loop runs the first poll.
    static TaskScheduler::TaskFunc *pollRef;
    poll = [](void *p) {
        auto *x = static_cast<Ctx *>(p);
        for (const auto &r : x->server->requests())
            if (r.method == "OPTIONS") *x->stop = 1;
        // Gives up after about 100 polls of 100 ms, some 10 s, so that a missing keep-alive fails
        // the checks below instead of hanging the test.
        if (++x->polls > 100) *x->stop = 1;
        if (!*x->stop) x->sched->scheduleDelayedTask(100000, pollRef, p);
    };
    pollRef = poll;
    c.sched->scheduleDelayedTask(100000, poll, &ctx);
    c.sched->doEventLoop(&stop);
    std::vector<std::string> methods;
    for (const auto &r : server.requests()) {
        methods.push_back(r.method);
        if (r.method == "GET_PARAMETER" || r.method == "OPTIONS") {
            ASSERT_TRUE(r.has("Session"));
            EXPECT_EQ(r.header("Session"), "77");
        }
    }
    // Guards the two indexed reads below. After DESCRIBE and SETUP, the refused GET_PARAMETER must
    // be followed directly by OPTIONS, with no second try of the method the server does not know.
    ASSERT_GE(methods.size(), 4u);
    EXPECT_EQ(methods[2], "GET_PARAMETER");
    EXPECT_EQ(methods[3], "OPTIONS");
}
