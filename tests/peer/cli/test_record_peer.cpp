// `corvane record` from GStreamer's RTSP server (H.264 and AAC) over UDP and
// over interleaved TCP: every clip reads back in ffmpeg without a warning
// (no two pictures on one tick, no decode time going back). Repeated,
// because the times of a live stream switch to the sender's clock at a
// moment that differs from run to run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "TempDir.h"
#include "peer_server.h"

namespace {

constexpr int kRounds = 10;

// The "frames:" count corvane prints, or -1.
int framesOf(const std::string &out) {
    size_t at = out.find("frames:");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

}  // namespace

TEST(RecordPeer, ClipsOverUdpAndTcpReadBackWithoutWarning) {
    PeerServer peer("127.0.84.1");
    ASSERT_EQ(peer.error(), "");
    corvane::test::TempDir dir("record-peer");
    const std::string corvane = std::string(std::getenv("CORVANE_BINARY_DIR")) + "/cli/corvane";
    // The command keeps no settings for a URL; its own place anyway.
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir.path().string()},
                                                    {"HOME", dir.path().string()}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    for (int round = 0; round < kRounds; ++round) {
        for (const char *transport : {"--udp", "--tcp"}) {
            SCOPED_TRACE(std::string(transport) + " round " + std::to_string(round));
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "recordings take too long";
            const std::string clip = (dir.path() / (std::to_string(round) + transport + ".mkv")).string();
            int status = -1;
            const std::string out = runCommand(
                {corvane, "record", peer.url("/h264aac"), "--seconds", "2", "-o", clip, transport}, &status, 30,
                env, true);
            ASSERT_EQ(status, 0) << out;
            // 2 s at 25 pictures a second, from the first key frame on.
            EXPECT_GE(framesOf(out), 20) << out;
            const std::string warnings =
                runCommand({"ffmpeg", "-v", "warning", "-nostdin", "-i", clip, "-f", "null", "-"}, &status, 30, {},
                           true);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(warnings, "") << "ffmpeg reading " << clip;
        }
    }
}
