// `corvane record` writes clips that the file producer plays back: motion
// JPEG over HTTP and H.264 and MPEG-4 over RTSP from corvane-sim.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "ClipFixture.h"
#include "StreamsTestSupport.h"
#include "cli/RecordCommand.h"
#include "media/MediaStreamProducer.h"
#include "sim_media.h"

#include "media/MediaStreamHandler.h"

using namespace corvane::media;
using namespace corvane::media::test;

namespace {

// Plays a clip through the facade with decoding until its end (bounded).
void playBack(const std::string &path, const std::string &codec, unsigned minFrames, unsigned width = 320,
              unsigned height = 240) {
    RecordingOwner owner;
    MediaStreamProducer p(&owner, "file://" + path, 0, 0, false, 0);
    p.enableDecoding(2, PIXEL_FORMAT_RGBA);
    p.open();
    p.setSpeed(8.0f);  // the clip's pacing, faster
    std::thread t([&] { p.play(); });
    bool ended =
        owner.waitFor([&] { return !owner.statesOf(IDLE).empty() || !owner.statesOf(STOPPED).empty(); },
                      std::chrono::seconds(30));
    p.teardown();
    t.join();
    ASSERT_TRUE(ended) << owner.logText();
    EXPECT_TRUE(owner.statesOf(STOPPED).empty()) << owner.logText();
    ASSERT_EQ(owner.streams().size(), 1u);
    EXPECT_EQ(owner.streams()[0].codecName, codec);
    auto frames = owner.frames();
    ASSERT_GE(frames.size(), minFrames);
    // Every frame decoded: a clip starts with a picture that needs no other.
    for (const auto &f : frames) {
        EXPECT_EQ(f.linesize3, kDecodedPictureMarker);
        EXPECT_EQ(f.width, width);
        EXPECT_EQ(f.height, height);
    }
    EXPECT_EQ(owner.logText().find("Error while decoding"), std::string::npos) << owner.logText();
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(toMicros(frames[i].time), toMicros(frames[i - 1].time));
}

}  // namespace

TEST(Record, ClipsOfEachCodecPlayBack) {
    corvane::test::SimMedia media;
    TempDir dir;
    struct Case {
        std::string url, codec, file;
        double seconds;
        unsigned minFrames, width, height;
    };
    // The simulator's H.264 and MPEG-4 cameras send a key frame every two
    // seconds; a clip begins at one, so those record for longer.
    std::vector<Case> cases = {
        {"http://" + media.sim().address() + ":" + std::to_string(media.sim().httpPort()) + "/mjpeg/101",
         "JPEG", dir.file("mjpeg.mkv"), 2.0, 5, 320, 240},
        // Camera 101 also sends sound, which a clip does not keep.
        {media.url("101"), "H264", dir.file("h264-audio.mkv"), 5.0, 10, 320, 240},
        {media.url("103"), "MP4V-ES", dir.file("mpeg4.mkv"), 5.0, 8, 352, 288},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        corvane::cli::RecordOptions o;
        o.url = c.url;
        o.seconds = c.seconds;
        o.path = c.file;
        corvane::cli::RecordResult r = corvane::cli::runRecord(o);
        ASSERT_EQ(r.exitCode, 0) << c.codec << ": " << r.message;
        EXPECT_EQ(r.codec, c.codec);
        EXPECT_GE(r.frames, c.minFrames) << c.codec;
        // Nearly every recorded frame comes back (a threaded decoder may
        // keep the last ones when the clip ends).
        playBack(c.file, c.codec, std::max(c.minFrames, r.frames * 9 / 10), c.width, c.height);
    }
}

TEST(Record, UnreachableServerWritesNothing) {
    TempDir dir;
    corvane::cli::RecordOptions o;
    o.url = "http://" + corvane::test::uniqueLoopback() + ":9/mjpeg/1";
    o.seconds = 1;
    o.path = dir.file("none.mkv");
    corvane::cli::RecordResult r = corvane::cli::runRecord(o);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.message.rfind("Could not connect to", 0), 0u) << r.message;
    EXPECT_NE(access(o.path.c_str(), F_OK), 0);
}

namespace {

// Runs a command line; its standard output and error together, and the exit status.
std::pair<std::string, int> runCommand(const std::string &command) {
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {"", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// Frame times that repeat, step back 40 ms and jump forward 2 s: the clip's
// decode times stay strictly increasing and a reader that counts at the
// frame rate (ffmpeg) finds no two pictures on one tick.
TEST(Record, FrameTimesThatRepeatOrStepBackStayInOrder) {
    StreamInfo info;
    info.mediaType = 1;
    info.codecName = "JPEG";
    // Milliseconds after the first frame, 25 frames a second.
    std::vector<int64_t> times_ms;
    for (int i = 0; i < 20; ++i) times_ms.push_back(i * 40);
    times_ms.push_back(times_ms.back());  // a repeat
    for (int i = 0; i < 20; ++i) times_ms.push_back(times_ms.back() + 40);
    times_ms.push_back(times_ms.back() - 40);  // a step back
    for (int i = 0; i < 20; ++i) times_ms.push_back(times_ms.back() + 40);
    times_ms.push_back(times_ms.back() + 2000);  // a step forward
    for (int i = 0; i < 20; ++i) times_ms.push_back(times_ms.back() + 40);

    const std::string path = ::testing::TempDir() + "/times-" + std::to_string(::getpid()) + ".mkv";
    auto recorder = corvane::cli::makeClipRecorder(path);
    const int64_t start_us = 1700000000LL * 1000000;
    for (size_t i = 0; i < times_ms.size(); ++i) {
        std::vector<uint8_t> jpeg = encodeJpeg(static_cast<int>(40 + i % 150));
        Frame f;
        f.streamInfo = &info;
        f.data[0] = jpeg.data();
        f.linesize[0] = static_cast<uint32_t>(jpeg.size());
        const int64_t us = start_us + times_ms[i] * 1000;
        f.time.tv_sec = static_cast<time_t>(us / 1000000);
        f.time.tv_usec = static_cast<suseconds_t>(us % 1000000);
        corvane::cli::handlerOf(*recorder).newFrame(f, CacheBoundaries{});
    }
    corvane::cli::RecordResult r = corvane::cli::finishClip(*recorder);
    ASSERT_EQ(r.exitCode, 0) << r.message;
    EXPECT_EQ(r.frames, times_ms.size());
    EXPECT_NE(r.notice.find("2 time(s)"), std::string::npos) << r.notice;

    auto [packets, probeStatus] = runCommand(
        "ffprobe -v warning -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + path + "'");
    ASSERT_EQ(probeStatus, 0) << packets;
    std::vector<long long> dts;
    size_t at = 0;
    while (at < packets.size()) {
        size_t end = packets.find('\n', at);
        if (end == std::string::npos) end = packets.size();
        const std::string line = packets.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        ASSERT_EQ(line.find_first_not_of("0123456789-"), std::string::npos) << "ffprobe said: " << line;
        dts.push_back(std::stoll(line));
    }
    ASSERT_EQ(dts.size(), times_ms.size());
    for (size_t i = 1; i < dts.size(); ++i) {
        EXPECT_GT(dts[i], dts[i - 1]) << "packet " << i;
        // In order at the frame rate: never closer than a frame step, and
        // the forward step kept.
        EXPECT_GE(dts[i] - dts[i - 1], 40) << "packet " << i;
    }
    EXPECT_GE(dts.back() - dts.front(), times_ms.back() - times_ms.front());

    auto [warnings, ffmpegStatus] = runCommand("ffmpeg -v warning -nostdin -i '" + path + "' -f null -");
    EXPECT_EQ(ffmpegStatus, 0);
    EXPECT_EQ(warnings, "") << "ffmpeg reading the clip";
    std::remove(path.c_str());
}
