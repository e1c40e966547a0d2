// `corvane record` writes clips that the file producer plays back: motion
// JPEG over HTTP and H.264 and MPEG-4 over RTSP from corvane-sim.
#include <gtest/gtest.h>

#include "ClipFixture.h"
#include "StreamsTestSupport.h"
#include "cli/RecordCommand.h"
#include "media/MediaStreamProducer.h"
#include "sim_media.h"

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
