// The fault table: each row breaks one thing between corvane-sim and the
// client (the server dies, goes silent, closes, loses or delays packets,
// answers late or refuses, sends broken descriptions, packets or framing)
// and checks what the client reports, that it never waits past its
// documented limits, and that the next session works. Rows that use the
// libraries check that a destroyed player leaves no thread or descriptor
// behind; rows that use the corvane command check how it ends.
//
// Every wait is bounded; the only time checks are "it ended before the
// documented limit plus generous slack", the slack being what a loaded
// two-core machine under a sanitizer may need.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "fault_support.h"
#include "player/qn_player_stream_handler.h"
#include "player_harness.h"
#include "sim_media.h"
#include "sim_process.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::media::MediaClient;
using corvane::media::ResultStatus;

enum { IDLE = 0, PLAY_FROM_SERVER = 1, STOPPED = 3, OPENING = 4, OPENED = 6 };

// Slack on top of every documented limit.
constexpr auto kSlack = 30s;
// The liveness watch of the RTSP producer.
constexpr auto kLiveness = 10s;
// The RTSP library's limit for an answer.
constexpr auto kRtspAnswer = 15s;

// A transition reported with code 0 reaches the owner with the session
// thread's system error number instead, so "code 0" reads as any code below
// the media engine's own (10000 and up).
constexpr int kPlain = -2;
bool matchesCode(int reported, int expected) {
    return expected == kPlain ? reported >= 0 && reported < 10000 : reported == expected;
}

// The H.264 camera without sound of the default scenario.
const char *const kCamera = "102";

void openAndPlay(PlayerHarness &p, const std::string &url, size_t videoFrames = 3) {
    ASSERT_TRUE(p.open(url));
    ASSERT_TRUE(p.waitForState(OPENED, -1, kRtspAnswer + kSlack)) << p.log();
    qn_player_play(p.ctx());
    ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= videoFrames; }, 60s)) << p.log();
}

bool sessionEnded(PlayerHarness &p) {
    corvane::MutexGuard g(p.ctx()->apiLock);
    return p.ctx()->producer == nullptr;
}

// What a session of the process holds while it plays: measured before it
// starts, compared once it has been destroyed.
struct Resources {
    size_t fds = openDescriptors();
    size_t threads = runningThreads();
    std::string leftOver() const { return waitForResources(fds, threads, 30s); }
};

// Destroys the player and checks that no callback follows.
void finish(PlayerHarness &p) {
    p.destroy();
    EXPECT_EQ(p.callbacksAfterDestroy(), 0);
}

// A new player plays the URL: the client is still usable after the fault.
void nextSessionPlays(const std::string &url, bool tcp = true) {
    SCOPED_TRACE("next session");
    PlayerHarness p(tcp);
    openAndPlay(p, url, 3);
    EXPECT_EQ(p.stateIndex(STOPPED), -1) << p.log();
    finish(p);
}

// The states reported so far, one per line, for failure messages.
std::string statesText(PlayerHarness &p) {
    std::string out;
    for (const auto &s : p.states())
        out +=
            "state " + std::to_string(s.state) + " code " + std::to_string(s.code) + " " + s.message + "\n";
    return out;
}

// The whole number right after the first `prefix` in `text`, or -1.
// (Plain search: GCC 12's <regex> trips -Werror=maybe-uninitialized in
// optimised and sanitizer builds.)
long numberAfter(const std::string &text, const std::string &prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    const size_t begin = at + prefix.size();
    const size_t end = text.find_first_not_of("0123456789", begin);
    const std::string digits = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    return digits.empty() || digits.size() > 9 ? -1 : std::stol(digits);
}

// A JSON string holding the text.
std::string jsonText(const std::string &text) {
    cJSON *item = cJSON_CreateString(text.c_str());
    char *printed = cJSON_PrintUnformatted(item);
    std::string out = printed != nullptr ? printed : "\"\"";
    cJSON_free(printed);
    cJSON_Delete(item);
    return out;
}

// The corvane command with its own settings directory and no keyring, the
// password given on standard input.
struct CliSettings {
    std::string dir =
        (std::filesystem::temp_directory_path() / ("corvane-faults-cli-" + std::to_string(::getpid())))
            .string();
    CliSettings() { std::filesystem::create_directories(dir); }
    ~CliSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::unique_ptr<Child> run(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"/bin/sh", "-c", "printf 'admin\\n' | \"$0\" \"$@\"",
                                         corvaneBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(
            argv, std::vector<std::string>{"XDG_CONFIG_HOME=" + dir,
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-faults"});
    }
    // Adds the simulator's HTTPS side as the current server.
    void addServer(const SimProcess &sim) const {
        auto add = run({"servers", "add", sim.address(), "--user", "admin", "--password-stdin", "--port",
                        std::to_string(sim.httpsPort()), "--tls", "--ca-file", sim.caFile()});
        ASSERT_TRUE(add->wait(60s)) << add->err();
        ASSERT_EQ(add->status(), 0) << add->out() << add->err();
    }
};

// The video frames delivered from index `from` on.
std::vector<SeenFrame> videoFrom(PlayerHarness &p, size_t from) {
    std::vector<SeenFrame> out;
    size_t n = 0;
    for (const auto &f : p.frames()) {
        if (f.type != 1) continue;
        if (n++ >= from) out.push_back(f);
    }
    return out;
}

// Every picture shows the time it was stamped with: nothing corrupt came
// through.
void expectIntactPictures(const std::vector<SeenFrame> &frames) {
    for (const auto &f : frames) {
        ASSERT_TRUE(f.stripe_ms.has_value()) << "a picture whose stripe does not decode, at " << f.ts_ms;
        EXPECT_NEAR(static_cast<double>(*f.stripe_ms), static_cast<double>(f.ts_ms), 1.0);
    }
}

// The rows of this suite run once over each transport: RTP interleaved in
// the RTSP connection (the parameter true) and RTP over UDP.
class OverTransport : public ::testing::TestWithParam<bool> {};

std::string transportName(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "Tcp" : "Udp";
}

INSTANTIATE_TEST_SUITE_P(Faults, OverTransport, ::testing::Bool(), transportName);

// ---------------------------------------------------------------------------
// The server goes away

// corvane play while the server process is killed. Over TCP the connection
// ends, and with it every interleaved stream: STOPPED with code 0 at once.
// Over UDP nothing tells the client; the liveness watch reports IDLE with
// 10000 after ten seconds and the command ends at its own time.
TEST_P(OverTransport, ServerKilledMidStream) {
    const bool tcp = GetParam();
    std::string url;
    {
        SimMedia media;
        url = media.url(kCamera);
        const int seconds = tcp ? 120 : 14;
        Child cli({corvaneBinary(), "play", url, tcp ? "--tcp" : "--udp", "--jitter", "200", "--seconds",
                   std::to_string(seconds)});
        ASSERT_TRUE(cli.waitForOutput("state PLAY_FROM_SERVER", 60s)) << cli.out() << cli.err();
        media.sim().kill();
        const auto killedAt = Clock::now();
        const auto limit = tcp ? kRtspAnswer + kSlack : std::chrono::seconds(14) + kSlack;
        ASSERT_TRUE(cli.wait(limit)) << "corvane play still runs after the server died\n" << cli.out();
        const auto took = Clock::now() - killedAt;
        EXPECT_EQ(cli.status(), 0) << cli.out() << cli.err();
        const std::string out = cli.out();
        EXPECT_GT(numberAfter(out, "stream video codec=H264 frames="), 0) << out;
        if (tcp) {
            const long code = numberAfter(out, "state STOPPED code ");
            EXPECT_TRUE(code >= 0 && matchesCode(static_cast<int>(code), kPlain)) << out;
            EXPECT_LT(took, kRtspAnswer + kSlack);
        } else {
            EXPECT_NE(out.find("state IDLE code 10000"), std::string::npos) << out;
            EXPECT_EQ(out.find("state STOPPED"), std::string::npos) << out;
        }
    }
    SimMedia again;
    Child cli({corvaneBinary(), "play", again.url(kCamera), tcp ? "--tcp" : "--udp", "--jitter", "200",
               "--seconds", "4"});
    ASSERT_TRUE(cli.wait(60s + kSlack)) << cli.out();
    EXPECT_EQ(cli.status(), 0) << cli.out() << cli.err();
    EXPECT_NE(cli.out().find("state PLAY_FROM_SERVER"), std::string::npos) << cli.out();
}

// The server closes the RTSP connection. Over TCP the streams end with it
// (STOPPED, 0) and the same handle opens again; over UDP the server drops the
// sessions of the connection, the media stops, and the liveness watch
// reports IDLE with 10000.
TEST_P(OverTransport, ConnectionClosed) {
    const bool tcp = GetParam();
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera), again = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(tcp);
        openAndPlay(p, url);
        const size_t from = p.stateCount();
        media.sim().control("POST", "/_control/rtsp/close", "{}");
        if (tcp) {
            ASSERT_TRUE(p.waitFor([&] { return p.findState(STOPPED, -1, from) >= 0; }, kRtspAnswer + kSlack))
                << p.log();
            EXPECT_TRUE(
                matchesCode(p.states()[static_cast<size_t>(p.stateIndex(STOPPED, -1, from))].code, kPlain))
                << p.log();
            ASSERT_TRUE(eventually([&] { return sessionEnded(p); }, kSlack));
            // The same handle serves the next session.
            openAndPlay(p, next);
        } else {
            ASSERT_TRUE(p.waitFor([&] { return p.findState(IDLE, 10000, from) >= 0; }, kLiveness + kSlack))
                << p.log();
            EXPECT_EQ(p.stateIndex(STOPPED, -1, from), -1);
        }
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(again, tcp);
}

// No RTP and no RTCP for twelve seconds: IDLE with 10000 and the watch's
// log line; the stream then plays on by itself.
TEST(Faults, ServerSilentTwelveSeconds) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(true);
        openAndPlay(p, url);
        const size_t from = p.stateCount();
        media.sim().control("POST", "/_control/rtsp/silence", R"({"ms":12000})");
        ASSERT_TRUE(p.waitFor([&] { return p.findState(IDLE, 10000, from) >= 0; }, kLiveness + kSlack))
            << p.log();
        EXPECT_NE(p.log().find("RTCP Timeout after 10 secs.\n"), std::string::npos);
        const size_t atIdle = p.videoCount();
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= atIdle + 5; }, 12s + kSlack)) << p.log();
        EXPECT_EQ(p.stateIndex(STOPPED, -1, from), -1);
        expectIntactPictures(videoFrom(p, atIdle));
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next);
}

// ---------------------------------------------------------------------------
// A poor network

// The UDP packets that the nftables rule of this run's network namespace
// dropped, or -1 without the rule.
long droppedByNamespaceRule() {
    FILE *nft = ::popen("nft list table inet corvane_faults 2>/dev/null", "r");
    if (nft == nullptr) return -1;
    std::string text;
    char buf[512];
    while (size_t got = std::fread(buf, 1, sizeof buf, nft)) text.append(buf, got);
    ::pclose(nft);
    return numberAfter(text, "counter packets ");
}

// UDP loss from an nftables rule of the network namespace that
// netns_loss.sh made for this run (both programs run inside it). The rule
// drops RTP and RTCP alike. The session stays open and playing: no STOPPED,
// no liveness report. With 5 % pictures arrive; with 20 % a key picture of
// several packets may not once arrive whole in the ten seconds, leaving
// nothing to show, which the command reports as "nothing was received".
// Without the rule the next session plays.
TEST(Faults, UdpLossInNetworkNamespace) {
    const char *env = std::getenv("CORVANE_FAULT_UDP_LOSS");
    if (env == nullptr) GTEST_SKIP() << "runs inside the network namespace that netns_loss.sh sets up";
    const int percent = std::atoi(env);
    SCOPED_TRACE(std::to_string(percent) + " % loss");
    SimMedia media;
    {
        Child cli(
            {corvaneBinary(), "play", media.url(kCamera), "--udp", "--jitter", "200", "--seconds", "10"});
        ASSERT_TRUE(cli.wait(10s + kRtspAnswer + kSlack)) << cli.out();
        const std::string out = cli.out();
        EXPECT_NE(out.find("state PLAY_FROM_SERVER"), std::string::npos) << out;
        EXPECT_EQ(out.find("state STOPPED"), std::string::npos) << out;
        EXPECT_EQ(out.find("code 10000"), std::string::npos) << out;
        // For the record: what came through this loss.
        for (size_t at = out.find("stream "); at != std::string::npos; at = out.find("stream ", at + 1))
            std::printf("%d %% loss: %s\n", percent, out.substr(at, out.find('\n', at) - at).c_str());
        const bool pictures = numberAfter(out, "stream video codec=H264 frames=") > 0;
        if (percent <= 5 || pictures) {
            EXPECT_TRUE(pictures) << out;
            EXPECT_EQ(cli.status(), 0) << out << cli.err();
        } else {
            EXPECT_EQ(cli.status(), 5) << out << cli.err();
            EXPECT_NE(cli.err().find("nothing was received"), std::string::npos) << cli.err();
        }
    }
    const long dropped = droppedByNamespaceRule();
    EXPECT_GT(dropped, 0) << "the namespace's rule dropped nothing";
    std::printf("%d %% rule: %ld UDP packets dropped\n", percent, dropped);
    ASSERT_EQ(std::system("nft delete table inet corvane_faults"), 0);
    Child next({corvaneBinary(), "play", media.url(kCamera), "--udp", "--jitter", "200", "--seconds", "4"});
    ASSERT_TRUE(next.wait(4s + kRtspAnswer + kSlack)) << next.out();
    EXPECT_EQ(next.status(), 0) << next.out() << next.err();
}

// 100 ms of jitter on every RTP packet, order kept: the jitter buffer
// absorbs it and every picture is whole.
TEST(Faults, JitterOfOneHundredMilliseconds) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(false, 3, 1, 500);
        openAndPlay(p, url);
        media.sim().control("POST", "/_control/rtsp/jitter", R"({"ms":100})");
        const size_t from = p.videoCount() + 3;  // frames on their way may be old
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= from + 30; }, 60s)) << p.log();
        media.sim().control("POST", "/_control/rtsp/reset", "{}");
        const auto frames = videoFrom(p, from);
        for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].ts_ms, frames[i - 1].ts_ms);
        expectIntactPictures(frames);
        EXPECT_EQ(p.stateIndex(STOPPED), -1) << p.log();
        EXPECT_EQ(p.stateIndex(IDLE, 10000), -1) << p.log();
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next, false);
}

// ---------------------------------------------------------------------------
// The request interface

// The login's first answer is held longer than the facade waits: -1
// "Timeout occured" once the wait (timeout 0 s: 1 s) has run out. The held
// answer arriving later harms nothing, and the next login works.
TEST(Faults, AnswerDelayedBeyondTheFacadeWait) {
    SimProcess sim;
    ASSERT_EQ(qn_client_set_ca_file(sim.caFile().c_str()), 0);
    sim.control("POST", "/_control/fault", R"({"path":"/api/call/getLoginInfo","delay_ms":4000,"times":1})");
    ResultStatus status;
    const auto start = Clock::now();
    MediaClient::instance()->login(&status, sim.address(), sim.httpsPort(), "admin", "admin", true, 0);
    const auto took = Clock::now() - start;
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.message, "Timeout occured");
    EXPECT_LT(took, 1s + kSlack);

    MediaClient::instance()->login(&status, sim.address(), sim.httpsPort(), "admin", "admin", true, 10);
    ASSERT_EQ(status.code, 0) << status.message;
    // Past the held answer: the abandoned request completed into nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000) - (Clock::now() - start) + 500ms);
    std::map<std::string, corvane::media::Role> roles;
    MediaClient::instance()->getUserRoles(&status, &roles);
    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(roles.size(), 2u);
}

// The server forgets the session: its 401 answers reach the caller as 10100
// with the server's text, and a new login works.
TEST(Faults, UnauthorisedInMidSession) {
    SimProcess sim;
    ASSERT_EQ(qn_client_set_ca_file(sim.caFile().c_str()), 0);
    ResultStatus status;
    MediaClient *client = MediaClient::instance();
    client->login(&status, sim.address(), sim.httpsPort(), "admin", "admin", true, 10);
    ASSERT_EQ(status.code, 0) << status.message;
    std::map<unsigned, corvane::media::Event> events;
    std::string role = client->getUserRole(), filter;
    client->getEvents(&status, &events, role, filter);
    ASSERT_EQ(status.code, 0) << status.message;

    for (const char *path : {"/elog-restful/", "/api/call/"}) {
        sim.control("POST", "/_control/fault",
                    std::string(R"({"path":")") + path +
                        R"(","fail_code":401,"fail_status":401,"error":"Session expired"})");
    }
    events.clear();
    client->getEvents(&status, &events, role, filter);
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "Session expired");
    std::string url;
    client->getMediaURL(&status, &url, kCamera, "", 0, 0, "", "");
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "Session expired");
    EXPECT_TRUE(url.empty());

    // The command shows the server's text and ends as "refused" (status 5).
    sim.control("POST", "/_control/reset", "{}");
    CliSettings cli;
    cli.addServer(sim);
    sim.control("POST", "/_control/fault",
                R"({"path":"/elog-restful/","fail_code":401,"fail_status":401,"error":"Session expired"})");
    auto events2 = cli.run({"--password-stdin", "events", "--count", "3"});
    ASSERT_TRUE(events2->wait(61s + kSlack)) << events2->out();
    EXPECT_EQ(events2->status(), 5) << events2->out() << events2->err();
    EXPECT_NE(events2->err().find("Session expired"), std::string::npos) << events2->err();

    sim.control("POST", "/_control/reset", "{}");
    auto events3 = cli.run({"--password-stdin", "events", "--count", "3"});
    ASSERT_TRUE(events3->wait(61s + kSlack)) << events3->out();
    EXPECT_EQ(events3->status(), 0) << events3->out() << events3->err();
    client->login(&status, sim.address(), sim.httpsPort(), "admin", "admin", true, 10);
    ASSERT_EQ(status.code, 0) << status.message;
    client->getEvents(&status, &events, role, filter);
    EXPECT_EQ(status.code, 0) << status.message;
}

// The server's certificate names another host: the login fails in the TLS
// handshake with the transfer library's code, and a server with a right
// certificate from the same authority is reached afterwards.
TEST(Faults, CertificateForAnotherHost) {
    const std::string stateDir =
        (std::filesystem::temp_directory_path() / ("corvane-faults-ca-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(stateDir);
    ResultStatus status;
    {
        SimProcess wrong(SimOptions{"", "", true, {"--cert-host", "wrong.invalid", "--state-dir", stateDir}});
        ASSERT_EQ(qn_client_set_ca_file(wrong.caFile().c_str()), 0);
        const auto start = Clock::now();
        MediaClient::instance()->login(&status, wrong.address(), wrong.httpsPort(), "admin", "admin", true,
                                       10);
        EXPECT_LT(Clock::now() - start, 11s + kSlack);
        EXPECT_EQ(status.code, 60) << status.message;  // CURLE_PEER_FAILED_VERIFICATION
        EXPECT_FALSE(status.message.empty());
        // Nothing reached the server's request interface.
        std::string counters = wrong.control("GET", "/_control/counters");
        EXPECT_NE(counters.find(R"("logins":0)"), std::string::npos) << counters;
    }
    SimProcess right(SimOptions{"", "", true, {"--state-dir", stateDir}});
    ASSERT_EQ(qn_client_set_ca_file(right.caFile().c_str()), 0);
    MediaClient::instance()->login(&status, right.address(), right.httpsPort(), "admin", "admin", true, 10);
    EXPECT_EQ(status.code, 0) << status.message;
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
}

// The same through the command: a network failure (status 4) with the
// transfer library's text.
TEST(Faults, CertificateForAnotherHostCli) {
    const std::string stateDir =
        (std::filesystem::temp_directory_path() / ("corvane-faults-cli-ca-" + std::to_string(::getpid())))
            .string();
    {
        SimProcess wrong(SimOptions{"", "", true, {"--cert-host", "wrong.invalid", "--state-dir", stateDir}});
        CliSettings cli;
        cli.addServer(wrong);
        auto login = cli.run({"--password-stdin", "login"});
        ASSERT_TRUE(login->wait(61s + kSlack)) << login->out();
        EXPECT_EQ(login->status(), 4) << login->out() << login->err();
        EXPECT_NE(login->err().find("login failed: SSL peer certificate"), std::string::npos) << login->err();
    }
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
}

// ---------------------------------------------------------------------------
// Broken RTSP

// The RTSP answers come later than the library's limit for an answer: the
// session stops with 10100 and a new session plays once answers are prompt.
TEST(Faults, RtspAnswersDelayedBeyondTheLimit) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(true);
        media.sim().control("POST", "/_control/rtsp/delay", R"({"ms":40000})");
        ASSERT_TRUE(p.open(url));
        ASSERT_TRUE(p.waitForState(STOPPED, -1, kRtspAnswer + kSlack)) << p.log();
        EXPECT_EQ(p.states()[static_cast<size_t>(p.stateIndex(STOPPED))].code, 10100);
        ASSERT_TRUE(eventually([&] { return sessionEnded(p); }, kSlack));
        media.sim().control("POST", "/_control/rtsp/reset", "{}");
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next);
}

struct BadDescription {
    const char *name;
    std::string body;
    int code;  // of the STOPPED report, or kPlain
};

// Descriptions the session cannot be built from: each stops the session
// with its report, the handle is free again, and the camera plays once the
// server describes it properly.
TEST(Faults, MalformedDescriptions) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n";
    const std::vector<BadDescription> cases = {
        {"empty", "", 10100},
        {"binary garbage", std::string("\x01\x02\xff garbage\r\n\r\n", 14), 10100},
        {"no media lines", head + "a=tool:Corvane streamer v3.1.5\r\n", 10100},
        {"media line without port or format", head + "m=video\r\n", 10100},
        {"unknown codec", head + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 NOSUCH/90000\r\na=control:track1\r\n",
         kPlain},
        {"clock rate zero", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\na=control:track1\r\n",
         kPlain},
        {"control URL of a port where nothing listens",
         head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:rtsp://127.0.0.1:1/x\r\n",
         10100},
        {"a line of 200000 bytes", head + "a=x-" + std::string(200000, 'y') + "\r\n", 10100},
    };
    SimMedia media;
    std::vector<std::string> urls;
    for (size_t i = 0; i <= cases.size(); ++i) urls.push_back(media.url(kCamera));
    Resources before;
    {
        PlayerHarness p(true);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto &c = cases[i];
            SCOPED_TRACE(c.name);
            media.sim().control(
                "POST", "/_control/rtsp/sdp",
                std::string(R"({"objid":")") + kCamera + R"(","body":)" + jsonText(c.body) + "}");
            const size_t from = p.stateCount();
            ASSERT_TRUE(p.open(urls[i]));
            ASSERT_TRUE(p.waitFor([&] { return p.findState(STOPPED, -1, from) >= 0; }, kRtspAnswer + kSlack))
                << p.log();
            const int code = p.states()[static_cast<size_t>(p.stateIndex(STOPPED, -1, from))].code;
            EXPECT_TRUE(matchesCode(code, c.code)) << code << "\n" << p.log();
            EXPECT_EQ(p.stateIndex(OPENED, -1, from), -1);
            ASSERT_TRUE(eventually([&] { return sessionEnded(p); }, kSlack));
        }
        media.sim().control("POST", "/_control/rtsp/reset", "{}");
        openAndPlay(p, urls.back());
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
}

// Broken RTP packets among the media: dropped, and the stream plays on
// with whole pictures.
TEST_P(OverTransport, MalformedRtp) {
    const bool tcp = GetParam();
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(tcp);
        openAndPlay(p, url);
        const size_t from = p.videoCount();
        media.sim().control("POST", "/_control/rtsp/rtp", R"({"packets":16})");
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= from + 25; }, 60s)) << p.log();
        EXPECT_EQ(p.stateIndex(STOPPED), -1) << p.log();
        expectIntactPictures(videoFrom(p, from));
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next, tcp);
}

// Broken RTCP packets (the kinds of /_control/rtsp/rtcp, three of each):
// none of them is taken for a BYE or an APP packet (no STOPPED, no 10001),
// and the stream plays on.
void malformedRtcp(bool tcp, const std::vector<int> &kinds) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(tcp);
        openAndPlay(p, url);
        const size_t stateFrom = p.stateCount();
        for (int kind : kinds) {
            SCOPED_TRACE("kind " + std::to_string(kind));
            const size_t from = p.videoCount();
            media.sim().control("POST", "/_control/rtsp/rtcp",
                                R"({"packets":3,"kind":)" + std::to_string(kind) + "}");
            ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= from + 5; }, 60s))
                << statesText(p) << p.log();
            ASSERT_EQ(p.stateIndex(STOPPED), -1) << statesText(p) << p.log();
        }
        for (const auto &s : p.states()) {
            EXPECT_NE(s.code, 10001);
            EXPECT_NE(s.code, 10002);
        }
        EXPECT_EQ(p.stateIndex(IDLE, -1, stateFrom), -1) << p.log();
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next, tcp);
}

// Every kind but 4, the damaged BYE of its own row below.
const std::vector<int> kRtcpKinds = {0, 1, 2, 3, 5, 6, 7};

TEST_P(OverTransport, MalformedRtcp) {
    malformedRtcp(GetParam(), kRtcpKinds);
}

// A BYE whose source count (31) runs past its length (one word) is a
// damaged packet, not the end of the stream: play goes on.
TEST(Faults, MalformedRtcpByeCountPastLength) {
    malformedRtcp(true, {4});
}

// An access unit of 1.5 MB, larger than the 1000000-byte sink buffer: it is
// reported and skipped, never decoded as a cut-off picture, and the stream
// plays on.
TEST(Faults, HugeFrame) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(true);
        openAndPlay(p, url);
        const size_t from = p.videoCount();
        media.sim().control("POST", "/_control/rtsp/huge",
                            std::string(R"({"objid":")") + kCamera + R"(","bytes":1500000})");
        ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= from + 20; }, 60s)) << p.log();
        EXPECT_NE(p.log().find("Frame truncated ("), std::string::npos) << p.log();
        EXPECT_EQ(p.stateIndex(STOPPED), -1) << p.log();
        expectIntactPictures(videoFrom(p, from));
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next);
}

// Bytes out of step in the interleaved connection: the client finds the
// next frame and plays on. Stray text costs no packet, so every picture is
// whole; a frame header whose length runs into the next frames costs the
// packets it swallows, so pictures are whole again after the next key
// picture (one every 2 s).
void interleavedDesync(const char *kind, bool lossless) {
    SimMedia media;
    const std::string url = media.url(kCamera), next = media.url(kCamera);
    Resources before;
    {
        PlayerHarness p(true);
        openAndPlay(p, url);
        for (int round = 0; round < 3; ++round) {
            const size_t from = p.videoCount();
            media.sim().control("POST", "/_control/rtsp/desync",
                                std::string(R"({"objid":")") + kCamera + R"(","kind":")" + kind + "\"}");
            const size_t want = lossless ? 10 : 30;
            ASSERT_TRUE(p.waitFor([&] { return p.videoCountLocked() >= from + want; }, 60s)) << p.log();
            expectIntactPictures(videoFrom(p, lossless ? from + 3 : from + want - 5));
        }
        EXPECT_EQ(p.stateIndex(STOPPED), -1) << p.log();
        finish(p);
    }
    EXPECT_EQ(before.leftOver(), "");
    nextSessionPlays(next);
}

TEST(Faults, InterleavedGarbage) {
    interleavedDesync("garbage", true);
}

TEST(Faults, InterleavedLengthOutOfStep) {
    interleavedDesync("length", false);
}

// The simulator's fault injections refuse what they cannot do, so a row
// cannot pass on an injection that never happened.
TEST(Faults, InjectionsRefuseBadBodies) {
    SimProcess sim;
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"jitter", R"({"ms":-1})"},
        {"jitter", R"({"ms":10001})"},
        {"sdp", R"({"objid":"102"})"},
        {"sdp", R"({"objid":"999","body":"v=0"})"},
        {"rtp", R"({"packets":0})"},
        {"rtp", R"({"packets":2,"kind":8})"},
        {"rtcp", R"({"packets":2,"kind":1.5})"},
        {"huge", R"({"objid":"103","bytes":2000000})"},  // an MPEG-4 camera
        {"huge", R"({"objid":"102","bytes":4000000})"},
        {"huge", R"({"bytes":1000})"},
        {"desync", R"({"kind":"sideways"})"},
        {"desync", "[]"},
    };
    for (const auto &[operation, body] : bad) {
        SCOPED_TRACE(operation + " " + body);
        try {
            sim.control("POST", "/_control/rtsp/" + operation, body);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("HTTP 400"), std::string::npos) << error.what();
        }
    }
    for (const auto &[operation, body] :
         std::vector<std::pair<std::string, std::string>>{{"jitter", R"({"ms":100})"},
                                                          {"sdp", R"({"body":""})"},
                                                          {"rtp", R"({"packets":2,"kind":7})"},
                                                          {"rtcp", R"({"objid":"102","packets":2})"},
                                                          {"huge", R"({"objid":"102","bytes":3145728})"},
                                                          {"desync", R"({"kind":"length"})"},
                                                          {"reset", "{}"}}) {
        SCOPED_TRACE(operation + " " + body);
        EXPECT_NO_THROW(sim.control("POST", "/_control/rtsp/" + operation, body));
    }
}

}  // namespace
}  // namespace corvane::test
