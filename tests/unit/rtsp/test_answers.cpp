// The answer parsers (Transport, RTP-Info, Session, SETUP and DESCRIBE
// answers, authentication challenges and answers) on answers captured from
// the simulator and from GStreamer's RTSP server (answers/, written by
// answers/capture.py), and on the malformed answers that matter.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtsp/Authentication.h"
#include "rtsp/RtpInfo.h"
#include "rtsp/RtspAnswers.h"
#include "rtsp/RtspMessage.h"
#include "rtsp/RtspUtil.h"
#include "rtsp/SdpParser.h"
#include "rtsp/TransportHeader.h"

using namespace corvane::rtsp;

namespace {

// Reads a captured answer from the directory given by CORVANE_RTSP_ANSWERS_DIR and parses it.
// Failures are reported with EXPECT because the ASSERT macros cannot be used in a function that
// returns a value, so after a failure the caller goes on with an empty message.
RtspMessage captured(const std::string &name) {
    // Binary mode hands the CRLF line ends and the body to the parser byte for byte, so a
    // Content-Length in the answer still fits.
    std::ifstream f(std::string(CORVANE_RTSP_ANSWERS_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    // A file that cannot be opened also ends up as empty text, so this is where a wrong name or
    // directory shows.
    EXPECT_FALSE(text.str().empty()) << name;
    std::string error;
    auto msg = parseRtspMessage(text.str(), &error);
    EXPECT_TRUE(msg) << name << ": " << error;
    return msg ? *msg : RtspMessage{};
}

// Builds a 200 answer around the given header lines. Each line must bring its own CRLF, since the
// blank line that ends the headers is appended directly after them. Content-Length is written for
// a non-empty body and left out otherwise.
RtspMessage answer(const std::string &headers, const std::string &body = "") {
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto msg = parseRtspMessage(text + "\r\n" + body);
    EXPECT_TRUE(msg) << text;
    return msg ? *msg : RtspMessage{};
}

}  // namespace

// Follows one session per server through its captured files: the base URL from DESCRIBE resolves
// the control URLs, and these and the session id of the TCP SETUP are then looked for again in the
// PLAY answer. An ASSERT that fails ends the whole test, so the servers after it in the table are
// not checked.
TEST(CapturedAnswers, DescribeSetupAndPlay) {
    struct Case {
        const char *server;      // the files' prefix
        const char *requestUrl;  // where the DESCRIBE went
        std::string base;        // Content-Base of the answer
        size_t streams;
        std::pair<uint16_t, uint16_t> clientPorts;  // asked for in the UDP SETUP
        unsigned timeout_s;
        // Tells whether the SETUP answers name an ssrc. The same flag is checked for the UDP and
        // the TCP answer.
        bool ssrcInTransport;
        bool ssrcInRtpInfo;
    };
    // The simulator's URL carries the grant; its base is the URL itself.
    const char *simUrl =
        "rtsp://127.0.91.1:554/media/101?stream=live&audio=301&authorizationid=b82b1979f2de4c987601fa235c5e99ec";
    // The two rows differ in their base: the first server's equals the request URL, query
    // included, while the second adds a trailing slash to it.
    const std::vector<Case> cases = {
        {"sim", simUrl, simUrl, 2, {47000, 47001}, 60, true, false},
        {"gst", "rtsp://127.0.91.2:41297/h264aac", "rtsp://127.0.91.2:41297/h264aac/", 2, {47002, 47003}, 60, true,
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.server);
        const std::string prefix = std::string(k.server) + "-";
        const RtspMessage describe = captured(prefix + "describe.txt");
        DescribeAnswer d = parseDescribeAnswer(describe, *parseRtspUrl(k.requestUrl), k.requestUrl);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.baseUrl, k.base);
        auto sdp = parseSdp(describe.body);
        ASSERT_TRUE(sdp);
        ASSERT_EQ(sdp->media.size(), k.streams);
        std::vector<std::string> controls;
        // Kept in the order of the SDP's media sections, because the RTP-Info entries are compared
        // with them by index further down.
        for (const SdpMedia &m : sdp->media) controls.push_back(resolveControlUrl(d.baseUrl, m.control));

        // Parsed as the first SETUP of a session: UDP was requested, there is no current id yet,
        // and a change of id would be followed. With no current id the answer has to bring its
        // own.
        SetupAnswer udp = parseSetupAnswer(captured(prefix + "setup-udp.txt"), false, "", true);
        ASSERT_EQ(udp.error, "");
        EXPECT_FALSE(udp.sessionId.empty());
        EXPECT_EQ(udp.timeout_s, k.timeout_s);
        EXPECT_FALSE(udp.transport.tcp);
        EXPECT_EQ(udp.transport.clientPorts, k.clientPorts);
        ASSERT_TRUE(udp.transport.serverPorts);
        // The server's two ports are neighbours, the even pair of RTP and RTCP being the usual
        // layout.
        EXPECT_EQ(udp.transport.serverPorts->second, udp.transport.serverPorts->first + 1);
        EXPECT_EQ(udp.transport.ssrc.has_value(), k.ssrcInTransport);

        SetupAnswer tcp = parseSetupAnswer(captured(prefix + "setup-tcp.txt"), true, "", true);
        ASSERT_EQ(tcp.error, "");
        EXPECT_TRUE(tcp.transport.tcp);
        // Compared as uint8_t because a channel is a single byte in interleaved framing; the pair
        // is 0 for the first channel and 1 for the second.
        EXPECT_EQ(tcp.transport.interleaved, std::make_pair(uint8_t{0}, uint8_t{1}));
        // Over TCP the media shares the RTSP connection, so there are no server ports to report.
        EXPECT_FALSE(tcp.transport.serverPorts);
        EXPECT_EQ(tcp.transport.ssrc.has_value(), k.ssrcInTransport);

        // PLAY of the interleaved session: its id, one RTP-Info entry per
        // stream, each naming its stream's control URL.
        const RtspMessage play = captured(prefix + "play.txt");
        // header() gives a pointer that is null for an absent header, so it is asserted before
        // being dereferenced in the next line.
        ASSERT_NE(play.header("Session"), nullptr);
        // The PLAY capture belongs to the interleaved session, hence the comparison with the id
        // from the TCP SETUP and not with the one from the UDP SETUP.
        EXPECT_EQ(sessionIdOf(*play.header("Session")), tcp.sessionId);
        ASSERT_NE(play.header("RTP-Info"), nullptr);
        auto info = parseRtpInfo(*play.header("RTP-Info"));
        ASSERT_EQ(info.size(), k.streams);
        for (size_t i = 0; i < info.size(); ++i) {
            SCOPED_TRACE(i);
            // Entry i must name the control URL of media section i, so this checks the order of
            // the entries as well as how relative control values are resolved against the base.
            EXPECT_EQ(info[i].url, controls[i]);
            EXPECT_TRUE(info[i].seq);
            EXPECT_TRUE(info[i].rtptime);
            EXPECT_EQ(info[i].ssrc.has_value(), k.ssrcInRtpInfo);
        }
        if (k.ssrcInRtpInfo && k.ssrcInTransport) {
            EXPECT_EQ(info[0].ssrc, tcp.transport.ssrc);
        }
    }
}

// Checks that each server's 401 gives one kind of challenge and leaves the other unset, then
// computes a Digest answer from the captured realm and nonce.
TEST(CapturedAnswers, Challenges) {
    // The simulator offers Basic, GStreamer's server Digest.
    AuthChallenges sim = parseAuthChallenges(captured("sim-describe-401.txt"));
    EXPECT_TRUE(sim.basic);
    EXPECT_FALSE(sim.digest);
    const RtspMessage gstAnswer = captured("gst-describe-401.txt");
    EXPECT_EQ(gstAnswer.statusCode, 401);
    AuthChallenges gst = parseAuthChallenges(gstAnswer);
    EXPECT_FALSE(gst.basic);
    ASSERT_TRUE(gst.digest);
    EXPECT_EQ(gst.digest->realm, "GStreamer RTSP Server");
    EXPECT_EQ(gst.digest->nonce, "bd3e1dfc10ca443f");
    // The captured challenge has no qop, which selects the older form of the answer. That is why
    // the call below can pass 0 as nonce count and an empty client nonce.
    EXPECT_FALSE(digestUsesQopAuth(*gst.digest));
    // Without qop: no nonce count, no client nonce, no algorithm.
    EXPECT_EQ(digestAuthorization(*gst.digest, "viewer", "pw-for-capture", "DESCRIBE",
                                  "rtsp://127.0.91.2:41297/secure", 0, ""),
              "Digest username=\"viewer\", realm=\"GStreamer RTSP Server\", nonce=\"bd3e1dfc10ca443f\", "
              "uri=\"rtsp://127.0.91.2:41297/secure\", response=\"a22dff589f68fdaf2769b5d3b19ebee8\"");
}

// Runs parseSetupAnswer over single faults and oddities. The rows vary what was requested (UDP or
// TCP), the id known from an earlier SETUP and whether a new id may replace it.
TEST(SetupAnswer, MalformedAndUnusualAnswers) {
    // Both Transport lines end in CRLF, so a row can put a Session line in front of them by plain
    // concatenation.
    const std::string udp = "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n";
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n";
    struct Case {
        const char *name;
        std::string headers;
        bool requestedTcp;
        std::string currentId;  // from an earlier SETUP
        bool follow;            // followSessionIdChange
        std::string error;      // expected, empty for success
        std::string id;
        // 60 is the value when the answer gives no usable time-out. In the row with timeout=0 and
        // timeout=86400 both are passed over and 60 stays, whereas timeout=30 is taken as it is.
        unsigned timeout;
        bool changed;
    };
    // An id is required for the first SETUP, but a later one may omit it: with "abc" known and no
    // Session header the result is "abc", unchanged. If "def" arrives instead, the follow flag
    // decides between taking it with changed set and failing with both ids in the message.
    const std::vector<Case> cases = {
        {"first SETUP without Session", udp, false, "", true, "answer without Session header", "", 60, false},
        {"first SETUP with an empty id", "Session: ;timeout=30\r\n" + udp, false, "", true,
         "answer without Session header", "", 60, false},
        {"later SETUP without Session keeps the id", udp, false, "abc", true, "", "abc", 60, false},
        {"id changes, followed", "Session: def;timeout=30\r\n" + udp, false, "abc", true, "", "def", 30, true},
        {"id changes, refused", "Session: def\r\n" + udp, false, "abc", false,
         "session id changed from \"abc\" to \"def\"", "", 60, false},
        {"time-out zero or a day and more: the default", "Session: s1;timeout=0;timeout=86400\r\n" + udp, false,
         "", true, "", "s1", 60, false},
        {"time-out not a number", "Session: s1; timeout=soon\r\n" + udp, false, "", true, "", "s1", 60, false},
        {"no Transport", "Session: s1\r\n", false, "", true, "answer without Transport header", "", 60, false},
        {"Transport not RTP", "Session: s1\r\nTransport: RAW/RAW/UDP;unicast\r\n", false, "", true,
         "unusable Transport \"RAW/RAW/UDP;unicast\"", "", 60, false},
        {"UDP answer to a TCP request", "Session: s1\r\n" + udp, true, "", true,
         "Transport \"RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\" is not the kind requested",
         "", 60, false},
        {"TCP answer to a UDP request", "Session: s1\r\n" + tcp, false, "", true,
         "Transport \"RTP/AVP/TCP;unicast;interleaved=2-3\" is not the kind requested", "", 60, false},
        {"interleaved channels without /TCP count as TCP",
         "Session: s1\r\nTransport: RTP/AVP;unicast;interleaved=0-1\r\n", true, "", true, "", "s1", 60, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SetupAnswer a = parseSetupAnswer(answer(k.headers), k.requestedTcp, k.currentId, k.follow);
        EXPECT_EQ(a.error, k.error);
        // Checked ahead of the skip below, so it holds for failures too: a refused change of id
        // must not be reported as a change.
        EXPECT_EQ(a.sessionIdChanged, k.changed);
        // For a row that expects an error the id and time-out columns are fillers and are not
        // compared.
        if (!k.error.empty()) continue;
        EXPECT_EQ(a.sessionId, k.id);
        EXPECT_EQ(a.timeout_s, k.timeout);
    }
}

// Checks which URL becomes the base for control URLs: Content-Base, then Content-Location, then
// the request URL. Bodies that are not SDP must be refused.
TEST(DescribeAnswer, BaseUrlAndRefusedAnswers) {
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    // Carries credentials, a port and a query, so a base that wrongly keeps the credentials or
    // loses the rest differs from the expected one.
    const RtspUrl url = *parseRtspUrl("rtsp://user:pw@127.0.0.9:8554/cam/1?x=1");
    const std::string request = url.withoutCredentials();
    struct Case {
        const char *name;
        std::string headers;
        std::string body;
        std::string error;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"no base header: the request URL", "Content-Type: application/sdp\r\n", sdp, "", request},
        {"Content-Base as given", "Content-Base: rtsp://127.0.0.9:8554/cam/1/\r\n", sdp, "",
         "rtsp://127.0.0.9:8554/cam/1/"},
        {"Content-Base without scheme", "Content-Base: 127.0.0.9/other/\r\n", sdp, "", "rtsp://127.0.0.9/other/"},
        {"Content-Base as an absolute path", "Content-Base: /abs/\r\n", sdp, "", "rtsp://127.0.0.9:8554/abs/"},
        {"Content-Location when there is no Content-Base", "Content-Location: rtsp://h/loc/\r\n", sdp, "",
         "rtsp://h/loc/"},
        {"Content-Base wins over Content-Location",
         "Content-Location: rtsp://h/loc/\r\nContent-Base: rtsp://h/base/\r\n", sdp, "", "rtsp://h/base/"},
        {"blank Content-Base: the request URL", "Content-Base:   \r\n", sdp, "", request},
        {"parameters after the media type", "Content-Type: application/sdp; charset=utf-8\r\n", sdp, "",
         request},
        {"not a session description", "Content-Type: text/html\r\n", "<html></html>",
         "answer carries \"text/html\", not a session description", ""},
        {"no body", "Content-Type: application/sdp\r\n", "", "answer without a session description", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        DescribeAnswer a = parseDescribeAnswer(answer(k.headers, k.body), url, request);
        EXPECT_EQ(a.error, k.error);
        if (k.error.empty()) {
            EXPECT_EQ(a.baseUrl, k.base);
        }
    }
}

// Separates two outcomes: a bad server_port or ssrc is dropped and the transport stays usable,
// while bad interleaved channels make the whole header unusable.
TEST(TransportHeader, MalformedFieldsAreDroppedOrRefused) {
    struct Case {
        const char *value;
        bool usable;
        bool hasServerPorts;
        bool hasSsrc;
    };
    // The numbers lie just outside their types: 70000 does not fit a 16-bit port, 1FFFFFFFF needs
    // 33 bits where an ssrc has 32, and channel 256 does not fit a byte. The row with
    // "rtp/avp/tcp" and "INTERLEAVED" shows that case does not matter, and "beef" that fewer than
    // eight hex digits will do.
    const std::vector<Case> cases = {
        {"RTP/AVP;unicast;server_port=70000-70001", true, false, false},
        {"RTP/AVP;unicast;server_port=x-y;ssrc=zz", true, false, false},
        {"RTP/AVP;unicast;server_port=6000;ssrc=1FFFFFFFF", true, true, false},
        {"RTP/AVP;unicast;server_port=6000-6001;ssrc=", true, true, false},
        {"rtp/avp/tcp;INTERLEAVED=0-1;SSRC=beef", true, false, true},
        {"RTP/AVP/TCP;interleaved=255-256", false, false, false},
        {"RTP/AVP/TCP;interleaved=a-b", false, false, false},
        {"", false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        auto t = parseTransport(k.value);
        ASSERT_EQ(t.has_value(), k.usable);
        if (!t) continue;
        EXPECT_EQ(t->serverPorts.has_value(), k.hasServerPorts);
        EXPECT_EQ(t->ssrc.has_value(), k.hasSsrc);
    }
    // A single port stands for the pair; the first of several transports counts.
    auto t = parseTransport("RTP/AVP;unicast;server_port=6000;multicast, RTP/AVP/TCP;interleaved=0-1");
    ASSERT_TRUE(t);
    // The second transport in the list is TCP, so a true value here would mean that the wrong one
    // was picked.
    EXPECT_FALSE(t->tcp);
    EXPECT_TRUE(t->multicast);
    EXPECT_EQ(t->serverPorts, std::make_pair(uint16_t{6000}, uint16_t{6001}));
}

// Checks which challenge is kept when several headers offer one, and how quoted and unquoted
// parameters are read.
TEST(Authentication, ChallengesOfferedTogether) {
    struct Case {
        const char *name;
        std::string headers;
        bool basic;
        bool digest;
        // The row initializers fill it in the order realm, nonce, opaque, qop, algorithm, stale.
        DigestChallenge expected;
    };
    // In the row with quoted escapes the comma inside the quotes must not end the realm, and the
    // unquoted nonce must stop before the blank that follows it.
    const std::vector<Case> cases = {
        {"Basic and Digest",
         "WWW-Authenticate: Basic realm=\"cams\"\r\nWWW-Authenticate: Digest realm=\"cams\", "
         "nonce=\"n1\", qop=\"auth,auth-int\", opaque=\"op\", algorithm=MD5-sess, stale=TRUE\r\n",
         true, true, {"cams", "n1", "op", "auth,auth-int", "MD5-sess", true}},
        {"Digest without a nonce does not count", "WWW-Authenticate: Digest realm=\"cams\"\r\n", false, false, {}},
        {"the last Digest challenge counts",
         "WWW-Authenticate: Digest realm=\"a\", nonce=\"n1\"\r\nWWW-Authenticate: Digest realm=\"b\", "
         "nonce=\"n2\"\r\n",
         false, true, {"b", "n2", "", "", "", false}},
        {"quoted escapes and unquoted values, any case of names",
         "www-authenticate: Digest REALM=\"a \\\"b\\\", c\",nonce=xyz , Opaque=\"\"\r\n", false, true,
         {"a \"b\", c", "xyz", "", "", "", false}},
        {"other schemes only", "WWW-Authenticate: Bearer realm=\"x\"\r\n", false, false, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RtspMessage m = answer(k.headers);
        AuthChallenges c = parseAuthChallenges(m);
        EXPECT_EQ(c.basic, k.basic);
        // An ASSERT, because the comparisons below dereference the challenge; rows without one
        // leave the loop body at the next line.
        ASSERT_EQ(c.digest.has_value(), k.digest);
        if (!c.digest) continue;
        EXPECT_EQ(c.digest->realm, k.expected.realm);
        EXPECT_EQ(c.digest->nonce, k.expected.nonce);
        EXPECT_EQ(c.digest->opaque, k.expected.opaque);
        EXPECT_EQ(c.digest->qop, k.expected.qop);
        EXPECT_EQ(c.digest->algorithm, k.expected.algorithm);
        EXPECT_EQ(c.digest->stale, k.expected.stale);
    }
}

TEST(Authentication, AnswersMatchPublishedExamples) {
    // RFC 2617 section 3.5.
    DigestChallenge c{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41",
                      "auth,auth-int", "", false};
    // The challenge offers "auth,auth-int" and the answer picks auth. Nonce count 1 is written as
    // eight digits, nc=00000001, and qop and nc stand without quotes.
    EXPECT_EQ(digestAuthorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
              "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // RFC 7617 section 2.
    EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    EXPECT_TRUE(digestUsesQopAuth(c));
    // "auth-int" begins with "auth", so a search for the substring would accept it; the list has
    // to be compared entry by entry.
    c.qop = "auth-int";
    EXPECT_FALSE(digestUsesQopAuth(c));
    // The mixed case checks that the algorithm name is compared without regard to case.
    c.algorithm = "md5-SESS";
    EXPECT_TRUE(digestUsesSessionKey(c));
    std::string a = makeClientNonce(), b = makeClientNonce();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Sixteen hex digits hold 64 bits, so two equal nonces from a random generator are not a
    // realistic chance failure.
    EXPECT_NE(a, b);
}
