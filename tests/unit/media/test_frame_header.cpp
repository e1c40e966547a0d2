// Frame classification and the in-band frame header, per codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/FrameHeader.h"

namespace corvane::media {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order with nothing between them, so a part's offset is the sum of the sizes
// before it. The pointer checks in the search test rely on this.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The added NUL is what ends a header inside a frame. Pass false to build text that stops only
// where the buffer does.
Bytes text(const std::string &s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}

// One table row. `expected` is 0 for a picture that decodes on its own or for a stream header
// ahead of one, and 1 for a predicted picture; only the MPEG-4 rows go on to 2 and 3.
struct ClassCase {
    const char *name;
    MediaCodec codec;
    Bytes payload;
    uint16_t expected;
};

TEST(FrameClassification, TableOfCodecs) {
    const Bytes sc4 = {0, 0, 0, 1};
    const Bytes sc3 = {0, 0, 1};
    // In H.264 the low five bits of the byte after the start code give the type: 0x65 is 5 (IDR),
    // 0x41 is 1. MPEG-4 keeps the picture type in the top two bits after 0xB6, so 0x80 gives 2.
    // MPEG-2 keeps it in three bits from bit 3 of the second byte after the picture start code,
    // and there a B picture is expected as 1, not 2. Where the frame ends before the type byte,
    // the answer is 1.
    const std::vector<ClassCase> cases = {
        {"h264 idr", MediaCodec::H264, cat({sc4, {0x65, 0x88, 0x80, 0x10}}), 0},
        {"h264 sps first", MediaCodec::H264, cat({sc4, {0x67, 0x42, 0x00}, sc4, {0x41, 0x9A}}), 0},
        {"h264 p slice", MediaCodec::H264, cat({sc4, {0x41, 0x9A, 0x11, 0x22}}), 1},
        {"h264 aud and sei skipped", MediaCodec::H264,
         cat({sc4, {0x09, 0xF0}, sc4, {0x06, 0x05, 0x01}, sc4, {0x65, 1}}), 0},
        {"h264 aud then p", MediaCodec::H264, cat({sc4, {0x09, 0x10}, sc4, {0x41}}), 1},
        {"h264 no start code, last byte idr", MediaCodec::H264, {0x12, 0x34, 0x56, 0x65}, 0},
        {"h264 no start code, last byte p", MediaCodec::H264, {0x12, 0x34, 0x56, 0x41}, 1},
        {"h264 one byte", MediaCodec::H264, {0x65}, 0},
        {"mpeg4 I vop", MediaCodec::Mpeg4, cat({sc3, {0xB6, 0x00, 0x11}}), 0},
        {"mpeg4 P vop", MediaCodec::Mpeg4, cat({sc3, {0xB6, 0x40, 0x11}}), 1},
        {"mpeg4 B vop", MediaCodec::Mpeg4, cat({sc3, {0xB6, 0x80, 0x11}}), 2},
        {"mpeg4 S vop", MediaCodec::Mpeg4, cat({sc3, {0xB6, 0xC0, 0x11}}), 3},
        {"mpeg4 vos header", MediaCodec::Mpeg4, cat({sc3, {0xB0, 0x01, 0x00}, sc3, {0xB6, 0x40, 0}}), 0},
        {"mpeg4 gov", MediaCodec::Mpeg4, cat({{7}, sc3, {0xB3, 0x00, 0x00}}), 0},
        {"mpeg4 visual object", MediaCodec::Mpeg4, cat({sc3, {0xB5, 0x09, 0x00}}), 0},
        {"mpeg4 vop in last 4 bytes", MediaCodec::Mpeg4, cat({{9, 9}, sc3, {0xB6}}), 1},
        {"mpeg4 nothing", MediaCodec::Mpeg4, {1, 2, 3, 4, 5, 6, 7, 8}, 1},
        {"mpeg2 sequence header", MediaCodec::Mpeg12, cat({sc3, {0xB3, 0x14, 0x00, 0xF0}}), 0},
        {"mpeg2 gop", MediaCodec::Mpeg12, cat({sc3, {0xB8, 0x00, 0x08, 0x00}}), 0},
        {"mpeg2 I picture", MediaCodec::Mpeg12, cat({sc3, {0x00, 0x00, 1 << 3, 0xFF}}), 0},
        {"mpeg2 P picture", MediaCodec::Mpeg12, cat({sc3, {0x00, 0x00, 2 << 3, 0xFF}}), 1},
        {"mpeg2 B picture", MediaCodec::Mpeg12, cat({sc3, {0x00, 0x40, 3 << 3, 0xFF}}), 1},
        {"mpeg2 picture in last 5 bytes", MediaCodec::Mpeg12, cat({sc3, {0x00, 0x00}}), 1},
        {"jpeg", MediaCodec::Jpeg, {0xFF, 0xD8, 0x00}, 0},
        {"other codec", MediaCodec::Other, cat({sc4, {0x41}}), 0},
    };
    for (const auto &c : cases) {
        // The row name is printed because a failed EXPECT does not stop the loop, and several rows
        // may fail in one run.
        EXPECT_EQ(classifyVideoFrame(c.payload.data(), c.payload.size(), c.codec), c.expected) << c.name;
    }
    // An empty frame gives 0, the same value as an IDR picture, and the null pointer must not be
    // read.
    EXPECT_EQ(classifyVideoFrame(nullptr, 0, MediaCodec::H264), 0);
}

// The match is case-sensitive. A name that misses becomes Other, and the table above expects 0 for
// Other even when the payload holds a P slice.
TEST(FrameClassification, CodecNamesAreExact) {
    EXPECT_EQ(codecFromName("H264"), MediaCodec::H264);
    EXPECT_EQ(codecFromName("MP4V-ES"), MediaCodec::Mpeg4);
    EXPECT_EQ(codecFromName("MPV"), MediaCodec::Mpeg12);
    EXPECT_EQ(codecFromName("JPEG"), MediaCodec::Jpeg);
    EXPECT_EQ(codecFromName("MPEG4-GENERIC"), MediaCodec::Aac);
    EXPECT_EQ(codecFromName("h264"), MediaCodec::Other);
}

// A motion-JPEG picture of `size` bytes: SOI, filler, EOI.
Bytes jpegPicture(size_t size) {
    // `size` must be at least 4, or the start and end markers overlap. The filler is never 0xFF,
    // so it cannot look like the start of another marker.
    Bytes p(size, 0x55);
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[size - 2] = 0xFF;
    p[size - 1] = 0xD9;
    return p;
}

// The picture with its end marker turned into a comment segment carrying
// `header` (NUL added) and `objects`, followed by a new end marker.
Bytes jpegWithComment(const Bytes &picture, const std::string &header, const std::string &objects) {
    Bytes out(picture.begin(), picture.end() - 2);
    // A JPEG segment length counts its own two bytes, and the NUL adds one more, hence 3. The
    // objects are left out, so they lie between the segment and the end marker. A 34-character
    // header gives 37, stored high byte first as 00 25.
    size_t segLen = header.size() + 3;
    Bytes seg = {0xFF, 0xFE, static_cast<uint8_t>(segLen >> 8), static_cast<uint8_t>(segLen)};
    return cat({out, seg, text(header), Bytes(objects.begin(), objects.end()), {0xFF, 0xD9}});
}

TEST(FrameHeaderJpeg, WrittenHeaderIsReadBackAndCut) {
    Bytes picture = jpegPicture(1000);
    Bytes buf = picture;
    // The spare 80 bytes are room for the header, which is written into the same buffer; the
    // enlarged size is passed as the capacity.
    buf.resize(picture.size() + 80);
    timeval t{1700000000, 340000};
    size_t n = appendJpegFrameHeader(buf.data(), picture.size(), buf.size(), t);
    ASSERT_GT(n, picture.size());
    // The reader takes the buffer's size as the frame's length, so the unused spare room has to go
    // first.
    buf.resize(n);

    VideoHeaderReader reader(MediaCodec::Jpeg, false);
    HeaderDecision d = reader.read(buf.data(), buf.size(), true);
    ASSERT_EQ(d.outcome, HeaderDecision::Accepted) << d.logLine;
    EXPECT_EQ(d.time.tv_sec, 1700000000);
    EXPECT_EQ(d.time.tv_usec, 340000);  // microseconds survive the round trip
    ASSERT_EQ(d.payloadLen, picture.size());
    Bytes kept(d.payloadLen);
    // The destination is passed without a size, so it must already hold `payloadLen` bytes.
    copyKeptPayload(d, buf.data(), kept.data());
    EXPECT_EQ(kept, picture);
}

TEST(FrameHeaderJpeg, ObjectsFollowTheHeader) {
    Bytes picture = jpegPicture(200);
    // Size counts the whole picture with both markers. The frame is 243 bytes: less 34 for the
    // header, 1 for the NUL and 4 for the objects leaves 204, which is Size plus the four bytes of
    // comment marker and segment length.
    Bytes frame = jpegWithComment(picture, "QNTime: 5.25;Size: 200;ObjsSize: 4", "OBJS");
    HeaderDecision d = VideoHeaderReader(MediaCodec::Jpeg, false).read(frame.data(), frame.size(), false);
    ASSERT_EQ(d.outcome, HeaderDecision::Accepted) << d.logLine;
    EXPECT_EQ(d.objects, "OBJS");
    EXPECT_EQ(d.time.tv_sec, 5);
    EXPECT_EQ(d.time.tv_usec, 25);  // digits after the point count microseconds
    EXPECT_EQ(d.payloadLen, 200u);
}

// The picture has 999 bytes. In the last case the sum alone would pass: 1003 + 10 = 1013, which
// equals 1009 + 4, so the negative size has to be refused for itself. In the second, the objects
// exceed the whole frame.
TEST(FrameHeaderJpeg, SizesThatDoNotAddUpDropTheFrame) {
    struct Case {
        const char *name;
        std::string header;
        std::string objects;
    };
    const std::vector<Case> cases = {
        {"declared one byte too many", "QNTime: 1.0;Size: 1000;ObjsSize: 0", ""},
        {"objects larger than the payload", "QNTime: 1.0;Size: 999;ObjsSize: 100000", ""},
        {"negative objects size balancing the sum", "QNTime: 1.0;Size: 1009;ObjsSize: -10", ""},
    };
    Bytes picture = jpegPicture(999);
    for (const auto &c : cases) {
        Bytes frame = jpegWithComment(picture, c.header, c.objects);
        HeaderDecision d = VideoHeaderReader(MediaCodec::Jpeg, false).read(frame.data(), frame.size(), true);
        EXPECT_EQ(d.outcome, HeaderDecision::Dropped) << c.name;
        // The row's name selects the log check, so renaming the row means changing this string
        // too.
        if (std::string(c.name) == "declared one byte too many") {
            // payload - header - 1 - objects = 999 + 4, as the size line counts it
            EXPECT_EQ(d.logLine,
                      "frame's size (1003) is not corresponding to declared size (1000.. skip it\n");
        }
    }
}

TEST(FrameHeaderVideo, MissingFieldsAndMissingHeaders) {
    Bytes mpeg = cat({{0, 0, 1, 0xB6, 0x40}, text("QNTime: 7.5"), Bytes(12, 0)});
    VideoHeaderReader reader(MediaCodec::Mpeg4, false);
    // The last argument says whether a header is required. It is false here and the frame is still
    // dropped: a header that is found but lacks its sizes is not treated as absent.
    HeaderDecision d = reader.read(mpeg.data(), mpeg.size(), false);
    EXPECT_EQ(d.outcome, HeaderDecision::Dropped);
    EXPECT_EQ(d.logLine, "Unexpected extra headers (QNTime: 7.5) Skiping..\n");

    // The same time-only header is enough for audio.
    Bytes aac = cat({{0x21, 0x10}, text("QNTime: 7.5"), Bytes(20, 0x11)});
    HeaderDecision a = readAudioHeader(aac.data(), aac.size(), true);
    ASSERT_EQ(a.outcome, HeaderDecision::Accepted);
    EXPECT_EQ(a.time.tv_sec, 7);
    EXPECT_EQ(a.time.tv_usec, 5);
    EXPECT_EQ(a.payloadLen, aac.size());

    Bytes plain = {0, 0, 1, 0xB6, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(reader.read(plain.data(), plain.size(), false).outcome, HeaderDecision::NoHeader);
    // The same bytes gave NoHeader a line earlier; only the required flag turns that into a drop.
    HeaderDecision req = reader.read(plain.data(), plain.size(), true);
    EXPECT_EQ(req.outcome, HeaderDecision::Dropped);
    EXPECT_EQ(req.logLine, "Frame does not have extra headers. Skiping..\n");
    EXPECT_EQ(readAudioHeader(plain.data(), plain.size(), true).logLine,
              "Frame does not have extra headers. Skiping..\n");
}

TEST(FrameHeaderVideo, MpegHeaderKeepsPayloadAndBoundsObjects) {
    // Objects declared larger than what follows are cut at the payload's end.
    Bytes mpeg = cat(
        {{0, 0, 1, 0xB6, 0x00}, text("QNTime: 9.100;Size: 5;ObjsSize: 50"), {'a', 'b', 'c'}, Bytes(6, 0x00)});
    HeaderDecision d = VideoHeaderReader(MediaCodec::Mpeg12, false).read(mpeg.data(), mpeg.size(), true);
    ASSERT_EQ(d.outcome, HeaderDecision::Accepted);
    // Unlike JPEG, nothing is cut out: the header and objects stay in the payload, so its length
    // is the full frame.
    EXPECT_EQ(d.payloadLen, mpeg.size());
    EXPECT_FALSE(d.jpegCut);
    // Three letters and six zero bytes follow the header's NUL, so 9 of the declared 50 are taken.
    EXPECT_EQ(d.objects.size(), 9u);
    EXPECT_EQ(d.objects.substr(0, 3), "abc");
}

TEST(FrameHeaderSearch, PositionRulesPerCodec) {
    // The key is 8 bytes long, so a frame that ends right after it fails the MPEG rule by one
    // byte.
    const std::string key = kFrameHeaderKey;
    // MPEG: the key must start at least 9 bytes before the end.
    Bytes nine = cat({Bytes(4, 1), Bytes(key.begin(), key.end()), {0}});
    EXPECT_NE(findFrameHeader(MediaCodec::Mpeg4, nine.data(), nine.size()), nullptr);
    Bytes eight = cat({Bytes(4, 1), Bytes(key.begin(), key.end())});
    EXPECT_EQ(findFrameHeader(MediaCodec::Mpeg4, eight.data(), eight.size()), nullptr);
    // AAC: the key begins within the first 10 bytes.
    Bytes at9 = cat({Bytes(9, 1), text(key + "1.2"), Bytes(4, 0)});
    Bytes at10 = cat({Bytes(10, 1), text(key + "1.2"), Bytes(4, 0)});
    EXPECT_EQ(findFrameHeader(MediaCodec::Aac, at9.data(), at9.size()), at9.data() + 9);
    EXPECT_EQ(findFrameHeader(MediaCodec::Aac, at10.data(), at10.size()), nullptr);
    // JPEG and H.264 backward: the last complete occurrence; forward: the first.
    Bytes two = cat({text(key + "1.0"), text(key + "2.0"), Bytes(key.begin(), key.begin() + 5)});
    // Each full entry takes 8 + 3 + 1 = 12 bytes, which puts the second at offset 12. The
    // five-byte fragment at offset 24 must not match.
    EXPECT_EQ(findFrameHeader(MediaCodec::Jpeg, two.data(), two.size()), two.data() + 12);
    EXPECT_EQ(findFrameHeader(MediaCodec::H264, two.data(), two.size(), false), two.data() + 12);
    EXPECT_EQ(findFrameHeader(MediaCodec::H264, two.data(), two.size(), true), two.data());
}

TEST(FrameHeaderH264, SeiCarriesTheTimeOfFollowingPictures) {
    VideoHeaderReader reader(MediaCodec::H264, false);
    Bytes picture = {0x41, 0x9A, 0x01, 0x02, 0x03};
    // The picture bytes never carry a header themselves; until an SEI has been taken, the reader
    // has no time to give.
    EXPECT_EQ(reader.read(picture.data(), picture.size(), false).outcome, HeaderDecision::NoHeader);

    // The header text starts at the fourth byte, after the three leading ones.
    Bytes sei = cat({{0x06, 0x20, 0x30}, text("QNTime: 42.500000;Size: 5;ObjsSize: 2"), {'o', 'k'}});
    ASSERT_TRUE(isHeaderSei(sei.data(), sei.size()));
    EXPECT_TRUE(reader.takeHeaderSei(sei.data(), sei.size()));
    for (int i = 0; i < 2; ++i) {  // stays in use until the next one arrives
        HeaderDecision d = reader.read(picture.data(), picture.size(), true);
        ASSERT_EQ(d.outcome, HeaderDecision::Accepted);
        EXPECT_EQ(d.time.tv_sec, 42);
        EXPECT_EQ(d.time.tv_usec, 500000);
        EXPECT_EQ(d.objects, "ok");
        EXPECT_EQ(d.payloadLen, picture.size());
    }
    Bytes otherSei = {0x06, 0x05, 0x10, 'Q'};
    // A 'Q' in the fourth byte is not enough to make an SEI a header carrier.
    EXPECT_FALSE(reader.takeHeaderSei(otherSei.data(), otherSei.size()));

    // Only the first 1024 bytes of a long SEI are kept: a header beyond them
    // is not seen.
    Bytes longSei =
        cat({{0x06, 0x20, 0x30, 'Q'}, Bytes(1100, 0x33), text("QNTime: 1.0;Size: 1;ObjsSize: 0")});
    EXPECT_TRUE(reader.takeHeaderSei(longSei.data(), longSei.size()));
    // The long SEI was taken and replaced the earlier one, so the old time of 42.5 is not used
    // again. Its header starts at byte 1104, past the kept part, and a required header is
    // therefore missing.
    EXPECT_EQ(reader.read(picture.data(), picture.size(), true).outcome, HeaderDecision::Dropped);
}

TEST(FrameHeaderParse, FieldsAndUnterminatedText) {
    Bytes h = text("QNTime: 1700000000.123456;Size: 99;ObjsSize: 3", false);
    // Without a NUL, the end pointer is the only thing that bounds the parse.
    FrameHeaderFields f = parseFrameHeader(h.data(), h.data() + h.size());
    // The count covers seconds, microseconds, size and objects size, each as one field.
    EXPECT_EQ(f.count, 4);
    EXPECT_FALSE(f.terminated);
    EXPECT_EQ(f.sec, 1700000000);
    EXPECT_EQ(f.usec, 123456);
    EXPECT_EQ(f.size, 99);
    EXPECT_EQ(f.objsSize, 3);
    Bytes junk = text("QNTime: x");
    EXPECT_EQ(parseFrameHeader(junk.data(), junk.data() + junk.size()).count, 0);
    Bytes huge = text("QNTime: 99999999999999999999999.99999999999999;Size: 1;ObjsSize: 0");
    // Numbers too large for their fields still count as read; only the count is checked, not the
    // values.
    EXPECT_EQ(parseFrameHeader(huge.data(), huge.data() + huge.size()).count, 4);
}

}  // namespace
}  // namespace corvane::media
