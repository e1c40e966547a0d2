// The login from the server list to the main screen against corvane-sim:
// banner question, session, registration, catalogue, presence marking, and
// each step's failure resting at that step with its "Error" alert. The rules
// the steps apply (banner split, role names, set choice, phone names) are
// tables over the pure functions.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <set>

#include "Classes/EventsView.h"
#include "Classes/LoginController.h"
#include "Classes/ModalAlert.h"
#include "Classes/PresenceMarker.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SingleEventView.h"
#include "ViewerTestSupport.h"
#include "client/MediaClient.h"
#include "platform/ServerSettings.h"
#include "sim_process.h"

using namespace viewer_test;
namespace media = corvane::media;
namespace platform = corvane::platform;

namespace {

// ---- the rules, as tables ------------------------------------------------------

TEST(LoginRules, BannerSplit) {
    // Each row holds a body, then the title and message expected. The separator belongs to neither
    // half, and only its first occurrence splits, so the second row keeps "Authorised\n\nuse
    // only." whole. The line ends "\r\n\r\n", "\n\n" and "\n\r\n\r" all count as separators.
    // Without one, the whole body is the message and the title stays empty.
    struct Case {
        QByteArray body;
        QString title, message;
    } cases[] = {
        {"Notice\r\n\r\nAuthorised use only.", "Notice", "Authorised use only."},
        {"Notice\n\nAuthorised\n\nuse only.", "Notice", "Authorised\n\nuse only."},
        {"Notice\n\r\n\rText", "Notice", "Text"},
        // The first separator of the list that occurs wins, not the earliest.
        {"A\n\nB\r\n\r\nC", "A\n\nB", "C"},
        {"No separator at all", "", "No separator at all"},
        // Bytes that are not UTF-8 are shown as replacement characters.
        {"T\r\n\r\nbad \xff\xfe end", "T", QStringLiteral("bad \uFFFD\uFFFD end")},
    };
    for (const Case &c : cases) {
        const auto banner = LoginController::splitBanner(c.body);
        EXPECT_EQ(banner.title, c.title) << c.body.toStdString();
        EXPECT_EQ(banner.message, c.message) << c.body.toStdString();
    }
}

// The word is matched without regard to case, and only its first occurrence goes. The blanks
// around it stay, so "role admin" becomes " admin" with its leading space. It need not stand
// alone: "Rolerole" leaves "role". "Controller" is unchanged because it holds "roll", not "role".
TEST(LoginRules, RoleNamesLoseTheFirstRoleWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"Operator Role", "Operator "}, {"role admin", " admin"}, {"Role Role", " Role"},
        {"Guards", "Guards"},           {"Rolerole", "role"},     {"Controller", "Controller"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(LoginController::trimRoleName(in), out) << in;
}

// chooseObjectsSet() does two things in one call: it erases the "All Audio" sets from the map it
// is given and returns the key of the set to show. A set named with "All Cameras" is preferred,
// and the last such key wins, so keys 1 and 3 give "3". With no such set the first key of the map
// as it came in is returned, and an empty map gives "".
TEST(LoginRules, CurrentSetChoice) {
    using Sets = std::map<std::string, media::MediaObjectsSet>;
    // Only the name is filled in, since the choice under test turns on names. The std::map keeps
    // its keys sorted, which is why keysLeft can be written as a plain ordered list.
    auto sets = [](std::initializer_list<std::pair<const char *, const char *>> list) {
        Sets s;
        for (auto [key, name] : list) s[key].name = name;
        return s;
    };
    struct Case {
        Sets in;
        std::string current;
        std::vector<std::string> keysLeft;
    } cases[] = {
        {sets({{"1", "All Audio"}, {"2", "All Cameras"}, {"3", "Lobby cameras"}}), "2", {"2", "3"}},
        {sets({{"1", "Doors"}, {"2", "Front cameras"}}), "1", {"1", "2"}},
        {sets({{"1", "All Cameras"}, {"2", "Lobby"}, {"3", "All Cameras 2"}}), "3", {"1", "2", "3"}},
        {sets({{"1", "All Audio"}, {"2", "Yard"}}), "1", {"2"}},  // the first key, although it went
        {sets({}), "", {}},
    };
    // The loop takes each case by non-const reference because the call changes c.in. The keys are
    // collected after it, so they show what the call left behind.
    for (Case &c : cases) {
        EXPECT_EQ(LoginController::chooseObjectsSet(c.in), c.current);
        std::vector<std::string> keys;
        for (const auto &[k, s] : c.in) keys.push_back(k);
        EXPECT_EQ(keys, c.keysLeft);
    }
}

TEST(LoginRules, PhoneNamesAndFormats) {
    const std::pair<QString, std::string> names[] = {
        {QStringLiteral("Anna\u2019s phone"), "Anna`s phone"},
        {QStringLiteral("Anna\u2019s \u2019x\u2019"), "Anna`s \\u2019x\\u2019"},
        {QStringLiteral("caf\u00e9 \u65e5"), "caf\\u00e9 \\u65e5"},
        {QStringLiteral("plain"), "plain"},
    };
    for (const auto &[in, out] : names) EXPECT_EQ(LoginController::escapePhoneName(in), out);
    // The two listed phone models get "mjpg". The other strings, "unknown" among them, fall to
    // "h264", so an unrecognised model still has a format.
    EXPECT_EQ(LoginController::mediaFormatFor("iPhone1,1"), "mjpg");
    EXPECT_EQ(LoginController::mediaFormatFor("iPhone1,2"), "mjpg");
    EXPECT_EQ(LoginController::mediaFormatFor("x86_64"), "h264");
    EXPECT_EQ(LoginController::mediaFormatFor("unknown"), "h264");

    // An unset phone name and an empty one are treated alike: both fall back to the host name
    // passed in. The number has a fixed fallback, the text "none".
    platform::GeneralSettings general;
    EXPECT_EQ(general.registrationName("host"), "host");
    EXPECT_EQ(general.registrationNumber(), "none");
    general.phoneName = "";
    EXPECT_EQ(general.registrationName("host"), "host");
    general.phoneName = "mine";
    general.phoneNumber = "555";
    EXPECT_EQ(general.registrationName("host"), "mine");
    EXPECT_EQ(general.registrationNumber(), "555");
}

TEST(LoginRules, DeviceIdentifierHidesTheMachineId) {
    ensureApplication();
    TempDir dir;
    const std::string path = (dir.path() / "machine-id").string();
    // The path lies in a fresh temporary directory and nothing has written it yet, so this call
    // meets a missing file and must answer with an empty string instead of failing.
    EXPECT_EQ(LoginController::deviceIdentifier(path), "");  // missing file
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0123456789abcdef0123456789abcdef\n", f);
    fclose(f);
    const std::string id = LoginController::deviceIdentifier(path);
    // 36 characters are 32 hex digits and 4 hyphens. The identifier must not contain the first 16
    // digits of the file, which are also its last 16, and must come out the same on a second call,
    // so it has to be derived from the file and not drawn at random.
    EXPECT_EQ(id.size(), 36u);  // a UUID
    EXPECT_EQ(id.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(LoginController::deviceIdentifier(path), id);
}

// ---- against the simulated server -----------------------------------------------

int counter(corvane::test::SimProcess &sim, const char *name) {
    // An answer that is not a JSON object, or one without this counter, yields -1. A test can
    // therefore tell a missing counter from one that stands at zero.
    return QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/counters")))
        .object()
        .value(QLatin1String(name))
        .toInt(-1);
}

int requestsTo(corvane::test::SimProcess &sim, const QString &pathPrefix) {
    const QJsonArray all =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/requests"))).array();
    int n = 0;
    // Each comparison adds 0 or 1. Matching by prefix also counts targets that carry a query
    // string, while "/api/call/login" does not match "/api/call/logout". An answer that cannot be
    // parsed gives an empty array and so a count of 0.
    for (const QJsonValue &r : all) n += r.toObject().value("target").toString().startsWith(pathPrefix);
    return n;
}

// The order of the members matters. They are destroyed from the last to the first, so the answerer
// goes before the viewer, the viewer before its settings directory, and the simulator last. flow
// is a raw pointer fetched from the viewer on each launch(), so it must not be used between
// discard() and the next launch().
struct LoginFixture : ::testing::Test {
    corvane::test::SimProcess sim;
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<LaunchedViewer> v;
    std::unique_ptr<QuestionAnswerer> answerer;
    LoginController *flow = nullptr;

    // A server record for the simulator (plain HTTP, admin/admin) made the
    // current server; `change` edits the record's fields before the launch.
    void launch(std::function<void(platform::PropertyDictionary &)> change = {}, bool camera = false,
                std::optional<int> frequency = std::nullopt) {
        v = std::make_unique<LaunchedViewer>(dir->path());
        platform::ServerEdit edit = adminServer(sim.address(), sim.httpPort());
        edit.caFile = sim.caFile();
        edit.frequency = frequency;
        // Fatal assertions need a function that returns void, which is why launch() hands nothing
        // back to its caller. The record has to be stored before it can be selected, and both have
        // to be done before the edit below looks it up.
        ASSERT_TRUE(v->settings->servers().storeServer(std::nullopt, edit).ok());
        ASSERT_TRUE(v->settings->servers().selectServer(sim.address()).ok());
        if (change) {
            // The record is edited in the raw settings dictionary, where it is found under the
            // simulator's address. That address is the key of the entry, so `change` may even
            // erase the address field inside the record and the entry is still there under its
            // key.
            ASSERT_TRUE(v->settings->defaults()
                            .update([&](platform::PropertyDictionary &values) {
                                auto &servers = *values[platform::defaults_key::kAllServers].dictionary();
                                change(*servers[sim.address()].dictionary());
                                return platform::Status{};
                            })
                            .ok());
        }
        flow = v->delegate->loginController();
        ASSERT_NE(flow, nullptr);
        // Set explicitly in every launch, so that the registration step and the "Stream" segment
        // depend on the test and not on whether the machine running it has a camera.
        flow->setHasCamera(camera);
    }

    // Drops the viewer and its settings for a fresh launch.
    void discard() {
        // The order is deliberate: the answerer goes first so that it does not react to alerts
        // being closed, the alerts are closed while the viewer still exists, and the old directory
        // is replaced only after the viewer built on it is gone.
        answerer.reset();
        closeAllAlerts();
        v.reset();
        dir = std::make_unique<TempDir>();
    }

    // Picks the current server in the list; the banner question, when one
    // comes, is answered with `answer` (and seen by `inspect` first).
    void pickServer(const QString &answer = QStringLiteral("Accept"),
                    std::function<void(QMessageBox *)> inspect = {}) {
        ASSERT_NE(v->main->serversListViewController(), nullptr);
        // The answerer is in place before the login starts, since the question can come up while
        // loginFromServerList() is still at work. Assigning it also drops the answerer of an
        // earlier pick, so answered() counts from zero again.
        answerer = std::make_unique<QuestionAnswerer>(answer, std::move(inspect));
        v->main->loginFromServerList();
    }

    // Both conditions are needed, since the main view alone could show while the login view still
    // lies over it. isHidden() tells whether the widget itself was hidden, whatever the state of
    // its parents.
    bool mainShown(int ms = 60000) {
        return waitFor(
            [&] { return !v->main->mainContentView->isHidden() && v->main->loginView->isHidden(); }, ms);
    }
};

TEST_F(LoginFixture, AcceptedBannerLogsInAndBuildsTheMainScreen) {
    launch();
    const int loginsBefore = counter(sim, "logins");
    // The starting values are ones the checks below do not accept, so they fail if the question
    // never came. The question is expected at phase 0 with the progress at 20.
    int phaseAsked = -2, progressAsked = -1;
    pickServer(QStringLiteral("Accept"), [&](QMessageBox *) {
        phaseAsked = v->main->loginPhase;
        progressAsked = v->main->loginProgressView->value();
    });
    ASSERT_TRUE(mainShown()) << answerer->problem().toStdString();
    EXPECT_EQ(answerer->answered(), 1);
    EXPECT_EQ(answerer->lastTitle(), QStringLiteral("Notice"));
    EXPECT_EQ(answerer->lastText(), QStringLiteral("Authorised use only."));
    EXPECT_EQ(phaseAsked, 0);
    EXPECT_EQ(progressAsked, 20);
    // The count is compared with the one taken before the login, so exactly one session may have
    // been opened for it.
    EXPECT_EQ(counter(sim, "logins"), loginsBefore + 1);
    EXPECT_FALSE(v->main->roles.empty());
    EXPECT_FALSE(v->main->cameras.empty());
    ASSERT_FALSE(v->main->sets.empty());
    for (const auto &[k, s] : v->main->sets) EXPECT_EQ(s.name.find("All Audio"), std::string::npos);
    EXPECT_EQ(v->main->sets.count(v->main->currentObjectsSet), 1u);
    EXPECT_EQ(v->main->loginProgressView->value(), 100);
    // The role is held in two places, the window and the shared media client, and they must agree.
    // The button shows the name found under that role and is enabled only when there is another
    // role to switch to.
    EXPECT_EQ(v->main->currentRole, media::MediaClient::instance()->getUserRole());
    EXPECT_EQ(v->main->roleButton->text().toStdString(), v->main->roles.at(v->main->currentRole).name);
    EXPECT_EQ(v->main->roleButton->isEnabled(), v->main->roles.size() > 1);
    // No camera on this machine, no "Stream".
    EXPECT_EQ(v->main->actionItemsControl->numberOfSegments(), 2);
    EXPECT_EQ(v->main->actionItemsControl->selectedSegmentIndex(), 0);
    // The simulator's logo is a picture: it is kept in the record.
    platform::ServerRecord record;
    ASSERT_TRUE(v->settings->servers().currentServer(record).ok());
    EXPECT_TRUE(record.logo().has_value());
    EXPECT_TRUE(v->main->loginLogo->property("logoFromServer").toBool());
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

TEST_F(LoginFixture, DeclineOpensNoSessionAndReturnsToTheList) {
    launch();
    const int loginsBefore = counter(sim, "logins");
    pickServer(QStringLiteral("Decline"));
    ASSERT_TRUE(waitFor([&] { return answerer->answered() == 1; }, 30000))
        << answerer->problem().toStdString();
    ASSERT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }, 10000));
    // That something does not happen can only be checked after giving it time. A login request
    // wrongly sent after the answer would arrive within this pause and show in the checks below.
    QTest::qWait(300);
    EXPECT_EQ(counter(sim, "logins"), loginsBefore);
    EXPECT_EQ(requestsTo(sim, "/api/call/login"), 0);
    EXPECT_EQ(v->main->loginPhase, 0);
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

// A missing banner means there are no terms to accept, so the flow goes straight on to the
// session. The answerer is installed all the same and must end with no answers. The banner is
// asked for exactly once: a 404 is not retried.
TEST_F(LoginFixture, A404BannerLogsInWithoutAQuestion) {
    sim.control("POST", "/_control/script",
                R"({"path":"/sdi/login/banner-dod-small.htm","status":404,"times":0})");
    launch();
    pickServer();
    ASSERT_TRUE(mainShown());
    EXPECT_EQ(answerer->answered(), 0);
    EXPECT_EQ(requestsTo(sim, "/sdi/login/banner-dod-small.htm"), 1);
    EXPECT_EQ(requestsTo(sim, "/api/call/login"), 1);
}

TEST_F(LoginFixture, DamagedLogoKeepsTheBuiltInOneAndTheStoredOne) {
    sim.control("POST", "/_control/script",
                R"({"path":"/sdi/global/img/logo.png","status":200,"body":"not a picture","times":0})");
    // These bytes are not a picture either. Finding them unchanged in the record shows that the
    // damaged download was not written over them, and a pixmap that is not null shows that the
    // login view still has a logo to display.
    const QByteArray stored = "stored logo bytes";
    launch([&](platform::PropertyDictionary &r) {
        r[platform::server_field::kLogo] =
            platform::PropertyValue(platform::Bytes(stored.begin(), stored.end()));
    });
    pickServer();
    ASSERT_TRUE(mainShown());
    // Without this check the test would also pass if the logo had never been requested. More than
    // one request is allowed.
    EXPECT_GE(requestsTo(sim, "/sdi/global/img/logo.png"), 1);
    platform::ServerRecord record;
    ASSERT_TRUE(v->settings->servers().currentServer(record).ok());
    ASSERT_TRUE(record.logo().has_value());
    EXPECT_EQ(*record.logo(), platform::Bytes(stored.begin(), stored.end()));
    EXPECT_FALSE(v->main->loginLogo->property("logoFromServer").toBool());
    EXPECT_FALSE(v->main->loginLogo->pixmap().isNull());
}

// Each failing step shows one "Error" alert with the server's text and rests
// at its step. A login that fails after it opened its session logs that
// session out; a reload of the main screen that fails keeps its session.
TEST_F(LoginFixture, FailuresRestAtTheirStep) {
    // A row describes one failure and the state it must leave. The values of restsAt follow the
    // steps: 0 for the address and the session, 1 for the registration, 3 for the sets and 4 for
    // the resource tree.
    struct Row {
        const char *name;
        std::vector<std::pair<const char *, const char *>>
            faults;      // (operation, rule) once logged in or at once
        bool reload;     // the faults come after a full login, then a refresh (step 3)
        bool noAddress;  // the record has no address
        bool camera;
        int restsAt;
        // When this is empty the wording is left open and the alert only has to say something. The
        // garbage row uses this.
        QString shownText;
        // Also true for the refused session: the row expects a logout request even though the
        // login itself was answered with an error.
        bool loggedOut;
    } rows[] = {
        {"no address", {}, false, true, false, 0, QStringLiteral("Application is not configured"), false},
        {"session refused",
         {{"/_control/fault",
           R"({"path":"/api/call/login","fail_code":500,"fail_status":500,"error":"server down"})"}},
         false,
         false,
         false,
         0,
         QStringLiteral("server down"),
         true},
        {"registration refused",
         {{"/_control/fault",
           R"({"path":"/api/call/addObject","fail_code":500,"fail_status":500,"error":"no more cameras"})"}},
         false,
         false,
         true,
         1,
         QStringLiteral("no more cameras"),
         true},
        {"sets refused on a refresh",
         {{"/_control/fault",
           R"({"path":"/api/call/getObjectList?type=set","fail_code":500,"fail_status":500,"error":"sets unavailable"})"}},
         true,
         false,
         false,
         3,
         QStringLiteral("sets unavailable"),
         false},
        {"tree refused on a refresh",
         {{"/_control/fault",
           R"({"path":"/api/call/getResourceTree","fail_code":500,"fail_status":500,"error":"tree broken"})"}},
         true,
         false,
         false,
         4,
         QStringLiteral("tree broken"),
         false},
        {"tree refused",
         {{"/_control/fault",
           R"({"path":"/api/call/getResourceTree","fail_code":500,"fail_status":500,"error":"tree broken"})"}},
         false,
         false,
         false,
         4,
         QStringLiteral("tree broken"),
         true},
        {"no roles",
         {{"/_control/script",
           R"({"path":"/api/call/getResourceTree","status":200,"content_type":"application/json","body":"{\"code\":200,\"role\":{\"obj\":\"21\",\"name\":\"Administrators\"},\"roles\":{},\"sets\":{},\"objects\":{}}","times":0})"}},
         false,
         false,
         false,
         4,
         QStringLiteral("User has no roles defined"),
         true},
        {"tree answered with garbage",
         {{"/_control/script",
           R"({"path":"/api/call/getResourceTree","status":200,"content_type":"application/json","body":"{\"code\":200,\"resourceTree\":[1,","times":0})"}},
         false,
         false,
         false,
         4,
         QString(),
         true},
    };
    bool first = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The simulator is shared by all rows, so the faults of the row before must be removed
        // before the next viewer starts. The viewer, in contrast, is replaced completely by
        // discard().
        sim.control("POST", "/_control/reset", "{}");
        if (!first) discard();
        first = false;
        // These faults have to be in force before the launch in order to strike the first login.
        // Reload rows install theirs further down, since here they would stop the full login those
        // rows begin with.
        if (!row.reload)
            for (const auto &[operation, rule] : row.faults) sim.control("POST", operation, rule);
        launch(
            [&](platform::PropertyDictionary &r) {
                // Registration is switched on in every row, so the camera flag of the row decides
                // whether that step has anything to do. Only the row that refuses addObject sets
                // it.
                r[platform::server_field::kPherix] = "YES";
                if (row.noAddress) r.erase(platform::server_field::kAddress);
            },
            row.camera, 3);
        pickServer();
        int logoutsBefore = requestsTo(sim, "/api/call/logout");
        std::map<std::string, media::MediaObjectsSet> setsBefore;
        std::set<std::string> rolesBefore, camerasBefore;
        std::string roleBefore;
        int cellsBefore = 0;
        if (row.reload) {
            // A reload needs a complete main screen to start from. What it shows is recorded now,
            // before the faults are installed, and compared after the failure.
            ASSERT_TRUE(mainShown());
            QTest::qWait(300);  // an earlier session's logout, if any, has arrived
            logoutsBefore = requestsTo(sim, "/api/call/logout");
            setsBefore = v->main->sets;
            for (const auto &[id, role] : v->main->roles) rolesBefore.insert(id);
            for (const auto &[id, camera] : v->main->cameras) camerasBefore.insert(id);
            roleBefore = v->main->currentRole;
            cellsBefore = int(v->main->cameraCells().size());
            // With no cells at the start, the later comparison of cell counts would hold without
            // proving anything.
            ASSERT_GT(cellsBefore, 0);
            for (const auto &[operation, rule] : row.faults) sim.control("POST", operation, rule);
            v->main->isCamerasViewEnabled(false);
            // login() carries on from loginPhase, so 3 makes it start with the sets and skip the
            // banner, session and registration. When the sets load and the tree is refused, it has
            // moved on and rests at 4.
            v->main->loginPhase = 3;
            v->main->login();
        }
        ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 60000))
            << answerer->problem().toStdString();
        // The first alert ends the wait above. This pause leaves time for a second one to appear,
        // which the exact count of one would then catch.
        QTest::qWait(200);
        ASSERT_EQ(alertsTitled(QStringLiteral("Error")).size(), 1);
        const QString shown = alertsTitled(QStringLiteral("Error")).first()->text();
        EXPECT_FALSE(shown.isEmpty());
        if (!row.shownText.isEmpty()) {
            EXPECT_TRUE(shown.contains(row.shownText)) << shown.toStdString();
        }
        EXPECT_EQ(v->main->loginPhase, row.restsAt);
        EXPECT_FALSE(flow->busy());
        EXPECT_EQ(v->main->disableGUIView, nullptr);
        if (row.reload) {
            // The main screen stays as it was, on its session, with its role
            // selected again and the whole catalogue it had: every cell and
            // every event keeps its camera.
            EXPECT_FALSE(v->main->mainContentView->isHidden());
            EXPECT_EQ(v->main->sets.size(), setsBefore.size());
            // Equal sizes are not enough: each earlier set must be there under its key with the
            // same objects. Roles and cameras are compared by their identifiers below.
            for (const auto &[id, set] : setsBefore) {
                ASSERT_EQ(v->main->sets.count(id), 1u) << id;
                EXPECT_EQ(v->main->sets.at(id).objects, set.objects) << id;
            }
            std::set<std::string> rolesAfter, camerasAfter;
            for (const auto &[id, role] : v->main->roles) rolesAfter.insert(id);
            for (const auto &[id, camera] : v->main->cameras) camerasAfter.insert(id);
            EXPECT_EQ(rolesAfter, rolesBefore);
            EXPECT_EQ(camerasAfter, camerasBefore);
            EXPECT_EQ(v->main->currentRole, roleBefore);
            EXPECT_EQ(media::MediaClient::instance()->getUserRole(), roleBefore);
            EXPECT_EQ(int(v->main->cameraCells().size()), cellsBefore);
            // The session has survived: the client still exists and no logout has been added since
            // the count taken just before the reload.
            EXPECT_NE(media::MediaClient::instance()->client(), nullptr);
            EXPECT_EQ(requestsTo(sim, "/api/call/logout"), logoutsBefore);
        } else {
            EXPECT_FALSE(v->main->loginView->isHidden());
            EXPECT_TRUE(v->main->mainContentView->isHidden());
        }
        if (row.loggedOut) {
            EXPECT_EQ(media::MediaClient::instance()->client(), nullptr);
            // The client is gone from the window's side at once, but the logout travels on its
            // own, so its arrival is waited for. It is measured against a count taken earlier,
            // because a logout from the previous row may arrive after the reset.
            EXPECT_TRUE(waitFor([&] { return requestsTo(sim, "/api/call/logout") > logoutsBefore; }, 20000));
            // Every row is launched with a frequency of 3, so marking is switched on by the
            // settings and its absence here is due to the failed login.
            EXPECT_FALSE(flow->presenceMarker().running());
        }
        if (row.noAddress) {
            EXPECT_EQ(requestsTo(sim, "/api/call/login"), 0);
        }
        // A refused registration raises a second alert under its own title, next to the single
        // "Error" counted above, and leaves the feature switched off.
        if (row.restsAt == 1) {
            EXPECT_FALSE(v->main->TolvoEnabled);
            EXPECT_FALSE(alertsTitled(QStringLiteral("Tolvo configuration failed")).isEmpty());
        }
        // A first login that fails at the tree must leave no part of a catalogue behind. A failed
        // reload keeps the old one instead, which the block for reloads checks.
        if (row.restsAt == 4 && !row.reload) {
            EXPECT_TRUE(v->main->roles.empty());
            EXPECT_TRUE(v->main->cameras.empty());
        }
        // "OK" returns to the server list while the login view is up.
        QTest::mouseClick(alertsTitled(QStringLiteral("Error")).first()->buttons().first(), Qt::LeftButton);
        // After a failed reload the main screen is still in front, so "OK" only closes the alert
        // and no server list is expected.
        if (!row.reload) {
            EXPECT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }, 5000));
        }
    }
}

TEST_F(LoginFixture, RegistrationWhenAskedAndTheStreamSegment) {
    // Both rounds have a camera, so the setting alone makes the difference: with "YES" there is
    // one addObject request, an object identifier and a third segment; with "NO" there are none of
    // these and two segments.
    for (bool registers : {true, false}) {
        SCOPED_TRACE(registers ? "Pherix YES" : "Pherix NO");
        sim.control("POST", "/_control/reset", "{}");
        if (v) discard();
        launch(
            [&](platform::PropertyDictionary &r) {
                r[platform::server_field::kPherix] = registers ? "YES" : "NO";
            },
            true);
        pickServer();
        ASSERT_TRUE(mainShown());
        EXPECT_EQ(requestsTo(sim, "/api/call/addObject"), registers ? 1 : 0);
        EXPECT_EQ(v->main->TolvoEnabled, registers);
        EXPECT_EQ(v->main->TolvoObjId.empty(), !registers);
        EXPECT_EQ(v->main->actionItemsControl->numberOfSegments(), registers ? 3 : 2);
    }
}

TEST_F(LoginFixture, PresenceIsMarkedAtOnceAndAfterTheInterval) {
    launch({}, false, 3);
    // Set before the login so that the marker starts with it. At 1.5 seconds the second mark falls
    // well within the 20 seconds allowed for it.
    flow->setPositionMarkingInterval(std::chrono::milliseconds(1500));
    const int before = counter(sim, "presence");
    pickServer();
    ASSERT_TRUE(waitFor([&] { return counter(sim, "presence") >= before + 1; }, 30000));
    EXPECT_TRUE(flow->presenceMarker().running());
    ASSERT_TRUE(waitFor([&] { return counter(sim, "presence") >= before + 2; }, 20000));
    // The request names its content type although it has no body.
    const QJsonArray all =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/requests"))).array();
    // The loop skips every other request, so without this flag a log that holds no presence
    // request would pass unnoticed.
    bool seen = false;
    for (const QJsonValue &r : all) {
        const QJsonObject o = r.toObject();
        if (o.value("target").toString() != QStringLiteral("/usr/banner-small.txt")) continue;
        seen = true;
        EXPECT_EQ(o.value("headers").toObject().value("content-type").toString(),
                  QStringLiteral("charset=UTF-8"));
    }
    EXPECT_TRUE(seen);
}

TEST_F(LoginFixture, FrequencyZeroMarksNothing) {
    // A frequency of zero turns marking off altogether: the marker does not run and not even the
    // first mark, which otherwise comes at once, is sent.
    launch({}, false, 0);
    pickServer();
    ASSERT_TRUE(mainShown());
    QTest::qWait(300);
    EXPECT_FALSE(flow->presenceMarker().running());
    EXPECT_EQ(requestsTo(sim, "/usr/banner-small.txt"), 0);
}

TEST_F(LoginFixture, TheWindowStaysResponsiveWhileTheServerHoldsItsAnswers) {
    sim.control("POST", "/_control/fault", R"({"path":"/api/call/","delay_ms":3000})");
    launch();
    // A 50 ms timer keeps firing while the session login waits on the
    // server (two held answers: at least 6 s of waiting).
    int ticks = 0;
    QTimer timer;
    // The timer fires from the event loop of the window's own thread. A step that blocked that
    // thread would stop the ticks, so counting them measures whether the window can still react.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    pickServer();
    ASSERT_TRUE(waitFor([&] { return answerer->answered() == 1; }, 30000))
        << answerer->problem().toStdString();
    ASSERT_TRUE(waitFor([&] { return flow->busy(); }, 30000));
    const int atStart = ticks;
    // Ten ticks of 50 ms take about half a second, far less than the 3 seconds for which a single
    // answer is held. The flow must therefore still be busy and at phase 0 afterwards.
    ASSERT_TRUE(waitFor([&] { return ticks >= atStart + 10; }, 5000));
    EXPECT_TRUE(flow->busy());  // the ticks came while the step was waiting
    EXPECT_EQ(v->main->loginPhase, 0);
    // Every call under "/api/call/" is delayed, the catalogue included, so the whole login gets
    // more time than the usual minute.
    ASSERT_TRUE(mainShown(90000));
}

// Escape and closing the banner question are no answer to the server's
// terms: both decline, as the "Decline" button does.
TEST_F(LoginFixture, DismissingTheBannerQuestionDeclines) {
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "closed");
        sim.control("POST", "/_control/reset", "{}");
        if (v) discard();
        launch();
        int dismissed = 0;
        QTimer dismisser;
        // The question runs its own event loop while it is open, so it is dismissed from a timer
        // that keeps firing inside that loop.
        QObject::connect(&dismisser, &QTimer::timeout, [&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                QList<QMessageBox *> boxes = top->findChildren<QMessageBox *>(QStringLiteral("modalAlert"));
                // findChildren() looks only below a widget, never at the widget itself, so a box
                // that is itself a top-level window has to be added by hand.
                if (auto *own = qobject_cast<QMessageBox *>(top); own && own->objectName() == "modalAlert")
                    boxes << own;
                for (QMessageBox *box : boxes) {
                    if (!box->isVisible() || box->property("dismissedByTest").toBool()) continue;
                    // Marked before it is closed, so that a box still visible at the next tick is
                    // not counted again. The test waits for exactly one dismissal.
                    box->setProperty("dismissedByTest", true);
                    ++dismissed;
                    if (escape) {
                        QTest::keyClick(box, Qt::Key_Escape);
                    } else {
                        box->close();
                    }
                    // Closing a box can destroy widgets that the lists being walked still point
                    // to, so the walk ends here and the next tick builds fresh lists.
                    return;
                }
            }
        });
        dismisser.start(20);
        // pickServer() is bypassed on purpose: its answerer would press a button and the question
        // would never be dismissed.
        v->main->loginFromServerList();
        ASSERT_TRUE(waitFor([&] { return dismissed == 1; }, 30000));
        ASSERT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }, 10000));
        EXPECT_EQ(requestsTo(sim, "/api/call/login"), 0);
        EXPECT_EQ(v->main->loginPhase, 0);
        EXPECT_FALSE(flow->busy());
        EXPECT_TRUE(v->main->mainContentView->isHidden());
    }
}

// A banner of a megabyte, one line without a break: asked about as plain
// text in a box that fits the window, the rest behind "Show Details...",
// and the login goes on once accepted.
TEST_F(LoginFixture, AHugeBannerIsAskedAboutInABoxThatFitsAndTheLoginGoesOn) {
    sim.control("POST", "/_control/script",
                R"({"path":"/sdi/login/banner-dod-small.htm","status":200,"content_type":"text/html",)"
                R"("body_size":1048576,"times":0})");
    launch();
    // Starts with the format that is not wanted, so the check for plain text fails if the question
    // was never seen. The box is examined while it is open, since it may not exist after the login
    // has gone on.
    Qt::TextFormat format = Qt::RichText;
    QString shown, details;
    QSize size;
    pickServer(QStringLiteral("Accept"), [&](QMessageBox *box) {
        format = box->textFormat();
        shown = box->text();
        details = box->detailedText();
        size = box->sizeHint();
    });
    ASSERT_TRUE(mainShown()) << answerer->problem().toStdString();
    EXPECT_EQ(answerer->answered(), 1);
    EXPECT_EQ(format, Qt::PlainText);
    // The box shows the beginning (with break opportunities in the long
    // line); the details hold what was read.
    EXPECT_LE(QString(shown).remove(QChar(0x200B)).size(), ModalAlert::kShownCharacters + 1);
    // The body of 1,048,576 bytes is read only up to this limit. Sizes in characters and in bytes
    // agree here because each byte becomes one character, and without a separator all of it
    // belongs to the message.
    EXPECT_EQ(details.size(), LoginController::kMaxBannerBytes);
    // It fits on the screen, buttons included.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_LE(size.height(), screen.height()) << size.width() << "x" << size.height();
    EXPECT_LE(size.width(), screen.width()) << size.width() << "x" << size.height();
}

// Markup in the banner is shown as it is written, never rendered.
TEST(ModalAlertQuery, ShowsMarkupAsPlainText) {
    ensureApplication();
    QString text;
    Qt::TextFormat format = Qt::RichText;
    // queryWith() does not return until the question is answered, so the timer is armed beforehand
    // and fires while the box is open. It copies what the box shows and then presses a button to
    // let the call return.
    QTimer::singleShot(100, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box == nullptr || box->objectName() != QLatin1String("modalAlert") || !box->isVisible())
                continue;
            text = box->text();
            format = box->textFormat();
            box->buttons().first()->click();
        }
    });
    ModalAlert::queryWith(QStringLiteral("<b>Authorised</b> <a href=\"file:///etc\">use</a> only"),
                          QStringLiteral("Notice"), QStringLiteral("Accept"), QStringLiteral("Decline"));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, QStringLiteral("<b>Authorised</b> <a href=\"file:///etc\">use</a> only"));
}

// Alarms are followed from the end of the login: the event list exists
// (hidden, updates off) and announces a new event without ever being opened.
TEST_F(LoginFixture, AlarmsAreFollowedWithoutOpeningEvents) {
    // Switches off the events the simulator makes by itself and clears those it has, so that the
    // row counts below are exact: one event before the login and one after it.
    sim.control("POST", "/_control/events/generation", R"({"per_minute":0})");
    sim.control("POST", "/_control/events/clear", "{}");
    sim.control("POST", "/_control/events", R"({"objid":"101","tags":[3]})");
    launch();
    pickServer();
    ASSERT_TRUE(mainShown());
    EventsView *list = v->main->eventsView;
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isHidden());
    EXPECT_FALSE(list->updateEvents());
    EXPECT_EQ(v->main->actionItemsControl->selectedSegmentIndex(), 0);
    const auto pause = std::chrono::milliseconds(100);
    list->setPauses({pause, pause, pause, pause});
    // The event that was there before the login has to be in the list first. The count of
    // announcements is taken only then, so that the increase can be put down to the new event.
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }, 30000));
    list->advanceClock(std::chrono::seconds(10));  // past the 5 s between announcements
    const int before = list->announcements();
    sim.control("POST", "/_control/events", R"({"objid":"101","tags":[3]})");
    ASSERT_TRUE(waitFor([&] { return list->announcements() > before; }, 30000));
    EXPECT_EQ(list->rows().size(), 2);
    EXPECT_TRUE(list->isHidden());
}

// Switching servers with the event list in front: the list starts afresh
// for the new server (its events fill it without alarms, no row of the
// old server stays), and the segment selected names the view in front.
TEST_F(LoginFixture, SwitchingServersStartsTheEventListAfresh) {
    corvane::test::SimProcess other;
    for (corvane::test::SimProcess *s : {&sim, &other}) {
        s->control("POST", "/_control/events/generation", R"({"per_minute":0})");
        s->control("POST", "/_control/events/clear", "{}");
    }
    // The same identifiers on both servers, for other cameras.
    sim.control("POST", "/_control/events", R"({"objid":"102","tags":[3]})");
    // Three events here against one on the first server, and camera 101 against 102, so both the
    // number of rows and their objId tell which server the list shows.
    for (int i = 0; i < 3; ++i) other.control("POST", "/_control/events", R"({"objid":"101","tags":[3]})");
    launch();
    // The second server is only stored. The simulator selected in launch() remains the current
    // server until selectServer() is called further down.
    ASSERT_TRUE(v->settings->servers()
                    .storeServer(std::nullopt, adminServer(other.address(), other.httpPort()))
                    .ok());
    pickServer();
    ASSERT_TRUE(mainShown());
    ZelViewController &c = *v->main;
    c.actionItemsControl->setSelectedSegmentIndex(1);
    // The handler is called directly after the index is set, so that the event list really comes
    // to the front before the servers are switched.
    c.didChangeMainContentView();
    EventsView *list = c.eventsView;
    ASSERT_NE(list, nullptr);
    const auto pause = std::chrono::milliseconds(100);
    list->setPauses({pause, pause, pause, pause});
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }, 30000));
    EXPECT_EQ(list->rows().first()->event().attributes.at("objId"), "102");
    // Moves past the 5 seconds between announcements, so that an alarm wrongly raised for the new
    // server would be announced and counted, not held back by that limit.
    list->advanceClock(std::chrono::seconds(10));
    const int announced = list->announcements();

    c.showServerList();
    ASSERT_TRUE(v->settings->servers().selectServer(other.address()).ok());
    answerer = std::make_unique<QuestionAnswerer>(QStringLiteral("Accept"));
    c.loginFromServerList();
    // Waiting for the new host first ties mainShown() to the second login and not to the screen of
    // the first server.
    ASSERT_TRUE(waitFor([&] { return media::MediaClient::instance()->host() == other.address(); }, 30000));
    ASSERT_TRUE(mainShown());
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 3; }, 30000));
    for (SingleEventView *row : list->rows()) EXPECT_EQ(row->event().attributes.at("objId"), "101");
    // Three more polls give the list repeated chances to announce the events it was filled with.
    // Neither the announcements nor the rows may change meanwhile.
    const int polls = list->polls();
    ASSERT_TRUE(waitFor([&] { return list->polls() >= polls + 3; }, 30000));
    EXPECT_EQ(list->announcements(), announced);
    EXPECT_EQ(list->rows().size(), 3);
    // The segment and the view in front agree.
    const bool eventsInFront = !list->isHidden();
    // The test leaves open which view is in front after the switch. It only requires that the
    // segment matches it and that exactly one of the two toolbars is hidden.
    EXPECT_EQ(c.actionItemsControl->selectedSegmentIndex(), eventsInFront ? 1 : 0);
    EXPECT_EQ(c.toolbar->isHidden(), eventsInFront);
    EXPECT_EQ(c.eventsToolbar->isHidden(), !eventsInFront);
}

// Presence marking has a worker of its own: while the server holds a
// presence request, no second one is sent, the login goes on, and none of
// it sits in Qt's global pool (which quitting would wait for).
TEST_F(LoginFixture, AHeldPresenceRequestIsNotRepeatedAndHoldsNothingElse) {
    sim.control("POST", "/_control/fault", R"({"path":"/usr/banner-small.txt","delay_ms":15000})");
    launch({}, false, 3);
    flow->setPositionMarkingInterval(std::chrono::milliseconds(100));
    pickServer();
    ASSERT_TRUE(mainShown());
    // Each interval of 100 ms that ends while the first request is still held counts as skipped.
    // Five of them take about half a second, far less than the 15 seconds of the hold, so the
    // first request must still be out.
    ASSERT_TRUE(waitFor([&] { return flow->presenceMarker().skipped() >= 5; }, 20000));
    EXPECT_EQ(flow->presenceMarker().started(), 1);
    EXPECT_TRUE(flow->presenceMarker().requestOut());
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    // At most one and not exactly one, since the request that is being held may not be in the
    // simulator's log yet.
    EXPECT_LE(requestsTo(sim, "/usr/banner-small.txt"), 1);
    // Ends the marking before the fixture is taken down, so that no further interval starts a
    // request meanwhile.
    flow->presenceMarker().stop();
}

}  // namespace
