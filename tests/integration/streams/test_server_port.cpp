// The logged-in server as the socket helpers see it, through the session
// facade: a GET the client builds itself with port 0 goes to the server's
// request port with its TLS setting, while a motion-JPEG URL goes where it
// says (port 80 in plain HTTP without a port); and the helpers' session
// identifier (PHPSESSID) belongs to one login.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "StreamsTestSupport.h"
#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "media/MediaStreamProducer.h"
#include "media/NetIO.h"
#include "sim_process.h"

using namespace corvane::media;
using namespace corvane::media::test;
using namespace std::chrono_literals;

namespace {

corvane::test::SimOptions highPorts() {
    corvane::test::SimOptions o;
    o.extraArgs = {"--http-port", "0", "--https-port", "0", "--rtsp-port", "0"};
    return o;
}

// Plays the URL until three pictures arrived or the stream stopped.
std::vector<RecordingOwner::FrameCopy> threePictures(const std::string &url, RecordingOwner &owner) {
    MediaStreamProducer p(&owner, url, 0, 0, false, 0);
    p.open();
    auto done = std::async(std::launch::async, [&] { p.play(); });
    owner.waitFor([&] { return owner.frames().size() >= 3 || !owner.statesOf(STOPPED).empty(); }, 20s);
    p.teardown();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return owner.frames();
}

// Target -> whether it came over TLS, from the simulator's request log.
std::map<std::string, bool> requestsByTarget(const std::string &json) {
    std::map<std::string, bool> out;
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, root) {
        const cJSON *target = cJSON_GetObjectItemCaseSensitive(item, "target");
        const cJSON *tls = cJSON_GetObjectItemCaseSensitive(item, "tls");
        if (cJSON_IsString(target)) out[target->valuestring] = cJSON_IsTrue(tls);
    }
    cJSON_Delete(root);
    return out;
}

}  // namespace

TEST(LoggedInServer, OwnRequestsGoToItsPortWithItsTlsAndUrlsWithoutPortToPort80) {
    corvane::test::SimProcess sim(highPorts());
    ASSERT_NE(sim.httpPort(), 80);
    ASSERT_EQ(qn_client_set_ca_file(sim.caFile().c_str()), 0);
    setDefaultHttpCaFile(sim.caFile());
    const std::string url = "http://" + sim.address() + "/mjpeg/101";

    struct Case {
        const char *what;
        unsigned port;
        bool tls;
    } cases[] = {{"plain", sim.httpPort(), false}, {"TLS", sim.httpsPort(), true}};
    for (const auto &c : cases) {
        ResultStatus st;
        MediaClient::instance()->login(&st, sim.address(), c.port, "admin", "admin", c.tls, 10);
        ASSERT_EQ(st.code, 0) << c.what << ": " << st.message;
        sim.control("POST", "/_control/reset", "{}");

        // Port 0 of the GET helper is the server's port, with its TLS.
        std::string body, sid;
        performHTTPGET(&st, sim.address(), 0, "/usr/banner-small.txt", nullptr, &sid, &body);
        EXPECT_EQ(st.code, 0) << c.what << ": " << st.message;
        EXPECT_FALSE(body.empty()) << c.what;

        // The URL names the server but no port: port 80, where nothing of
        // this simulator listens.
        RecordingOwner owner;
        EXPECT_TRUE(threePictures(url, owner).empty()) << c.what;
        auto stopped = owner.statesOf(STOPPED);
        ASSERT_EQ(stopped.size(), 1u) << c.what;
        EXPECT_EQ(stopped[0].message.rfind("Could not connect to '" + sim.address() + ":80'", 0), 0u)
            << stopped[0].message;

        std::string log = sim.control("GET", "/_control/requests");
        auto seen = requestsByTarget(log);
        ASSERT_EQ(seen.count("/usr/banner-small.txt"), 1u) << log;
        EXPECT_EQ(seen["/usr/banner-small.txt"], c.tls) << c.what;
        EXPECT_EQ(seen.count("/mjpeg/101"), 0u) << c.what << ": " << log;
    }
    setDefaultHttpCaFile("");
}

TEST(LoggedInServer, UrlWithoutPortPlaysFromPort80InPlainHttp) {
    // The standard ports need root; elsewhere the test above shows the URL
    // going to port 80.
    if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
    corvane::test::SimProcess sim;
    ASSERT_EQ(sim.httpPort(), 80);
    ASSERT_NE(sim.httpsPort(), 80);
    ASSERT_EQ(qn_client_set_ca_file(sim.caFile().c_str()), 0);
    ResultStatus st;
    MediaClient::instance()->login(&st, sim.address(), sim.httpsPort(), "admin", "admin", true, 10);
    ASSERT_EQ(st.code, 0) << st.message;
    sim.control("POST", "/_control/reset", "{}");

    RecordingOwner owner;
    auto frames = threePictures("http://" + sim.address() + "/mjpeg/101", owner);
    ASSERT_GE(frames.size(), 3u) << owner.logText();
    EXPECT_EQ(frames[0].codec, "JPEG");
    EXPECT_TRUE(owner.statesOf(STOPPED).empty());
    std::string log = sim.control("GET", "/_control/requests");
    auto seen = requestsByTarget(log);
    ASSERT_EQ(seen.count("/mjpeg/101"), 1u) << log;
    EXPECT_FALSE(seen["/mjpeg/101"]) << "the stream went over TLS";
}

// The helpers keep the PHPSESSID a server hands out, and the facade reports
// that one; every login starts without it, and an answer to a GET started
// before the login never brings the old session's identifier back.
TEST(LoggedInServer, SessionIdentifierBelongsToOneLogin) {
    corvane::test::SimProcess sim(highPorts());
    auto scriptCookie = [&](const std::string &id, unsigned holdMs) {
        sim.control("POST", "/_control/script",
                    R"({"path":"/usr/banner-small.txt","status":200,"content_type":"text/plain","body":"x",)"
                    R"("set_cookie":"PHPSESSID=)" +
                        id + R"(; path=/","hold_ms":)" + std::to_string(holdMs) + R"(,"times":1})");
    };
    auto login = [&] {
        ResultStatus st;
        MediaClient::instance()->login(&st, sim.address(), sim.httpPort(), "admin", "admin", false, 10);
        ASSERT_EQ(st.code, 0) << st.message;
    };
    auto cookieSent = [&] {
        std::string log = sim.control("GET", "/_control/requests");
        cJSON *root = cJSON_Parse(log.c_str());
        std::string cookie;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root) {
            const cJSON *c = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItem(item, "headers"), "cookie");
            if (cJSON_IsString(c)) cookie = c->valuestring;
        }
        cJSON_Delete(root);
        return cookie;
    };
    auto get = [&] {
        ResultStatus st;
        performHTTPGET(&st, sim.address(), 0, "/usr/banner-small.txt", nullptr, nullptr, nullptr);
        EXPECT_EQ(st.code, 0) << st.message;
    };

    login();
    EXPECT_EQ(MediaClient::instance()->sessionId(), "");
    scriptCookie("first", 0);
    get();
    EXPECT_EQ(MediaClient::instance()->sessionId(), "first");
    sim.control("POST", "/_control/reset", "{}");
    get();
    EXPECT_EQ(cookieSent(), "PHPSESSID=first; path=/");

    // A new login clears it: nothing is sent, nothing is reported.
    login();
    EXPECT_EQ(MediaClient::instance()->sessionId(), "");
    sim.control("POST", "/_control/reset", "{}");
    get();
    EXPECT_EQ(cookieSent(), "");

    // A GET whose answer (with a new identifier) is held back while a login
    // happens: the identifier belongs to the session before the login.
    scriptCookie("stale", 1500);
    auto held = std::async(std::launch::async, get);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    login();
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
    held.get();
    EXPECT_EQ(MediaClient::instance()->sessionId(), "");

    // Logins and GETs on several threads at once (the race detector's case).
    std::atomic<bool> stop{false};
    std::vector<std::thread> getters;
    for (int i = 0; i < 2; ++i)
        getters.emplace_back([&] {
            for (int n = 0; n < 20 && !stop.load(); ++n) {
                ResultStatus st;
                performHTTPGET(&st, sim.address(), 0, "/usr/banner-small.txt", nullptr, nullptr, nullptr);
                (void)MediaClient::instance()->sessionId();
            }
        });
    for (int n = 0; n < 3; ++n) login();
    stop.store(true);
    for (auto &t : getters) t.join();
}
