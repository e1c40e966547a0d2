// The RTSP producer's transport fallback against a scripted server: a
// refused transport (461) is set up over the other one, a UDP session that
// brings no RTP is set up again over TCP, a server that refuses both ends
// the stream with its first refusal, and with the fallback off the
// configured transport is the only one tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "ClipFixture.h"
#include "StreamsTestSupport.h"
#include "media/MediaStreamProducer.h"
#include "scripted_rtsp_server.h"

using namespace corvane::media;
using namespace corvane::media::test;
using corvane::test::ScriptedRtspServer;

namespace {

// One stream played as the player does: open() on its own thread, play()
// from another once it is OPENED.
struct Session {
    RecordingOwner owner;
    MediaStreamProducer producer;
    std::thread thread;
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();

    Session(const std::string &url, bool tcp, bool fallback) : producer(&owner, url, 0, 0, tcp, 0) {
        producer.setTransportFallback(fallback);
        thread = std::thread([this] { producer.open(); });
    }
    ~Session() {
        producer.teardown();
        thread.join();
    }
    // Plays once opened; milliseconds from open to the first picture, or -1
    // when none came in time.
    long firstPicture_ms(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (!owner.waitFor([&] { return !owner.statesOf(OPENED).empty() || !owner.statesOf(STOPPED).empty(); },
                           timeout) ||
            owner.statesOf(OPENED).empty())
            return -1;
        producer.play();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!owner.waitFor([&] { return !owner.frames().empty(); }, left)) return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count());
    }
};

std::vector<std::vector<uint8_t>> pictures() {
    static const std::vector<std::vector<uint8_t>> p = encodeH264(50, 25);
    return p;
}

// One H.264 track streaming the pictures after PLAY.
ScriptedRtspServer::Options streaming(ScriptedRtspServer::Transports transports) {
    ScriptedRtspServer::Options o;
    o.sdp = ScriptedRtspServer::kH264Sdp;
    o.accessUnits = pictures();
    o.transports = transports;
    return o;
}

}  // namespace

TEST(RtspFallback, ServersThatPlayOverOneTransport) {
    struct Case {
        const char *what;
        ScriptedRtspServer::Transports script;
        bool tcp;
        std::vector<std::string> setUps;  // as the server answered them
        long bound_ms;                    // first picture within
    };
    const std::vector<Case> cases = {
        {"accepted as configured, TCP", {}, true, {"tcp"}, 10000},
        {"accepted as configured, UDP", {}, false, {"udp"}, 10000},
        {"interleaved refused: plays over UDP", {true, false, false}, true, {"udp"}, 10000},
        {"UDP refused: plays interleaved", {false, true, false}, false, {"tcp"}, 10000},
        // 5 s without RTP, then the new set-up; generous for a loaded machine.
        {"UDP accepted but silent: plays over TCP", {false, false, true}, false, {"udp", "tcp"}, 15000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRtspServer server(streaming(c.script));
        Session s(server.url(), c.tcp, true);
        const long first_ms = s.firstPicture_ms(std::chrono::milliseconds(c.bound_ms));
        ASSERT_GE(first_ms, 0) << s.owner.logText();
        std::cout << "[ figure ] " << c.what << ": first picture " << first_ms << " ms after open\n";
        EXPECT_EQ(server.setUps(), c.setUps) << s.owner.logText();
        // A fallback is no end of the stream: opened once, never stopped.
        EXPECT_TRUE(s.owner.statesOf(STOPPED).empty()) << s.owner.statesOf(STOPPED)[0].message;
        EXPECT_EQ(s.owner.statesOf(OPENING).size(), 1u);
        EXPECT_EQ(s.owner.statesOf(OPENED).size(), 1u);
        EXPECT_EQ(s.owner.frames().front().codec, "H264");
        if (c.setUps.size() == 2) {
            // The silent session is torn down before the new one.
            const auto m = server.methods();
            auto teardown = std::find(m.begin(), m.end(), "TEARDOWN");
            ASSERT_NE(teardown, m.end());
            EXPECT_NE(std::find(teardown, m.end(), "SETUP"), m.end());
            EXPECT_GE(first_ms, 4000) << "the fallback came before the 5 s bound";
        }
    }
}

TEST(RtspFallback, RefusalsThatEndTheStream) {
    struct Case {
        const char *what;
        ScriptedRtspServer::Transports script;
        bool tcp, fallback;
        std::string refusal;  // the end of the STOPPED text
        size_t setUpsTried;
    };
    const std::vector<Case> cases = {
        {"both refused, TCP first", {true, true, false}, true, true, "failed: 461 Unsupported transport.", 2},
        {"both refused, UDP first", {true, true, false}, false, true, "failed: 461 Unsupported transport (no UDP).", 2},
        {"fallback off, TCP refused", {true, false, false}, true, false, "failed: 461 Unsupported transport.", 1},
        {"fallback off, UDP refused", {false, true, false}, false, false, "failed: 461 Unsupported transport (no UDP).",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRtspServer server(streaming(c.script));
        Session s(server.url(), c.tcp, c.fallback);
        ASSERT_TRUE(s.owner.waitFor([&] { return !s.owner.statesOf(STOPPED).empty(); })) << s.owner.logText();
        const auto stopped = s.owner.statesOf(STOPPED);
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0].code, kResultSessionFailed);
        // The server's words and nothing else: no system error glued on.
        const std::string &m = stopped[0].message;
        EXPECT_EQ(m.rfind("Setup Streams Failed: SETUP " + server.url() + "/track1 (CSeq ", 0), 0u) << m;
        ASSERT_GE(m.size(), c.refusal.size());
        EXPECT_EQ(m.substr(m.size() - c.refusal.size()), c.refusal) << m;
        EXPECT_TRUE(s.owner.statesOf(OPENED).empty());
        const auto methods = server.methods();
        EXPECT_EQ(static_cast<size_t>(std::count(methods.begin(), methods.end(), "SETUP")), c.setUpsTried);
    }
}

// With the fallback off a silent UDP session stays as it is: no new set-up,
// no picture, as before the fallback existed.
TEST(RtspFallback, SilentUdpWithTheFallbackOffStaysOnUdp) {
    ScriptedRtspServer server(streaming({false, false, true}));
    Session s(server.url(), false, false);
    EXPECT_EQ(s.firstPicture_ms(std::chrono::milliseconds(7000)), -1);
    EXPECT_EQ(server.setUps(), std::vector<std::string>{"udp"});
    EXPECT_TRUE(s.owner.statesOf(STOPPED).empty());
}
