// The RTSP producer through the player interface against corvane-sim:
// live and archive play, pause and resume through the cache, step mode,
// speed, jumps, the server's APP packets, silence, and failures. Where time
// matters the pictures' stripe is decoded and compared with what was asked.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "player/qn_player_stream_handler.h"
#include "player_harness.h"
#include "rtsp_probe.h"
#include "sim_media.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

enum { IDLE = 0, PLAY_FROM_SERVER = 1, PLAY_FROM_BUFFER = 2, STOPPED = 3, OPENING = 4, OPENED = 6 };

// One simulator for the whole run, stopped when the run ends.
SimMedia *sharedSim = nullptr;
class SimEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        delete sharedSim;
        sharedSim = nullptr;
    }
};
const auto *const kSimEnvironment = ::testing::AddGlobalTestEnvironment(new SimEnvironment);

SimMedia &shared() {
    if (sharedSim == nullptr) sharedSim = new SimMedia();
    return *sharedSim;
}

// One field of the simulator's first RTSP session (or of the one whose
// archive flag matches), as text; empty without sessions.
std::string sessionField(const std::string &field) {
    std::string text = shared().sessions();
    cJSON *root = cJSON_Parse(text.c_str());
    std::string out;
    cJSON *list = cJSON_GetObjectItem(root, "sessions");
    if (cJSON_IsArray(list) && cJSON_GetArraySize(list) > 0) {
        cJSON *item =
            cJSON_GetObjectItem(cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1), field.c_str());
        if (cJSON_IsBool(item))
            out = cJSON_IsTrue(item) ? "true" : "false";
        else if (cJSON_IsNumber(item))
            out = std::to_string(item->valuedouble);
        else if (cJSON_IsString(item))
            out = item->valuestring;
    }
    cJSON_Delete(root);
    return out;
}

int sessionCount() {
    std::string text = shared().sessions();
    cJSON *root = cJSON_Parse(text.c_str());
    int n = cJSON_GetArraySize(cJSON_GetObjectItem(root, "sessions"));
    cJSON_Delete(root);
    return n;
}

// Plays until `videoFrames` pictures arrived.
void openAndPlay(PlayerHarness &p, const std::string &url, size_t videoFrames = 5) {
    ASSERT_TRUE(p.open(url));
    ASSERT_TRUE(p.waitForState(OPENED)) << p.log();
    qn_player_play(p.ctx());
    ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= videoFrames; })) << p.log();
}

// The handle's session pointer is read under its API lock, never from a
// waitFor() predicate: callbacks take the harness lock under the player's
// callback lock, so the predicate must not take the player's locks.
bool hasSession(PlayerHarness &p) {
    corvane::MutexGuard g(p.ctx()->apiLock);
    return p.ctx()->producer != nullptr;
}

// Polls every 50 ms for at most 10 s until the session is removed.
bool waitForNoSession(PlayerHarness &p) {
    for (int i = 0; i < 200 && hasSession(p); ++i) std::this_thread::sleep_for(50ms);
    return !hasSession(p);
}

long nowSeconds() {
    return static_cast<long>(nowMs() / 1000);
}

TEST(PlayerSim, LivePlayOverTcpAndUdpWithPicturesOfTheirOwnTime) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        PlayerHarness p(tcp);
        openAndPlay(p, shared().url("101"), 8);
        // Camera 101 has sound: decoded AAC arrives as PCM.
        ASSERT_TRUE(p.waitFor([&] {
            for (const auto &f : p.framesLocked())
                if (f.type == 0 && f.bytes > 0) return true;
            return false;
        })) << p.log();
        auto states = p.states();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states[0].state, OPENING);
        EXPECT_GE(p.stateIndex(PLAY_FROM_SERVER), 0);
        int64_t now = nowMs();
        int withStripe = 0;
        for (const auto &f : p.frames()) {
            if (f.type != 1) continue;
            EXPECT_EQ(f.width, 320u);
            EXPECT_EQ(f.height, 240u);
            // The picture shows the time its header carries, and it is live.
            if (f.stripe_ms) {
                ++withStripe;
                EXPECT_NEAR(static_cast<double>(*f.stripe_ms), static_cast<double>(f.ts_ms), 1.0);
            }
            EXPECT_NEAR(static_cast<double>(f.ts_ms), static_cast<double>(now), 15000.0);
        }
        EXPECT_GT(withStripe, 0);
        EXPECT_EQ(sessionField("tcp"), tcp ? "true" : "false") << shared().sessions();
        p.destroy();
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
        // TEARDOWN reaches the server once the session thread has ended.
        for (int i = 0; i < 200 && sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sessionCount(), 0);
    }
}

TEST(PlayerSim, ArchivePlayShowsTheAskedSpan) {
    long start = nowSeconds() - 3600;
    PlayerHarness p(true);
    openAndPlay(p, shared().url("102", start, start + 600), 5);
    for (const auto &f : p.frames()) {
        if (f.type != 1 || !f.stripe_ms) continue;
        EXPECT_GE(*f.stripe_ms, start * 1000LL);
        EXPECT_LT(*f.stripe_ms, (start + 60) * 1000LL);
    }
}

TEST(PlayerSim, RefusedOrBrokenSessionsReportStoppedAndTheHandleStaysUsable) {
    std::string good = shared().url("102");
    std::string wrongAuth = good;
    size_t at = wrongAuth.find("authorizationid=");
    ASSERT_NE(at, std::string::npos);
    std::string secret = wrongAuth.substr(at + 16);
    wrongAuth.replace(at + 16, std::string::npos, "0000deadbeef");
    std::string closedPort = "rtsp://" + shared().sim().address() + ":1/media/102?stream=live";

    PlayerHarness p(true);
    for (const std::string &url : {wrongAuth, closedPort}) {
        SCOPED_TRACE(url);
        size_t before = p.stateCount();
        ASSERT_TRUE(p.open(url));
        ASSERT_TRUE(p.waitFor([&] { return p.findState(STOPPED, -1, before) >= 0; })) << p.log();
        auto states = p.states();
        const SeenState &s = states[static_cast<size_t>(p.stateIndex(STOPPED, -1, before))];
        EXPECT_EQ(s.code, 10100);
        EXPECT_FALSE(s.message.empty());
        // The authorisation id is a credential: never in messages or logs.
        EXPECT_EQ(s.message.find("0000deadbeef"), std::string::npos) << s.message;
        EXPECT_EQ(p.log().find("0000deadbeef"), std::string::npos);
        // The session is gone: the same handle opens again.
        ASSERT_TRUE(waitForNoSession(p));
    }
    openAndPlay(p, good, 2);
    std::string log = p.log();
    size_t leak = log.find(secret);
    EXPECT_EQ(leak, std::string::npos)
        << log.substr(leak == std::string::npos ? 0 : (leak > 300 ? leak - 300 : 0), 400);
}

void destroyAndWaitForTeardown(PlayerHarness &p) {
    p.destroy();
    EXPECT_EQ(p.callbacksAfterDestroy(), 0);
    for (int i = 0; i < 200 && sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
}

// The speed the simulator's newest session runs at, or -1.
double sessionSpeed() {
    std::string text = shared().sessions();
    cJSON *root = cJSON_Parse(text.c_str());
    double speed = -1;
    cJSON *list = cJSON_GetObjectItem(root, "sessions");
    if (cJSON_IsArray(list) && cJSON_GetArraySize(list) > 0) {
        cJSON *item = cJSON_GetObjectItem(cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1), "speed");
        if (cJSON_IsNumber(item)) speed = item->valuedouble;
    }
    cJSON_Delete(root);
    return speed;
}

// Polls the simulator's session list every 50 ms for at most 10 s.
bool sessionFieldBecomes(const std::string &field, const std::string &value) {
    for (int i = 0; i < 200; ++i) {
        if (sessionField(field) == value) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Archive: pause reaches the server once, resume plays the cache and then
// the server again; speed goes out as a C-locale number; a jump outside the
// cache is sent to the server and the next pictures show the new time.
TEST(PlayerSim, ArchivePauseResumeSpeedAndJump) {
    long start = nowSeconds() - 7200;
    PlayerHarness p(true);
    openAndPlay(p, shared().url("102", start, start + 1200), 10);
    EXPECT_EQ(sessionField("playing"), "true");

    qn_player_pause(p.ctx());
    qn_player_pause(p.ctx());
    EXPECT_TRUE(sessionFieldBecomes("playing", "false")) << shared().sessions();

    size_t mark = p.stateCount();
    ASSERT_EQ(qn_player_resume(p.ctx(), 1), 1);
    ASSERT_TRUE(p.waitFor([&] { return p.findState(PLAY_FROM_BUFFER, -1, mark) >= 0; })) << p.log();
    EXPECT_TRUE(sessionFieldBecomes("playing", "true")) << shared().sessions();

    qn_player_set_playback_speed(p.ctx(), 2.0f);
    for (int i = 0; i < 200 && sessionSpeed() != 2.0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sessionSpeed(), 2.0) << shared().sessions();
    qn_player_set_playback_speed(p.ctx(), 1.0f);

    // Ten minutes on: far outside what the cache holds.
    long target = start + 600;
    size_t before = p.frames().size();
    qn_player_move_to_ts(p.ctx(), target);
    ASSERT_TRUE(p.waitFor(
        [&] {
            const auto &f = p.framesLocked();
            for (size_t i = before; i < f.size(); ++i)
                if (f[i].stripe_ms && *f[i].stripe_ms >= target * 1000LL) return true;
            return false;
        },
        30s))
        << p.log();
    destroyAndWaitForTeardown(p);
}

// Live: pause is local (the server keeps sending), resume forward plays the
// cache and reports PLAY_FROM_SERVER; backward plays key pictures newest
// first with nothing of the server's among them and ends in IDLE, after
// which the server's pictures play again (PLAY_FROM_SERVER); forward play
// after another pause goes on from the cache.
TEST(PlayerSim, LivePauseResumeForwardAndBackward) {
    PlayerHarness p(true);
    // Motion JPEG: every picture is a key picture, so backward play has many.
    openAndPlay(p, shared().url("104"), 10);
    qn_player_pause(p.ctx());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sessionField("playing"), "true");

    size_t mark = p.stateCount();
    ASSERT_EQ(qn_player_resume(p.ctx(), 1), 1);
    ASSERT_TRUE(p.waitFor([&] {
        int b = p.findState(PLAY_FROM_BUFFER, 0, mark);
        return b >= 0 && p.findState(PLAY_FROM_SERVER, -1, static_cast<size_t>(b)) >= 0;
    })) << p.log();

    qn_player_pause(p.ctx());
    // A picture already on its way when the pause came still arrives.
    size_t framesBefore = p.frames().size();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        size_t n = p.frames().size();
        if (n == framesBefore) break;
        framesBefore = n;
    }
    mark = p.stateCount();
    ASSERT_EQ(qn_player_resume(p.ctx(), -1), 1);
    ASSERT_TRUE(p.waitFor([&] { return p.findState(IDLE, 0, mark) >= 0; }, 60s)) << p.log();
    ASSERT_TRUE(p.waitFor(
        [&] {
            int idle = p.findState(IDLE, 0, mark);
            return p.findState(PLAY_FROM_SERVER, -1, static_cast<size_t>(idle)) >= 0;
        },
        20s))
        << p.log();
    // The state comes before its picture.
    const size_t live = p.frames().size() + 3;
    ASSERT_TRUE(p.waitFor([&] { return p.framesLocked().size() >= live; }, 20s)) << p.log();
    auto frames = p.frames();
    std::vector<int64_t> shown;
    for (size_t i = framesBefore; i < frames.size(); ++i)
        if (frames[i].type == 1) shown.push_back(frames[i].ts_ms);
    // The reversed pictures, then the server's: each newer than all of them.
    size_t reversed = 1;
    while (reversed < shown.size() && shown[reversed] < shown[reversed - 1]) ++reversed;
    ASSERT_GE(reversed, 5u);
    ASSERT_GT(shown.size(), reversed) << "no picture of the server's after backward play";
    for (size_t i = reversed; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[0]) << i;

    qn_player_pause(p.ctx());
    size_t after = p.frames().size();
    mark = p.stateCount();
    ASSERT_EQ(qn_player_resume(p.ctx(), 1), 1);
    ASSERT_TRUE(p.waitFor([&] { return p.findState(PLAY_FROM_BUFFER, 0, mark) >= 0; })) << p.log();
    ASSERT_TRUE(p.waitFor([&] { return p.framesLocked().size() > after + 5; }, 20s)) << p.log();
    destroyAndWaitForTeardown(p);
}

// The end of an archive span is reported and the session stays open.
TEST(PlayerSim, EndOfArchiveIsIdleAndTheSessionStays) {
    long start = nowSeconds() - 7200;
    PlayerHarness p(true);
    openAndPlay(p, shared().url("102", start, start + 3), 1);
    ASSERT_TRUE(p.waitForState(IDLE, 10001, 30s)) << p.log();
    EXPECT_NE(p.log().find("End of archive\n"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(p.stateIndex(STOPPED), 0);
    EXPECT_TRUE(hasSession(p));
    EXPECT_EQ(sessionCount(), 1);
    destroyAndWaitForTeardown(p);
}

// Without a jitter buffer frames reach the decoder as they arrive, and the
// decoder's frame threads (MPEG-4 here; H.264 with parameter sets from the
// stream description decodes on slice threads) hold the last pictures of an
// archive span back: they are shown before the span's end is reported,
// every frame a picture.
TEST(PlayerSim, EveryFrameOfAnArchiveSpanIsShownBeforeItsEnd) {
    long start = nowSeconds() - 7200;
    std::vector<int64_t> times[2];
    const int decode[2] = {0, 2};  // compressed frames, then pictures from frame threads
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(decode[k]);
        PlayerHarness p(true, decode[k], 1, 0);
        openAndPlay(p, shared().url("103", start, start + 3), 1);
        ASSERT_TRUE(p.waitForState(IDLE, 10001, 30s)) << p.log();
        for (const SeenFrame &f : p.frames())
            if (f.type == 1) times[k].push_back(f.ts_ms);
        destroyAndWaitForTeardown(p);
    }
    ASSERT_GE(times[0].size(), 15u);
    EXPECT_EQ(times[1], times[0]);
}

// Step mode reaches the server only for an archive.
TEST(PlayerSim, StepModeGoesToTheServerOnlyForAnArchive) {
    long start = nowSeconds() - 7200;
    for (bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archive" : "live");
        PlayerHarness p(true);
        openAndPlay(p, archive ? shared().url("102", start, start + 600) : shared().url("102"), 3);
        qn_player_set_step_mode(p.ctx(), 1);
        if (archive) {
            EXPECT_TRUE(sessionFieldBecomes("step_mode", "true")) << shared().sessions();
            qn_player_set_step_mode(p.ctx(), 0);
            EXPECT_TRUE(sessionFieldBecomes("step_mode", "false")) << shared().sessions();
        } else {
            // A request sent after it shows that nothing went before.
            qn_player_set_playback_speed(p.ctx(), 2.0f);
            for (int i = 0; i < 200 && sessionSpeed() != 2.0; ++i) std::this_thread::sleep_for(50ms);
            EXPECT_EQ(sessionField("step_mode"), "false") << shared().sessions();
        }
        destroyAndWaitForTeardown(p);
    }
}

// While paused, each step shows exactly the neighbouring picture of a live
// H.264 camera (10 pictures a second): forward from what the jitter buffer
// holds, back from the frame cache; steps while playing are refused.
TEST(PlayerSim, PausedStepsShowExactlyTheNextAndThePreviousPicture) {
    constexpr int64_t kFrameMs = 100;
    PlayerHarness p(true, 3, 1, 1000);
    openAndPlay(p, shared().url("102"), 25);
    EXPECT_EQ(qn_player_step(p.ctx(), 1, nullptr), QN_PLAYER_STEP_NOT_PAUSED);
    qn_player_pause(p.ctx());
    // A picture already on its way when the pause came still arrives.
    size_t mark = p.frames().size();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(200ms);
        size_t n = p.frames().size();
        if (n == mark) break;
        mark = n;
    }
    auto lastVideo = [&] {
        auto frames = p.frames();
        for (size_t i = frames.size(); i-- > 0;)
            if (frames[i].type == 1) return frames[i];
        return SeenFrame{};
    };
    const int64_t paused = lastVideo().ts_ms;
    const struct {
        int direction;
        int64_t frames;  // where the picture lands, from the paused one
    } steps[] = {{1, 1}, {1, 2}, {1, 3}, {-1, 2}, {-1, 1}, {-1, 0}, {-1, -1}, {1, 0}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.frames);
        size_t before = p.frames().size();
        ASSERT_EQ(qn_player_step(p.ctx(), s.direction, nullptr), QN_PLAYER_STEP_SHOWN) << p.log();
        auto frames = p.frames();
        ASSERT_EQ(frames.size(), before + 1) << "one picture per step, handed over within the call";
        EXPECT_EQ(frames.back().ts_ms, paused + s.frames * kFrameMs);
        // The picture is that time's, not only its label.
        ASSERT_TRUE(frames.back().stripe_ms.has_value());
        EXPECT_NEAR(static_cast<double>(*frames.back().stripe_ms), static_cast<double>(frames.back().ts_ms),
                    1.0);
    }
    // From a time the caller gives (between two pictures here, as the
    // harness keeps milliseconds only): the picture after it.
    auto timeAt = [](int64_t ms) {
        return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    };
    const timeval from = timeAt(paused - 5 * kFrameMs + kFrameMs / 2);
    ASSERT_EQ(qn_player_step(p.ctx(), 1, &from), QN_PLAYER_STEP_SHOWN);
    EXPECT_EQ(lastVideo().ts_ms, paused - 4 * kFrameMs);
    ASSERT_EQ(qn_player_step(p.ctx(), 1, nullptr), QN_PLAYER_STEP_SHOWN);
    EXPECT_EQ(lastVideo().ts_ms, paused - 3 * kFrameMs);
    ASSERT_EQ(qn_player_step(p.ctx(), -1, &from), QN_PLAYER_STEP_SHOWN);
    EXPECT_EQ(lastVideo().ts_ms, paused - 5 * kFrameMs);
    const timeval beforePaused = timeAt(paused - kFrameMs / 2);
    ASSERT_EQ(qn_player_step(p.ctx(), 1, &beforePaused), QN_PLAYER_STEP_SHOWN);
    EXPECT_EQ(lastVideo().ts_ms, paused);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lastVideo().ts_ms, paused) << "pictures came after the steps while paused";

    // Playing on starts after the picture shown and stays in order.
    size_t before = p.frames().size();
    ASSERT_EQ(qn_player_resume(p.ctx(), 1), 1);
    ASSERT_TRUE(p.waitFor([&] { return p.framesLocked().size() >= before + 10; })) << p.log();
    std::vector<int64_t> shown;
    auto frames = p.frames();
    for (size_t i = before; i < frames.size(); ++i)
        if (frames[i].type == 1) shown.push_back(frames[i].ts_ms);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), paused + kFrameMs);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << i;
    destroyAndWaitForTeardown(p);
}

// With a 2-second jitter buffer a live camera's first key picture comes at
// once when asked for (and not before the buffer has filled otherwise);
// play from the buffer then goes on after it, in order and without showing
// it twice.
TEST(PlayerSim, FirstPictureAtOnceComesBeforeTheJitterBufferFills) {
    constexpr int64_t kFrameMs = 100;
    const struct {
        bool atOnce;
        int64_t minMs, maxMs;  // from open to the first picture
    } cases[] = {{true, 0, 1000}, {false, 1500, 20000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.atOnce ? "at once" : "after the buffer");
        PlayerHarness p(true, 3, 1, 2000);
        qn_player_set_first_picture_at_once(p.ctx(), c.atOnce ? 1 : 0);
        const int64_t opened = nowMs();
        openAndPlay(p, shared().url("102"), 1);
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= 20; }, 30s)) << p.log();
        std::vector<SeenFrame> video;
        for (const auto &f : p.frames())
            if (f.type == 1) video.push_back(f);
        const int64_t first = video.front().deliveredAt_ms - opened;
        std::fprintf(stderr, "first picture after %lld ms\n", static_cast<long long>(first));
        EXPECT_GE(first, c.minMs);
        EXPECT_LT(first, c.maxMs);
        // The picture is what its time says.
        ASSERT_TRUE(video.front().stripe_ms.has_value());
        EXPECT_NEAR(static_cast<double>(*video.front().stripe_ms), static_cast<double>(video.front().ts_ms),
                    1.0);
        for (size_t i = 1; i < video.size(); ++i)
            EXPECT_EQ(video[i].ts_ms, video[i - 1].ts_ms + kFrameMs) << "picture " << i;
        if (c.atOnce) {
            // The still stays until the buffer plays the pictures after it.
            EXPECT_GE(video[1].deliveredAt_ms - video[0].deliveredAt_ms, 1000)
                << "played on without buffering";
        }
        destroyAndWaitForTeardown(p);
    }
}

// The server reads "videoSpeed" as a C number; a device whose locale writes
// a decimal comma must still send 2.000000.
TEST(PlayerSim, SpeedIsSentWithADecimalPointUnderADecimalCommaLocale) {
    // The build generates the locale when the system lacks it.
    const char *locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    std::string generated =
        std::string(std::getenv("CORVANE_BINARY_DIR") ? std::getenv("CORVANE_BINARY_DIR") : ".") +
        "/tests/integration/player/locale";
    const char *found = nullptr;
    for (int pass = 0; pass < 2 && found == nullptr; ++pass) {
        if (pass == 1) setenv("LOCPATH", generated.c_str(), 1);
        for (const char *l : locales)
            if (std::setlocale(LC_ALL, l) != nullptr) {
                found = l;
                break;
            }
    }
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 2.0);
    if (found == nullptr || std::string(probe) != "2,000000") {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        GTEST_SKIP() << "no locale with a decimal comma here (looked in the system and " << generated << ")";
    }

    long start = nowSeconds() - 7200;
    PlayerHarness p(true);
    openAndPlay(p, shared().url("102", start, start + 600), 3);
    qn_player_set_playback_speed(p.ctx(), 2.0f);
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    for (int i = 0; i < 200 && sessionSpeed() != 2.0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sessionSpeed(), 2.0) << shared().sessions() << p.log();
    destroyAndWaitForTeardown(p);
}

// The server's announcements keep the session open: the owner decides.
TEST(PlayerSim, FormatChangeIsIdle10002AndTheSessionStays) {
    PlayerHarness p(true);
    openAndPlay(p, shared().url("103"), 3);
    // The same format again: the camera announces a change all the same.
    shared().sim().control("POST", "/_control/rtsp/format",
                           R"({"objid":"103","codec":"mpeg4","width":352,"height":288,"fps":8})");
    ASSERT_TRUE(p.waitForState(IDLE, 10002)) << p.log();
    EXPECT_NE(p.log().find("Media format changed\n"), std::string::npos);
    EXPECT_LT(p.stateIndex(STOPPED), 0);
    EXPECT_TRUE(hasSession(p));
    destroyAndWaitForTeardown(p);
}

// Ten seconds without a sender report or a played frame: IDLE 10000; when
// the server speaks again the stream plays on.
TEST(PlayerSim, SilenceIsIdle10000AfterTenSecondsAndPlayGoesOnAfterIt) {
    PlayerHarness p(true);
    openAndPlay(p, shared().url("102"), 3);
    int64_t silentFrom = nowMs();
    shared().sim().control("POST", "/_control/rtsp/silence", R"({"objid":"102","ms":11000})");
    ASSERT_TRUE(p.waitForState(IDLE, 10000, 25s)) << p.log();
    // Never early: the last sign of life came at the earliest just before.
    EXPECT_GE(nowMs() - silentFrom, 9500);
    EXPECT_NE(p.log().find("RTCP Timeout after 10 secs.\n"), std::string::npos);
    size_t mark = p.stateCount();
    size_t frames = p.videoCount();
    ASSERT_TRUE(p.waitFor([&] { return p.findState(PLAY_FROM_SERVER, -1, mark) >= 0; }, 20s)) << p.log();
    ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() > frames; }));
    EXPECT_LT(p.stateIndex(STOPPED), 0);
    destroyAndWaitForTeardown(p);
}

// A live source that ends: EOS is IDLE 10001, then BYE on the video and the
// audio track; the second ends the session.
TEST(PlayerSim, EndOfLiveStreamIsIdleThenTheByesEndTheSession) {
    PlayerHarness p(true);
    openAndPlay(p, shared().url("101"), 3);
    shared().sim().control("POST", "/_control/rtsp/end", R"({"objid":"101"})");
    ASSERT_TRUE(p.waitForState(IDLE, 10001)) << p.log();
    ASSERT_TRUE(p.waitForState(STOPPED)) << p.log();
    EXPECT_LT(p.stateIndex(IDLE, 10001), p.stateIndex(STOPPED));
    std::string log = p.log();
    EXPECT_NE(log.find("End of stream\n"), std::string::npos);
    EXPECT_NE(log.find("Received RTCP \"BYE\" on \"video/H264\""), std::string::npos) << log;
    EXPECT_NE(log.find("Received RTCP \"BYE\" on \"audio/MPEG4-GENERIC\""), std::string::npos) << log;
    // The open thread removes the session by itself.
    ASSERT_TRUE(waitForNoSession(p));
    destroyAndWaitForTeardown(p);
}

// With a jitter buffer the end of a live stream finds a second of pictures
// still buffered: they are shown, and the decoder gives up what it holds,
// before IDLE 10001. An independent probe on the same camera sees what the
// server sent; every picture from the player's first to the last one sent
// before EOS is delivered, before the end is reported.
TEST(PlayerSim, EndOfLiveStreamWithAJitterBufferShowsEveryPictureSentBeforeIt) {
    RtspProbe probe(shared().sim().address(), shared().sim().rtspPort());
    ASSERT_TRUE(probe.open(shared().url("101"), true)) << probe.last().status;
    PlayerHarness p(true, 3, 1, 1000);
    ASSERT_TRUE(p.open(shared().url("101")));
    ASSERT_TRUE(p.waitForState(OPENED)) << p.log();
    qn_player_play(p.ctx());
    // The probe keeps reading while the player fills its buffer and plays.
    probe.pump(30s, [&] { return p.videoCount() >= 10; });
    ASSERT_GE(p.videoCount(), 10u) << p.log();
    shared().sim().control("POST", "/_control/rtsp/end", R"({"objid":"101"})");
    auto sawEos = [&] {
        for (const RtcpPacket &r : probe.rtcp)
            for (const auto &app : appPackets(r.bytes))
                if (app.first == "EOS") return true;
        return false;
    };
    probe.pump(10s, sawEos);
    ASSERT_TRUE(sawEos());
    ASSERT_TRUE(p.waitForState(IDLE, 10001, 30s)) << p.log();
    ASSERT_TRUE(p.waitForState(STOPPED)) << p.log();
    EXPECT_LT(p.stateIndex(IDLE, 10001), p.stateIndex(STOPPED));

    std::vector<int64_t> sent;
    for (const auto &frame : framesOf(probe.rtp, 0))
        if (auto h = h264Header(frame)) sent.push_back(h->timeUs() / 1000);
    ASSERT_FALSE(sent.empty());
    // Pictures delivered before the end was reported.
    auto states = p.states();
    auto frames = p.frames();
    size_t beforeEnd = states[static_cast<size_t>(p.stateIndex(IDLE, 10001))].framesBefore;
    std::vector<int64_t> shown;
    for (size_t i = 0; i < beforeEnd && i < frames.size(); ++i)
        if (frames[i].type == 1) shown.push_back(frames[i].ts_ms);
    ASSERT_FALSE(shown.empty());
    std::set<int64_t> delivered(shown.begin(), shown.end());
    size_t expected = 0, missing = 0;
    for (int64_t t : sent) {
        if (t < shown.front()) continue;
        ++expected;
        if (delivered.count(t) == 0) ++missing;
    }
    EXPECT_GE(expected, 10u);
    EXPECT_EQ(missing, 0u) << "of " << expected << " pictures sent from the first shown on, the last sent at "
                           << sent.back() << ", the last shown at " << shown.back();
    EXPECT_EQ(shown.back(), sent.back());
    destroyAndWaitForTeardown(p);
}

// Destroying the handle while the session is still being opened, and while
// a resume thread plays the cache: it returns at once, nothing is called
// back afterwards, and the server sees the session end.
TEST(PlayerSim, DestroyDuringOpenAndDuringResume) {
    {
        SCOPED_TRACE("during open");
        PlayerHarness p(true);
        shared().sim().control("POST", "/_control/rtsp/delay", R"({"ms":1500})");
        ASSERT_TRUE(p.open(shared().url("102")));
        ASSERT_TRUE(p.waitForState(OPENING)) << p.log();
        p.destroy();
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
        shared().sim().control("POST", "/_control/rtsp/delay", R"({"ms":0})");
        for (int i = 0; i < 200 && sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(2s);  // the held answers arrive and are dropped with the session
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
    }
    {
        SCOPED_TRACE("during resume");
        long start = nowSeconds() - 7200;
        PlayerHarness p(true);
        openAndPlay(p, shared().url("102", start, start + 600), 30);
        qn_player_pause(p.ctx());
        ASSERT_EQ(qn_player_resume(p.ctx(), 1), 1);
        p.destroy();
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
        for (int i = 0; i < 200 && sessionCount() > 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sessionCount(), 0);
        EXPECT_EQ(p.callbacksAfterDestroy(), 0);
    }
}

}  // namespace
}  // namespace corvane::test
