// The motion-JPEG part reader, the URL split and the request it leads to.
#include <gtest/gtest.h>

#include <vector>

#include "StreamsTestSupport.h"
#include "decode/FrameHeader.h"
#include "producers/HTTPMediaStreamProducerImpl.h"

using namespace corvane::media;
using namespace corvane::media::test;

namespace {

struct ReadResult {
    std::vector<int> lengths;  // one per picture read, -1 ends
    std::vector<std::string> pictures;
};

ReadResult readAll(const std::string &stream, size_t bufSize = 65536, int maxPictures = 8) {
    MemorySource in(reinterpret_cast<const uint8_t *>(stream.data()), stream.size());
    std::vector<uint8_t> buf(bufSize);
    ReadResult r;
    for (int i = 0; i < maxPictures; ++i) {
        int n = readMjpegPicture(in, buf.data(), buf.size());
        r.lengths.push_back(n);
        if (n < 0) break;
        r.pictures.emplace_back(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    }
    return r;
}

}  // namespace

TEST(MjpegReader, AnnouncedLengthIsTakenEvenWhenAnEndMarkerComesEarlier) {
    std::string jpeg = fakeJpeg(1000);
    jpeg[400] = '\xFF';
    jpeg[401] = '\xD9';  // an end marker inside the picture data
    std::string stream =
        "Content-Type: multipart/x-mixed-replace\r\n\r\n" + mjpegPart(jpeg) + mjpegPart(fakeJpeg(700));
    ReadResult r = readAll(stream);
    ASSERT_GE(r.pictures.size(), 2u);
    EXPECT_EQ(r.pictures[0], jpeg);
    EXPECT_EQ(r.pictures[1], fakeJpeg(700));
    EXPECT_EQ(r.lengths.back(), -1);  // the stream's end after the last part
}

TEST(MjpegReader, WithoutLengthThePictureEndsAtTheFirstEndMarkerAfter625Bytes) {
    std::string jpeg = fakeJpeg(900);
    jpeg[300] = '\xFF';
    jpeg[301] = '\xD9';  // inside the first 625 bytes: not an end
    jpeg[700] = '\xFF';
    jpeg[701] = '\xD9';  // the end the scan finds
    ReadResult r = readAll("X: a\r\n\r\n" + mjpegPart(jpeg, -1));
    ASSERT_GE(r.pictures.size(), 1u);
    EXPECT_EQ(r.pictures[0], jpeg.substr(0, 702));
}

TEST(MjpegReader, MalformedPartsEndTheStream) {
    struct Case {
        const char *name;
        std::string stream;
        size_t bufSize;
    };
    std::string head = "X: a\r\n\r\n";
    std::string big = fakeJpeg(5000);
    std::vector<Case> cases = {
        {"length longer than the data that follows",
         head + "--b\r\nContent-Length: 5000\r\n\r\n" + fakeJpeg(900), 65536},
        {"no end marker before the stream ends", head + mjpegPart(fakeJpeg(900).substr(0, 800), -1), 65536},
        {"fewer than 625 bytes without length", head + mjpegPart(fakeJpeg(300), -1), 65536},
        {"stream ends after FF", head + "--b\r\n\r\n\xFF", 65536},
        {"picture larger than the buffer", head + mjpegPart(big, -1), 2048},
        {"nothing at all", "", 65536},
    };
    for (const auto &c : cases) {
        ReadResult r = readAll(c.stream, c.bufSize);
        EXPECT_TRUE(r.pictures.empty()) << c.name;
        EXPECT_EQ(r.lengths.back(), -1) << c.name;
    }
}

TEST(MjpegReader, LengthTooLargeForTheBufferFallsBackToScanning) {
    // A length that would not leave room for the header comment is not
    // trusted; the end marker decides.
    std::string jpeg = fakeJpeg(1500);
    ReadResult r = readAll("X: a\r\n\r\n" + mjpegPart(jpeg, 60000), 2048);
    ASSERT_EQ(r.pictures.size(), 1u);
    EXPECT_EQ(r.pictures[0], jpeg);
}

TEST(MjpegReader, AShortLengthCutsThePictureAndTheNextPartStillReads) {
    std::string jpeg = fakeJpeg(1000);
    std::string next = fakeJpeg(800, 0x22);
    // The announced 990 bytes end before the picture's FF D9; the rest of the
    // picture is skipped as the remainder of the part.
    std::string stream = "X: a\r\n\r\n" + mjpegPart(jpeg, 990) + mjpegPart(next);
    ReadResult r = readAll(stream);
    ASSERT_GE(r.pictures.size(), 2u);
    EXPECT_EQ(r.pictures[0], jpeg.substr(0, 990));
    EXPECT_EQ(r.pictures[1], next);
}

TEST(MjpegHeader, AppendedCommentCarriesTimeAndSize) {
    std::vector<uint8_t> buf(4096);
    std::string jpeg = fakeJpeg(1000);
    std::memcpy(buf.data(), jpeg.data(), jpeg.size());
    timeval t{1700000000, 50000};  // 50 ms after a whole second
    size_t n = appendJpegFrameHeader(buf.data(), jpeg.size(), buf.size(), t);
    std::string text = "QNTime: 1700000000.050000;Size: 1000;ObjsSize: 0";
    ASSERT_EQ(n, jpeg.size() + text.size() + 5);
    EXPECT_EQ(buf[998], 0xFF);
    EXPECT_EQ(buf[999], 0xFE);
    EXPECT_EQ((buf[1000] << 8) | buf[1001], static_cast<int>(text.size() + 3));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data() + 1002)), text);
    EXPECT_EQ(buf[n - 2], 0xFF);
    EXPECT_EQ(buf[n - 1], 0xD9);
}

TEST(UrlSplit, Parts) {
    struct Case {
        std::string url, scheme, user, host;
        int port;
        std::string path;
    };
    std::vector<Case> cases = {
        {"http://h.example/mjpeg/101", "http", "", "h.example", -1, "/mjpeg/101"},
        {"http://u:p@127.0.0.9:8080/a?b=c", "http", "u:p", "127.0.0.9", 8080, "/a?b=c"},
        {"http://h?x=1", "http", "", "h", -1, "?x=1"},
        {"http://h/p@q", "http", "", "h", -1, "/p@q"},  // '@' after the first '/' is path
        {"http:h:0/x", "http", "", "h", 0, "/x"},
        {"http://h:abc/x", "http", "", "h", -1, "/x"},
        {"rtsp://h/?u=http://x", "rtsp", "", "h", -1, "/?u=http://x"},
        {"http://", "http", "", "", -1, ""},
    };
    for (const auto &c : cases) {
        UrlParts p = url_split(c.url);
        EXPECT_EQ(p.scheme, c.scheme) << c.url;
        EXPECT_EQ(p.userInfo, c.user) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
    }
}

TEST(MjpegRequest, AuthorisationAndDefaultPort) {
    MjpegRequest a = buildMjpegRequest("http://viewer:viewer@127.0.0.5/mjpeg/102");
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(
        a.request,
        "GET /mjpeg/102 HTTP/1.0\r\nHost: 127.0.0.5\r\nAuthorization: Basic dmlld2VyOnZpZXdlcg==\r\n\r\n");
    MjpegRequest b = buildMjpegRequest("http://127.0.0.5:8081/mjpeg/101");
    EXPECT_EQ(b.port, 8081);
    EXPECT_EQ(b.request, "GET /mjpeg/101 HTTP/1.0\r\nHost: 127.0.0.5\r\n\r\n");
    // A line break in the URL would add request lines of its own.
    EXPECT_TRUE(buildMjpegRequest("http://h/a\r\nX-Evil: 1").request.empty());
}

TEST(MjpegRequest, UrlWithoutPortGoesToPort80EvenForTheLoggedInServer) {
    // The logged-in server listens on 8443 with TLS; that is where the
    // client's own requests go, not where a URL without a port points.
    setDefaultHttpServer([] { return HttpServerDefaults{8443, true}; });
    struct Case {
        std::string url;
        int port;
    } cases[] = {
        {"http://127.0.0.5/mjpeg/101", 80},
        {"http://viewer:x@127.0.0.5/mjpeg/102", 80},
        {"http://127.0.0.5:8081/mjpeg/101", 8081},
        {"http://127.0.0.6/mjpeg/101", 80},
    };
    for (const auto &c : cases) EXPECT_EQ(buildMjpegRequest(c.url).port, c.port) << c.url;
    setDefaultHttpServer(nullptr);
}

TEST(Base64, StandardAlphabetWithPadding) {
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("\xff\xfe\xfd?"), "//79Pw==");
}
