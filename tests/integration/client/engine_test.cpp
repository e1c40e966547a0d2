// The request engine against corvane-sim on a loopback address of its own:
// what travels on the wire (token, method, body), the pool limit, transport
// and TLS failures, and handles released while their transfer runs.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"
#include "sim_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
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

    // A server whose certificate names another host is refused even with its
    // authority trusted: verification stays on. Clears the CA file after.
    static void expectAnotherHostsCertificateRefused() {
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
    EXPECT_EQ(
        log[5].body,
        std::string("type=camera&attributes={\"NAME\":\"a%26b%3Dc%20%5C%22quoted%5C%22\"}&token=") + kToken);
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
        EXPECT_GE(seventeenthStarted, firstCompletion)
            << "the 17th request started before any handle came back";
    }
    for (auto *h : handles) EXPECT_EQ(finish(h).first, 0);
    EXPECT_EQ(finish(seventeenth).first, 0);
    EXPECT_TRUE(poolIdle(c));
}

// Starts a roles request from the reactor thread; null when that did not
// return within the wait.
qn_asynch_result_t *rolesFromReactor(qn_client_t *c) {
    auto started = std::make_shared<std::promise<qn_asynch_result_t *>>();
    std::future<qn_asynch_result_t *> handle = started->get_future();
    if (!corvane::client::Reactor::instance().post(
            [started, c] { started->set_value(qn_client_get_roles(c)); }))
        return nullptr;
    if (handle.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return nullptr;
    return handle.get();
}

TEST_F(Engine, RequestOnTheReactorThreadFailsAtOnceWhenNoHandleIsFree) {
    qn_client_t *c = client();
    // Every transfer handle taken: only the reactor thread gives handles
    // back, so a request started there must not wait for one.
    std::vector<corvane::client::QN_Resource> taken;
    for (int i = 0; i < QN_CLIENT_POOL_LIMIT; ++i)
        taken.push_back(corvane::client::contextOf(c)->pool->get());
    qn_asynch_result_t *h = rolesFromReactor(c);
    ASSERT_NE(h, nullptr) << "the request on the reactor thread waited for a handle";
    auto refused = finish(h);
    EXPECT_EQ(refused.first, 10100);
    EXPECT_NE(refused.second.find("No transfer handle available"), std::string::npos) << refused.second;
    // Nothing was sent. (Only this path counts: the logout of an earlier
    // test's client may still arrive.)
    for (const Request &r : requests()) EXPECT_NE(r.target.rfind("/api/call/getObjectList?type=role", 0), 0u);

    taken.clear();
    EXPECT_TRUE(poolIdle(c));
    script(R"({"path":"/api/call/getObjectList?type=role","status":200,)"
           R"("content_type":"application/json","body":"{\"list\":[]}","times":1})");
    h = rolesFromReactor(c);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finish(h).first, 0);  // with a handle free it is sent
}

struct Called {
    std::atomic<int> count{0};
};

// Holds the reactor thread until released (or, should the test fail before
// releasing it, for a bounded time): nothing can complete meanwhile, so a
// callback registered in that window is registered before completion.
class ReactorGate {
  public:
    ReactorGate() {
        std::shared_future<void> opened = open_.get_future().share();
        EXPECT_TRUE(corvane::client::Reactor::instance().post(
            [opened] { opened.wait_for(std::chrono::seconds(kWaitMs / 1000)); }));
    }
    ~ReactorGate() { release(); }
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> open_;
    bool released_ = false;
};

// What the callback saw, written on the thread that ran it.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> onReactor{false};
    int32_t code = -1;
    std::string message;
};

void recordCompletion(qn_asynch_result_t *h, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->onReactor = corvane::client::Reactor::instance().inReactorThread();
    if (qn_result_t *r = qn_asynch_result_get(h, 0)) {
        seen->code = r->code;
        seen->message = r->message;
    }
    ++seen->calls;
}

TEST_F(Engine, TransportFailuresCompleteWithLibraryCodeAndRunTheCallback) {
    struct Case {
        const char *name;
        bool listening;      // false: port 9 of the simulator's address, where nothing listens
        uint32_t timeout;    // the client's whole-transfer limit, seconds
        const char *script;  // the simulator's answer to the roles request
        CURLcode expected;
    } cases[] = {
        {"refused", false, 30, nullptr, CURLE_COULDNT_CONNECT},
        {"timed out", true, 1,
         R"({"path":"/api/call/getObjectList?type=role","hold_ms":4000,"status":200,)"
         R"("content_type":"application/json","body":"{}","times":0})",
         CURLE_OPERATION_TIMEDOUT},
        // Every time, not once: the transfer library retries a request that got nothing
        // on a reused connection, and that retry must meet the same fault.
        {"closed without an answer", true, 30,
         R"({"path":"/api/call/getObjectList?type=role","close":true,"times":0})", CURLE_GOT_NOTHING},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A simulator of its own: the transfer library shares connections
        // between clients, and a request that gets nothing on a reused one is
        // retried on the next cached one, up to five times, ending with a
        // send error instead. A fresh address has no cached connections.
        SimProcess own(SimOptions{});
        if (k.script != nullptr) own.control("POST", "/_control/script", k.script);
        qn_client_config_t config{};
        std::snprintf(config.host, sizeof config.host, "%s", own.address().c_str());
        config.port = k.listening ? own.httpPort() : 9;
        config.timeout = k.timeout;
        qn_client_t *c = qn_client_create(&config);
        clients_.push_back(c);

        Seen seen;
        qn_asynch_result_t *h = nullptr;
        {
            ReactorGate gate;
            h = qn_client_get_roles(c);
            EXPECT_EQ(qn_asynch_result_set_callback(h, recordCompletion, &seen), 0);
        }
        ASSERT_NE(qn_asynch_result_get(h, kWaitMs), nullptr) << "request did not complete";
        // The callback ran before the waiter was woken, on the reactor thread.
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.onReactor);
        EXPECT_EQ(seen.code, k.expected);
        EXPECT_EQ(seen.message, curl_easy_strerror(k.expected));
        qn_asynch_result_destroy(h);

        EXPECT_TRUE(poolIdle(c)) << "the failed transfer kept its handle";
        if (k.listening) {
            // The same client goes on working once the fault is gone.
            own.control("POST", "/_control/reset");
            own.control("POST", "/_control/script",
                        R"({"path":"/api/call/getObjectList?type=user","status":200,)"
                        R"("content_type":"application/json","body":"{}","times":1})");
            auto after = finish(qn_client_get_users(c));
            EXPECT_EQ(after.first, 0) << after.second;
            EXPECT_TRUE(poolIdle(c));
        }
    }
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
    script(
        R"({"path":"/api/snapshot","status":200,"content_type":"image/jpeg","body_size":70000000,"times":1})");
    auto huge = finish(qn_client_get_snapshot(fresh, "1", 0, 1, 0));
    EXPECT_EQ(huge.first, CURLE_WRITE_ERROR);
}

TEST_F(Engine, DestroyReturnsAndLogoutStillArrives) {
    qn_client_t *c = client();
    script(
        R"({"path":"/api/call/logout","hold_ms":500,"status":200,"content_type":"application/json","body":"{}"})");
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
    expectAnotherHostsCertificateRefused();
}

// The bundle of the system's authorities that the transfer library reads by
// default, as it was built.
std::string defaultCaBundle() {
    std::string path;
    CURL *probe = curl_easy_init();
    char *cainfo = nullptr;
    if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK &&
        cainfo != nullptr)
        path = cainfo;
    curl_easy_cleanup(probe);
    return path;
}

constexpr const char *kNoSystemCaChild = "CORVANE_ENGINE_TEST_NO_SYSTEM_CA";
constexpr int kNoNamespace = 125;

// Runs this test again in a child process whose view of the file system has
// the directory of the system's bundle replaced by an empty one, as on a
// machine without the authorities package. The transfer library reads that
// fixed path and ignores the environment, so a mount namespace is the only
// way to hide it from one process. Returns the child's wait status.
int runWithoutSystemBundle(const std::string &testName) {
    std::string bundle = defaultCaBundle();
    std::string hidden;  // empty: the bundle is missing already, nothing to hide
    if (!bundle.empty() && ::access(bundle.c_str(), F_OK) == 0) hidden = bundle.substr(0, bundle.rfind('/'));
    char emptyTemplate[] = "/tmp/corvane-no-ca-XXXXXX";
    const char *empty = ::mkdtemp(emptyTemplate);
    if (empty == nullptr) return -1;

    // Everything the child needs is prepared before fork: between fork and
    // exec it makes system calls only.
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    std::string filter = "--gtest_filter=" + testName;
    char *argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.emplace_back(std::string(kNoSystemCaChild) + "=1");
    std::vector<char *> envp;
    for (std::string &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
    auto writeFile = [](const char *path, const std::string &text) {
        int fd = ::open(path, O_WRONLY);
        if (fd < 0) return false;
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    };

    pid_t pid = ::fork();
    if (pid == 0) {
        if (!hidden.empty()) {
            // A process allowed to administer mounts needs no user namespace;
            // any other becomes root of one of its own.
            if (::unshare(CLONE_NEWNS) != 0) {
                if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
                if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap) ||
                    !writeFile("/proc/self/gid_map", gidMap))
                    ::_exit(kNoNamespace);
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
            if (::mount(empty, hidden.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
        }
        ::execve(exe, argv, envp.data());
        ::_exit(127);
    }
    int status = -1;
    if (pid > 0) {
        bool ended = false;
        for (int i = 0; i < 1200 && !ended; ++i) {  // two minutes at most
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            ended = done == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
        }
    }
    ::rmdir(empty);
    return status;
}

TEST_F(Engine, GivenAuthorityServesAloneWithoutTheSystemBundle) {
    if (std::getenv(kNoSystemCaChild) == nullptr) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        int status = runWithoutSystemBundle(std::string(info->test_suite_name()) + "." + info->name());
        ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish (status " << status << ")";
        if (WEXITSTATUS(status) == kNoNamespace)
            GTEST_SKIP() << "no mount namespace can be made here to hide the system's authorities";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run failed; its output is above";
        return;
    }
    // In the child: the precondition, without which this would prove nothing.
    std::string bundle = defaultCaBundle();
    ASSERT_TRUE(bundle.empty() || ::access(bundle.c_str(), F_OK) != 0) << bundle << " is still visible";

    qn_client_t *c = client(true);
    ASSERT_EQ(qn_client_set_ca_file(sim_->caFile().c_str()), 0);
    auto trusted = finish(qn_client_get_roles(c));
    EXPECT_EQ(trusted.first, 10100) << trusted.second;  // TLS passed; the server wants a login

    // Without the extra authority nothing is trusted: the same, reused
    // transfer handle must not keep the authority of its last request.
    ASSERT_EQ(qn_client_set_ca_file(nullptr), 0);
    auto none = finish(qn_client_get_roles(c));
    EXPECT_NE(none.first, 0);
    EXPECT_NE(none.first, 10100) << "the request reached the server without a trusted authority";

    // Verification stays on: a certificate for another host name still fails.
    expectAnotherHostsCertificateRefused();
}

}  // namespace
