// The logged-in server's port and TLS setting reach the socket helpers
// through the session facade: a motion-JPEG URL of that server without a
// port, and a GET to port 0, go to the server's request port. The simulator
// listens on free high ports only, so nothing answers on port 80 there.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <future>
#include <map>

#include "StreamsTestSupport.h"
#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "media/MediaStreamProducer.h"
#include "media/impl/NetIO.h"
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

TEST(LoggedInServer, UrlsWithoutPortGoToItsPortWithItsTls) {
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

        RecordingOwner owner;
        auto frames = threePictures(url, owner);
        ASSERT_GE(frames.size(), 3u) << c.what << ": " << owner.logText();
        EXPECT_EQ(frames[0].codec, "JPEG");
        EXPECT_TRUE(owner.statesOf(STOPPED).empty()) << c.what;

        // Port 0 of the GET helper is the same port, with the same TLS.
        std::string body, sid;
        performHTTPGET(&st, sim.address(), 0, "/usr/banner-small.txt", nullptr, &sid, &body);
        EXPECT_EQ(st.code, 0) << c.what << ": " << st.message;
        EXPECT_FALSE(body.empty()) << c.what;

        // Both arrived at the server, over TLS exactly when it asks for it.
        std::string log = sim.control("GET", "/_control/requests");
        auto seen = requestsByTarget(log);
        ASSERT_EQ(seen.count("/mjpeg/101"), 1u) << log;
        ASSERT_EQ(seen.count("/usr/banner-small.txt"), 1u) << log;
        EXPECT_EQ(seen["/mjpeg/101"], c.tls) << c.what;
        EXPECT_EQ(seen["/usr/banner-small.txt"], c.tls) << c.what;
    }

    // A refused login leaves no server: the URL means port 80 again, where
    // nothing of this simulator listens.
    ResultStatus st;
    MediaClient::instance()->login(&st, sim.address(), sim.httpPort(), "admin", "wrong", false, 10);
    ASSERT_NE(st.code, 0);
    RecordingOwner owner;
    EXPECT_TRUE(threePictures(url, owner).empty());
    auto stopped = owner.statesOf(STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].message.rfind("Could not connect to '" + sim.address() + ":80'", 0), 0u)
        << stopped[0].message;
    setDefaultHttpCaFile("");
}
