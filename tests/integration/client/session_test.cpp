// The login exchange, the catalogue requests and the session facade against
// corvane-sim: what the server receives, what the facade hands back, and
// the failures before login, on refusal and on time-out.
#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "client/qn_client_internal.h"
#include "sim_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::media::MediaClient;
using corvane::media::ResultStatus;
using corvane::test::SimOptions;
using corvane::test::SimProcess;

struct Request {
    std::string method, target, body;
};

// The default scenario plus one user whose name needs escaping and whose
// password is empty.
std::string writeScenario() {
    std::string source = std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/sim/scenarios/default.json";
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    cJSON *root = cJSON_Parse(text.str().c_str());
    cJSON *users = cJSON_GetObjectItem(root, "users");
    cJSON *user = cJSON_Duplicate(cJSON_GetArrayItem(users, 1), 1);
    auto set = [](cJSON *object, const char *name, const char *value) {
        cJSON_DeleteItemFromObject(object, name);
        cJSON_AddStringToObject(object, name, value);
    };
    set(user, "obj", "19");
    set(user, "name", "a&b=c d");
    cJSON_DeleteItemFromObject(user, "password_sha512");
    set(user, "password", "");
    cJSON_AddItemToArray(users, user);
    // The logo is named relative to the scenario file: make it absolute.
    const char *logo = cJSON_GetStringValue(cJSON_GetObjectItem(root, "logo"));
    if (logo != nullptr && logo[0] != '/') {
        std::string absolute = std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/sim/scenarios/" + logo;
        set(root, "logo", absolute.c_str());
    }
    std::string path = "/tmp/corvane-test-session-" + std::to_string(getpid()) + ".json";
    char *out = cJSON_Print(root);
    std::ofstream(path) << out;
    cJSON_free(out);
    cJSON_Delete(root);
    return path;
}

class Session : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
        scenario_ = writeScenario();
        SimOptions options;
        options.scenario = scenario_;
        sim_ = new SimProcess(options);
    }
    static void TearDownTestSuite() {
        delete sim_;
        std::remove(scenario_.c_str());
    }
    void SetUp() override { sim_->control("POST", "/_control/reset"); }

    // Requests the simulator received since its last reset. A login logs the
    // previous session out without waiting, so that logout may arrive at any
    // time; it is left out unless asked for.
    static std::vector<Request> requests(bool withLogouts = false) {
        std::string text = sim_->control("GET", "/_control/requests");
        std::vector<Request> out;
        cJSON *root = cJSON_Parse(text.c_str());
        cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root) {
            auto field = [&](const char *name) {
                const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(item, name));
                return std::string(s ? s : "");
            };
            if (withLogouts || field("target").rfind("/api/call/logout", 0) != 0)
                out.push_back({field("method"), field("target"), field("body")});
        }
        cJSON_Delete(root);
        return out;
    }

    static void login(ResultStatus *status, const std::string &user, const std::string &password,
                      unsigned timeout = 10) {
        MediaClient::instance()->login(status, sim_->address(), sim_->httpPort(), user, password, false, timeout);
    }

    static SimProcess *sim_;
    static std::string scenario_;
};
SimProcess *Session::sim_ = nullptr;
std::string Session::scenario_;

// Must run first: the facade is a process-wide object.
TEST_F(Session, EveryRequestBeforeLoginIsRefusedWithoutTraffic) {
    MediaClient *f = MediaClient::instance();
    std::vector<ResultStatus> statuses(9);
    std::map<std::string, corvane::media::Role> roles;
    std::map<std::string, corvane::media::MediaObjectsSet> sets;
    std::map<std::string, corvane::media::MediaObject> objects;
    std::map<unsigned, corvane::media::Event> events;
    std::map<std::string, std::string> info;
    std::string s, role, filter;
    f->getUserRoles(&statuses[0], &roles);
    f->setUserRole(&statuses[1], "21");
    f->getMediaObjectSets(&statuses[2], &sets);
    f->getMediaObjects(&statuses[3], &roles, &sets, &objects);
    f->getEvents(&statuses[4], &events, role, filter);
    f->getSnapshot(&statuses[5], "101", 0, 0, 0, &s);
    f->getMediaURL(&statuses[6], &s, "101", "", 0, 0, "", "");
    f->performPTZCommand(&statuses[7], "102", "step", "move=left");
    corvane::media::PushMediaClient().registerDevice(&statuses[8], &s, "hw", "n", "555", "h264");
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].code, 10100) << i;
        EXPECT_EQ(statuses[i].message, "User is not authenticated") << i;
    }
    EXPECT_TRUE(requests().empty());
}

std::string gWipedName, gWipedPassword;

TEST_F(Session, DigestLoginWithEscapedNameAndEmptyPasswordAndWipedCopies) {
    corvane::client::setLoginWipeObserver([](const std::string &n, const std::string &p) {
        gWipedName = n;
        gWipedPassword = p;
    });
    ResultStatus status;
    login(&status, "a&b=c d", "");
    corvane::client::setLoginWipeObserver(nullptr);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(MediaClient::instance()->getUserRole(), "22");
    EXPECT_EQ(gWipedName, std::string(65, 'X'));
    EXPECT_EQ(gWipedPassword, std::string(65, 'X'));

    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/call/getLoginInfo");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].body.rfind("name=a%26b%3Dc%20d&credentials=", 0), 0u) << log[1].body;
    EXPECT_NE(log[1].body.find("&token="), std::string::npos);
}

TEST_F(Session, WrongPasswordAndFailedFirstStep) {
    ResultStatus status;
    login(&status, "admin", "wrong");
    EXPECT_EQ(status.code, 10100);
    EXPECT_FALSE(status.message.empty());
    ResultStatus after;
    std::map<std::string, corvane::media::Role> roles;
    MediaClient::instance()->getUserRoles(&after, &roles);
    EXPECT_EQ(after.message, "User is not authenticated");  // a failed login leaves no session

    sim_->control("POST", "/_control/reset");
    sim_->control("POST", "/_control/script",
                  R"({"path":"/api/call/getLoginInfo","status":503,"content_type":"application/json",)"
                  R"("body":"{\"code\":503,\"error\":\"Service unavailable\"}","times":1})");
    login(&status, "admin", "admin");
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "Service unavailable");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Besides logouts of earlier sessions, only the first step reached the server.
    std::vector<std::string> targets;
    for (const auto &r : requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, std::vector<std::string>{"/api/call/getLoginInfo"});
}

TEST_F(Session, LoginTimesOutWithTheFacadeMessage) {
    sim_->control("POST", "/_control/script",
                  R"({"path":"/api/call/getLoginInfo","hold_ms":3000,"status":200,"content_type":"application/json",)"
                  R"("body":"{}","times":1})");
    ResultStatus status;
    login(&status, "admin", "admin", 0);  // no transfer limit; the facade waits 1 s
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.message, "Timeout occured");
}

TEST_F(Session, CatalogueRolesSetsAndObjects) {
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    MediaClient *f = MediaClient::instance();
    EXPECT_EQ(f->getUserRole(), "21");

    std::map<std::string, corvane::media::Role> roles;
    f->getUserRoles(&status, &roles);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles["22"].name, "Operators");

    f->setUserRole(&status, "99");
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "No such role");
    EXPECT_EQ(f->getUserRole(), "21");
    f->setUserRole(&status, "22");
    EXPECT_EQ(status.code, 0);

    std::map<std::string, corvane::media::MediaObjectsSet> sets;
    f->getMediaObjectSets(&status, &sets);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets["33"].name, "All Audio");

    std::map<std::string, corvane::media::MediaObject> objects;
    roles.clear();
    sets.clear();
    f->getMediaObjects(&status, &roles, &sets, &objects);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(roles["22"].description, "Lobby and parking");
    ASSERT_EQ(sets.count("31"), 1u);
    EXPECT_EQ(sets["31"].objects, (std::set<std::string>{"101", "102", "201"}));
    ASSERT_EQ(objects.count("101"), 1u);
    EXPECT_EQ(objects["101"].attributes["NAME"], "Lobby Entrance");
    EXPECT_EQ(objects["101"].attributes.count("credentials"), 1u);

    std::vector<Request> log = requests();
    bool setsByRole = false, treeByRole = false;
    for (const auto &r : log) {
        setsByRole = setsByRole || r.target.rfind("/api/call/getObjectList?type=set&roleid=22&token=", 0) == 0;
        treeByRole = treeByRole || r.target.rfind("/api/call/getResourceTree?roleid=22&token=", 0) == 0;
    }
    EXPECT_TRUE(setsByRole);
    EXPECT_TRUE(treeByRole);
}

TEST_F(Session, MediaUrlsSnapshotsEventsAndActions) {
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    MediaClient *f = MediaClient::instance();
    sim_->control("POST", "/_control/reset");

    std::string live, archive;
    f->getMediaURL(&status, &live, "101", "301", 0, 0, "", "");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(live.rfind("rtsp://", 0), 0u);
    EXPECT_EQ(live.find("start"), std::string::npos);
    EXPECT_NE(live.find("&authorizationid="), std::string::npos);
    f->getMediaURL(&status, &archive, "101", "", 1767323045, 1767323105, "", "");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_NE(archive.find("start"), std::string::npos);

    std::string image;
    f->getSnapshot(&status, "101", 0, 0, 0, &image);
    ASSERT_EQ(status.code, 0) << status.message;
    ASSERT_GT(image.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(image[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(image[1]), 0xD8);
    f->getSnapshot(&status, "no-such-camera", 0, 0, 0, &image);
    EXPECT_EQ(status.code, 10100);

    std::vector<Request> log = requests();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].target.rfind("/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101"
                                  "&audioobjid=301&token=",
                                  0),
              0u)
        << log[0].target;
    EXPECT_EQ(log[1].target.rfind("/api/call/authorizationManager?return=mediastreamauth&streamtype=archive"
                                  "&objid=101&time_start=2026-01-02_03-04-05&time_end=2026-01-02_03-05-05&token=",
                                  0),
              0u)
        << log[1].target;
    EXPECT_EQ(log[2].target.rfind("/api/snapshot?objid=101&downscale&token=", 0), 0u) << log[2].target;

    std::map<unsigned, corvane::media::Event> events;
    std::string role = f->getUserRole(), filter;
    f->getEvents(&status, &events, role, filter);
    ASSERT_EQ(status.code, 0) << status.message;
    ASSERT_FALSE(events.empty());
    unsigned id = events.begin()->first;
    // An event already in the caller's map keeps its old record.
    std::map<unsigned, corvane::media::Event> kept{{id, corvane::media::makeEvent(id, {{"message", "mine"}})}};
    f->getEvents(&status, &kept, role, filter);
    EXPECT_EQ(kept[id].attributes["message"], "mine");

    f->submitEventAction(&status, "ack", std::to_string(id));
    EXPECT_EQ(status.code, 0) << status.message;
    f->performPTZCommand(&status, "102", "step", "move=left");
    EXPECT_EQ(status.code, 0) << status.message;
}

TEST_F(Session, RegistrationBodyAndSecondLoginLogsTheFirstOut) {
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    sim_->control("POST", "/_control/reset");
    std::string objid = "unchanged";
    corvane::media::PushMediaClient().registerDevice(&status, &objid, "HW-1", "Desk \"7\"", "+15550100", "h264");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_NE(objid, "unchanged");
    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/api/call/addObject");
    EXPECT_EQ(log[0].body.rfind("type=camera&attributes={\"CAMERAMODEL\":\"Tolvo\",\"HWID\":\"HW-1\","
                                "\"NAME\":\"Desk%20%5C%227%5C%22\",\"MEDIA_FORMAT\":\"h264\",\"FRAMERATE\":\"30\","
                                "\"ARCFRAMERATE\":\"30\"}&token=",
                                0),
              0u)
        << log[0].body;
    EXPECT_EQ(log[0].body.find("5550100"), std::string::npos);  // the phone number is never sent
    std::string firstToken = log[0].body.substr(log[0].body.find("&token=") + 7);

    sim_->control("POST", "/_control/reset");
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    bool loggedOut = false;
    for (int i = 0; i < 100 && !loggedOut; ++i) {
        for (const auto &r : requests(true)) loggedOut = loggedOut || r.target == "/api/call/logout?token=" + firstToken;
        if (!loggedOut) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(loggedOut);
}

TEST_F(Session, NoRoleDefinedBeforeARoleIsChosen) {
    // A server whose login names no default role.
    sim_->control("POST", "/_control/script",
                  R"({"path":"/api/call/login","status":200,"content_type":"application/json",)"
                  R"("body":"{\"code\":200,\"info\":{}}","times":1})");
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(MediaClient::instance()->getUserRole(), "");
    std::map<std::string, corvane::media::MediaObjectsSet> sets;
    size_t before = requests().size();
    MediaClient::instance()->getMediaObjectSets(&status, &sets);
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "No role defined");
    EXPECT_EQ(requests().size(), before);
}

}  // namespace
