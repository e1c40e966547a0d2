// The RTSP producer and the RTSP client's request lifetimes against a
// scripted server: requests whose callers have left, play() before the
// session is open, RTCP BYE per subsession, the liveness watch, and a
// teardown while the description is still awaited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "producers/RTSPMediaStreamProducerImpl.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"
#include "RtpTestPackets.h"
#include "scripted_rtsp_server.h"

// A request's completion that writes into the frame of a caller who has
// returned shows up under ASan only with this check.
extern "C" const char *__asan_default_options() {
    return "detect_stack_use_after_return=1";
}

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using media::RTSPMediaStreamProducerImpl;
using media::STREAM_STATE;
using Reply = ScriptedRtspServer::Reply;

// Polls `pred` every 10 ms for at most 10 s.
bool eventually(const std::function<bool()> &pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// ---------------------------------------------------------------------------
// RTSP client: requests outstanding when their callers have left

// Sends three requests without waiting for their answers and returns; the
// answers (or their failures) come when this frame is long gone.
__attribute__((noinline)) void sendWithoutWaiting(rtsp::RTSPClient &client, rtsp::MediaSession &session) {
    EXPECT_TRUE(client.pauseMediaSession(session, false));
    EXPECT_TRUE(client.setMediaSessionParameter(session, "videoSpeed", "2.000000", false));
    EXPECT_TRUE(client.playMediaSession(session, 0, -1, 1.0f, false));
}

// Overwrites the stack where the frame above lived, so that a late write
// through a stale reference corrupts something even without ASan.
__attribute__((noinline)) void scribbleStack() {
    volatile char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<char>(0xA5);
}

// Runs the scheduler on this thread until `done` or 10 s.
void driveUntil(rtsp::TaskScheduler &sched, const std::function<bool()> &done) {
    struct Poll {
        rtsp::TaskScheduler *sched;
        const std::function<bool()> *done;
        volatile char watch = 0;
        std::chrono::steady_clock::time_point deadline;
        static void tick(void *p) {
            auto *self = static_cast<Poll *>(p);
            if ((*self->done)() || std::chrono::steady_clock::now() > self->deadline)
                self->watch = 1;
            else
                self->sched->scheduleDelayedTask(10000, tick, self);
        }
    } poll{&sched, &done, 0, std::chrono::steady_clock::now() + 10s};
    sched.scheduleDelayedTask(0, Poll::tick, &poll);
    sched.doEventLoop(&poll.watch);
}

TEST(RtspClientLifetime, AnswersAndFailuresOfRequestsWhoseCallersLeftTouchOnlyTheClient) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "interleaved" : "udp");
        int plays = 0;
        ScriptedRtspServer server([&plays](const RtspRequest &r) {
            if (r.method == "PAUSE")
                return Reply{Reply::Hold, "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " +
                                              r.header("cseq") + "\r\n\r\n"};
            if (r.method == "SET_PARAMETER") return Reply{Reply::Ignore, ""};
            if (r.method == "PLAY" && ++plays > 1) return Reply{Reply::Ignore, ""};
            return Reply{};
        });
        auto sched = rtsp::TaskScheduler::createNew();
        rtsp::UsageEnvironment env(*sched);
        rtsp::RTSPClient *client =
            rtsp::RTSPClient::createNew(env, server.url().c_str(), 0, "QN_MediaPlayer");
        ASSERT_NE(client, nullptr);
        std::string sdp;
        ASSERT_TRUE(client->describe(sdp)) << client->lastResultMsg();
        rtsp::MediaSession *session = rtsp::MediaSession::createNew(env, sdp.c_str());
        ASSERT_NE(session, nullptr);
        for (const auto &sub : session->subsessions()) {
            ASSERT_TRUE(sub->initiate(client->localAddress()));
            ASSERT_TRUE(client->setupSubsession(*sub, tcp)) << client->lastResultMsg();
        }
        ASSERT_TRUE(client->playMediaSession(*session)) << client->lastResultMsg();

        sendWithoutWaiting(*client, *session);
        scribbleStack();
        ASSERT_TRUE(server.waitForCount("PLAY", 2));

        // A late answer: handled by the loop after its caller returned.
        ASSERT_TRUE(server.waitForCount("PAUSE", 1));
        server.release("PAUSE");
        driveUntil(*sched, [&] { return client->lastResultMsg().find("455") != std::string::npos; });
        EXPECT_NE(client->lastResultMsg().find("PAUSE"), std::string::npos) << client->lastResultMsg();
        scribbleStack();

        // The SET_PARAMETER and the second PLAY are still outstanding: the
        // client fails them as it goes.
        rtsp::Medium::close(client);
        rtsp::Medium::close(session);

        auto reqs = server.requests();
        bool sawSpeed = false;
        for (const auto &r : reqs)
            if (r.method == "SET_PARAMETER") sawSpeed = r.header("videospeed") == "2.000000";
        EXPECT_TRUE(sawSpeed);
    }
}

// ---------------------------------------------------------------------------
// The producer

// Records what the producer reports.
class RecordingHandler : public media::MediaStreamHandler {
  public:
    void newFrame(const media::Frame &, const media::CacheBoundaries &) override {}
    void bufferChanged(const media::CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE state, const media::ResultStatus &status) override {
        std::lock_guard<std::mutex> g(m_);
        states_.push_back({state, status.code});
        cv_.notify_all();
    }
    void newStream(const media::StreamInfo &) override {}
    void removeStream(const media::StreamInfo &) override {}
    void newReport(const media::Report &) override {}
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *text) override {
        std::lock_guard<std::mutex> g(m_);
        log_ += text;
        cv_.notify_all();
    }

    // Waits at most 10 s for a state (and code, unless negative).
    bool waitForState(STREAM_STATE state, int code = -1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return findLocked(state, code); });
    }
    bool waitForLog(const std::string &text, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return log_.find(text) != std::string::npos; });
    }
    bool has(STREAM_STATE state, int code = -1) {
        std::lock_guard<std::mutex> g(m_);
        return findLocked(state, code);
    }
    std::string log() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    std::vector<std::pair<STREAM_STATE, int>> states() {
        std::lock_guard<std::mutex> g(m_);
        return states_;
    }
    std::string statesText() {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto &st : states_) s += std::to_string(st.first) + "/" + std::to_string(st.second) + " ";
        return s;
    }

  private:
    bool findLocked(STREAM_STATE state, int code) const {
        for (const auto &s : states_)
            if (s.first == state && (code < 0 || s.second == code)) return true;
        return false;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<STREAM_STATE, int>> states_;
    std::string log_;
};

// A producer whose open() runs on a thread of its own, as the player runs it.
struct OpenProducer {
    RecordingHandler handler;
    std::unique_ptr<RTSPMediaStreamProducerImpl> producer;
    std::future<void> opened;

    OpenProducer(const std::string &url, bool tcp, int64_t livenessTimeout_us = 0) {
        producer = std::make_unique<RTSPMediaStreamProducerImpl>(&handler, url, 4u << 20, 0, tcp, 0);
        if (livenessTimeout_us > 0) producer->setLivenessTimeout_us(livenessTimeout_us);
    }
    void open() {
        opened = std::async(std::launch::async, [this] { producer->open(); });
    }
    // True when open() has returned within the bound.
    bool ended(std::chrono::milliseconds timeout = 10s) {
        return opened.valid() && opened.wait_for(timeout) == std::future_status::ready;
    }
    ~OpenProducer() {
        if (opened.valid() && producer) {
            producer->teardown();
            opened.wait();
        }
    }
};

TEST(RtspProducer, PlayBeforeTheSessionIsOpenedDoesNothingAndTheFirstPlayAfterwardsStartsIt) {
    ScriptedRtspServer server([](const RtspRequest &r) {
        return r.method == "DESCRIBE" ? Reply{Reply::Hold, ""} : Reply{};
    });
    OpenProducer p(server.url(), true);
    p.producer->play();  // not even opening
    p.open();
    ASSERT_TRUE(server.waitForCount("DESCRIBE", 1));
    p.producer->play();  // opening
    server.release("DESCRIBE");
    ASSERT_TRUE(p.handler.waitForState(media::OPENED)) << p.handler.log();
    EXPECT_EQ(server.count("PLAY"), 0);

    p.producer->play();
    ASSERT_TRUE(server.waitForCount("PLAY", 1)) << p.handler.log();
    ASSERT_TRUE(p.handler.waitForLog("Entering into loop to receive video stream\n"));
    p.producer->teardown();
    ASSERT_TRUE(p.ended());
    p.producer.reset();
    EXPECT_TRUE(server.waitForCount("TEARDOWN", 1));
    EXPECT_EQ(server.count("PLAY"), 1);
}

TEST(RtspProducer, ByeOnOneOfTwoSubsessionsClosesOnlyItsSinkAndOnTheSecondEndsTheSession) {
    ScriptedRtspServer server;
    OpenProducer p(server.url(), false);
    p.open();
    ASSERT_TRUE(p.handler.waitForState(media::OPENED)) << p.handler.log();
    p.producer->play();
    ASSERT_TRUE(server.waitForCount("PLAY", 1));
    auto *controller = p.producer->controller();
    ASSERT_NE(controller->sink(media::AudioVideoPlaybackController::VIDEO_SINK), nullptr);
    ASSERT_NE(controller->sink(media::AudioVideoPlaybackController::AUDIO_SINK), nullptr);

    ASSERT_TRUE(server.sendRtcp(1, ScriptedRtspServer::rtcpBye(0x1111)));
    ASSERT_TRUE(p.handler.waitForLog("Received RTCP \"BYE\" on \"video/H264\" subsession (after "))
        << p.handler.log();
    // The log line comes first, then the sink goes.
    EXPECT_TRUE(eventually(
        [&] { return controller->sink(media::AudioVideoPlaybackController::VIDEO_SINK) == nullptr; }));
    EXPECT_NE(controller->sink(media::AudioVideoPlaybackController::AUDIO_SINK), nullptr);
    EXPECT_FALSE(p.handler.has(media::STOPPED)) << p.handler.statesText();
    EXPECT_FALSE(p.ended(0ms));

    ASSERT_TRUE(server.sendRtcp(2, ScriptedRtspServer::rtcpBye(0x2222)));
    ASSERT_TRUE(p.handler.waitForState(media::STOPPED)) << p.handler.log();
    EXPECT_TRUE(p.ended()) << "open() goes on after the last subsession ended";
    EXPECT_NE(p.handler.log().find("Received RTCP \"BYE\" on \"audio/PCMU\""), std::string::npos);
}

TEST(RtspProducer, SilenceIsIdleExceptForAPausedMulticastStreamWhichStops) {
    struct Case {
        const char *path;
        bool pause;
        STREAM_STATE expected;
    };
    const Case cases[] = {
        {"/cam?stream=live", false, media::IDLE},
        {"/cam?stream=live", true, media::IDLE},
        {"/cam?stream=live&mcast=1", false, media::IDLE},
        {"/cam?stream=live&mcast=1", true, media::STOPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.pause ? " paused" : " playing"));
        ScriptedRtspServer server;
        // The server never sends a sender report.
        OpenProducer p(server.url(c.path), false, 1000000);
        p.open();
        ASSERT_TRUE(p.handler.waitForState(media::OPENED)) << p.handler.log();
        p.producer->play();
        // Live: pausing stays local, and leaves the controller IDLE.
        if (c.pause) p.producer->pause();
        ASSERT_TRUE(p.handler.waitForState(c.expected, media::kResultServerSilent)) << p.handler.statesText();
        EXPECT_FALSE(p.handler.has(c.expected == media::IDLE ? media::STOPPED : media::IDLE,
                                   media::kResultServerSilent))
            << p.handler.statesText();
        EXPECT_NE(p.handler.log().find("RTCP Timeout after 1 secs.\n"), std::string::npos);
        EXPECT_EQ(server.count("PAUSE"), 0);
        // Reported, not ended: the owner decides.
        EXPECT_FALSE(p.ended(0ms));
    }
}

// A live camera whose server sends no sender report, paused and played
// backward: the cache holds no video picture, so backward play ends at once
// (IDLE). The sound that keeps arriving then plays again (PLAY_FROM_SERVER)
// and, frame by frame, keeps the liveness watch from reporting a silence.
TEST(RtspProducer, LiveFramesPlayAfterBackwardPlayEndsAndKeepTheLivenessWatchQuiet) {
    ScriptedRtspServer server;
    constexpr int64_t kLiveness_us = 2000000;
    OpenProducer p(server.url("/cam?stream=live"), false, kLiveness_us);
    p.open();
    ASSERT_TRUE(p.handler.waitForState(media::OPENED)) << p.handler.log();
    p.producer->play();
    ASSERT_TRUE(server.waitForCount("PLAY", 1));
    // G.711 at 8 kHz: 20 ms per packet, until the end of the test.
    struct Sender {
        std::atomic<bool> sending{true};
        std::thread thread;
        ~Sender() {
            sending = false;
            if (thread.joinable()) thread.join();
        }
    } sender;
    sender.thread = std::thread([&] {
        for (uint16_t seq = 1; sender.sending.load(); ++seq) {
            server.sendRtp(2, rtpPacket(seq, 160u * seq, 0x2222, false, std::vector<uint8_t>(160, 0xFF)));
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(p.handler.waitForState(media::PLAY_FROM_SERVER)) << p.handler.statesText();

    p.producer->pause();
    p.producer->setPlayDirection(-1);
    p.producer->play();  // resumes: backward from the cache, on this thread
    // Backward play's end (its code 0 becomes the error number of the
    // moment); a frame may already play after it.
    auto states = p.handler.states();
    size_t ended = 0;
    for (size_t i = 0; i < states.size(); ++i)
        if (states[i].first == media::IDLE && states[i].second != media::kResultServerSilent) ended = i + 1;
    ASSERT_GT(ended, 0u) << p.handler.statesText();
    auto playsAgain = [&] {
        auto now = p.handler.states();
        for (size_t i = ended; i < now.size(); ++i)
            if (now[i].first == media::PLAY_FROM_SERVER) return true;
        return false;
    };
    EXPECT_TRUE(eventually(playsAgain)) << p.handler.statesText();
    // Well past the watch's time with frames still flowing.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kLiveness_us));
    EXPECT_FALSE(p.handler.has(media::IDLE, media::kResultServerSilent)) << p.handler.statesText();
    EXPECT_FALSE(p.ended(0ms));
}

TEST(RtspProducer, TeardownWhileTheDescriptionIsAwaitedEndsOpenWithoutASession) {
    ScriptedRtspServer server([](const RtspRequest &r) {
        return r.method == "DESCRIBE" ? Reply{Reply::Hold, ""} : Reply{};
    });
    OpenProducer p(server.url(), true);
    p.open();
    ASSERT_TRUE(server.waitForCount("DESCRIBE", 1));
    p.producer->teardown();
    server.release("DESCRIBE");
    ASSERT_TRUE(p.ended()) << p.handler.log();
    p.producer.reset();
    EXPECT_TRUE(p.handler.has(media::OPENING));
    EXPECT_FALSE(p.handler.has(media::OPENED));
    EXPECT_EQ(server.count("SETUP"), 0);
    EXPECT_EQ(server.count("TEARDOWN"), 0);
}

}  // namespace
}  // namespace corvane::test
