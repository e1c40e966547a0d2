// qn_player against GStreamer's RTSP server: a peer that knows nothing of
// the streamer's extensions (no version line, no in-band time header, no
// APP packets) still plays, over interleaved TCP and over UDP, with
// pictures of the right size, sound, times close to the wall clock, and a
// clean end on destroy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "peer_server.h"
#include "player/qn_player_stream_handler.h"
#include "player_harness.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

enum { PLAY_FROM_SERVER = 1, STOPPED = 3, OPENING = 4, OPENED = 6 };

PeerServer *gPeer = nullptr;
class PeerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { gPeer = new PeerServer("127.0.78.1"); }
    void TearDown() override {
        delete gPeer;
        gPeer = nullptr;
    }
};
const auto *const kPeerEnvironment = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

TEST(PlayerPeer, PlainRtspPlaysWithPicturesAndSoundOverTcpAndUdp) {
    ASSERT_NE(gPeer, nullptr);
    ASSERT_EQ(gPeer->error(), "");
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        PlayerHarness p(tcp);
        ASSERT_TRUE(p.open(gPeer->url("/h264aac")));
        ASSERT_TRUE(p.waitForState(OPENED)) << p.log();
        qn_player_play(p.ctx());
        ASSERT_TRUE(p.waitFor([&] {
            size_t audio = 0;
            for (const auto &f : p.framesLocked()) audio += f.type == 0 && f.bytes > 0;
            return p.videoCountLocked() >= 25 && audio >= 10;
        })) << p.log();
        EXPECT_LT(p.stateIndex(STOPPED), 0) << p.log();
        EXPECT_GE(p.stateIndex(PLAY_FROM_SERVER), 0);
        auto states = p.states();
        EXPECT_EQ(states.front().state, OPENING);

        // No version line: frames are kept, timed by their arrival or the
        // sender reports, never from a header that this peer does not send.
        EXPECT_EQ(p.log().find("Frame does not have extra headers"), std::string::npos);
        int64_t now = nowMs();
        int64_t previous = 0;
        int backwards = 0;
        for (const auto &f : p.frames()) {
            if (f.type != 1) continue;
            EXPECT_EQ(f.width, 320u);
            EXPECT_EQ(f.height, 240u);
            EXPECT_NEAR(static_cast<double>(f.ts_ms), static_cast<double>(now), 10000.0);
            // Once, when the first sender report replaces the local estimate.
            if (previous != 0 && f.ts_ms < previous) ++backwards;
            previous = f.ts_ms;
        }
        EXPECT_LE(backwards, 1);

        p.destroy();
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
    }
}

// 720p H.264 with B-frames and a moving picture. The pictures arrive in
// decode order and the first sender report switches their times from the
// arrival-based estimate to the sender's clock; the times of the decoded
// pictures, in the order they are delivered, never go back, before, across
// or after that switch.
TEST(PlayerPeer, PictureTimesNeverGoBackAcrossTheFirstSenderReportWithBFrames) {
    ASSERT_NE(gPeer, nullptr);
    ASSERT_EQ(gPeer->error(), "");
    const std::string url = gPeer->url("/h264bframes");
    {
        // Undecoded, the frames come in decode order: B-frames are there.
        PlayerHarness p(false, 0);
        ASSERT_TRUE(p.open(url));
        ASSERT_TRUE(p.waitForState(OPENED)) << p.log();
        qn_player_play(p.ctx());
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= 50; }, 60s)) << p.log();
        int64_t previous = 0;
        int back = 0;
        for (const auto &f : p.frames()) {
            if (f.type != 1) continue;
            if (previous != 0 && f.ts_ms < previous) ++back;
            previous = f.ts_ms;
        }
        EXPECT_GE(back, 5) << "the stream has no B-frames to reorder";
        p.destroy();
    }
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        PlayerHarness p(tcp);
        ASSERT_TRUE(p.open(url));
        ASSERT_TRUE(p.waitForState(OPENED)) << p.log();
        qn_player_play(p.ctx());
        // The sender's first report comes within seconds; then two more of
        // pictures.
        size_t synced = 0;
        ASSERT_TRUE(p.waitFor(
            [&] {
                if (synced == 0 && p.logLocked().find("RTP time diff: ") != std::string::npos)
                    synced = p.videoCountLocked();
                return synced != 0 && p.videoCountLocked() >= synced + 50;
            },
            90s))
            << p.log();
        int64_t previous = 0;
        size_t pictures = 0;
        for (const auto &f : p.frames()) {
            if (f.type != 1) continue;
            ++pictures;
            EXPECT_EQ(f.width, 1280u);
            EXPECT_EQ(f.height, 720u);
            EXPECT_GT(f.ts_ms, previous) << "picture " << pictures;
            previous = f.ts_ms;
        }
        p.destroy();
    }
}

}  // namespace
}  // namespace corvane::test
