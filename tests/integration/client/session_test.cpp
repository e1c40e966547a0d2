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
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::media::MediaClient;
using corvane::media::ResultStatus;
using corvane::test::SimOptions;
using corvane::test::SimProcess;

// One entry of the simulator's request log. Fields the log lacks are stored as empty strings, so
// the tests can compare them without null checks. The content type is taken from the logged
// headers.
struct Request {
    std::string method, target, body, contentType;
};

// The default scenario plus one user whose name needs escaping and whose
// password is empty.
std::string writeScenario() {
    // CORVANE_SOURCE_DIR has to be set in the environment before the suite starts: its value goes
    // straight into a std::string, which must not be built from a null pointer.
    std::string source = std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/sim/scenarios/default.json";
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    cJSON *root = cJSON_Parse(text.str().c_str());
    cJSON *users = cJSON_GetObjectItem(root, "users");
    // The second argument asks for a deep copy, so the new user inherits each field of the
    // scenario's second user that is not replaced or deleted below.
    cJSON *user = cJSON_Duplicate(cJSON_GetArrayItem(users, 1), 1);
    // Replaces a text field. The delete has to come first, because cJSON_AddStringToObject appends
    // without looking for an existing name; the old entry would then stay in front and be the one
    // a lookup finds.
    auto set = [](cJSON *object, const char *name, const char *value) {
        cJSON_DeleteItemFromObject(object, name);
        cJSON_AddStringToObject(object, name, value);
    };
    set(user, "obj", "19");
    set(user, "name", "a&b=c d");
    // The copied hash belongs to the other user's password. With it gone, the empty plain password
    // is what this record offers.
    cJSON_DeleteItemFromObject(user, "password_sha512");
    set(user, "password", "");
    cJSON_AddItemToArray(users, user);
    // Objects for the geographic positions, in a set of role 21 only, listed
    // against the order of their identifiers. Attributes keep their order on
    // the wire, repeated names included.
    struct Geo {
        const char *obj;
        std::vector<std::pair<const char *, const char *>> attributes;
    };
    // Each row covers one case of the geographic query. 506 carries a name that merely begins with
    // STAT_GEO_POSITION, so a prefix match would wrongly pick it up; 504 names its position before
    // its calibration and 505 after it, so the order inside an object must not matter.
    const Geo geo[] = {
        {"506", {{"CAM_GEO_CALIBRATION", "dynamic"}, {"STAT_GEO_POSITION_OLD", "6,6"}}},  // no position
        {"505",
         {{"CAM_GEO_CALIBRATION", "dynamic"},
          {"STAT_GEO_POSITION", "5,5"},
          {"CAM_GEO_CALIBRATION", "static"}}},
        {"504", {{"STAT_GEO_POSITION", "4,4"}, {"CAM_GEO_CALIBRATION", "dynamic"}}},
        {"503", {{"CAM_GEO_CALIBRATION", "dynamic"}}},
        {"502", {{"STAT_GEO_POSITION", "2,2"}}},
        {"501", {{"CAM_GEO_CALIBRATION", "static"}, {"STAT_GEO_POSITION", "1,1"}}},
    };
    cJSON *members = cJSON_CreateArray();
    for (const Geo &g : geo) {
        cJSON *object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, "obj", g.obj);
        cJSON_AddStringToObject(object, "otype", "X");
        cJSON_AddStringToObject(object, "subtype", "S");
        cJSON *attributes = cJSON_AddObjectToObject(object, "attributes");
        // cJSON_AddItemToObject appends even when the name is already there, which is how 505 gets
        // CAM_GEO_CALIBRATION twice, "dynamic" first and "static" last.
        for (const auto &[name, value] : g.attributes)
            cJSON_AddItemToObject(attributes, name, cJSON_CreateString(value));
        // Adding an item hands its ownership to the parent. Objects, members, the set and the user
        // all end up under root, so the one cJSON_Delete(root) below frees them and none may be
        // freed separately.
        cJSON_AddItemToArray(cJSON_GetObjectItem(root, "objects"), object);
        cJSON_AddItemToArray(members, cJSON_CreateString(g.obj));
    }
    // Set 34 is attached to the first role alone. Adding it to role 22 as well would break the
    // catalogue test, which expects exactly two sets there.
    cJSON *geoSet = cJSON_CreateObject();
    cJSON_AddStringToObject(geoSet, "obj", "34");
    cJSON_AddStringToObject(geoSet, "name", "Geo");
    cJSON_AddItemToObject(geoSet, "objects", members);
    cJSON_AddItemToArray(cJSON_GetObjectItem(root, "sets"), geoSet);
    cJSON_AddItemToArray(
        cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "roles"), 0), "sets"),
        cJSON_CreateString("34"));
    // The logo is named relative to the scenario file: make it absolute.
    const char *logo = cJSON_GetStringValue(cJSON_GetObjectItem(root, "logo"));
    // The changed scenario is written to /tmp, where a relative logo name would no longer lead to
    // the source tree. A name that is already absolute stays as it is.
    if (logo != nullptr && logo[0] != '/') {
        // The full path is built in its own string before set() runs, because set() deletes the
        // node that logo points into.
        std::string absolute = std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/sim/scenarios/" + logo;
        set(root, "logo", absolute.c_str());
    }
    // The process id keeps test processes running at the same time from overwriting each other's
    // scenario.
    std::string path = "/tmp/corvane-test-session-" + std::to_string(getpid()) + ".json";
    char *out = cJSON_Print(root);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it is complete before the simulator is started with it.
    std::ofstream(path) << out;
    cJSON_free(out);
    cJSON_Delete(root);
    return path;
}

// Shares one simulator process among all tests of the suite and clears its log before each of
// them. The client side is not reset: the facade keeps its session from one test to the next, so a
// test that needs a certain login state has to log in itself.
class Session : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
        // The scenario must be on disk before SimProcess is created, since the options carry just
        // its path.
        scenario_ = writeScenario();
        SimOptions options;
        options.scenario = scenario_;
        sim_ = new SimProcess(options);
    }
    static void TearDownTestSuite() {
        // The simulator goes first and its scenario file second, so the file exists for as long as
        // the process may want it.
        delete sim_;
        std::remove(scenario_.c_str());
    }
    // Tests repeat this reset after logging in to drop the login exchange from the log. It does
    // not end the session: the requests that follow such a reset still succeed.
    void SetUp() override { sim_->control("POST", "/_control/reset"); }

    // Requests the simulator received since its last reset. A login logs the
    // previous session out without waiting, so that logout may arrive at any
    // time; it is left out unless asked for.
    static std::vector<Request> requests(bool withLogouts = false) {
        // An answer that does not parse gives a null root, over which cJSON_ArrayForEach runs zero
        // times, so the result is then an empty list.
        std::string text = sim_->control("GET", "/_control/requests");
        std::vector<Request> out;
        cJSON *root = cJSON_Parse(text.c_str());
        cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root) {
            // cJSON_GetStringValue returns null for a missing or non-text field, and std::string
            // must not be built from null; such a field becomes "".
            auto field = [&](const char *name) {
                const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(item, name));
                return std::string(s ? s : "");
            };
            const char *type = cJSON_GetStringValue(
                cJSON_GetObjectItem(cJSON_GetObjectItem(item, "headers"), "content-type"));
            // rfind with position 0 can match only at the start, so comparing its result with 0 is
            // a prefix test. The tests use this form throughout, because targets and bodies end in
            // a session token that differs from login to login.
            if (withLogouts || field("target").rfind("/api/call/logout", 0) != 0)
                out.push_back({field("method"), field("target"), field("body"), type != nullptr ? type : ""});
        }
        cJSON_Delete(root);
        return out;
    }

    // Logs the shared facade in against the simulator's current address and port. The outcome is
    // reported through status alone, so callers have to check it before relying on a session.
    static void login(ResultStatus *status, const std::string &user, const std::string &password,
                      unsigned timeout = 10) {
        MediaClient::instance()->login(status, sim_->address(), sim_->httpPort(), user, password, false,
                                       timeout);
    }

    static SimProcess *sim_;
    static std::string scenario_;
};
SimProcess *Session::sim_ = nullptr;
std::string Session::scenario_;

// Must run first: the facade is a process-wide object.
TEST_F(Session, EveryRequestBeforeLoginIsRefusedWithoutTraffic) {
    MediaClient *f = MediaClient::instance();
    // One status for each call below, at the index the call uses. A further call needs a larger
    // vector, and the index printed on failure tells which call went wrong.
    std::vector<ResultStatus> statuses(11);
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
    f->getServerInfo(&statuses[9], &info);
    f->submitEventAction(&statuses[10], "ack", "1");
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The tests meet 10100 for a missing session, a refused login, an unknown role, a missing
        // role and errors reported by the server alike. The message tells these apart, so it is
        // checked along with the code.
        EXPECT_EQ(statuses[i].code, 10100) << i;
        EXPECT_EQ(statuses[i].message, "User is not authenticated") << i;
    }
    // An empty log shows that the refusals were made on the client side, without asking the
    // server.
    EXPECT_TRUE(requests().empty());
}

// The observer lambda captures nothing, so it hands what it saw to the test through these two
// strings.
std::string gWipedName, gWipedPassword;

TEST_F(Session, DigestLoginWithEscapedNameAndEmptyPasswordAndWipedCopies) {
    corvane::client::setLoginWipeObserver([](const std::string &n, const std::string &p) {
        gWipedName = n;
        gWipedPassword = p;
    });
    ResultStatus status;
    login(&status, "a&b=c d", "");
    // The observer is removed before the first ASSERT, which would leave the test at once on
    // failure and keep the observer installed for later logins.
    corvane::client::setLoginWipeObserver(nullptr);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(MediaClient::instance()->getUserRole(), "22");
    // The name has 7 characters and the password none, yet both copies must come back as 65 X's.
    // The wipe therefore has to cover a fixed length and not just the characters that were given.
    EXPECT_EQ(gWipedName, std::string(65, 'X'));
    EXPECT_EQ(gWipedPassword, std::string(65, 'X'));

    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/call/getLoginInfo");
    EXPECT_EQ(log[1].method, "POST");
    // In the form body "&" becomes %26, "=" becomes %3D and the space %20. Sent raw, the "&" would
    // end the name after "a" and start a new field.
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

    // Clears the refused login from the log, so that the target list compared at the end holds
    // just the requests of the second attempt.
    sim_->control("POST", "/_control/reset");
    sim_->control("POST", "/_control/script",
                  R"({"path":"/api/call/getLoginInfo","status":503,"content_type":"application/json",)"
                  R"("body":"{\"code\":503,\"error\":\"Service unavailable\"}","times":1})");
    // The credentials are correct this time, so the failure can come only from the scripted 503
    // answer to the first step. The message expected is the "error" text of that answer.
    login(&status, "admin", "admin");
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "Service unavailable");
    // Gives a second step sent by mistake time to reach the log. Reading the log at once could
    // miss it and let the test pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Besides logouts of earlier sessions, only the first step reached the server.
    std::vector<std::string> targets;
    for (const auto &r : requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, std::vector<std::string>{"/api/call/getLoginInfo"});
}

TEST_F(Session, LoginTimesOutWithTheFacadeMessage) {
    // The answer is held for 3000 ms, well beyond the 1 s the facade waits, so the time-out comes
    // first. It is reported as -1, unlike a refusal with 10100.
    sim_->control(
        "POST", "/_control/script",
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
    // A refused role change must leave the role from the login in force, so 21 is still expected
    // here. The change to 22 that follows then applies to the requests below.
    EXPECT_EQ(f->getUserRole(), "21");
    f->setUserRole(&status, "22");
    EXPECT_EQ(status.code, 0);

    std::map<std::string, corvane::media::MediaObjectsSet> sets;
    f->getMediaObjectSets(&status, &sets);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets["33"].name, "All Audio");

    std::map<std::string, corvane::media::MediaObject> objects;
    // Both maps are emptied so that the entries checked next can come only from getMediaObjects
    // and not from the earlier calls.
    roles.clear();
    sets.clear();
    f->getMediaObjects(&status, &roles, &sets, &objects);
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(roles["22"].description, "Lobby and parking");
    ASSERT_EQ(sets.count("31"), 1u);
    // The parentheses around the set are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas.
    EXPECT_EQ(sets["31"].objects, (std::set<std::string>{"101", "102", "201"}));
    ASSERT_EQ(objects.count("101"), 1u);
    EXPECT_EQ(objects["101"].attributes["NAME"], "Lobby Entrance");
    EXPECT_EQ(objects["101"].attributes.count("credentials"), 1u);

    std::vector<Request> log = requests();
    // The log is searched for the two requests instead of being read by position, as it also holds
    // the login and the other catalogue calls. roleid=22 proves that the chosen role is sent and
    // not the 21 given at login.
    bool setsByRole = false, treeByRole = false;
    for (const auto &r : log) {
        setsByRole =
            setsByRole || r.target.rfind("/api/call/getObjectList?type=set&roleid=22&token=", 0) == 0;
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
    // With the login dropped from the log, log[0] is the live URL request, log[1] the archive one
    // and log[2] the first snapshot.
    sim_->control("POST", "/_control/reset");

    std::string live, archive;
    f->getMediaURL(&status, &live, "101", "301", 0, 0, "", "");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(live.rfind("rtsp://", 0), 0u);
    EXPECT_EQ(live.find("start"), std::string::npos);
    EXPECT_NE(live.find("&authorizationid="), std::string::npos);
    // Both times being set makes this an archive request. Read as UTC, 1767323045 lies 11045
    // seconds into its day, which is 3 h 4 min 5 s and gives 03-04-05 in the query; the end is 60
    // seconds later, 03-05-05.
    f->getMediaURL(&status, &archive, "101", "", 1767323045, 1767323105, "", "");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_NE(archive.find("start"), std::string::npos);

    std::string image;
    f->getSnapshot(&status, "101", 0, 0, 0, &image);
    ASSERT_EQ(status.code, 0) << status.message;
    ASSERT_GT(image.size(), 4u);
    // A JPEG image starts with the bytes FF D8. The cast matters where char is signed: 0xFF would
    // otherwise compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(image[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(image[1]), 0xD8);
    f->getSnapshot(&status, "no-such-camera", 0, 0, 0, &image);
    EXPECT_EQ(status.code, 10100);

    std::vector<Request> log = requests();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(
        log[0].target.rfind("/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101"
                            "&audioobjid=301&token=",
                            0),
        0u)
        << log[0].target;
    EXPECT_EQ(
        log[1].target.rfind("/api/call/authorizationManager?return=mediastreamauth&streamtype=archive"
                            "&objid=101&time_start=2026-01-02_03-04-05&time_end=2026-01-02_03-05-05&token=",
                            0),
        0u)
        << log[1].target;
    // A time of 0 leaves out the ts parameter, and a zero full-size argument adds downscale.
    EXPECT_EQ(log[2].target.rfind("/api/snapshot?objid=101&downscale&token=", 0), 0u) << log[2].target;

    std::map<unsigned, corvane::media::Event> events;
    std::string role = f->getUserRole(), filter;
    f->getEvents(&status, &events, role, filter);
    ASSERT_EQ(status.code, 0) << status.message;
    ASSERT_FALSE(events.empty());
    unsigned id = events.begin()->first;
    // An event already in the caller's map keeps its old record.
    std::map<unsigned, corvane::media::Event> kept{
        {id, corvane::media::makeEvent(id, {{"message", "mine"}})}};
    // The second fetch brings the same event again, so a merge that overwrote existing keys would
    // replace "mine" with the server's message.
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
    // A marker value that shows whether the call wrote an identifier at all.
    std::string objid = "unchanged";
    corvane::media::PushMediaClient().registerDevice(&status, &objid, "HW-1", "Desk \"7\"", "+15550100",
                                                     "h264");
    ASSERT_EQ(status.code, 0) << status.message;
    EXPECT_NE(objid, "unchanged");
    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/api/call/addObject");
    // Values are escaped for JSON first and for the form second, while the JSON frame around them
    // stays literal. Desk "7" becomes Desk \"7\" and then Desk%20%5C%227%5C%22.
    EXPECT_EQ(
        log[0].body.rfind("type=camera&attributes={\"CAMERAMODEL\":\"Tolvo\",\"HWID\":\"HW-1\","
                          "\"NAME\":\"Desk%20%5C%227%5C%22\",\"MEDIA_FORMAT\":\"h264\",\"FRAMERATE\":\"30\","
                          "\"ARCFRAMERATE\":\"30\"}&token=",
                          0),
        0u)
        << log[0].body;
    EXPECT_EQ(log[0].body.find("5550100"), std::string::npos);  // the phone number is never sent
    // "&token=" is 7 characters long, and all that follows it is taken as the token, so this
    // relies on the token being the last field of the body.
    std::string firstToken = log[0].body.substr(log[0].body.find("&token=") + 7);

    sim_->control("POST", "/_control/reset");
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    bool loggedOut = false;
    // Looks up to 100 times, 50 ms apart, so about 5 seconds at most, because the logout is sent
    // without waiting. requests(true) is needed here, as the plain form drops logouts. Comparing
    // the whole target ties the logout to the first session's token.
    for (int i = 0; i < 100 && !loggedOut; ++i) {
        for (const auto &r : requests(true))
            loggedOut = loggedOut || r.target == "/api/call/logout?token=" + firstToken;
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
    // The same count before and after shows that the missing role is noticed without a request. A
    // late logout cannot disturb the comparison, since requests() leaves logouts out.
    size_t before = requests().size();
    MediaClient::instance()->getMediaObjectSets(&status, &sets);
    EXPECT_EQ(status.code, 10100);
    EXPECT_EQ(status.message, "No role defined");
    EXPECT_EQ(requests().size(), before);
}

// Waits for a request of the client interface and hands back its record.
struct Waited {
    // A null handle gives a null result instead of a wait, so the tests check result before
    // reading it. The handle is what gets destroyed at the end, so result must not be used once
    // this object is gone.
    explicit Waited(qn_asynch_result_t *h)
        : handle(h), result(h ? qn_asynch_result_get(h, 20000) : nullptr) {}
    ~Waited() {
        if (handle != nullptr) qn_asynch_result_destroy(handle);
    }
    // A copy would hold the same handle and destroy it a second time.
    Waited(const Waited &) = delete;
    Waited &operator=(const Waited &) = delete;
    // Walks a list that ends with a null pointer; a null result or null data gives an empty
    // vector. Keys and values are cast to text, so it must not be used on a list of objects, whose
    // values are lists themselves. The vector keeps order and repeats, so comparing it checks the
    // order too.
    std::vector<std::pair<std::string, std::string>> textPairs() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; result != nullptr && result->data != nullptr && result->data[i] != nullptr; ++i)
            out.emplace_back(static_cast<const char *>(result->data[i]->key),
                             static_cast<const char *>(result->data[i]->value));
        return out;
    }
    qn_asynch_result_t *handle;
    qn_result_t *result;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(Session, GeoPositionsFilteredAndUnfilteredInIdentifierOrder) {
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    // Holding the shared pointer keeps the client alive while its raw pointer is passed to the
    // calls below.
    std::shared_ptr<qn_client> client = MediaClient::instance()->client();
    sim_->control("POST", "/_control/reset");

    // Without identifiers only dynamically calibrated objects count: 501
    // (static) and 502 (no calibration) are left out, 503 and 506 have no
    // position; a later "static" does not undo 505, taken before it.
    {
        Waited all(qn_client_get_geo(client.get(), nullptr, 0));
        ASSERT_NE(all.result, nullptr);
        ASSERT_EQ(all.result->code, 0) << all.result->message;
        // The scenario lists the added objects from 506 down to 501, so 504 ahead of 505 shows
        // that the result is sorted. 101 comes from the default scenario.
        EXPECT_EQ(all.textPairs(), (Pairs{{"101", "52.52,13.40"}, {"504", "4,4"}, {"505", "5,5"}}));
    }
    // With identifiers the calibration is not looked at; unknown identifiers
    // and objects without a position are left out. The strings may go as soon
    // as the request has started.
    {
        std::vector<std::string> wanted = {"505", "502", "999", "501", "503", "102"};
        std::vector<const char *> ids;
        for (const auto &w : wanted) ids.push_back(w.c_str());
        qn_asynch_result_t *h = qn_client_get_geo(client.get(), ids.data(), ids.size());
        // Overwrites the characters in place at the same length, so the pointers in ids stay valid
        // but now read "000". A client that looked at them late would match no object and return
        // an empty list.
        for (auto &w : wanted) w.assign(w.size(), '0');
        Waited some(h);
        ASSERT_NE(some.result, nullptr);
        ASSERT_EQ(some.result->code, 0) << some.result->message;
        EXPECT_EQ(some.textPairs(), (Pairs{{"501", "1,1"}, {"502", "2,2"}, {"505", "5,5"}}));
    }
    std::vector<Request> log = requests();
    ASSERT_EQ(log.size(), 2u);
    // Both queries send the same target without any identifiers, so the choice of objects is made
    // by the client from the full list.
    for (const auto &r : log)
        EXPECT_EQ(r.target.rfind("/api/call/getObjectList?withAttributes=true&token=", 0), 0u) << r.target;

    // A failed object list reaches the caller with its code and message.
    sim_->control(
        "POST", "/_control/fault",
        R"({"path":"/api/call/getObjectList","fail_code":503,"fail_status":503,"error":"Catalogue down","times":1})");
    Waited failed(qn_client_get_geo(client.get(), nullptr, 0));
    ASSERT_NE(failed.result, nullptr);
    EXPECT_EQ(failed.result->code, 10100);
    EXPECT_STREQ(failed.result->message, "Catalogue down");
    // The client's own code is 10100, while the server's status stays readable next to it.
    EXPECT_EQ(failed.result->server_status, 503);
    EXPECT_EQ(failed.result->data, nullptr);
}

// The tags of one event in the simulator's alert log.
std::string tagsOf(SimProcess *sim, const std::string &eventId) {
    cJSON *root = cJSON_Parse(sim->control("GET", "/_control/events").c_str());
    std::string tags = "?";
    cJSON *event = nullptr;
    cJSON_ArrayForEach(event, root) {
        if (eventId != cJSON_GetStringValue(cJSON_GetObjectItem(event, "eventId"))) continue;
        tags.clear();
        cJSON *tag = nullptr;
        cJSON_ArrayForEach(tag, cJSON_GetObjectItem(event, "tagList")) tags +=
            (tags.empty() ? "" : ",") + std::to_string(tag->valueint);
    }
    cJSON_Delete(root);
    return tags;
}

// Inserts tags into the body as raw JSON, so the argument has to be an array such as "[3]". The
// identifier is copied into a std::string before the tree that owns its text is deleted.
std::string addEvent(SimProcess *sim, const char *tags) {
    cJSON *root = cJSON_Parse(
        sim->control("POST", "/_control/events", std::string(R"({"objid":"101","tags":)") + tags + "}")
            .c_str());
    std::string id = cJSON_GetStringValue(cJSON_GetObjectItem(root, "eventId"));
    cJSON_Delete(root);
    return id;
}

double panOf(SimProcess *sim, const char *objid) {
    cJSON *root = cJSON_Parse(sim->control("GET", "/_control/counters").c_str());
    // A missing object or counter gives NaN here. Comparisons with NaN are false, so the check
    // that the pan value fell then fails instead of passing by accident.
    double pan = cJSON_GetNumberValue(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "ptz"), objid), "pan"));
    cJSON_Delete(root);
    return pan;
}

// What each request puts on the wire, and that the server read it as meant.
TEST_F(Session, QueryStringsAndBodiesOnTheWire) {
    ResultStatus status;
    login(&status, "admin", "admin");
    ASSERT_EQ(status.code, 0) << status.message;
    MediaClient *f = MediaClient::instance();
    std::shared_ptr<qn_client> client = f->client();
    const long ts = static_cast<long>(std::time(nullptr)) - 30;
    // Each action below gets an event of its own, so none depends on what another did. Three
    // events also ensure that the unfiltered list is longer than the page of two asked for with
    // the filter.
    const std::string event3 = addEvent(sim_, "[3]"), event7 = addEvent(sim_, "[7]"),
                      event37 = addEvent(sim_, "[3]");
    const double panBefore = panOf(sim_, "102");

    // One request and its expected form on the wire. The calls capture the test's locals by
    // reference, so whatever they write to has to be declared before the table and outlive it.
    struct Case {
        const char *what;
        std::function<void(ResultStatus *)> call;
        std::string method, target, body;  // target (and body) before the session token
    };
    std::string text, objid = "unchanged";
    std::map<unsigned, corvane::media::Event> filtered, unfiltered;
    const Case cases[] = {
        {"snapshot at a time, full size, with metadata",
         [&](ResultStatus *st) { f->getSnapshot(st, "101", ts, 1, 1, &text); }, "GET",
         "/api/snapshot?objid=101&ts=" + std::to_string(ts) + "&metadata&", ""},
        {"snapshot at a time, downscaled",
         [&](ResultStatus *st) { f->getSnapshot(st, "101", ts, 0, 0, &text); }, "GET",
         "/api/snapshot?objid=101&ts=" + std::to_string(ts) + "&downscale&", ""},
        {"media URL with a start time only is live",
         [&](ResultStatus *st) { f->getMediaURL(st, &text, "101", "", 1767323045, 0, "", ""); }, "GET",
         "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101&", ""},
        {"media URL with an end time only is live",
         [&](ResultStatus *st) { f->getMediaURL(st, &text, "101", "", 0, 1767323105, "", ""); }, "GET",
         "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101&", ""},
        {"media URL with transcoding, dimensions and analytics",
         [&](ResultStatus *st) {
             // The media values are escaped one by one: "&x=1" inside the dimensions becomes
             // %26x%3D1 and cannot add a parameter. A request without a result is turned into -1,
             // so the loop's code check fails; the other direct client calls do the same.
             Waited w(qn_client_get_media_url(client.get(), "101", nullptr, 0, 0, "h264", "640x480&x=1", 3));
             st->code = w.result ? w.result->code : -1;
         },
         "GET",
         "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101&transcode=h264"
         "&dimensions=640x480%26x%3D1&analytics=3&",
         ""},
        {"PTZ command element",
         [&](ResultStatus *st) { f->performPTZCommand(st, "102", "step", "move=left"); }, "GET",
         "/ptz/cgi-bin/send_message.pl?data=%3CPTZ_Command%3Edo.ptz?dev=102%26mode=step%26move%3Dleft"
         "%3C/PTZ_Command%3E&",
         ""},
        {"events of a role with a filter",
         [&](ResultStatus *st) {
             std::string role = "21", filter = R"({"pagebreak":{"pagesize":2}})";
             f->getEvents(st, &filtered, role, filter);
         },
         "GET",
         "/elog-restful/api/v2/alertlog/"
         "eventList?role_id=21&filter=%7B%22pagebreak%22%3A%7B%22pagesize%22%3A2%7D%7D&",
         ""},
        {"events without role or filter",
         [&](ResultStatus *st) {
             // An empty role and an empty filter are left out altogether and not sent as empty
             // parameters, which is why "?" is followed directly by "&".
             std::string none;
             f->getEvents(st, &unfiltered, none, none);
         },
         "GET", "/elog-restful/api/v2/alertlog/eventList?&", ""},
        {"sets of every role",
         [&](ResultStatus *st) {
             // A null role leaves out roleid, in contrast to the catalogue test, where the facade
             // sends the chosen role.
             Waited w(qn_client_get_sets(client.get(), nullptr));
             st->code = w.result ? w.result->code : -1;
         },
         "GET", "/api/call/getObjectList?type=set&", ""},
        {"object attributes, escaped for JSON and the form",
         [&](ResultStatus *st) {
             // The list is destroyed only after Waited has fetched the result, so it stays in
             // place for the whole request. The note holds quotes and "&" to exercise both
             // escapings; it is read back from the server at the end of the test.
             qn_kv_t **list = qn_kv_list_create(1);
             list[0]->key = corvane::client::copyText("NOTE");
             list[0]->value = corvane::client::copyText("say \"hi\" & bye");
             Waited w(qn_client_set_object_attrs(client.get(), "504", list));
             qn_kv_list_destroy(list);
             st->code = w.result ? w.result->code : -1;
         },
         "POST", "/api/call/setAttributes",
         "obj=504&attributes={\"NOTE\":\"say%20%5C%22hi%5C%22%20%26%20bye\"}&"},
        {"event action of the alert log",
         [&](ResultStatus *st) {
             // This interface takes the event identifier as a number and the role as an argument,
             // where the facade takes the identifier as text and no role. The role goes into the
             // query, the comment into the body.
             Waited w(qn_client_submit_action(client.get(), std::stoi(event3), "ack", "21", "comment=seen"));
             st->code = w.result ? w.result->code : -1;
         },
         "POST", "/elog-restful/api/v2/alertlog/event/" + event3 + "/do-action/ack?roleid=21",
         "comment=seen&"},
        {"acknowledgment through the session",
         [&](ResultStatus *st) { f->submitEventAction(st, "ack", event37); }, "POST",
         "/api/call/submitAction", "name=ack&parameters={\"eventid\":\"" + event37 + "\"}&properties={}&"},
        {"clearing through the session", [&](ResultStatus *st) { f->submitEventAction(st, "clear", event7); },
         "POST", "/api/call/submitAction",
         "name=clear&parameters={\"eventid\":\"" + event7 + "\"}&properties={}&"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves exactly one request in the log for each case. The events, the session and the
        // stored attributes outlast the reset, as the checks after the loop rely on them.
        sim_->control("POST", "/_control/reset");
        ResultStatus st;
        c.call(&st);
        EXPECT_EQ(st.code, 0) << st.message;
        std::vector<Request> log = requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, c.method);
        // A GET carries the token at the end of its query, so its target is compared as a prefix.
        // A POST carries it in the body, so there the target has to match exactly and the body is
        // the prefix.
        if (c.method == "GET") {
            EXPECT_EQ(log[0].target.rfind(c.target + "token=", 0), 0u) << log[0].target;
        } else {
            EXPECT_EQ(log[0].target, c.target);
            EXPECT_EQ(log[0].body.rfind(c.body + "token=", 0), 0u) << log[0].body;
            // The event view's action declares its form as text; every other
            // form goes as the transfer library's form type.
            EXPECT_EQ(log[0].contentType, c.target == "/api/call/submitAction"
                                              ? "application/text;charset=UTF-8"
                                              : "application/x-www-form-urlencoded");
        }
    }

    // The server read them as meant.
    EXPECT_EQ(filtered.size(), 2u);
    // Without a filter there is no page limit, so more than the two events of the filtered call
    // must arrive.
    EXPECT_GT(unfiltered.size(), 2u);
    EXPECT_LT(panOf(sim_, "102"), panBefore);
    // Acknowledging adds 4 to an event tagged 3, by way of the alert log as well as the session,
    // and clearing adds 8 to one tagged 7.
    EXPECT_EQ(tagsOf(sim_, event3), "3,4");
    EXPECT_EQ(tagsOf(sim_, event37), "3,4");
    EXPECT_EQ(tagsOf(sim_, event7), "7,8");
    // Object 504 belongs to set 34, so fetching that set shows what the server stored for the
    // attribute sent in the loop.
    Waited geoObjects(qn_client_get_objects(client.get(), "34", nullptr));
    ASSERT_NE(geoObjects.result, nullptr);
    ASSERT_EQ(geoObjects.result->code, 0) << geoObjects.result->message;
    std::string note;
    for (size_t i = 0; geoObjects.result->data[i] != nullptr; ++i) {
        if (std::string(static_cast<const char *>(geoObjects.result->data[i]->key)) != "504") continue;
        // In this result each value is itself a list of attributes that ends with a null pointer,
        // so the search runs over two levels.
        auto **attributes = static_cast<qn_kv_t **>(geoObjects.result->data[i]->value);
        for (size_t a = 0; attributes[a] != nullptr; ++a)
            if (std::string(static_cast<const char *>(attributes[a]->key)) == "NOTE")
                note = static_cast<const char *>(attributes[a]->value);
    }
    EXPECT_EQ(note, "say \"hi\" & bye");

    // An action the event does not allow is refused with the server's text.
    f->submitEventAction(&status, "clear", event3);
    EXPECT_EQ(status.code, 10100);
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(tagsOf(sim_, event3), "3,4");

    // A registration answer without "obj" is a success that names no object.
    sim_->control("POST", "/_control/script",
                  R"({"path":"/api/call/addObject","status":200,"content_type":"application/json",)"
                  R"("body":"{\"code\":200}","times":1})");
    // objid still holds the marker set at the start of the test, so finding it unchanged shows
    // that the caller's string is not cleared when the answer names no object.
    corvane::media::PushMediaClient().registerDevice(&status, &objid, "HW-2", "Desk", "", "h264");
    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(objid, "unchanged");
}

}  // namespace
