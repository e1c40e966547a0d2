// The HTTP motion-JPEG producer through the producer facade: against a
// scripted server for the exact bytes and the malformed cases, and against
// corvane-sim's motion-JPEG cameras with decoding.
#include <gtest/gtest.h>

#include <future>

#include "StreamsTestSupport.h"
#include "media/MediaStreamProducer.h"
#include "playout/Clock.h"
#include "producers/HTTPMediaStreamProducerImpl.h"
#include "media/NetIO.h"
#include "sim_process.h"

using namespace corvane::media;
using namespace corvane::media::test;
using namespace std::chrono_literals;

namespace {

const std::string kClosedText = "Error for retrieving stream. Server closed connection unexpected";

// Runs play() on a thread of its own, as the owner must, and waits for it
// to return (bounded).
bool playToEnd(MediaStreamProducer &p, std::chrono::seconds limit = 30s) {
    auto done = std::async(std::launch::async, [&] { p.play(); });
    return done.wait_for(limit) == std::future_status::ready;
}

std::string url(const ScriptedServer &s, const std::string &path = "/mjpeg/1", const std::string &user = "") {
    return "http://" + (user.empty() ? "" : user + "@") + s.address() + ":" + std::to_string(s.port()) + path;
}

HTTPMediaStreamProducerImpl *httpImpl(MediaStreamProducer &p) {
    return dynamic_cast<HTTPMediaStreamProducerImpl *>(p.impl());
}

}  // namespace

TEST(MjpegProducer, PicturesCarryTheArrivalTimeAndTheStreamEndIsReported) {
    std::vector<std::string> jpegs = {fakeJpeg(700), fakeJpeg(1200, 0x22), fakeJpeg(900, 0x33)};
    ScriptedServer server([&](int fd, const std::string &) {
        std::string all = mjpegHead("HTTP/1.1 200 OK");
        for (auto &j : jpegs) all += mjpegPart(j);
        sendAllBytes(fd, all);
    });
    RecordingOwner owner;
    MediaStreamProducer p(&owner, url(server, "/mjpeg/1", "viewer:se:cret"), 0, 7, false, 0);
    ASSERT_EQ(p.kind(), ProducerKind::Http);
    auto clock = std::make_shared<ManualClock>(1700000000LL * kMicrosPerSecond + 50000);
    httpImpl(p)->setWallClock(clock);
    p.open();
    ASSERT_TRUE(playToEnd(p));

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /mjpeg/1 HTTP/1.0\r\nHost: " + server.address() +
                                        "\r\nAuthorization: Basic dmlld2VyOnNlOmNyZXQ=\r\n\r\n");
    auto frames = owner.frames();
    ASSERT_EQ(frames.size(), jpegs.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(std::string(frames[i].bytes.begin(), frames[i].bytes.end()), jpegs[i]) << i;
        // Six digits after the point: 50 ms stays 50 ms.
        EXPECT_EQ(frames[i].time.tv_sec, 1700000000);
        EXPECT_EQ(frames[i].time.tv_usec, 50000);
        EXPECT_EQ(frames[i].codec, "JPEG");
    }
    ASSERT_EQ(owner.streams().size(), 1u);  // the consumer was initialised
    EXPECT_EQ(owner.streams()[0].streamTag, 7u);
    auto states = owner.states();
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states[0].state, OPENING);
    EXPECT_EQ(states[1].state, OPENED);
    EXPECT_EQ(states[2].state, PLAY_FROM_SERVER);
    EXPECT_EQ(states.back().state, STOPPED);
    EXPECT_EQ(states.back().code, kResultSessionFailed);
    EXPECT_EQ(states.back().message, kClosedText);
    EXPECT_EQ(owner.statesOf(PLAY_FROM_SERVER).size(), 1u);
}

TEST(MjpegProducer, RefusedAnswersStopAndTheNextPlayIsUnaffected) {
    std::atomic<int> calls{0};
    ScriptedServer server([&](int fd, const std::string &) {
        if (calls++ == 0) {
            sendAllBytes(fd, "HTTP/1.1 206 Partial Content\r\n\r\n" + mjpegPart(fakeJpeg(700)));
        } else {
            sendAllBytes(fd, mjpegHead() + mjpegPart(fakeJpeg(700)));
        }
    });
    RecordingOwner owner;
    MediaStreamProducer p(&owner, url(server), 0, 0, false, 0);
    p.open();
    ASSERT_TRUE(playToEnd(p));
    EXPECT_TRUE(owner.frames().empty());
    auto stopped = owner.statesOf(STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].code, kResultSessionFailed);
    EXPECT_EQ(stopped[0].message, "Request failed. Server response: HTTP/1.1 206 Partial Content\r\n");

    ASSERT_TRUE(playToEnd(p));
    EXPECT_EQ(owner.frames().size(), 1u);
    stopped = owner.statesOf(STOPPED);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[1].message, kClosedText);
}

TEST(MjpegProducer, ConnectionRefused) {
    std::string address = corvane::test::uniqueLoopback();
    RecordingOwner owner;
    MediaStreamProducer p(&owner, "http://" + address + ":9/mjpeg/1", 0, 0, false, 0);
    ASSERT_TRUE(playToEnd(p));
    auto stopped = owner.statesOf(STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].code, kResultSessionFailed);
    EXPECT_EQ(stopped[0].message, "Could not connect to '" + address + ":9': " + std::strerror(ECONNREFUSED));
}

TEST(MjpegProducer, ShortLengthCutsOnePictureAndTheStreamGoesOn) {
    std::string first = fakeJpeg(1000), second = fakeJpeg(800, 0x22);
    ScriptedServer server([&](int fd, const std::string &) {
        sendAllBytes(fd, mjpegHead() + mjpegPart(first, 990) + mjpegPart(second));
    });
    RecordingOwner owner;
    MediaStreamProducer p(&owner, url(server), 0, 0, false, 0);
    ASSERT_TRUE(playToEnd(p));
    auto frames = owner.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The cut picture gets an end marker over its last two bytes.
    std::string cut = first.substr(0, 988) + "\xFF\xD9";
    EXPECT_EQ(std::string(frames[0].bytes.begin(), frames[0].bytes.end()), cut);
    EXPECT_EQ(std::string(frames[1].bytes.begin(), frames[1].bytes.end()), second);
}

TEST(MjpegProducer, TeardownEndsAfterTheCurrentPictureWithoutReport) {
    std::atomic<bool> stop{false};
    ScriptedServer server([&](int fd, const std::string &) {
        sendAllBytes(fd, mjpegHead());
        for (int i = 0; i < 400 && !stop; ++i) {
            if (!sendAllBytes(fd, mjpegPart(fakeJpeg(700)))) break;
            std::this_thread::sleep_for(10ms);
        }
    });
    RecordingOwner owner;
    MediaStreamProducer p(&owner, url(server), 0, 0, false, 0);
    // Frames are played on the receiving thread, so the teardown from the
    // second picture's callback is seen before the third is read.
    owner.onFrame = [&](size_t n) {
        if (n == 2) p.teardown();
    };
    p.open();
    ASSERT_TRUE(playToEnd(p));
    stop = true;
    EXPECT_EQ(owner.frames().size(), 2u);
    EXPECT_TRUE(owner.statesOf(STOPPED).empty());
}

class MjpegFromSim : public ::testing::Test {
  protected:
    corvane::test::SimProcess sim;
    std::string base() { return sim.address() + ":" + std::to_string(sim.httpPort()); }
};

TEST_F(MjpegFromSim, DecodesPicturesOfBothCameras) {
    for (std::string path : {"viewer:viewer@" + base() + "/mjpeg/102", base() + "/mjpeg/101"}) {
        RecordingOwner owner;
        MediaStreamProducer p(&owner, "http://" + path, 0, 0, false, 0);
        p.enableDecoding(2, PIXEL_FORMAT_RGBA);
        p.open();
        auto done = std::async(std::launch::async, [&] { p.play(); });
        bool got = owner.waitFor([&] { return owner.frames().size() >= 3; }, 20s);
        p.teardown();
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(got) << path << owner.logText();
        auto f = owner.frames()[2];
        EXPECT_EQ(f.width, 320u) << path;
        EXPECT_EQ(f.height, 240u) << path;
        EXPECT_EQ(f.linesize3, kDecodedPictureMarker) << path;
        EXPECT_TRUE(owner.statesOf(STOPPED).empty()) << path;
    }
}

TEST_F(MjpegFromSim, MissingCredentialsAreRefused) {
    RecordingOwner owner;
    MediaStreamProducer p(&owner, "http://" + base() + "/mjpeg/102", 0, 0, false, 0);
    ASSERT_TRUE(playToEnd(p));
    auto stopped = owner.statesOf(STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].code, kResultSessionFailed);
    EXPECT_EQ(stopped[0].message.rfind("Request failed. Server response: HTTP/1.0 401", 0), 0u)
        << stopped[0].message;
}

TEST_F(MjpegFromSim, GetOverTlsVerifiesTheServer) {
    std::string body, sid;
    ResultStatus st;
    HttpTls tls;
    tls.enabled = true;
    tls.caFile = sim.caFile();
    performHTTPGET(&st, sim.address(), sim.httpsPort(), "/usr/banner-small.txt", nullptr, &sid, &body, tls);
    EXPECT_EQ(st.code, 0) << st.message;
    EXPECT_FALSE(body.empty());

    // Without the simulator's authority the certificate is not trusted.
    tls.caFile.clear();
    performHTTPGET(&st, sim.address(), sim.httpsPort(), "/usr/banner-small.txt", nullptr, &sid, &body, tls);
    EXPECT_EQ(st.code, kResultSessionFailed);
    EXPECT_NE(st.message.find("failed"), std::string::npos) << st.message;
}
