// The request engine against corvane-sim on a loopback address of its own:
// what travels on the wire (token, method, body), the pool limit, transport
// and TLS failures, and handles released while their transfer runs.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"
#include "sim_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::SimOptions;
using corvane::test::SimProcess;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;

// A completed request gives its transfer handle back just after its
// completion ran; waits (bounded) until every handle of the client is back.
bool poolIdle(qn_client_t *c) {
    for (int i = 0; i < 500; ++i) {
        if (corvane::client::contextOf(c)->pool->counter() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Request {
    std::string method, target, body;
};

class Engine : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
        sim_ = new SimProcess(SimOptions{});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim_->control("POST", "/_control/reset"); }
    void TearDown() override {
        for (qn_client_t *c : clients_) qn_client_destroy(c);
    }

    qn_client_t *client(bool tls = false) {
        qn_client_config_t config{};
        std::snprintf(config.host, sizeof config.host, "%s", sim_->address().c_str());
        config.port = tls ? sim_->httpsPort() : sim_->httpPort();
        config.ssl = tls ? 1 : 0;
        config.timeout = 30;
        clients_.push_back(qn_client_create(&config));
        return clients_.back();
    }

    static void script(const std::string &json) { sim_->control("POST", "/_control/script", json); }

    static std::vector<Request> requests() {
        std::string text = sim_->control("GET", "/_control/requests");
        std::vector<Request> out;
        cJSON *root = cJSON_Parse(text.c_str());
        cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root) {
            auto field = [&](const char *name) {
                const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(item, name));
                return std::string(s ? s : "");
            };
            out.push_back({field("method"), field("target"), field("body")});
        }
        cJSON_Delete(root);
        return out;
    }

    // Waits for the handle and returns code and message; the handle is destroyed.
    static std::pair<int32_t, std::string> finish(qn_asynch_result_t *h) {
        qn_result_t *r = qn_asynch_result_get(h, kWaitMs);
        EXPECT_NE(r, nullptr) << "request did not complete";
        std::pair<int32_t, std::string> out{r ? r->code : -1, r ? r->message : ""};
        qn_asynch_result_destroy(h);
        return out;
    }

    static SimProcess *sim_;
    std::vector<qn_client_t *> clients_;
};
SimProcess *Engine::sim_ = nullptr;

const char *kToken = "c0ffee42";

char *strdup_qn(const char *s) {
    auto *p = static_cast<char *>(qn_malloc(std::strlen(s) + 1, nullptr));
    std::memcpy(p, s, std::strlen(s));
    return p;
}

void scriptToken(const char *token = kToken) {
    std::string cookie = std::string("token=") + token + "; Path=/";
    Engine::script(R"({"path":"/api/call/getLoginInfo","status":200,"content_type":"application/json",)"
                   R"("body":"{\"loginInfo\":{\"encryptionKey\":\"k\"}}","set_cookie":")" +
                   cookie + R"(","times":1})");
}

TEST_F(Engine, TokenTravelsInQueryOrPostBodyOnlyOnceKnown) {
    qn_client_t *c = client();
    // Before any token: GETs carry none and a request with a body goes as a GET without it.
    EXPECT_EQ(finish(qn_client_get_roles(c)).first, 10100);  // the server wants a token
    qn_kv_t **attrs = qn_kv_list_create(1);
    attrs[0]->key = strdup_qn("NAME");
    attrs[0]->value = strdup_qn("a&b=c \"quoted\"");
    finish(qn_client_add_object(c, attrs));

    scriptToken();
    auto info = finish([&] {
        qn_asynch_result_t *h = qn_asynch_result_create();
        corvane::client::perform_request(h, corvane::client::contextOf(c), "/api/call/getLoginInfo", "");
        return h;
    }());
    ASSERT_EQ(info.first, 0) << info.second;

    finish(qn_client_get_roles(c));
    finish(qn_client_get_resource_tree(c, "7"));
    finish(qn_client_add_object(c, attrs));
    qn_kv_list_destroy(attrs);

    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].target, "/api/call/getObjectList?type=role");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].target, "/api/call/addObject");
    EXPECT_EQ(log[1].body, "");
    EXPECT_EQ(log[2].target, "/api/call/getLoginInfo");
    EXPECT_EQ(log[3].target, std::string("/api/call/getObjectList?type=role&token=") + kToken);
    EXPECT_EQ(log[4].target, std::string("/api/call/getResourceTree?roleid=7&token=") + kToken);
    EXPECT_EQ(log[5].method, "POST");
    EXPECT_EQ(log[5].target, "/api/call/addObject");
    EXPECT_EQ(log[5].body, std::string("type=camera&attributes={\"NAME\":\"a%26b%3Dc%20%5C%22quoted%5C%22\"}&token=") +
                               kToken);
}

TEST_F(Engine, CookieOfOneTransferHandleIsUsedByAnother) {
    qn_client_t *c = client();
    script(R"({"path":"/api/call/getObjectList?type=user","hold_ms":1500,"status":200,)"
           R"("content_type":"application/json","body":"{}","times":1})");
    qn_asynch_result_t *held = qn_client_get_users(c);  // keeps transfer handle 1 busy
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    scriptToken();
    qn_asynch_result_t *login = qn_asynch_result_create();
    corvane::client::perform_request(login, corvane::client::contextOf(c), "/api/call/getLoginInfo", "");
    ASSERT_EQ(finish(login).first, 0);  // handle 2 received the cookie
    finish(held);
    // Handle 1 went back last, so it serves the next request; it never saw the cookie itself.
    finish(qn_client_get_roles(c));
    std::vector<Request> log = requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().target, std::string("/api/call/getObjectList?type=role&token=") + kToken);
}

TEST_F(Engine, SeventeenthConcurrentRequestWaitsForAHandle) {
    qn_client_t *c = client();
    script(R"({"path":"/api/call/getObjectList?type=user","hold_ms":1500,"status":200,)"
           R"("content_type":"application/json","body":"{}","times":0})");
    std::mutex m;
    Clock::time_point firstCompletion = Clock::time_point::max();
    auto record = [](qn_asynch_result_t *, void *user) {
        auto *self = static_cast<std::pair<std::mutex *, Clock::time_point *> *>(user);
        std::lock_guard<std::mutex> lock(*self->first);
        *self->second = std::min(*self->second, Clock::now());
    };
    std::pair<std::mutex *, Clock::time_point *> recorder{&m, &firstCompletion};
    std::vector<qn_asynch_result_t *> handles;
    for (int i = 0; i < QN_CLIENT_POOL_LIMIT; ++i) {
        handles.push_back(qn_client_get_users(c));
        qn_asynch_result_set_callback(handles.back(), record, &recorder);
    }
    uint8_t busy = 0;
    EXPECT_EQ(qn_client_get_objects(c, "1", &busy), nullptr);  // the busy probe refuses to wait
    EXPECT_EQ(busy, 1);

    std::atomic<bool> started{false};
    Clock::time_point seventeenthStarted;
    qn_asynch_result_t *seventeenth = nullptr;
    std::thread t([&] {
        seventeenth = qn_client_get_users(c);
        seventeenthStarted = Clock::now();
        started = true;
    });
    t.join();
    ASSERT_TRUE(started);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_GE(seventeenthStarted, firstCompletion) << "the 17th request started before any handle came back";
    }
    for (auto *h : handles) EXPECT_EQ(finish(h).first, 0);
    EXPECT_EQ(finish(seventeenth).first, 0);
    EXPECT_TRUE(poolIdle(c));
}

struct Called {
    std::atomic<int> count{0};
};

TEST_F(Engine, TransportFailureCompletesWithLibraryCodeAndRunsCallback) {
    qn_client_config_t config{};
    std::snprintf(config.host, sizeof config.host, "%s", sim_->address().c_str());
    config.port = 9;  // nothing listens on the discard port of this address
    qn_client_t *c = qn_client_create(&config);
    Called called;
    qn_asynch_result_t *h = qn_client_get_roles(c);
    qn_asynch_result_set_callback(
        h, [](qn_asynch_result_t *, void *u) { ++static_cast<Called *>(u)->count; }, &called);
    auto [code, message] = finish(h);
    EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(message, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(called.count, 1);
    qn_client_destroy(c);
}

TEST_F(Engine, HandleDestroyedWhilePendingGetsNoCallback) {
    qn_client_t *c = client();
    script(R"({"path":"/api/call/getObjectList?type=role","hold_ms":600,"status":200,)"
           R"("content_type":"application/json","body":"{\"list\":[]}","times":1})");
    Called called;
    qn_asynch_result_t *h = qn_client_get_roles(c);
    qn_asynch_result_set_callback(
        h, [](qn_asynch_result_t *, void *u) { ++static_cast<Called *>(u)->count; }, &called);
    qn_asynch_result_destroy(h);
    // A later request on the same client completes only after the held one has.
    finish(qn_client_get_server_info(c));
    EXPECT_TRUE(poolIdle(c));
    EXPECT_EQ(called.count, 0);
}

TEST_F(Engine, OverlongTokenIsRefusedAndHugeBodiesFailCleanly) {
    qn_client_t *c = client();
    std::string longToken(200, 't');
    scriptToken(longToken.c_str());
    qn_asynch_result_t *login = qn_asynch_result_create();
    corvane::client::perform_request(login, corvane::client::contextOf(c), "/api/call/getLoginInfo", "");
    ASSERT_EQ(finish(login).first, 0);
    size_t before = requests().size();
    auto refused = finish(qn_client_get_roles(c));
    EXPECT_EQ(refused.first, 10100);
    EXPECT_NE(refused.second.find("token"), std::string::npos);
    EXPECT_EQ(requests().size(), before);  // nothing was sent

    qn_client_t *fresh = client();
    script(R"({"path":"/api/snapshot","status":200,"content_type":"image/jpeg","body_size":70000000,"times":1})");
    auto huge = finish(qn_client_get_snapshot(fresh, "1", 0, 1, 0));
    EXPECT_EQ(huge.first, CURLE_WRITE_ERROR);
}

TEST_F(Engine, DestroyReturnsAndLogoutStillArrives) {
    qn_client_t *c = client();
    script(R"({"path":"/api/call/logout","hold_ms":500,"status":200,"content_type":"application/json","body":"{}"})");
    clients_.pop_back();
    qn_client_destroy(c);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        for (const Request &r : requests()) seen = seen || r.target.rfind("/api/call/logout", 0) == 0;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
}

TEST_F(Engine, TlsVerifiesAgainstTheGivenAuthority) {
    qn_client_t *c = client(true);
    ASSERT_EQ(qn_client_set_ca_file(nullptr), 0);
    auto untrusted = finish(qn_client_get_roles(c));
    EXPECT_EQ(untrusted.first, CURLE_PEER_FAILED_VERIFICATION) << untrusted.second;

    ASSERT_EQ(qn_client_set_ca_file(sim_->caFile().c_str()), 0);
    auto trusted = finish(qn_client_get_roles(c));
    EXPECT_EQ(trusted.first, 10100) << trusted.second;  // TLS passed; the server wants a login
    EXPECT_EQ(qn_client_set_ca_file("/nonexistent/ca.pem"), -1);

    // A certificate for another host name fails even with the authority trusted.
    SimOptions other;
    other.extraArgs = {"--cert-host", "other.example"};
    SimProcess wrongHost(other);
    qn_client_config_t config{};
    std::snprintf(config.host, sizeof config.host, "%s", wrongHost.address().c_str());
    config.port = wrongHost.httpsPort();
    config.ssl = 1;
    ASSERT_EQ(qn_client_set_ca_file(wrongHost.caFile().c_str()), 0);
    qn_client_t *w = qn_client_create(&config);
    auto mismatch = finish(qn_client_get_roles(w));
    EXPECT_EQ(mismatch.first, CURLE_PEER_FAILED_VERIFICATION) << mismatch.second;
    qn_client_destroy(w);
    qn_client_set_ca_file(nullptr);
}

}  // namespace
