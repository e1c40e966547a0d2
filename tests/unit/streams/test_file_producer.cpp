// The file producer, driven one playback run at a time so that pacing is
// checked through the delays it asks for, not by the clock.
#include <gtest/gtest.h>

#include <fstream>

#include "ClipFixture.h"
#include "StreamsTestSupport.h"
#include "media/MediaStreamProducer.h"

using namespace corvane::media;
using namespace corvane::media::test;

namespace {

constexpr int64_t kT0 = 1700000000LL * 1000000;

std::vector<int64_t> evenTimes(int count, int64_t step_us, int64_t start = kT0) {
    std::vector<int64_t> t;
    for (int i = 0; i < count; ++i) t.push_back(start + i * step_us);
    return t;
}

struct Player {
    RecordingOwner owner;
    std::unique_ptr<FileMediaStreamProducerImpl> p;
    explicit Player(const std::string &path, unsigned mode = 0) {
        p = std::make_unique<FileMediaStreamProducerImpl>(&owner, "file://" + path, 0);
        p->enableDecoding(mode, PIXEL_FORMAT_RGBA);
    }
    std::vector<int64_t> run(int steps) {
        std::vector<int64_t> delays;
        for (int i = 0; i < steps; ++i) delays.push_back(p->playbackStep());
        return delays;
    }
};

}  // namespace

TEST(FileProducer, FortyMillisecondFramesPlayAt25And50PerSecond) {
    TempDir dir;
    std::string clip = dir.file("c.mkv");
    writeJpegClip(clip, evenTimes(6, 40000));
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    EXPECT_EQ(pl.p->codecName(), "JPEG");
    ASSERT_EQ(pl.owner.streams().size(), 1u);
    EXPECT_EQ(pl.owner.streams()[0].duration, 200u);  // milliseconds
    EXPECT_EQ(pl.run(2), (std::vector<int64_t>{40000, 40000}));
    pl.p->setSpeed(2.0f);
    EXPECT_EQ(pl.run(2), (std::vector<int64_t>{20000, 20000}));
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(toMicros(frames[i].time), kT0 + int64_t(i) * 40000);

    // A speed asked for before playing starts is kept.
    Player early(clip);
    early.p->setSpeed(2.0f);
    ASSERT_TRUE(early.p->openClip());
    EXPECT_EQ(early.run(2), (std::vector<int64_t>{20000, 20000}));
}

TEST(FileProducer, TenSecondGapForwardAtOnceBackwardInOneSecond) {
    TempDir dir;
    std::string clip = dir.file("gap.mkv");
    writeJpegClip(clip, {kT0, kT0 + 40000, kT0 + 10040000, kT0 + 10080000});
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    // Frame 0 waits 40 ms, frame 1 crosses the gap at once; the last frame
    // has no successor.
    EXPECT_EQ(pl.run(4), (std::vector<int64_t>{40000, 0, 40000, 0}));
    pl.p->setPlayDirection(-1);
    // Backward from the last frame: 40 ms, the gap capped at one second.
    EXPECT_EQ(pl.run(3), (std::vector<int64_t>{40000, 1000000, 40000}));
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(toMicros(frames[4].time), kT0 + 10080000);
    EXPECT_EQ(toMicros(frames[5].time), kT0 + 10040000);
    EXPECT_EQ(toMicros(frames[6].time), kT0 + 40000);

    // A gap of 3 whole seconds is still waited for.
    std::string shortGap = dir.file("gap3.mkv");
    writeJpegClip(shortGap, {kT0, kT0 + 3900000});
    Player p3(shortGap);
    ASSERT_TRUE(p3.p->openClip());
    EXPECT_EQ(p3.run(1), (std::vector<int64_t>{3900000}));
}

TEST(FileProducer, EndOfStreamIsReportedOnceAndBackwardThenPlaysTheLastFrame) {
    TempDir dir;
    std::string clip = dir.file("end.mkv");
    writeJpegClip(clip, evenTimes(3, 40000));
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    pl.run(3);
    EXPECT_EQ(pl.run(4), (std::vector<int64_t>(4, FileMediaStreamProducerImpl::kPoll_us)));
    auto ends = pl.owner.statesOf(IDLE);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, kResultEndOfStream);
    EXPECT_NE(pl.owner.logText().find("End of stream\n"), std::string::npos);

    pl.p->setPlayDirection(-1);
    pl.run(1);
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(toMicros(frames.back().time), kT0 + 80000);
    // Backward past the first frame ends once again.
    pl.run(6);
    EXPECT_EQ(pl.owner.statesOf(IDLE).size(), 2u);
}

TEST(FileProducer, JumpsAndPause) {
    TempDir dir;
    std::string clip = dir.file("jump.mkv");
    // Two frames per second over four seconds.
    writeJpegClip(clip, evenTimes(8, 500000));
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    pl.p->jumpToTimestamp(1699999999, true);  // before the clip: nothing
    pl.p->jumpToTimestamp(1700000010, true);  // after it: nothing
    EXPECT_EQ(pl.owner.logText().find("Found it"), std::string::npos);
    pl.run(1);
    ASSERT_EQ(pl.owner.frames().size(), 1u);
    EXPECT_EQ(toMicros(pl.owner.frames()[0].time), kT0);
    pl.p->moveToTimestamp(1700000002);
    EXPECT_NE(pl.owner.logText().find(">= Found it: 1700000002 Requested: 1700000002\n"), std::string::npos);
    pl.run(1);
    ASSERT_EQ(pl.owner.frames().size(), 2u);
    EXPECT_EQ(toMicros(pl.owner.frames()[1].time), kT0 + 2000000);
    // Back to a time between two frames: the first frame of that second.
    pl.p->moveToTimestamp(1700000001);
    pl.run(1);
    ASSERT_EQ(pl.owner.frames().size(), 3u);
    EXPECT_EQ(toMicros(pl.owner.frames()[2].time), kT0 + 1000000);

    pl.p->pause();
    EXPECT_EQ(pl.run(2), (std::vector<int64_t>(2, FileMediaStreamProducerImpl::kPoll_us)));
    EXPECT_EQ(pl.owner.frames().size(), 3u);
    pl.p->resume();
    pl.run(1);
    EXPECT_EQ(pl.owner.frames().size(), 4u);
}

TEST(FileProducer, MetadataTextGoesWithTheFramesThatFollowIt) {
    TempDir dir;
    std::string clip = dir.file("meta.mkv");
    writeJpegClip(clip, evenTimes(3, 40000), {"objs-1", "", "objs-3"});
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    pl.run(3);
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].metadata, "objs-1");
    EXPECT_EQ(frames[1].metadata, "objs-1");
    EXPECT_EQ(frames[2].metadata, "objs-3");
}

// The writer places every stream's times by the same rule as the recorder:
// a repeat, a step back and two frames within one millisecond (one tick of
// the clip's time base) each come out a frame step after the frame before,
// so a reader counting at the frame rate finds no two on one tick.
TEST(FileProducer, WriterKeepsDecodeTimesAFrameStepApart) {
    TempDir dir;
    const std::string clip = dir.file("times.mkv");
    std::vector<int64_t> times = evenTimes(10, 40000);
    times.push_back(times.back());          // a repeat
    times.push_back(times.back() + 40000);
    times.push_back(times.back() - 40000);  // a step back
    times.push_back(times.back() + 40000);
    times.push_back(times.back() + 300);  // on the same millisecond
    times.push_back(times.back() + 2000000);  // a gap, kept
    for (int i = 0; i < 5; ++i) times.push_back(times.back() + 40000);
    ClipWriter w;
    ASSERT_TRUE(w.open(clip, "JPEG", 64, 48, true)) << w.error();
    for (size_t i = 0; i < times.size(); ++i) {
        const timeval t = fromMicros(times[i]);
        if (i % 4 == 0) {
            ASSERT_TRUE(w.writeMetadata("objs-" + std::to_string(i), t));
        }
        auto pic = stampedJpeg(encodeJpeg(static_cast<int>(40 + i * 7 % 180)), t);
        ASSERT_TRUE(w.writeVideo(pic.data(), pic.size(), t, true)) << w.error();
    }
    ASSERT_TRUE(w.close());
    EXPECT_EQ(w.videoFramesMoved(), 3u);

    const std::vector<long long> dts = clipVideoDts(clip);
    ASSERT_EQ(dts.size(), times.size());
    for (size_t i = 1; i < dts.size(); ++i) EXPECT_GE(dts[i] - dts[i - 1], 40) << "packet " << i;
    EXPECT_GE(dts.back() - dts.front(), (times.back() - times.front()) / 1000);
    auto [warnings, status] = ffmpegReadWarnings(clip);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "") << "ffmpeg reading the clip";

    // The file producer still plays every frame, in order, with its metadata.
    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    pl.run(static_cast<int>(times.size()));
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), times.size());
    EXPECT_EQ(frames[0].metadata, "objs-0");
    EXPECT_EQ(frames.back().metadata, "objs-" + std::to_string((times.size() - 1) / 4 * 4));
}

TEST(FileProducer, CodecDetection) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string codec;
    };
    std::vector<Case> cases = {
        {{0xFF, 0xD8, 0xFF, 0xE0}, "JPEG"},
        {{0, 0, 0, 1, 0x67}, "H264"},
        {{0, 0, 1, 0xB3}, "MPV"},
        {{0, 0, 1, 0xB0}, "MP4V-ES"},
        {{0, 0, 1, 0xB6}, "MP4V-ES"},
        {{0, 0, 1, 0xB1}, ""},
        {{0, 0, 1}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(detectClipCodec(c.bytes.data(), c.bytes.size()), c.codec);
}

TEST(FileProducer, BadFilesStopWithTheirReason) {
    TempDir dir;
    std::string notMedia = dir.file("notes.mkv");
    std::ofstream(notMedia) << "just some text, not a clip\n";

    // An MPEG-4 stream whose first frame starts with a code no table knows.
    std::string unknown = dir.file("unknown.mkv");
    {
        ClipWriter w;
        ASSERT_TRUE(w.open(unknown, "MP4V-ES", 64, 48, false));
        std::vector<uint8_t> bytes = {0, 0, 1, 0xB1, 'Q', 'N', 'T', 'i', 'm', 'e', ':', ' ', '1', '.', '2'};
        timeval t{1, 0};
        ASSERT_TRUE(w.writeVideo(bytes.data(), bytes.size(), t, true));
        w.close();
    }
    // Real pictures without the header.
    std::string bare = dir.file("bare.mkv");
    {
        ClipWriter w;
        ASSERT_TRUE(w.open(bare, "JPEG", 64, 48, false));
        auto jpeg = encodeJpeg(100);
        timeval t{1, 0};
        ASSERT_TRUE(w.writeVideo(jpeg.data(), jpeg.size(), t, true));
        w.close();
    }
    struct Case {
        std::string path;
        std::string messageStart;
        bool opens;
    };
    std::vector<Case> cases = {
        {dir.file("missing.mkv"), "Unknown stream type for file: " + dir.file("missing.mkv"), false},
        {notMedia, "Unknown stream type for file: " + notMedia, false},
        {unknown, "Unknown codec", false},
        {bare, "Failed to get frame time", true},
    };
    // A container that cannot keep the metadata stream is refused before
    // anything is written.
    {
        ClipWriter w;
        EXPECT_FALSE(w.open(dir.file("meta.mp4"), "JPEG", 64, 48, true));
        EXPECT_EQ(w.error().rfind("Cannot keep the metadata stream in a mp4 file", 0), 0u) << w.error();
    }
    for (const auto &c : cases) {
        Player pl(c.path);
        EXPECT_EQ(pl.p->openClip(), c.opens) << c.path;
        if (c.opens) {
            EXPECT_EQ(pl.p->playbackStep(), -1) << c.path;
        }
        auto stopped = pl.owner.statesOf(STOPPED);
        ASSERT_EQ(stopped.size(), 1u) << c.path;
        EXPECT_EQ(stopped[0].message.rfind(c.messageStart, 0), 0u) << stopped[0].message;
        EXPECT_TRUE(pl.owner.frames().empty()) << c.path;
    }
}

TEST(FileProducer, TruncatedClipPlaysWhatItHoldsThenEnds) {
    TempDir dir;
    std::string clip = dir.file("cut.mkv");
    writeJpegClip(clip, evenTimes(20, 40000));
    std::ifstream in(clip, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir.file("half.mkv"), std::ios::binary) << all.substr(0, all.size() / 2);
    Player pl(dir.file("half.mkv"));
    ASSERT_TRUE(pl.p->openClip());
    pl.run(23);
    auto frames = pl.owner.frames();
    EXPECT_GT(frames.size(), 0u);
    EXPECT_LT(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(toMicros(frames[i].time), kT0 + int64_t(i) * 40000);
    EXPECT_EQ(pl.owner.statesOf(IDLE).size(), 1u);
    EXPECT_TRUE(pl.owner.statesOf(STOPPED).empty());
}

TEST(FileProducer, PlaysThroughTheFacadeWithDecodingUntilTeardown) {
    TempDir dir;
    std::string clip = dir.file("play.mkv");
    writeJpegClip(clip, evenTimes(5, 40000));
    RecordingOwner owner;
    MediaStreamProducer p(&owner, "file://" + clip, 1 << 20, 0, false, 0);
    ASSERT_EQ(p.kind(), ProducerKind::File);
    p.enableDecoding(2, PIXEL_FORMAT_RGBA);
    p.open();
    std::thread t([&] { p.play(); });
    bool ended = owner.waitFor([&] { return !owner.statesOf(IDLE).empty(); });
    p.teardown();
    t.join();
    ASSERT_TRUE(ended) << owner.logText();
    auto frames = owner.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].width, 64u);
    EXPECT_EQ(frames[0].height, 48u);
    EXPECT_EQ(frames[0].linesize3, kDecodedPictureMarker);
    EXPECT_EQ(owner.statesOf(IDLE).size(), 1u);
}

TEST(FileProducer, AvcConfigAndLengthPrefixedFrames) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x0A}, pps = {0x68, 0xCE, 0x3C};
    // version 1, profile, compatibility, level, 4-byte lengths, 1 SPS, 1 PPS
    std::vector<uint8_t> record = {1, 0x42, 0xC0, 0x0A, 0xFF, 0xE1, 0, 4};
    record.insert(record.end(), sps.begin(), sps.end());
    record.insert(record.end(), {1, 0, 3});
    record.insert(record.end(), pps.begin(), pps.end());
    AvcConfig cfg;
    ASSERT_TRUE(parseAvcConfig(record.data(), record.size(), &cfg));
    EXPECT_EQ(cfg.lengthSize, 4);
    EXPECT_EQ(cfg.parameterSets,
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0, 0, 0, 1, 0x68, 0xCE, 0x3C}));

    // Not a record: Annex B parameter sets, a cut record, an undefined size.
    std::vector<uint8_t> annexB = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A};
    std::vector<uint8_t> cut(record.begin(), record.end() - 2);
    std::vector<uint8_t> size3 = record;
    size3[4] = 0xFE;
    for (const auto *bad : {&annexB, &cut, &size3}) {
        AvcConfig untouched;
        EXPECT_FALSE(parseAvcConfig(bad->data(), bad->size(), &untouched));
    }

    struct Case {
        std::vector<uint8_t> in;
        int lengthSize;
        bool ok;
        std::vector<uint8_t> out;
    };
    std::vector<Case> cases = {
        // An IDR picture without SPS gets the record's sets in front.
        {{0, 0, 0, 2, 0x65, 0x88}, 4, true, {0, 0,    0,    1,    0x67, 0x42, 0xC0, 0x0A, 0,    0,   0,
                                             1, 0x68, 0xCE, 0x3C, 0,    0,    0,    1,    0x65, 0x88}},
        // One that carries its own keeps them; empty units are skipped.
        {{0, 2, 0x67, 0x01, 0, 0, 0, 2, 0x65, 0x88},
         2,
         true,
         {0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x65, 0x88}},
        // Other pictures are converted as they are.
        {{0, 0, 0, 3, 0x41, 0x9A, 0x02}, 4, true, {0, 0, 0, 1, 0x41, 0x9A, 0x02}},
        // A length past the end, a cut length field, nothing at all.
        {{0, 0, 0, 9, 0x41, 0x9A}, 4, false, {}},
        {{0, 0, 0, 1, 0x41, 0}, 4, false, {}},
        {{}, 4, false, {}},
    };
    for (const auto &c : cases) {
        AvcConfig k = cfg;
        k.lengthSize = c.lengthSize;
        std::vector<uint8_t> out;
        EXPECT_EQ(lengthPrefixedToAnnexB(c.in.data(), c.in.size(), k, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// An H.264 clip as the recorder writes it: Matroska keeps the frames
// length-prefixed and the parameter sets in its header; they play back as
// Annex B, every key frame with its parameter sets, and decode.
TEST(FileProducer, H264ClipPlaysBackAsAnnexBAndDecodes) {
    TempDir dir;
    auto packets = encodeH264(12, 4);
    ASSERT_EQ(packets.size(), 12u);
    std::vector<uint8_t> extradata = parameterSets(packets[0]);
    ASSERT_FALSE(extradata.empty());
    for (const std::string name : {"h264.mkv", "h264.mp4"}) {
        SCOPED_TRACE(name);
        std::string clip = dir.file(name);
        {
            ClipWriter w;
            ASSERT_TRUE(w.open(clip, "H264", 64, 48, false, extradata)) << w.error();
            for (size_t i = 0; i < packets.size(); ++i) {
                timeval t = fromMicros(kT0 + static_cast<int64_t>(i) * 250000);
                // Only the first key frame carries its parameter sets in band.
                auto frame = stampedH264(packets[i], t, i == 0);
                ASSERT_TRUE(w.writeVideo(frame.data(), frame.size(), t, i % 4 == 0)) << w.error();
            }
            ASSERT_TRUE(w.close());
        }
        Player pl(clip);
        ASSERT_TRUE(pl.p->openClip());
        EXPECT_EQ(pl.p->codecName(), "H264");
        pl.run(12);
        auto frames = pl.owner.frames();
        ASSERT_EQ(frames.size(), 12u);
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto &b = frames[i].bytes;
            ASSERT_GE(b.size(), 5u);
            EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}))
                << i;
            EXPECT_EQ(toMicros(frames[i].time), kT0 + static_cast<int64_t>(i) * 250000) << i;
            bool key = i % 4 == 0;
            EXPECT_EQ((b[4] & 0x1F) == 7, key) << i;  // key frames start with their SPS
        }

        // A jump two seconds in lands on the third key frame, which has no
        // parameter sets of its own in the file, and decodes from there
        // (one decoder thread: a picture for every frame).
        Player dec(clip, 3);
        ASSERT_TRUE(dec.p->openClip());
        dec.p->jumpToTimestamp(static_cast<int>(kT0 / 1000000) + 2, true);
        dec.run(4);
        ASSERT_EQ(dec.owner.frames().size(), 4u) << dec.owner.logText();
        EXPECT_EQ(toMicros(dec.owner.frames()[0].time), kT0 + 8 * 250000);
        for (const auto &f : dec.owner.frames()) {
            EXPECT_EQ(f.linesize3, kDecodedPictureMarker);
            EXPECT_EQ(f.width, 64u);
            EXPECT_EQ(f.height, 48u);
        }
        EXPECT_EQ(dec.owner.logText().find("Error while decoding"), std::string::npos) << dec.owner.logText();
    }
}

// The pace holds whatever decoding and the owner's handling of a picture
// cost: the next frame is scheduled before this one is handed over, and
// against when it is due rather than from when the hand-over ended. An
// owner that spends 8 ms on every picture would otherwise slow a 25 frames
// per second clip to about 21.
TEST(FileProducer, PicturesPerSecondMatchTheClipWhateverTheOwnerSpends) {
    TempDir dir;
    std::string clip = dir.file("pace.mkv");
    constexpr int kFrames = 151;
    constexpr int64_t kStep_us = 40000;
    writeJpegClip(clip, evenTimes(kFrames, kStep_us));
    for (float speed : {1.0f, 2.0f}) {
        SCOPED_TRACE(speed);
        RecordingOwner owner;
        std::vector<std::chrono::steady_clock::time_point> shown;
        owner.onFrame = [&](size_t) {
            shown.push_back(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        };
        FileMediaStreamProducerImpl p(&owner, "file://" + clip, 0);
        p.enableDecoding(2, PIXEL_FORMAT_RGBA);
        p.setSpeed(speed);
        p.open();
        std::thread t([&] { p.play(); });
        bool ended = owner.waitFor([&] { return !owner.statesOf(IDLE).empty(); }, std::chrono::seconds(60));
        p.teardown();
        t.join();
        ASSERT_TRUE(ended) << owner.logText();
        ASSERT_EQ(shown.size(), static_cast<size_t>(kFrames));
        // From the first picture to the last: kFrames - 1 intervals.
        double elapsed_s = std::chrono::duration<double>(shown.back() - shown.front()).count();
        double expected_s = (kFrames - 1) * kStep_us / 1e6 / speed;
        double rate = (kFrames - 1) / elapsed_s;
        double clipRate = 1e6 / kStep_us * speed;
        EXPECT_NEAR(rate, clipRate, clipRate * 0.03) << elapsed_s << " s instead of " << expected_s;
    }
}

// A long recording starts at once: the first picture comes after reading
// its start, the container's seek index and its last frame (for the
// duration), not the whole clip; jumps and backward play seek rather than
// read through it. Every picture of this clip is a key frame with an index
// entry of its own, the index's largest share of a file.
TEST(FileProducer, LongClipStartsBeforeMostOfItIsRead) {
    TempDir dir;
    std::string clip = dir.file("long.mkv");
    constexpr int kFrames = 10 * 60 * 10;  // ten minutes at 10 frames per second
    constexpr int64_t kStep_us = 100000;
    {
        std::vector<std::vector<uint8_t>> pictures;
        for (int level = 0; level < 8; ++level) pictures.push_back(encodeJpeg(30 + level * 25, 320, 240));
        ClipWriter w;
        ASSERT_TRUE(w.open(clip, "JPEG", 320, 240, false)) << w.error();
        for (int i = 0; i < kFrames; ++i) {
            timeval t = fromMicros(kT0 + i * kStep_us);
            auto pic = stampedJpeg(pictures[static_cast<size_t>(i) % pictures.size()], t);
            ASSERT_TRUE(w.writeVideo(pic.data(), pic.size(), t, true)) << w.error();
        }
        ASSERT_TRUE(w.close());
    }
    std::ifstream in(clip, std::ios::binary | std::ios::ate);
    const int64_t size = static_cast<int64_t>(in.tellg());
    ASSERT_GT(size, 1 << 20);

    Player pl(clip);
    ASSERT_TRUE(pl.p->openClip());
    ASSERT_EQ(pl.owner.streams().size(), 1u);
    EXPECT_EQ(pl.owner.streams()[0].duration, static_cast<uint32_t>((kFrames - 1) * kStep_us / 1000));
    EXPECT_EQ(pl.run(2), (std::vector<int64_t>{kStep_us, kStep_us}));
    ASSERT_EQ(pl.owner.frames().size(), 2u);
    EXPECT_EQ(toMicros(pl.owner.frames()[0].time), kT0);
    EXPECT_LT(pl.p->bytesRead(), size / 10) << "of " << size;

    // Nine minutes in, then two frames backward.
    int64_t before = pl.p->bytesRead();
    pl.p->moveToTimestamp(kT0 / 1000000 + 540);
    pl.run(1);
    pl.p->setPlayDirection(-1);
    pl.run(2);
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(toMicros(frames[2].time), kT0 + 540 * 1000000LL);
    EXPECT_EQ(toMicros(frames[3].time), kT0 + 540 * 1000000LL);  // the frame shown last, again
    EXPECT_EQ(toMicros(frames[4].time), kT0 + 540 * 1000000LL - kStep_us);
    EXPECT_LT(pl.p->bytesRead() - before, size / 10);
}

// The decoder's frame threads hold the last pictures back; they are played
// before the end is reported, and the clip can then be played backward.
TEST(FileProducer, EveryRecordedPictureIsPlayedBeforeTheEnd) {
    TempDir dir;
    constexpr int kFrames = 30;
    auto packets = encodeH264(kFrames, 10);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    std::string clip = dir.file("h264.mkv");
    {
        ClipWriter w;
        ASSERT_TRUE(w.open(clip, "H264", 64, 48, false, parameterSets(packets[0]))) << w.error();
        for (int i = 0; i < kFrames; ++i) {
            timeval t = fromMicros(kT0 + i * 40000);
            auto frame = stampedH264(packets[static_cast<size_t>(i)], t, false);
            ASSERT_TRUE(w.writeVideo(frame.data(), frame.size(), t, i % 10 == 0)) << w.error();
        }
        ASSERT_TRUE(w.close());
    }
    Player pl(clip, 2);  // the decoder picks its threads
    size_t shownAtEnd = 0;
    pl.owner.onState = [&](STREAM_STATE s) {
        if (s == IDLE) shownAtEnd = pl.owner.frames().size();
    };
    ASSERT_TRUE(pl.p->openClip());
    pl.run(kFrames + 2);
    ASSERT_EQ(pl.owner.statesOf(IDLE).size(), 1u);
    EXPECT_EQ(shownAtEnd, static_cast<size_t>(kFrames)) << pl.owner.logText();
    auto frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(toMicros(frames[static_cast<size_t>(i)].time), kT0 + i * 40000) << i;
        EXPECT_EQ(frames[static_cast<size_t>(i)].linesize3, kDecodedPictureMarker) << i;
    }

    // Backward from the end: the key frames, each drained at the start.
    pl.p->setPlayDirection(-1);
    pl.run(5);
    frames = pl.owner.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames) + 3) << pl.owner.logText();
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(toMicros(frames[static_cast<size_t>(kFrames + k)].time), kT0 + (20 - 10 * k) * 40000) << k;
    EXPECT_EQ(pl.owner.statesOf(IDLE).size(), 2u);
}

// The owner's calls race with the opening of the clip on the playing
// thread; they must find the video stage set up or not at all.
TEST(FileProducer, OwnerCallsWhileTheClipOpens) {
    TempDir dir;
    std::string clip = dir.file("race.mkv");
    writeJpegClip(clip, evenTimes(5, 40000));
    RecordingOwner owner;
    FileMediaStreamProducerImpl p(&owner, "file://" + clip, 1 << 20);
    p.enableDecoding(2, PIXEL_FORMAT_RGBA);
    p.open();
    std::thread t([&] { p.play(); });
    for (int i = 0; i < 20000 && owner.frames().empty(); ++i) {
        p.setStepMode(false);
        p.pause();
        p.resume();
    }
    bool ended = owner.waitFor([&] { return !owner.statesOf(IDLE).empty() && owner.frames().size() == 5; });
    p.teardown();
    t.join();
    EXPECT_TRUE(ended) << owner.logText();
}
