// Pure parsers: SDP, RTSP framing, Transport and RTP-Info headers, RTP and
// RTCP packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/RtpInfo.h"
#include "rtsp/RtpPacket.h"
#include "rtsp/RtspMessage.h"
#include "rtsp/RtspUtil.h"
#include "rtsp/SdpParser.h"
#include "rtsp/TransportHeader.h"

using namespace corvane::rtsp;

TEST(Sdp, ParsesMediaFormatParametersAndTool) {
    const char *text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\na=tool:Corvane streamer v3.1.5\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 "
        "packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==;profile-level-id="
        "42001f\r\n"
        "a=control:trackID=1\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
        "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; "
        "IndexDeltaLength=3\r\n"
        "a=control:trackID=2\r\n";
    auto sd = parseSdp(text);
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->tool, "Corvane streamer v3.1.5");
    EXPECT_EQ(sd->control, "*");
    ASSERT_EQ(sd->media.size(), 2u);
    const SdpMedia &v = sd->media[0];
    EXPECT_EQ(v.medium, "video");
    EXPECT_EQ(v.codecName, "H264");
    EXPECT_EQ(v.payloadType, 96);
    EXPECT_EQ(v.clockRate_hz, 90000u);
    EXPECT_EQ(v.control, "trackID=1");
    // Base64 padding inside a value survives.
    EXPECT_EQ(fmtpValue(v, "sprop-parameter-sets"), "Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==");
    const SdpMedia &a = sd->media[1];
    EXPECT_EQ(a.codecName, "MPEG4-GENERIC");
    EXPECT_EQ(a.clockRate_hz, 44100u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(fmtpValue(a, "config"), "1210");
    EXPECT_EQ(fmtpValue(a, "sizelength"), "13");  // keys are case-insensitive
}

TEST(Sdp, ToleratesWhatCamerasSendAndRejectsUnusableMedia) {
    struct Case {
        const char *name;
        std::string text;
        std::string codec;
        uint32_t rate;
        std::string error;  // expected media error, empty for none
    };
    const std::vector<Case> cases = {
        {"no o= line, bare LF, trailing blanks in rtpmap",
         "v=0\ns=x\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000  \n", "H264", 90000, ""},
        {"static payload type without rtpmap", "v=0\r\nm=audio 0 RTP/AVP 0\r\n", "PCMU", 8000, ""},
        {"empty fmtp", "m=video 0 RTP/AVP 26\r\na=fmtp:26\r\n", "JPEG", 90000, ""},
        {"malformed fmtp pieces",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 ;;=x;config\r\n", "MP4V-ES", 90000,
         ""},
        {"clock rate 0", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n", "H264", 0, "clock rate"},
        {"dynamic type without rtpmap", "m=video 0 RTP/AVP 99\r\n", "", 0, "without a=rtpmap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sd = parseSdp(c.text);
        ASSERT_TRUE(sd);
        ASSERT_EQ(sd->media.size(), 1u);
        EXPECT_EQ(sd->media[0].codecName, c.codec);
        EXPECT_EQ(sd->media[0].clockRate_hz, c.rate);
        if (c.error.empty()) {
            EXPECT_EQ(sd->media[0].error, "");
        } else {
            EXPECT_NE(sd->media[0].error.find(c.error), std::string::npos) << sd->media[0].error;
        }
    }
    // An fmtp numbered differently from the only format still applies.
    auto sd = parseSdp("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/8000\r\na=fmtp:96 config=1588\r\n");
    ASSERT_TRUE(sd);
    EXPECT_EQ(fmtpValue(sd->media[0], "config"), "1588");

    std::string error;
    EXPECT_FALSE(parseSdp("v=0\r\nm=vid", &error));  // truncated in the m= line
    EXPECT_NE(error.find("m= line"), std::string::npos);
    EXPECT_FALSE(parseSdp("", &error));
}

namespace {

struct Collected : RtspStreamParser::Handler {
    std::vector<RtspMessage> messages;
    std::vector<std::pair<uint8_t, std::string>> frames;
    std::vector<std::string> errors;
    void onMessage(RtspMessage &&m) override { messages.push_back(std::move(m)); }
    void onInterleaved(uint8_t ch, const uint8_t *d, size_t n) override {
        frames.emplace_back(ch, std::string(reinterpret_cast<const char *>(d), n));
    }
    void onParseError(const std::string &what) override { errors.push_back(what); }
};

}  // namespace

TEST(RtspFraming, ResponsesAndInterleavedDataSurviveEverySplit) {
    // Data before the answer, a CRLF before "$", trailing blanks, a body.
    const std::string stream =
        std::string("$\x01\x00\x03", 4) + "abc" + "\r\n" +
        "RTSP/1.0 200 OK\r\nCSeq: 4  \r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n" +
        std::string("$\x00\x00\x02", 4) + "xy" + "RTSP/1.0 454 Session Not Found\nCSeq: 5\n\n";
    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        RtspStreamParser p;
        Collected c;
        p.feed(reinterpret_cast<const uint8_t *>(stream.data()), split, c);
        p.feed(reinterpret_cast<const uint8_t *>(stream.data()) + split, stream.size() - split, c);
        ASSERT_EQ(c.messages.size(), 2u);
        EXPECT_EQ(c.messages[0].statusCode, 200);
        EXPECT_EQ(c.messages[0].cseq(), 4u);
        EXPECT_EQ(c.messages[0].body, "v=0\r\n");
        EXPECT_EQ(c.messages[1].statusCode, 454);
        EXPECT_EQ(c.messages[1].cseq(), 5u);
        ASSERT_EQ(c.frames.size(), 2u);
        EXPECT_EQ(c.frames[0], std::make_pair(uint8_t{1}, std::string("abc")));
        EXPECT_EQ(c.frames[1], std::make_pair(uint8_t{0}, std::string("xy")));
        EXPECT_TRUE(c.errors.empty());
        EXPECT_EQ(p.pending(), 0u);
    }
    // Byte by byte as well.
    RtspStreamParser p;
    Collected c;
    for (char ch : stream) p.feed(reinterpret_cast<const uint8_t *>(&ch), 1, c);
    EXPECT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.frames.size(), 2u);
}

TEST(RtspFraming, GarbageIsSkippedAndReportedOnceThenParsingGoesOn) {
    RtspStreamParser p;
    Collected c;
    std::string s = "\x01\x02garbage here\x7f RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    p.feed(reinterpret_cast<const uint8_t *>(s.data()), s.size(), c);
    EXPECT_EQ(c.errors.size(), 1u);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].cseq(), 1u);

    // A bad Content-Length delivers the head so the request fails visibly.
    std::string bad =
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: lots\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    p.feed(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), c);
    ASSERT_EQ(c.messages.size(), 3u);
    EXPECT_EQ(c.messages[1].cseq(), 2u);
    EXPECT_EQ(c.messages[2].cseq(), 3u);
}

TEST(RtspHeaders, TransportAndRtpInfo) {
    auto t = parseTransport(
        "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=1A2B3C4D;source=127.0.0.5");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->tcp);
    EXPECT_EQ(t->serverPorts, std::make_pair(uint16_t{6000}, uint16_t{6001}));
    EXPECT_EQ(t->ssrc, 0x1A2B3C4Du);
    EXPECT_EQ(t->source, "127.0.0.5");
    t = parseTransport("RTP/AVP/TCP;unicast;interleaved=4-5");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->tcp);
    EXPECT_EQ(t->interleaved, std::make_pair(uint8_t{4}, uint8_t{5}));
    EXPECT_FALSE(parseTransport("RAW/RAW/UDP;unicast"));
    EXPECT_FALSE(parseTransport("RTP/AVP/TCP;interleaved=300-301"));

    // Trailing semicolons, a bogus seq, a missing rtptime.
    auto info =
        parseRtpInfo("url=rtsp://h/s/trackID=1;seq=abc;rtptime=1234;, url=trackID=2;seq=7;ssrc=0000BEEF;");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].url, "rtsp://h/s/trackID=1");
    EXPECT_FALSE(info[0].seq);
    EXPECT_EQ(info[0].rtptime, 1234u);
    EXPECT_EQ(info[1].seq, 7u);
    EXPECT_FALSE(info[1].rtptime);
    EXPECT_EQ(info[1].ssrc, 0xBEEFu);
}

TEST(RtspUrls, CredentialsStayOutOfTheWireFormAndControlsResolve) {
    auto u = parseRtspUrl("rtsp://us%40er:p%3Ass@127.0.0.9:8554/live/cam?x=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, "us@er");
    EXPECT_EQ(u->password, "p:ss");
    EXPECT_EQ(u->port, 8554);
    EXPECT_EQ(u->withoutCredentials(), "rtsp://127.0.0.9:8554/live/cam?x=1");
    EXPECT_FALSE(parseRtspUrl("http://127.0.0.1/"));
    EXPECT_FALSE(parseRtspUrl("rtsp://127.0.0.1:99999/"));

    EXPECT_EQ(resolveControlUrl("rtsp://h/s/", "trackID=1"), "rtsp://h/s/trackID=1");
    EXPECT_EQ(resolveControlUrl("rtsp://h/s", "trackID=1"), "rtsp://h/s/trackID=1");
    EXPECT_EQ(resolveControlUrl("rtsp://h/s/", "*"), "rtsp://h/s/");
    EXPECT_EQ(resolveControlUrl("rtsp://h/s", "rtsp://other/t"), "rtsp://other/t");
}

TEST(RtpRtcp, PacketsParseAndMalformedOnesAreRejected) {
    // V=2, P, X, CC=1, marker, PT 96, seq 0x1234, ts, ssrc, one CSRC, a
    // one-word extension, payload "ab", two bytes of padding.
    std::vector<uint8_t> p = {0xB1, 0xE0, 0x12, 0x34, 0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2,
                              3,    4,    0xBE, 0xDE, 0, 1, 9, 9, 9,    9,    'a',  'b',  0, 2};
    auto h = parseRtp(p.data(), p.size());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->payloadType, 96);
    EXPECT_EQ(h->seq, 0x1234);
    EXPECT_EQ(h->timestamp, 9u);
    EXPECT_EQ(h->ssrc, 0xAABBCCDDu);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->payload), h->payloadSize), "ab");
    for (size_t cut = 0; cut < 24; ++cut) EXPECT_FALSE(parseRtp(p.data(), cut)) << cut;
    p[p.size() - 1] = 40;  // padding longer than the payload
    EXPECT_FALSE(parseRtp(p.data(), p.size()));

    // SR + APP "EOS" + BYE, the way the server sends them.
    std::vector<uint8_t> c = {0x80, 200, 0, 6,   0,   0,   0,   7, 0xE0, 0,   0, 0, 0x80, 0,   0, 0,
                              0,    0,   0, 100, 0,   0,   0,   1, 0,    0,   0, 2, 0x81, 204, 0, 2,
                              0,    0,   0, 7,   'E', 'O', 'S', 0, 0x81, 203, 0, 1, 0,    0,   0, 7};
    std::string err;
    RtcpCompound r = parseRtcp(c.data(), c.size(), &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(r.senderReports.size(), 1u);
    EXPECT_EQ(r.senderReports[0].ssrc, 7u);
    EXPECT_EQ(r.senderReports[0].rtpTimestamp, 100u);
    EXPECT_EQ(r.senderReports[0].ntp.toUnix_us(), (0xE0000000LL - 2208988800LL) * 1000000 + 500000);
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_EQ(r.apps[0].name, "EOS");
    EXPECT_EQ(r.apps[0].subtype, 1);
    EXPECT_TRUE(r.sawBye);
    EXPECT_EQ(r.byeSsrcs, std::vector<uint32_t>{7});
    // A length that runs past the datagram keeps what came before it.
    c[30] = 0;
    c[31] = 50;
    r = parseRtcp(c.data(), c.size(), &err);
    EXPECT_EQ(r.senderReports.size(), 1u);
    EXPECT_TRUE(r.apps.empty());
    EXPECT_NE(err, "");

    // A BYE claiming more sources than its length holds is damaged, not a
    // goodbye; one with no source at all is a valid goodbye.
    for (auto [countByte, bye] : {std::pair<uint8_t, bool>{0x9F, false}, {0x80, true}}) {
        std::vector<uint8_t> byePacket = {countByte, 203, 0, 1, 0, 0, 0, 7};
        err.clear();
        r = parseRtcp(byePacket.data(), byePacket.size(), &err);
        EXPECT_EQ(r.sawBye, bye) << int(countByte);
        EXPECT_EQ(err.empty(), bye) << int(countByte);
    }

    // Our receiver report parses back.
    RtcpReportBlock b;
    b.ssrc = 7;
    b.cumulativeLost = 3;
    auto rr = buildReceiverReport(99, b, "me@host");
    r = parseRtcp(rr.data(), rr.size(), &err);
    EXPECT_EQ(r.receiverReportSsrcs, std::vector<uint32_t>{99});
}
