// The video stage with real libavcodec decoders on material encoded by the
// tests: set-up by codec name, output formats, owner memory, full range,
// repeated frames, parameter sets, headers, pausing and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "DecodeTestSupport.h"
#include "decode/VideoFrameConsumer.h"

namespace corvane::media::test {
namespace {

constexpr Micros kStart = 1700000000LL * kMicrosPerSecond;

// A video stage attached to the fixture's controller.
struct VideoStage {
    VideoStage(DecodeFixture &f, const std::string &codec, unsigned mode, PIXEL_FORMAT fmt)
        : fx(f),
          consumer(VideoFrameConsumer::createNew(*f.env, &f.controller, 1 << 20, mode, fmt, videoInfo(codec),
                                                 false)) {
        f.controller.addSink(consumer.get(), AudioVideoPlaybackController::VIDEO_SINK);
    }
    ~VideoStage() { fx.controller.removeSink(consumer.get()); }
    // Payload n of a stream gets time kStart + n * 40 ms.
    void feed(const EncodedVideo &v, size_t from = 0, size_t to = SIZE_MAX) {
        for (size_t n = from; n < v.payloads.size() && n < to; ++n) add(v.payloads[n], timeOf(n));
    }
    void add(const Bytes &payload, Micros t) {
        consumer->addData(payload.data(), static_cast<unsigned>(payload.size()), fromMicros(t));
    }
    static Micros timeOf(size_t n) { return kStart + static_cast<Micros>(n) * 40000; }

    DecodeFixture &fx;
    std::unique_ptr<VideoFrameConsumer> consumer;
};

AVCodecID idOf(const std::string &name) {
    if (name == "H264") return AV_CODEC_ID_H264;
    if (name == "MP4V-ES") return AV_CODEC_ID_MPEG4;
    if (name == "JPEG") return AV_CODEC_ID_MJPEG;
    return AV_CODEC_ID_MPEG2VIDEO;
}

// Grey level in the packed RGB output for a luma level of the source.
int rgbOf(int luma, bool fullRange) {
    if (fullRange) return luma;
    return std::clamp((luma - 16) * 255 / 219, 0, 255);
}

// R, G, B of a source colour as the converter computes it (BT.601 matrix;
// studio range, or full range for JPEG).
std::array<int, 3> rgbOf(int y, int cb, int cr, bool fullRange) {
    double l = fullRange ? y : 1.164 * (y - 16);
    double u = cb - 128;
    double v = cr - 128;
    double r = l + (fullRange ? 1.402 : 1.596) * v;
    double g = l - (fullRange ? 0.344 : 0.392) * u - (fullRange ? 0.714 : 0.813) * v;
    double b = l + (fullRange ? 1.772 : 2.017) * u;
    auto c = [](double x) { return std::clamp(static_cast<int>(std::lround(x)), 0, 255); };
    return {c(r), c(g), c(b)};
}

// The level of the picture a payload time belongs to.
int levelAt(const EncodedVideo &v, const timeval &t) {
    for (size_t n = 0; n < v.payloads.size(); ++n)
        if (toMicros(t) == VideoStage::timeOf(n) && v.picture[n] >= 0) return defaultLevel(v.picture[n]);
    return -1;
}

TEST(VideoInit, CodecNamesDecideTheDecoder) {
    struct Case {
        const char *name;
        unsigned mode;
        bool ok;
    } cases[] = {
        {"H264", 0, true}, {"MP4V-ES", 2, true}, {"JPEG", 3, true},           {"MPV", 1, true},
        {"VP8", 2, false}, {"h264", 0, false},   {"MPEG4-GENERIC", 2, false}, {"", 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeFixture f;
        ErrorStream err;
        std::unique_ptr<VideoFrameConsumer> v(VideoFrameConsumer::createNew(
            *f.env, &f.controller, 4096, c.mode, PIXEL_FORMAT_RGBA, videoInfo(c.name), false));
        EXPECT_EQ(v->init(), c.ok);
        if (c.ok) {
            EXPECT_EQ(v->resultCode(), 0);
            ASSERT_EQ(f.owner.streams().size(), 1u);
            EXPECT_EQ(f.owner.streams()[0].codecName, c.name);
        } else {
            EXPECT_EQ(v->resultCode(), 10100);
            EXPECT_EQ(std::string(f.env->getResultMsg()),
                      std::string("Cannot initialize decoding facility (unsupported codec: ") + c.name + ")");
            EXPECT_TRUE(f.owner.streams().empty());
        }
        std::string lines = err.take();
        if (c.mode == 1 && c.ok) {
            EXPECT_NE(lines.find("CPU: "), std::string::npos);
        }
    }
}

struct FormatCase {
    const char *codec;
    PIXEL_FORMAT format;
};

class EveryCodecEveryFormat : public ::testing::TestWithParam<FormatCase> {};

// The pictures are reddish (little blue, much red), so that a swapped
// channel order or swapped chroma planes show.
TEST_P(EveryCodecEveryFormat, PicturesHaveTheRightSizeLayoutAndContent) {
    const FormatCase &c = GetParam();
    VideoSpec spec;
    spec.codec = idOf(c.codec);
    spec.width = 96;
    spec.height = 64;
    spec.frames = 6;
    spec.gop = 3;
    spec.cb = 90;
    spec.cr = 200;
    EncodedVideo v = encodeVideo(spec);
    DecodeFixture f;
    VideoStage s(f, v.codecName, 3, c.format);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    s.feed(v);
    std::string lines = err.take();

    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 6u) << lines << f.owner.logText();
    const bool jpeg = spec.codec == AV_CODEC_ID_MJPEG;
    const bool packed = c.format >= PIXEL_FORMAT_BGR24;
    const uint32_t bpp = c.format == PIXEL_FORMAT_BGR24 ? 3 : 4;
    // Byte offsets of red and blue within a packed pixel.
    const int red = c.format == PIXEL_FORMAT_RGBA ? 0 : 2;
    const int blue = 2 - red;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Delivered &d = frames[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.width, 96u);
        EXPECT_EQ(d.height, 64u);
        EXPECT_EQ(d.linesize[3], kDecodedPictureMarker);
        EXPECT_NE(d.data[3], nullptr);
        EXPECT_EQ(d.info.codecName, v.codecName);
        if (packed) {
            EXPECT_EQ(d.data[1], nullptr);
            EXPECT_GE(d.linesize[0], 96u * bpp);
        } else {
            EXPECT_NE(d.data[1], nullptr);
            EXPECT_NE(d.data[2], nullptr);
            EXPECT_GE(d.linesize[0], 96u);
            EXPECT_GE(d.linesize[1], 48u);
            // The owner only ever sees plain YUV codes.
            EXPECT_EQ(d.avFormat, AV_PIX_FMT_YUV420P);
        }
        int level = levelAt(v, d.time);
        ASSERT_GE(level, 0) << "picture with a time no payload had";
        if (packed) {
            std::array<int, 3> rgb = rgbOf(level, spec.cb, spec.cr, jpeg);
            EXPECT_NEAR(d.centre[red], rgb[0], 6) << "red";
            EXPECT_NEAR(d.centre[1], rgb[1], 6) << "green";
            EXPECT_NEAR(d.centre[blue], rgb[2], 6) << "blue";
            EXPECT_GT(d.centre[red], d.centre[blue] + 60);
        } else {
            EXPECT_NEAR(d.centre[0], level, 6);
            EXPECT_NEAR(d.centreChroma[0], spec.cb, 4) << "Cb plane";
            EXPECT_NEAR(d.centreChroma[1], spec.cr, 4) << "Cr plane";
        }
    }
    // One picture per payload, in order, each with its own payload's time.
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(toMicros(frames[i].time), toMicros(frames[i - 1].time));
}

std::vector<FormatCase> allFormatCases() {
    std::vector<FormatCase> out;
    for (const char *codec : {"H264", "MP4V-ES", "JPEG", "MPV"})
        for (PIXEL_FORMAT fmt : {PIXEL_FORMAT_NATIVE, PIXEL_FORMAT_YUV420P, PIXEL_FORMAT_BGR24,
                                 PIXEL_FORMAT_BGRA, PIXEL_FORMAT_RGBA})
            out.push_back({codec, fmt});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Decode, EveryCodecEveryFormat, ::testing::ValuesIn(allFormatCases()),
                         [](const ::testing::TestParamInfo<FormatCase> &p) {
                             std::string n = p.param.codec;
                             for (char &ch : n)
                                 if (ch == '-') ch = '_';
                             return n + "_format" + std::to_string(static_cast<int>(p.param.format));
                         });

TEST(VideoOutput, UnknownFormatFallsBackToTheDecodersOwn) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 2, 2, nullptr, 0, ""});
    DecodeFixture f;
    VideoStage s(f, "H264", 3, static_cast<PIXEL_FORMAT>(9));
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    s.feed(v);
    EXPECT_EQ(countOf(f.owner.logText(), "Unknown pixel format"), 1u);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].avFormat, AV_PIX_FMT_YUV420P);
    EXPECT_NEAR(frames[1].centre[0], defaultLevel(1), 6);
}

// Owner memory receives the converted picture between lock and unlock; a new
// picture size asks for memory again before its first picture.
TEST(VideoOutput, OwnerMemoryIsUsedAndAskedForAgainOnASizeChange) {
    for (bool give : {true, false}) {
        SCOPED_TRACE(give ? "owner gives memory" : "owner refuses memory");
        EncodedVideo a = encodeVideo({AV_CODEC_ID_H264, 96, 64, 3, 3, nullptr, 0, ""});
        EncodedVideo b = encodeVideo({AV_CODEC_ID_H264, 128, 80, 3, 3, nullptr, 3, ""});
        DecodeFixture f;
        f.owner.giveMemory = give;
        VideoStage s(f, "H264", 3, PIXEL_FORMAT_BGRA);
        ErrorStream err;
        ASSERT_TRUE(s.consumer->init());
        s.feed(a);
        for (size_t n = 0; n < b.payloads.size(); ++n) s.add(b.payloads[n], VideoStage::timeOf(100 + n));
        std::vector<std::string> picture =
            give ? std::vector<std::string>{"lock", "unlock", ""} : std::vector<std::string>{""};
        std::vector<std::string> expected{"create 96x64"};
        for (int i = 0; i < 3; ++i)
            for (auto &e : picture) expected.push_back(e.empty() ? "frame 96x64" : e);
        expected.push_back("create 128x80");
        for (int i = 0; i < 3; ++i)
            for (auto &e : picture) expected.push_back(e.empty() ? "frame 128x80" : e);
        EXPECT_EQ(f.owner.events(), expected);
        for (const Delivered &d : f.owner.frames()) {
            EXPECT_EQ(f.owner.ownsMemory(d.data[0]), give);
            if (give) {
                EXPECT_EQ(d.linesize[0], d.width * 4);  // tightly packed in the owner's memory
            }
        }
        auto frames = f.owner.frames();
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_NEAR(frames[4].centre[0], rgbOf(defaultLevel(4), false), 6);
    }
}

// The converter works in blocks of pixels and may write past the end of a
// row; in memory of exactly the picture's size that must not reach past the
// last row. In narrow pictures one block spans several rows.
TEST(VideoOutput, OwnerMemoryOfExactSizeIsNeverOverrun) {
    struct Case {
        AVCodecID codec;
        PIXEL_FORMAT format;
        AVPixelFormat layout;
        std::vector<int> widths;
        int height;
    } cases[] = {
        {AV_CODEC_ID_H264, PIXEL_FORMAT_RGBA, AV_PIX_FMT_RGBA, {90, 44, 40, 26}, 34},
        {AV_CODEC_ID_H264, PIXEL_FORMAT_BGR24, AV_PIX_FMT_BGR24, {90, 44, 40, 26}, 34},
        {AV_CODEC_ID_MJPEG, PIXEL_FORMAT_BGRA, AV_PIX_FMT_BGRA, {90, 44, 40, 26}, 34},
        {AV_CODEC_ID_MPEG4, PIXEL_FORMAT_YUV420P, AV_PIX_FMT_YUV420P, {90, 44, 40, 26}, 34},
        {AV_CODEC_ID_MPEG2VIDEO, PIXEL_FORMAT_RGBA, AV_PIX_FMT_RGBA, {2, 4, 6}, 41},
        {AV_CODEC_ID_MPEG2VIDEO, PIXEL_FORMAT_BGR24, AV_PIX_FMT_BGR24, {2, 4}, 40},
        {AV_CODEC_ID_MPEG2VIDEO, PIXEL_FORMAT_YUV420P, AV_PIX_FMT_YUV420P, {2, 4}, 41},
    };
    for (const Case &c : cases) {
        for (int width : c.widths) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " at width " + std::to_string(width));
            EncodedVideo v = encodeVideo({c.codec, width, c.height, 2, 2, nullptr, 0, ""});
            DecodeFixture f;
            f.owner.giveMemory = true;
            f.owner.memoryFormat = c.layout;
            VideoStage s(f, v.codecName, 3, c.format);
            ErrorStream err;
            ASSERT_TRUE(s.consumer->init());
            s.feed(v);
            auto frames = f.owner.frames();
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_TRUE(f.owner.guardsIntact());
            EXPECT_TRUE(f.owner.ownsMemory(frames[1].data[0]));
            bool fullRange = c.codec == AV_CODEC_ID_MJPEG;
            int expected =
                c.format == PIXEL_FORMAT_YUV420P ? defaultLevel(1) : rgbOf(defaultLevel(1), fullRange);
            EXPECT_NEAR(frames[1].centre[0], expected, 6);
            // The last row was converted too.
            const Delivered &d = frames[1];
            EXPECT_NEAR(d.lastRowFirst, expected, 6);
        }
    }
}

// The aspect handed over is the picture's display aspect: width times the
// sample aspect over height, 0 when the stream names no sample aspect.
TEST(VideoOutput, AspectFollowsTheStreamsSampleAspect) {
    struct Case {
        AVCodecID codec;
        int sarNum, sarDen;
        float aspect;
    } cases[] = {
        {AV_CODEC_ID_H264, 4, 3, 2.0f},             // 96 * 4 / (64 * 3)
        {AV_CODEC_ID_H264, 16, 11, 24.0f / 11.0f},  // reduced from 1536 / 704
        {AV_CODEC_ID_H264, 0, 1, 0.0f},             // no sample aspect in the stream
        {AV_CODEC_ID_MPEG4, 4, 3, 2.0f},
        {AV_CODEC_ID_MPEG4, 0, 1, 1.5f},  // the encoder writes square pixels
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.sarNum) + ":" +
                     std::to_string(c.sarDen));
        VideoSpec spec;
        spec.codec = c.codec;
        spec.frames = 2;
        spec.gop = 2;
        spec.sarNum = c.sarNum;
        spec.sarDen = c.sarDen;
        EncodedVideo v = encodeVideo(spec);
        DecodeFixture f;
        VideoStage s(f, v.codecName, 3, PIXEL_FORMAT_RGBA);
        ErrorStream err;
        ASSERT_TRUE(s.consumer->init());
        s.feed(v);
        auto frames = f.owner.frames();
        ASSERT_EQ(frames.size(), 2u);
        for (const Delivered &d : frames) EXPECT_FLOAT_EQ(d.aspect, c.aspect);
        ASSERT_EQ(f.owner.createAspects().size(), 1u);
        EXPECT_FLOAT_EQ(f.owner.createAspects()[0], c.aspect);
    }
}

// An owner's output box: converted pictures larger than it arrive fitted
// into it with their display aspect, in the same pass; smaller ones, and
// pictures in the owner's own memory, at the decoded size. A new box applies
// from the next picture on (the decoder hands pictures out a little late, so
// the change is seen a few pictures after the feed).
TEST(VideoOutput, PicturesArriveFittedIntoTheOwnersBox) {
    struct Case {
        const char *name;
        int sarNum;
        std::array<int, 2> box;
        bool giveMemory;
        std::array<int, 2> size;  // expected picture size
        float aspect;
    } cases[] = {
        {"smaller, by width", 0, {48, 48}, false, {48, 32}, 1.5f},
        {"smaller, by height", 0, {60, 20}, false, {30, 20}, 1.5f},
        {"larger than decoded", 0, {300, 300}, false, {96, 64}, 0.0f},
        {"the box's height decides", 0, {120, 60}, false, {90, 60}, 1.5f},
        {"wider than decoded once the sample aspect is applied", 4, {200, 60}, false, {96, 64}, 2.0f},
        {"sample aspect 4:3", 4, {80, 80}, false, {80, 40}, 2.0f},
        {"owner memory", 0, {48, 48}, true, {96, 64}, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VideoSpec spec;
        spec.frames = 12;
        spec.gop = 4;
        spec.sarNum = c.sarNum;
        spec.sarDen = c.sarNum != 0 ? 3 : 1;
        EncodedVideo v = encodeVideo(spec);
        DecodeFixture f;
        f.owner.giveMemory = c.giveMemory;
        f.owner.boxWidth = c.box[0];
        f.owner.boxHeight = c.box[1];
        VideoStage s(f, "H264", 3, PIXEL_FORMAT_RGBA);
        ErrorStream err;
        ASSERT_TRUE(s.consumer->init());
        s.feed(v, 0, v.payloads.size() / 2);
        // Back to the decoded size mid-stream.
        f.owner.boxWidth = 0;
        f.owner.boxHeight = 0;
        s.feed(v, v.payloads.size() / 2);
        s.consumer->drain();
        auto frames = f.owner.frames();
        ASSERT_GE(frames.size(), 10u);
        const float sampleAspect = c.sarNum != 0 ? 2.0f : 0.0f;
        bool boxed = true;  // pictures in the box come first, then decoded ones
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Delivered &d = frames[i];
            if (i > 0 && int(d.width) == 96 && int(d.height) == 64 && d.aspect == sampleAspect) boxed = false;
            EXPECT_EQ(int(d.width), boxed ? c.size[0] : 96);
            EXPECT_EQ(int(d.height), boxed ? c.size[1] : 64);
            EXPECT_GE(d.linesize[0], d.width * 4);
            EXPECT_FLOAT_EQ(d.aspect, boxed ? c.aspect : sampleAspect);
            // The picture's content survives the scaling, to its last row.
            const int level = rgbOf(levelAt(v, d.time), false);
            EXPECT_NEAR(d.centre[0], level, 6);
            EXPECT_NEAR(d.lastRowFirst, level, 6);
        }
        EXPECT_FALSE(boxed);  // the last pictures came at the decoded size
        EXPECT_EQ(int(frames.front().width), c.size[0]);
    }
}

// A video stage that can have no converter.
class NoConverterStage : public VideoFrameConsumer {
  public:
    NoConverterStage(DecodeFixture &f, PIXEL_FORMAT format)
        : VideoFrameConsumer(*f.env, &f.controller, 1 << 20, 3, format, videoInfo("H264"), false) {}
    mutable int asked = 0;

  protected:
    SwsContext *makeConverter(int, int, int, int, int, int) const override {
        ++asked;
        return nullptr;
    }
};

// Without a converter the decoded picture is delivered as it is, and the
// failure is logged once per geometry, not per picture.
TEST(VideoOutput, WithoutConverterTheDecodedPictureIsDelivered) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 3, 3, nullptr, 0, ""});
    for (bool give : {false, true}) {
        SCOPED_TRACE(give ? "owner gives memory" : "owner refuses memory");
        DecodeFixture f;
        f.owner.giveMemory = give;
        NoConverterStage stage(f, PIXEL_FORMAT_RGBA);
        f.controller.addSink(&stage, AudioVideoPlaybackController::VIDEO_SINK);
        ErrorStream err;
        ASSERT_TRUE(stage.init());
        for (size_t n = 0; n < v.payloads.size(); ++n)
            stage.addData(v.payloads[n].data(), static_cast<unsigned>(v.payloads[n].size()),
                          fromMicros(VideoStage::timeOf(n)));
        f.controller.removeSink(&stage);
        EXPECT_GE(stage.asked, 1);
        EXPECT_EQ(countOf(f.owner.logText(),
                          "Cannot convert yuv420p to rgba (no converter); delivering the decoded picture\n"),
                  1u)
            << f.owner.logText();
        auto frames = f.owner.frames();
        ASSERT_EQ(frames.size(), 3u);
        for (const Delivered &d : frames) {
            EXPECT_EQ(d.avFormat, AV_PIX_FMT_YUV420P);
            EXPECT_NE(d.data[1], nullptr);
            EXPECT_NE(d.data[2], nullptr);
            EXPECT_GE(d.linesize[0], 96u);
            EXPECT_FALSE(f.owner.ownsMemory(d.data[0]));
            EXPECT_NEAR(d.centre[0], levelAt(v, d.time), 6);
        }
        // Memory was asked for once; nothing was written into it.
        auto events = f.owner.events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "create 96x64"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "lock"), 0);
    }
}

TEST(VideoOutput, FullRangeJpegKeepsItsRange) {
    // Levels that studio-range handling would visibly change.
    VideoSpec spec{AV_CODEC_ID_MJPEG, 96, 64, 2, 1, [](int i) { return i == 0 ? 200 : 30; }, 0, ""};
    EncodedVideo v = encodeVideo(spec);
    struct Case {
        PIXEL_FORMAT format;
        bool fixLine;
        int luma0, luma1;  // centre of the two pictures in the owner's format
    } cases[] = {
        {PIXEL_FORMAT_YUV420P, true, 200, 30},
        {PIXEL_FORMAT_NATIVE, false, 200, 30},
        {PIXEL_FORMAT_RGBA, false, 200, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        DecodeFixture f;
        VideoStage s(f, "JPEG", 3, c.format);
        ErrorStream err;
        ASSERT_TRUE(s.consumer->init());
        s.feed(v);
        std::string lines = err.take();
        EXPECT_EQ(countOf(lines, "Fix AV_PIX_FMT_YUV420P => AV_PIX_FMT_YUVJ420P\n"), c.fixLine ? 1u : 0u);
        auto frames = f.owner.frames();
        ASSERT_EQ(frames.size(), 2u);
        if (c.format != PIXEL_FORMAT_RGBA) {
            EXPECT_EQ(frames[0].avFormat, AV_PIX_FMT_YUV420P);
        }
        EXPECT_NEAR(frames[0].centre[0], c.luma0, 4);
        EXPECT_NEAR(frames[1].centre[0], c.luma1, 4);
    }
}

TEST(VideoDecoding, TheSameFramePlayedTwiceDecodesOnce) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 4, 4, nullptr, 0, ""});
    DecodeFixture f;
    VideoStage s(f, "H264", 3, PIXEL_FORMAT_RGBA);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    s.feed(v);
    ASSERT_EQ(f.owner.frames().size(), 4u);
    Cache::CACHE_STATUS st = Cache::NO_FRAME;
    MediaFramePtr last = f.controller.cache().tail(&st);
    ASSERT_TRUE(last);
    std::string before = err.take();
    EXPECT_EQ(countOf(before, "Skip frame"), 0u);

    ErrorStream again;
    s.consumer->playFrame(last, true);
    EXPECT_EQ(f.owner.frames().size(), 4u);  // not delivered outside step mode
    f.producer.stepMode = true;
    s.consumer->playFrame(last, true);
    std::string lines = again.take();
    char expected[128];
    std::snprintf(expected, sizeof expected, "Skip frame (num:%ld, size:%ld). Reason: was decoded early\n",
                  static_cast<long>(last->seqNo), static_cast<long>(last->size));
    EXPECT_EQ(countOf(lines, expected), 2u);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 5u);  // in step mode the current picture is shown again
    EXPECT_EQ(toMicros(frames[4].time), toMicros(frames[3].time));
    EXPECT_NEAR(frames[4].centre[0], rgbOf(defaultLevel(3), false), 6);
}

Bytes unit(uint8_t header, size_t len, uint8_t fill) {
    Bytes b(len, fill);
    b[0] = header;
    return b;
}

// Compressed delivery shows exactly what the decoder would get: kept
// parameter sets, each behind a start code, in front of the picture.
TEST(VideoFrames, ParameterSetOverflowDropsOnlyTheNewSet) {
    DecodeFixture f;
    VideoStage s(f, "H264", 0, PIXEL_FORMAT_RGBA);
    ASSERT_TRUE(s.consumer->init());
    Bytes sps = unit(0x67, 500, 0x11);
    Bytes pps = unit(0x68, 500, 0x22);
    Bytes tooBig = unit(0x68, 13, 0x33);  // 1008 + 13 + 4 = 1025: one byte too many
    Bytes fits = unit(0x68, 12, 0x44);    // 1008 + 12 + 4 = 1024: fills the area exactly
    Bytes slice = unit(0x65, 40, 0x55);
    Micros t = kStart;
    for (const Bytes *b : {&sps, &pps, &tooBig, &fits, &slice, &slice}) s.add(*b, t += 40000);
    EXPECT_EQ(countOf(f.owner.logText(), "No more space for h264 params\n"), 1u);

    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 2u);
    Bytes expected;
    for (const Bytes *b : {&sps, &pps, &fits, &slice}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), b->begin(), b->end());
    }
    EXPECT_EQ(frames[0].plane0, expected);
    EXPECT_EQ(frames[0].linesize[0], expected.size());
    EXPECT_EQ(frames[0].width, 0u);
    EXPECT_EQ(frames[0].height, 0u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(frames[0].data[i], nullptr);
        EXPECT_EQ(frames[0].linesize[i], 0u);
    }
    // The area was emptied by the first picture.
    Bytes second{0, 0, 0, 1};
    second.insert(second.end(), slice.begin(), slice.end());
    EXPECT_EQ(frames[1].plane0, second);
    // A picture after new parameter sets is a key frame.
    Cache::CACHE_STATUS st = Cache::NO_FRAME;
    EXPECT_EQ(f.controller.cache().head(&st)->frameType, 0);
}

TEST(VideoFrames, SmallPayloadsAreDroppedAndServerPauseIsLogged) {
    DecodeFixture f;
    VideoStage s(f, "MP4V-ES", 0, PIXEL_FORMAT_RGBA);
    ASSERT_TRUE(s.consumer->init());
    static const uint8_t bytes[5] = {1, 1, 1, 1, 1};
    for (unsigned len = 0; len <= 4; ++len) s.consumer->addData(bytes, len, fromMicros(kStart));
    std::string log = f.owner.logText();
    for (unsigned len = 0; len <= 3; ++len)
        EXPECT_EQ(countOf(log, "Frame too small: " + std::to_string(len) + "\n"), 1u) << len;
    EXPECT_EQ(countOf(log, "Frame too small: 4"), 0u);
    EXPECT_EQ(f.owner.frames().size(), 1u);

    f.controller.serverPaused = true;
    s.add(Bytes(5, 0x02), kStart);
    EXPECT_EQ(countOf(f.owner.logText(), "Got frame but server paused: 5\n"), 1u);
    EXPECT_EQ(f.owner.frames().size(), 2u);  // still processed
}

Bytes headerSei(const std::string &header, const std::string &objects) {
    Bytes b{0x06, 0x20, 0x00};
    b.insert(b.end(), header.begin(), header.end());
    b.push_back(0);
    b.insert(b.end(), objects.begin(), objects.end());
    return b;
}

// A header SEI stamps the pictures after it; a payload that decodes to no
// picture still hands its metadata over.
TEST(VideoFrames, HeaderSeiTimesPicturesAndMetadataWithoutPictureIsHandedOver) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 2, 2, nullptr, 0, ""});
    DecodeFixture f(/*serverVersion=*/310);  // every frame must carry a header
    VideoStage s(f, "H264", 3, PIXEL_FORMAT_RGBA);
    ErrorStream err;
    // Parameter sets from the stream description: the decoder then takes
    // input in pieces, and a unit without picture is no error.
    Bytes extra = v.payloads[0];
    extra.insert(extra.end(), {0, 0, 0, 1});
    extra.insert(extra.end(), v.payloads[1].begin(), v.payloads[1].end());
    ASSERT_EQ(extra[0] & 0x1F, 7);
    ASSERT_EQ(v.payloads[1][0] & 0x1F, 8);
    s.consumer->addExtraData(extra.data(), static_cast<unsigned>(extra.size()));
    ASSERT_TRUE(s.consumer->init());
    size_t firstPicture = 0;
    while (v.picture[firstPicture] < 0) ++firstPicture;
    s.feed(v, 0, firstPicture);
    s.add(v.payloads[firstPicture], kStart);  // no header yet: dropped
    EXPECT_EQ(countOf(f.owner.logText(), "Frame does not have extra headers. Skiping..\n"), 1u);
    EXPECT_TRUE(f.owner.frames().empty());

    s.add(headerSei("QNTime: 1700000123.250000;Size: 0;ObjsSize: 3", "abc"), kStart);
    s.add(v.payloads[firstPicture], kStart);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 1u) << err.take();
    EXPECT_EQ(toMicros(frames[0].time), 1700000123LL * kMicrosPerSecond + 250000);
    EXPECT_EQ(frames[0].metadata, "abc");
    EXPECT_EQ(frames[0].width, 96u);

    // A filler unit decodes to nothing; its metadata still reaches the owner.
    s.add(headerSei("QNTime: 1700000124.000000;Size: 0;ObjsSize: 2", "xy"), kStart);
    s.add(Bytes{0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, kStart);
    std::string lines = err.take();
    frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 2u) << lines << f.owner.logText();
    EXPECT_EQ(frames[1].metadata, "xy");
    EXPECT_EQ(frames[1].data[0], nullptr);
    EXPECT_EQ(frames[1].data[3], nullptr);
    EXPECT_EQ(frames[1].linesize[3], 0u);
    EXPECT_EQ(frames[1].width, 96u);
    EXPECT_EQ(frames[1].height, 64u);
    EXPECT_EQ(toMicros(frames[1].time), 1700000124LL * kMicrosPerSecond);
    EXPECT_EQ(countOf(lines,
                      "Empty picture. Size: 10, data: 0x0c 0xff 0xff 0xff 0xff 0x80 0x00 0x00 "
                      "(1700000124.0)\n"),
              1u)
        << lines;
}

TEST(VideoDecoding, PausedStreamsDeliverOnlyInStepMode) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_MPEG4, 96, 64, 6, 3, nullptr, 0, ""});
    DecodeFixture f;
    VideoStage s(f, "MP4V-ES", 3, PIXEL_FORMAT_BGR24);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    f.controller.setPaused(true);
    s.feed(v, 0, 2);
    EXPECT_TRUE(f.owner.frames().empty());
    f.producer.stepMode = true;
    s.feed(v, 2, 4);
    f.producer.stepMode = false;
    f.controller.setPaused(false);
    s.feed(v, 4, 6);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 4u);
    // Pictures decoded while paused kept the decoder's references intact.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(frames[i].centre[0], rgbOf(defaultLevel(static_cast<int>(i) + 2), false), 6);
}

// Size of the frame the stage builds from picture payload n: H.264 pictures
// carry the parameter sets received since the previous picture in front,
// each behind a start code.
size_t frameSizeOf(const EncodedVideo &v, size_t n, bool h264) {
    if (!h264) return v.payloads[n].size();
    size_t size = 4 + v.payloads[n].size();
    for (size_t k = n; k-- > 0 && v.picture[k] < 0;)
        if ((v.payloads[k][0] & 0x1F) != 6) size += 4 + v.payloads[k].size();
    return size;
}

// Truncated and garbage pictures are dropped with their log line or
// concealed; the next key picture decodes to the right content.
TEST(VideoDecoding, DamagedPayloadsDoNotStopTheStream) {
    size_t errorLines = 0;
    size_t emptyLines = 0;
    for (const char *codec : {"H264", "MP4V-ES", "JPEG", "MPV"}) {
        SCOPED_TRACE(codec);
        const bool h264 = std::string(codec) == "H264";
        EncodedVideo v = encodeVideo({idOf(codec), 96, 64, 6, 3, nullptr, 0, ""});
        std::mt19937 rng(7);
        std::vector<size_t> damaged;
        for (size_t n = 0; n < v.payloads.size(); ++n) {
            if (v.picture[n] == 1) v.payloads[n].resize(v.payloads[n].size() / 2);
            if (v.picture[n] == 2) {
                for (size_t k = 1; k < v.payloads[n].size(); ++k)
                    v.payloads[n][k] = static_cast<uint8_t>(rng());
            }
            if (v.picture[n] == 1 || v.picture[n] == 2) damaged.push_back(n);
        }
        ASSERT_EQ(damaged.size(), 2u);
        DecodeFixture f;
        VideoStage s(f, codec, 3, PIXEL_FORMAT_RGBA);
        ErrorStream err;
        ASSERT_TRUE(s.consumer->init());
        s.feed(v);
        std::string lines = err.take();
        std::string log = f.owner.logText();
        auto frames = f.owner.frames();
        int good = 0;
        for (const Delivered &d : frames) {
            int level = levelAt(v, d.time);
            if (level == defaultLevel(3) || level == defaultLevel(4) || level == defaultLevel(5)) {
                EXPECT_NEAR(d.centre[0], rgbOf(level, std::string(codec) == "JPEG"), 6);
                ++good;
            }
        }
        EXPECT_EQ(good, 3) << lines << log;

        // A damaged picture that was not delivered concealed says so in a
        // line of its own: the decoder refused it (its size), or nothing came
        // out of it (its size and time).
        size_t dropped = 0;
        for (size_t n : damaged) {
            bool delivered = std::any_of(frames.begin(), frames.end(), [&](const Delivered &d) {
                return toMicros(d.time) == VideoStage::timeOf(n);
            });
            if (delivered) continue;
            ++dropped;
            size_t size = frameSizeOf(v, n, h264);
            timeval t = fromMicros(VideoStage::timeOf(n));
            std::string refused = "Error while decoding frame (size: " + std::to_string(size) + ")\n";
            std::string empty = "Empty picture. Size: " + std::to_string(size) + ", data: ";
            std::string when = "(" + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec) + ")\n";
            size_t at = lines.find(empty);
            bool emptyLine = at != std::string::npos && lines.find(when, at) == lines.find('(', at);
            EXPECT_TRUE(log.find(refused) != std::string::npos || emptyLine)
                << "payload " << n << " vanished without its line\n"
                << lines << log;
        }
        // Intact pictures log nothing; a dropped one at most both lines.
        size_t errors = countOf(log, "Error while decoding frame");
        size_t empties = countOf(lines, "Empty picture");
        EXPECT_LE(errors + empties, 2 * dropped) << lines << log;
        errorLines += errors;
        emptyLines += empties;
    }
    // The material does reach both paths somewhere.
    EXPECT_GE(errorLines, 1u);
    EXPECT_GE(emptyLines, 1u);
}

// With the decoder's own threads pictures come out a few frames late; each
// still carries the time of the frame it was decoded from, and a drain at the
// end gives up the last ones.
TEST(VideoDecoding, ThreadedDecodingKeepsEachPictureWithItsFrame) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 160, 96, 16, 8, nullptr, 0, ""});
    DecodeFixture f;
    VideoStage s(f, "H264", 2, PIXEL_FORMAT_NATIVE);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    s.feed(v);
    std::string lines = err.take();
    size_t at = lines.find(" -- Using frame thread mode with ");
    if (at == std::string::npos) GTEST_SKIP() << "the decoder chose no frame threads here";
    size_t threads = std::strtoul(lines.c_str() + at + 33, nullptr, 10);
    EXPECT_GE(countOf(lines, "Empty picture"), 1u);  // the pictures did come out late
    // Each thread may hold one picture back at the end of the material,
    // until the stage is drained; the decoder then takes new material.
    EXPECT_GE(f.owner.frames().size() + threads, 16u);
    s.consumer->drain();
    EXPECT_EQ(f.owner.frames().size(), 16u);
    s.feed(v);
    s.consumer->drain();
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 32u) << err.take();
    for (size_t i = 0; i < frames.size(); ++i) {
        const Delivered &d = frames[i];
        // Each pass in order, the second as the first.
        if (i % 16 != 0) {
            EXPECT_GT(toMicros(d.time), toMicros(frames[i - 1].time)) << i;
        }
        if (i >= 16) {
            EXPECT_EQ(toMicros(d.time), toMicros(frames[i - 16].time)) << i;
        }
        int level = levelAt(v, d.time);
        ASSERT_GE(level, 0);
        EXPECT_NEAR(d.centre[0], level, 6);
    }
}

// The production path: payloads arrive on one thread, the jitter buffer's
// thread decodes and delivers them.
TEST(VideoDecoding, DecodesOnTheJitterBufferThread) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_H264, 96, 64, 8, 4, nullptr, 0, ""});
    DecodeFixture f(0, steadyClock());
    f.controller.setJitterBufferLen(40);
    VideoStage s(f, "H264", 3, PIXEL_FORMAT_RGBA);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    Micros now = steadyClock()->now();
    for (size_t n = 0; n < v.payloads.size(); ++n) {
        int pic = v.picture[n] >= 0 ? v.picture[n] : v.picture[n + 1];
        s.add(v.payloads[n], now + pic * 10000);
    }
    // The buffer keeps its last frames until more material arrives.
    ASSERT_TRUE(f.owner.waitForFrames(6));
    f.controller.setJitterBufferLen(0);  // stops the buffer's thread
    for (const Delivered &d : f.owner.frames()) {
        int pic = static_cast<int>((toMicros(d.time) - now) / 10000);
        ASSERT_GE(pic, 0);
        ASSERT_LT(pic, 8);
        EXPECT_NEAR(d.centre[0], rgbOf(defaultLevel(pic), false), 6);
    }
}

TEST(VideoDecoding, TeardownAndReopenKeepNothingBehind) {
    EncodedVideo v = encodeVideo({AV_CODEC_ID_MPEG2VIDEO, 96, 64, 3, 3, nullptr, 0, ""});
    DecodeFixture f;
    f.owner.giveMemory = true;
    VideoStage s(f, "MPV", 2, PIXEL_FORMAT_YUV420P);
    ErrorStream err;
    ASSERT_TRUE(s.consumer->init());
    s.feed(v);
    s.consumer->destroyVideoDecoder();
    s.consumer->destroyVideoDecoder();  // twice is harmless
    ASSERT_TRUE(s.consumer->initVideoDecoder());
    s.feed(v);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), 6u) << err.take() << f.owner.logText();
    EXPECT_NEAR(frames[5].centre[0], defaultLevel(2), 6);
    EXPECT_EQ(countOf(err.take(), "Using frame thread mode"), 0u);  // MPEG-2 always decodes on one thread
}

}  // namespace
}  // namespace corvane::media::test
