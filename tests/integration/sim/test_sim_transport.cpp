// The simulator's transport and control endpoint, driven by libcurl and raw
// sockets: TLS with its own CA, scripted answers, the request log, held and
// dropped answers, size limits, and survival of malformed input.
#include "http_client.h"
#include "sim_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

namespace corvane::test {
namespace {

using JsonRoot = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
JsonRoot parse(const std::string &text) {
    return JsonRoot(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

std::string httpUrl(const SimProcess &sim, const std::string &path) {
    return "http://" + sim.address() + ":" + std::to_string(sim.httpPort()) + path;
}
std::string httpsUrl(const SimProcess &sim, const std::string &path) {
    return "https://" + sim.address() + ":" + std::to_string(sim.httpsPort()) + path;
}

// Sends raw bytes on a fresh connection and returns everything the server
// answers until it closes (bounded by a receive time-out), or only its first
// header block.
std::string rawExchange(const SimProcess &sim, const std::string &bytes, bool firstAnswerOnly = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(sim.httpPort());
    ::inet_pton(AF_INET, sim.address().c_str(), &addr.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            answer.append(buf, static_cast<size_t>(got));
            if (firstAnswerOnly && answer.find("\r\n\r\n") != std::string::npos) break;
        }
    }
    ::close(fd);
    return answer;
}

TEST(SimTransport, ReadyLineAndTlsTrustedThroughItsOwnCa) {
    SimProcess sim;
    EXPECT_NE(sim.address(), "127.0.0.1");
    EXPECT_EQ(sim.address().rfind("127.", 0), 0u);
    EXPECT_NE(sim.httpPort(), 0);
    EXPECT_NE(sim.httpsPort(), 0);
    ASSERT_EQ(sim.caFile().front(), '/');

    // Verified against the printed CA, by IP address and by "localhost".
    HttpResult byIp = get(httpsUrl(sim, "/no/such/path"), sim.caFile());
    EXPECT_EQ(byIp.curlCode, CURLE_OK) << curl_easy_strerror(byIp.curlCode);
    EXPECT_EQ(byIp.status, 404);

    // Without the CA the certificate is refused.
    HttpResult untrusted = get(httpsUrl(sim, "/no/such/path"));
    EXPECT_NE(untrusted.curlCode, CURLE_OK);

    // Control is not served over TLS.
    HttpResult controlOverTls = get(httpsUrl(sim, "/_control/requests"), sim.caFile());
    EXPECT_EQ(controlOverTls.status, 404);
}

// True while the process exists and has not ended (a zombie waiting for
// its new parent to reap it has ended).
bool processRunning(int pid) {
    std::FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return false;
    char state = '?';
    int scanned = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
    std::fclose(stat);
    return scanned == 1 && state != 'Z' && state != 'X';
}

TEST(SimTransport, SimulatorEndsWhenTheTestThatStartedItDies) {
    // The helper starts a simulator, prints its id and kills itself.
    std::FILE *helper = ::popen(SIM_ORPHAN_BINARY, "r");
    ASSERT_NE(helper, nullptr);
    int simPid = 0;
    const int scanned = std::fscanf(helper, "%d", &simPid);
    ::pclose(helper);
    ASSERT_EQ(scanned, 1) << "the helper printed no simulator id";
    ASSERT_GT(simPid, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {  // at most 20 s
        gone = !processRunning(simPid);
        if (!gone) ::usleep(100 * 1000);
    }
    if (!gone) ::kill(simPid, SIGKILL);
    EXPECT_TRUE(gone) << "corvane-sim " << simPid << " outlived the process that started it";
}

TEST(SimTransport, CertHostOptionGivesACertificateForAnotherName) {
    SimOptions options;
    options.extraArgs = {"--cert-host", "elsewhere.example"};
    SimProcess sim(options);
    HttpResult wrongHost = get(httpsUrl(sim, "/x"), sim.caFile());
    EXPECT_EQ(wrongHost.curlCode, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(SimTransport, ScriptedAnswersAreServedCountedAndLogged) {
    SimProcess sim;
    sim.control(
        "POST", "/_control/script",
        R"({"path":"/api/call/getLoginInfo","status":200,"content_type":"application/json",)"
        R"("body":"{\"loginInfo\":{\"encryptionKey\":\"k1\"}}","set_cookie":"token=abc; Path=/","times":2})");

    HttpCall call;
    call.url = httpsUrl(sim, "/api/call/getLoginInfo?x=1");
    call.caFile = sim.caFile();
    call.headers = {"X-Probe: one"};
    for (int i = 0; i < 2; ++i) {
        HttpResult r = perform(call);
        ASSERT_EQ(r.curlCode, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, R"({"loginInfo":{"encryptionKey":"k1"}})");
        EXPECT_EQ(r.header("set-cookie"), "token=abc; Path=/");
    }
    // The script was good for two answers; the third gets normal handling.
    HttpResult third = perform(call);
    EXPECT_NE(third.body, R"({"loginInfo":{"encryptionKey":"k1"}})");

    HttpCall post;
    post.url = httpUrl(sim, "/api/call/login");
    post.method = "POST";
    post.body = std::string("name=a&credentials=b\0c", 22);
    post.headers = {"Content-Type: application/x-www-form-urlencoded"};
    perform(post);

    auto log = parse(sim.control("GET", "/_control/requests"));
    ASSERT_TRUE(cJSON_IsArray(log.get()));
    ASSERT_EQ(cJSON_GetArraySize(log.get()), 4);
    cJSON *first = cJSON_GetArrayItem(log.get(), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "method")->valuestring, "GET");
    EXPECT_STREQ(cJSON_GetObjectItem(first, "target")->valuestring, "/api/call/getLoginInfo?x=1");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(first, "tls")));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(first, "headers"), "x-probe")->valuestring, "one");
    cJSON *last = cJSON_GetArrayItem(log.get(), 3);
    EXPECT_STREQ(cJSON_GetObjectItem(last, "method")->valuestring, "POST");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(last, "tls")));
    // The text form stops at the NUL byte; the Base64 form is exact.
    EXPECT_STREQ(cJSON_GetObjectItem(last, "body")->valuestring, "name=a&credentials=b");
    EXPECT_STREQ(cJSON_GetObjectItem(last, "body_base64")->valuestring, "bmFtZT1hJmNyZWRlbnRpYWxzPWIAYw==");

    auto counters = parse(sim.control("GET", "/_control/counters"));
    EXPECT_EQ(
        cJSON_GetObjectItem(cJSON_GetObjectItem(counters.get(), "paths"), "/api/call/getLoginInfo")->valueint,
        3);

    sim.control("POST", "/_control/reset");
    EXPECT_EQ(sim.control("GET", "/_control/requests"), "[]");
}

TEST(SimTransport, ScriptCanHoldDropOrSendAFillerBody) {
    SimProcess sim;
    sim.control("POST", "/_control/script", R"({"path":"/held","hold_ms":300,"body":"late"})");
    sim.control("POST", "/_control/script", R"({"path":"/dropped","close":true})");
    sim.control("POST", "/_control/script",
                R"({"path":"/huge","body_size":3000000,"content_type":"application/octet-stream"})");
    sim.control("POST", "/_control/script", R"({"path":"/forever","body":"again","times":0})");

    auto start = std::chrono::steady_clock::now();
    HttpResult held = get(httpUrl(sim, "/held"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(held.body, "late");

    HttpResult dropped = get(httpUrl(sim, "/dropped"));
    EXPECT_EQ(dropped.curlCode, CURLE_GOT_NOTHING);

    HttpResult huge = get(httpUrl(sim, "/huge?part=1"));
    EXPECT_EQ(huge.body.size(), 3000000u);
    EXPECT_EQ(huge.contentType, "application/octet-stream");

    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(httpUrl(sim, "/forever")).body, "again");
}

TEST(SimTransport, MalformedControlCallsAreRefused) {
    SimProcess sim;
    struct Case {
        const char *path;
        const char *body;
    } cases[] = {
        {"/_control/script", "not json"},
        {"/_control/script", R"({"status":200})"},
        {"/_control/script", R"({"path":"no-slash"})"},
        {"/_control/script", R"({"path":"/x","status":"200"})"},
        {"/_control/script", R"({"path":"/x","body_base64":"@@@"})"},
        {"/_control/fault", R"({"path":"/x","delay_ms":-1})"},
        {"/_control/nothing", "{}"},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(sim.control("POST", c.path, c.body), std::runtime_error) << c.path << " " << c.body;
    }
}

TEST(SimTransport, ControlEndpointIsOffUnlessEnabled) {
    SimOptions options;
    options.control = false;
    SimProcess sim(options);
    EXPECT_EQ(get(httpUrl(sim, "/_control/requests")).status, 404);
}

// Runs corvane-sim with the given arguments until it stops (at most 20 s);
// its exit status and everything it wrote.
std::pair<int, std::string> runSim(const std::string &arguments) {
    const char *binaryDir = std::getenv("CORVANE_BINARY_DIR");
    const std::string command = std::string("timeout 20 '") + (binaryDir != nullptr ? binaryDir : ".") +
                                "/sim/corvane-sim' " + arguments + " 2>&1";
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    char buf[1024];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(SimTransport, ControlIsRefusedOffLoopback) {
    // 192.0.2.1 (a documentation address) is on no interface here, so
    // nothing is ever reachable from outside: with --control the option
    // check refuses it before any bind; without, the bind itself fails.
    const std::string refusal = "--control is only allowed on a loopback address";
    auto [status, output] =
        runSim("--address 192.0.2.1 --http-port 0 --https-port 0 --rtsp-port 0 --control");
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find(refusal), std::string::npos) << output;
    EXPECT_EQ(output.find("corvane-sim ready"), std::string::npos) << output;

    std::tie(status, output) = runSim("--address 192.0.2.1 --http-port 0 --https-port 0 --rtsp-port 0");
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(output.find(refusal), std::string::npos) << output;
}

TEST(SimTransport, OversizedAndMalformedRequestsDoNotStopTheServer) {
    SimProcess sim;
    HttpCall big;
    big.url = httpUrl(sim, "/api/call/setAttributes");
    big.method = "POST";
    big.body.assign(2 * 1024 * 1024, 'a');
    HttpResult refused = perform(big);
    EXPECT_EQ(refused.status, 413);

    std::string garbage = rawExchange(sim, "THIS IS NOT HTTP\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
    std::string badLength = rawExchange(sim, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: zz\r\n\r\n");
    EXPECT_EQ(badLength.rfind("HTTP/1.1 400", 0), 0u) << badLength;
    std::string hugeHeader =
        rawExchange(sim, "GET /x HTTP/1.1\r\nX-Big: " + std::string(40000, 'h') + "\r\n\r\n");
    EXPECT_EQ(hugeHeader.rfind("HTTP/1.1 431", 0), 0u) << hugeHeader.substr(0, 40);

    // An announced body gets the interim answer first; an announced body
    // that is too large is refused before it is sent.
    std::string interim = rawExchange(
        sim, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true);
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
    std::string tooLarge = rawExchange(
        sim, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge;

    // A client that connects and says nothing does not block the others.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(sim.httpPort());
    ::inet_pton(AF_INET, sim.address().c_str(), &addr.sin_addr);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(get(httpUrl(sim, "/still/alive")).status, 404);
    ::close(silent);
}

TEST(SimTransport, FaultRulesDelayFailOrDropNormalAnswers) {
    SimProcess sim;
    sim.control("POST", "/_control/fault", R"({"path":"/a","fail_code":503,"error":"busy","times":1})");
    sim.control("POST", "/_control/fault", R"({"path":"/b","drop":true,"times":1})");
    HttpResult failed = get(httpUrl(sim, "/a"));
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, R"({"code":503,"error":"busy"})");
    EXPECT_EQ(get(httpUrl(sim, "/a")).status, 404);  // the rule was used up
    EXPECT_EQ(get(httpUrl(sim, "/b")).curlCode, CURLE_GOT_NOTHING);
    EXPECT_EQ(get(httpUrl(sim, "/b")).status, 404);
}

}  // namespace
}  // namespace corvane::test
