// The video screen's media player: the sample FIFO rules, state names, the
// media URLs a server may hand out, and whole streams from corvane-sim
// with the sound captured by SDL's disk audio driver.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Classes/MediaPlayer.h"
#include "GridTestSupport.h"
#include "ViewerTestSupport.h"
#include "client/MediaClient.h"
#include "platform/AudioSession.h"
#include "sim_process.h"

using corvane::media::iphone::CallBackCommonParams;
using corvane::media::iphone::kAudioFifoBytes;
using corvane::media::iphone::MediaPlayer;
using corvane::media::iphone::MediaPlayerView;
using corvane::media::iphone::state_to_str;
using viewer_test::waitFor;

namespace {

// ---- the FIFO rules, without a stream ---------------------------------------

TEST(MediaPlayerFifo, KeepsTheFirstChannelOfEverySampleFrame) {
    struct Case {
        const char *name;
        std::vector<uint8_t> pcm;
        unsigned bits, channels;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"stereo 16-bit keeps 2 of every 4 bytes", {1, 2, 9, 9, 3, 4, 9, 9}, 16, 2, "\x01\x02\x03\x04"},
        {"mono 16-bit keeps everything", {1, 2, 3, 4}, 16, 1, "\x01\x02\x03\x04"},
        {"three 8-bit channels keep every third byte", {5, 9, 9, 6, 9, 9}, 8, 3, "\x05\x06"},
        {"a cut-off last frame is not taken", {1, 2, 9, 9, 3}, 16, 2, "\x01\x02"},
        {"no channels takes nothing", {1, 2, 3, 4}, 16, 0, ""},
        {"samples under 8 bits take nothing", {1, 2, 3, 4}, 4, 1, ""},
    };
    for (const Case &c : cases) {
        std::string fifo;
        const std::size_t n = MediaPlayer::appendFirstChannel(fifo, kAudioFifoBytes, c.pcm.data(),
                                                              c.pcm.size(), c.bits, c.channels);
        EXPECT_EQ(fifo, c.expected) << c.name;
        EXPECT_EQ(n, c.expected.size()) << c.name;
    }
}

TEST(MediaPlayerFifo, AFullFifoStoresOnlyWhatFits) {
    std::string fifo(kAudioFifoBytes - 2, 'x');
    const std::vector<uint8_t> pcm = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(MediaPlayer::appendFirstChannel(fifo, kAudioFifoBytes, pcm.data(), pcm.size(), 16, 1), 2u);
    EXPECT_EQ(fifo.size(), kAudioFifoBytes);
    EXPECT_EQ(fifo.substr(fifo.size() - 2), "\x01\x02");
}

TEST(MediaPlayerFifo, RendersSoundSilenceAndMutedDraining) {
    struct Case {
        const char *name;
        std::string fifo;
        std::size_t size;
        bool enabled;
        std::string out, left;
    };
    const std::string z4(4, '\0');
    const std::vector<Case> cases = {
        {"empty FIFO gives a silent buffer", "", 4, true, z4, ""},
        {"enough samples are moved out", "abcdef", 4, true, "abcd", "ef"},
        {"fewer samples than the buffer: the rest is silence", "ab", 4, true, std::string("ab\0\0", 4), ""},
        {"muted: silence, and the FIFO drains at the output's pace", "abcdef", 4, false, z4, "ef"},
    };
    for (const Case &c : cases) {
        std::string fifo = c.fifo;
        std::string out(c.size, 'Z');
        MediaPlayer::renderFromFifo(fifo, reinterpret_cast<uint8_t *>(out.data()), out.size(), c.enabled);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(fifo, c.left) << c.name;
    }
}

TEST(MediaPlayerStates, NamesEveryStateAndUnknownValues) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "IDLE"},      {1, "PLAY_FROM_SERVER"}, {2, "PLAY_FROM_BUFFER"}, {3, "STOPPED"}, {4, "OPENING"},
        {5, "BUFFERING"}, {6, "OPENED"},           {9, "UNKNOWN"},          {-1, "UNKNOWN"}};
    for (const auto &[state, name] : cases) EXPECT_EQ(state_to_str(state), name) << state;
}

TEST(MediaPlayerUrls, OnlyStreamsFromTheServersStreamerAreTaken) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"rtsp://127.0.0.1:554/media/101?stream=live", true},
        {"rtsps://127.0.0.1/media/101", true},
        {"http://127.0.0.1/mjpeg/101", true},
        {"https://127.0.0.1/mjpeg/101", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"rtsp://", false},
        {"RTSP://127.0.0.1/media/101", false},
        {" rtsp://127.0.0.1/media/101", false},
        {"x-rtsp://127.0.0.1/media/101", false},
        {"data:text/plain,rtsp://127.0.0.1/", false},
    };
    for (const auto &[url, taken] : cases)
        EXPECT_EQ(corvane::media::iphone::isServerMediaUrl(url), taken) << url;
}

// ---- whole streams -----------------------------------------------------------

// A view that records what the player tells it and checks the thread.
class RecordingView : public MediaPlayerView {
  public:
    void displayFrame(const CallBackCommonParams &params) override {
        checkThread();
        if (params.frame == nullptr || params.frame->data[0] == nullptr) return;
        ++frames;
        width = params.frame->width;
        height = params.frame->height;
    }
    void stateChanged(const CallBackCommonParams &params) override {
        checkThread();
        states.push_back(*params.state);
        messages.emplace_back(params.status->message != nullptr ? params.status->message : "");
        if (*params.state == QN_PLAYER_STOPPED) player = nullptr;  // it ends itself now
    }
    void enableAudioIcon() override {
        checkThread();
        audioIcon = true;
    }
    bool audioOutputEnabled() const override { return enabled.load(); }

    bool saw(int state) const {
        for (int s : states)
            if (s == state) return true;
        return false;
    }

    MediaPlayer *player = nullptr;
    std::atomic<bool> enabled{false};
    int frames = 0;
    unsigned width = 0, height = 0;
    bool audioIcon = false;
    int offThread = 0;
    std::vector<int> states;
    std::vector<std::string> messages;

  private:
    void checkThread() {
        if (QThread::currentThread() != qApp->thread()) ++offThread;
    }
};

// One camera with a 440 Hz tone: AAC of `channels` channels, or G.711
// mu-law (which the server sends only without a version line).
std::string toneScenario(unsigned channels, const std::string &codec = "aac") {
    const std::string versionLine = codec == "aac" ? R"("version_line":"Corvane streamer v3.1.5",)" : "";
    const unsigned rate = codec == "aac" ? 16000 : 8000;
    return R"({"name":"tone",)" + versionLine + R"(
 "users":[{"obj":"11","name":"admin","password":"admin","default_role":"21","roles":["21"]}],
 "roles":[{"obj":"21","name":"Operator","description":"","sets":["31"]}],
 "sets":[{"obj":"31","name":"Lobby","objects":["101"]}],
 "objects":[{"obj":"101","otype":"D","subtype":"C","attributes":{"NAME":"Tone","DEVICETYPE":"CAMERA"},
   "media":{"codec":"h264","width":160,"height":120,"fps":10,"audio":true,"audio_codec":")" +
           codec + R"(","audio_rate":)" + std::to_string(rate) + R"(,"audio_channels":)" +
           std::to_string(channels) + "}}]}";
}

// 16-bit little-endian samples of a raw file, from byte `from`.
std::vector<int16_t> samplesOf(const std::string &path, std::size_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    for (std::size_t i = from & ~std::size_t{1}; i + 1 < bytes.size(); i += 2)
        out.push_back(
            static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

std::size_t fileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// The dominant frequency of the loud part of `samples` at `rate`, from the
// zero crossings of its longest run of sound (0 when there is none).
double toneFrequency(const std::vector<int16_t> &samples, unsigned rate) {
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 1000) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last || last - first < rate / 2) return 0;
    // Half a second from the middle of the sound.
    const std::size_t begin = first + (last - first) / 4, end = begin + rate / 2;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / 0.5;
}

class MediaPlayerStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The disk driver writes everything the output plays to a file.
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", audioFile().c_str(), 1);
        viewer_test::ensureApplication();
        ASSERT_TRUE(corvane::platform::AudioSession::initialize().ok());
    }
    static const std::string &audioFile() {
        static viewer_test::TempDir dir;
        static const std::string path = (dir.path() / "output.raw").string();
        return path;
    }

    void start(const std::string &scenario = "") {
        corvane::test::SimOptions options;
        if (!scenario.empty()) {
            const std::string path = (dir_.path() / "scenario.json").string();
            std::ofstream(path) << scenario;
            options.scenario = path;
        }
        sim_ = std::make_unique<corvane::test::SimProcess>(options);
        ASSERT_EQ(viewer_test::loginAsAdministrator(*sim_), "");
    }
    std::string liveUrl(const std::string &objid) {
        corvane::media::ResultStatus status;
        std::string url;
        corvane::media::MediaClient::instance()->getMediaURL(&status, &url, objid, "", 0, 0, "", "");
        EXPECT_EQ(status.code, 0) << status.message;
        return url;
    }
    int serverSessions() {
        const std::string text = sim_->control("GET", "/_control/rtsp/sessions");
        int n = 0;
        for (std::size_t at = text.find("\"id\""); at != std::string::npos; at = text.find("\"id\"", at + 1))
            ++n;
        return n;
    }
    void TearDown() override {
        EXPECT_TRUE(waitFor([] { return MediaPlayer::instances() == 0; }, 15000))
            << "a player was left behind";
    }

    viewer_test::TempDir dir_;
    std::unique_ptr<corvane::test::SimProcess> sim_;
};

// Muted, the output plays silence while the stream's sound drains; switched
// on, it plays the camera's 440 Hz tone at the stream's rate. A stereo
// stream keeps one channel: taking both as one would halve the frequency.
// G.711 (which the engine hands on undecoded) is expanded to 16-bit PCM:
// its bytes played as they came would be noise at no one frequency.
TEST_F(MediaPlayerStream, PlaysTheFirstChannelOfTheToneOnlyWhenEnabled) {
    const struct {
        const char *name;
        unsigned channels;
        const char *codec;
        unsigned rate;
    } cases[] = {
        {"AAC mono", 1, "aac", 16000}, {"AAC stereo", 2, "aac", 16000}, {"G.711 mu-law", 1, "pcmu", 8000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(toneScenario(c.channels, c.codec));
        RecordingView view;
        auto *player = new MediaPlayer(liveUrl("101"), &view);
        view.player = player;
        ASSERT_EQ(player->open(), 1);
        ASSERT_TRUE(waitFor([&] { return view.audioIcon && view.frames >= 10; }, 30000));
        EXPECT_TRUE(player->hasAudioOutput());
        // The jitter buffer holds two seconds: wait until sound has reached
        // the FIFO and been drained while muted.
        QTest::qWait(3000);
        const std::size_t mutedBytes = fileSize(audioFile());
        const std::vector<int16_t> muted = samplesOf(audioFile());
        ASSERT_GT(muted.size(), std::size_t(c.rate)) << "the output did not run while muted";
        for (int16_t s : muted) ASSERT_EQ(s, 0) << "sound while muted";
        view.enabled = true;
        QTest::qWait(3000);
        const std::vector<int16_t> on = samplesOf(audioFile(), mutedBytes);
        EXPECT_NEAR(toneFrequency(on, c.rate), 440.0, 25.0);
        EXPECT_EQ(view.offThread, 0);
        EXPECT_EQ(view.width, 160u);
        EXPECT_EQ(view.height, 120u);
        player->teardown();
        delete player;
        sim_.reset();
    }
}

// However the screen ends the player, nothing is left behind: not the
// object, not the server's session.
TEST_F(MediaPlayerStream, EndsCleanlyWhateverStateItIsIn) {
    start();
    struct Case {
        const char *name;
        int stopAfterState;  // -1: right after open()
    };
    const std::vector<Case> cases = {{"while opening", -1},
                                     {"while buffering", QN_PLAYER_BUFFERING},
                                     {"while playing", QN_PLAYER_PLAY_FROM_SERVER}};
    for (const Case &c : cases) {
        RecordingView view;
        auto *player = new MediaPlayer(liveUrl("102"), &view);
        view.player = player;
        ASSERT_EQ(player->open(), 1) << c.name;
        if (c.stopAfterState >= 0) {
            ASSERT_TRUE(waitFor([&] { return view.saw(c.stopAfterState); }, 30000)) << c.name;
        }
        player->teardown();
        delete player;
        const std::size_t seen = view.states.size();
        QTest::qWait(300);
        EXPECT_EQ(view.states.size(), seen) << c.name << ": a state reached the view after teardown";
        EXPECT_TRUE(waitFor([&] { return serverSessions() == 0; }, 15000)) << c.name;
    }
}

// A stream the server refuses ends by itself: the view sees STOPPED with
// the server's reason and the player object is gone without the view's help.
TEST_F(MediaPlayerStream, AStoppedStreamEndsItself) {
    start();
    RecordingView view;
    std::string url = liveUrl("101");
    url.replace(url.find("authorizationid=") + 16, std::string::npos, "0");
    view.player = new MediaPlayer(url, &view);
    ASSERT_EQ(view.player->open(), 1);
    ASSERT_TRUE(waitFor([&] { return view.saw(QN_PLAYER_STOPPED); }, 30000));
    EXPECT_EQ(view.player, nullptr);
    EXPECT_NE(view.messages.back().find("401"), std::string::npos) << view.messages.back();
    EXPECT_TRUE(waitFor([] { return MediaPlayer::instances() == 0; }, 5000));
}

// The main thread calls into the player while pictures wait for it: neither
// side may wait for the other.
TEST_F(MediaPlayerStream, ControlCallsWhilePicturesArriveNeverHang) {
    start();
    RecordingView view;
    auto *player = new MediaPlayer(liveUrl("102"), &view);
    view.player = player;
    ASSERT_EQ(player->open(), 1);
    ASSERT_TRUE(waitFor([&] { return view.frames >= 5; }, 30000));
    for (int i = 0; i < 20; ++i) {
        player->pause();
        QTest::qWait(20);
        player->resume(1);
        QTest::qWait(20);
    }
    const int before = view.frames;
    EXPECT_TRUE(waitFor([&] { return view.frames >= before + 10; }, 30000)) << "pictures stopped";
    EXPECT_EQ(view.offThread, 0);
    player->teardown();
    delete player;
}

}  // namespace
