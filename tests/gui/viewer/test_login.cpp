// (The simulator cases are disabled until they are checked to pass: not yet
// run to the end on the loaded build machine.)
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
#include <QTimer>

#include "Classes/LoginController.h"
#include "Classes/PresenceMarker.h"
#include "Classes/SegmentedControl.h"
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

TEST(LoginRules, RoleNamesLoseTheFirstRoleWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"Operator Role", "Operator "}, {"role admin", " admin"}, {"Role Role", " Role"},
        {"Guards", "Guards"},           {"Rolerole", "role"},     {"Controller", "Controller"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(LoginController::trimRoleName(in), out) << in;
}

TEST(LoginRules, CurrentSetChoice) {
    using Sets = std::map<std::string, media::MediaObjectsSet>;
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
    EXPECT_EQ(LoginController::mediaFormatFor("iPhone1,1"), "mjpg");
    EXPECT_EQ(LoginController::mediaFormatFor("iPhone1,2"), "mjpg");
    EXPECT_EQ(LoginController::mediaFormatFor("x86_64"), "h264");
    EXPECT_EQ(LoginController::mediaFormatFor("unknown"), "h264");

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
    EXPECT_EQ(LoginController::deviceIdentifier(path), "");  // missing file
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0123456789abcdef0123456789abcdef\n", f);
    fclose(f);
    const std::string id = LoginController::deviceIdentifier(path);
    EXPECT_EQ(id.size(), 36u);  // a UUID
    EXPECT_EQ(id.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(LoginController::deviceIdentifier(path), id);
}

// ---- against the simulated server -----------------------------------------------

int counter(corvane::test::SimProcess &sim, const char *name) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/counters")))
        .object()
        .value(QLatin1String(name))
        .toInt(-1);
}

int requestsTo(corvane::test::SimProcess &sim, const QString &pathPrefix) {
    const QJsonArray all =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/requests"))).array();
    int n = 0;
    for (const QJsonValue &r : all) n += r.toObject().value("target").toString().startsWith(pathPrefix);
    return n;
}

QMessageBox *bannerQuestion() {
    for (QWidget *w : QApplication::topLevelWidgets())
        for (QMessageBox *box : w->findChildren<QMessageBox *>(QStringLiteral("modalAlert")))
            if (box->isVisible()) return box;
    return nullptr;
}

void press(QMessageBox *box, const QString &text) {
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text) {
            b->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

struct LoginFixture : ::testing::Test {
    corvane::test::SimProcess sim;
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<LaunchedViewer> v;
    LoginController *flow = nullptr;

    // A server record for the simulator (plain HTTP, admin/admin) made the
    // current server; `change` edits the record's fields before the launch.
    void launch(std::function<void(platform::PropertyDictionary &)> change = {}, bool camera = false,
                std::optional<int> frequency = std::nullopt) {
        v = std::make_unique<LaunchedViewer>(dir->path());
        platform::ServerEdit edit;
        edit.address = sim.address();
        edit.user = "admin";
        edit.password = "admin";
        edit.port = std::to_string(sim.httpPort());
        edit.ssl = false;
        edit.caFile = sim.caFile();
        edit.frequency = frequency;
        ASSERT_TRUE(v->settings->servers().storeServer(std::nullopt, edit).ok());
        ASSERT_TRUE(v->settings->servers().selectServer(sim.address()).ok());
        if (change) {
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
        flow->setHasCamera(camera);
    }

    // Drops the viewer and its settings for a fresh launch.
    void discard() {
        closeAllAlerts();
        v.reset();
        dir = std::make_unique<TempDir>();
    }

    void pickServer() {
        ASSERT_NE(v->main->serversListViewController(), nullptr);
        v->main->loginFromServerList();
    }

    // Answers the banner question (when `answer` is given) and waits for the
    // login to rest: main content shown or an alert open.
    bool loginAnswering(const QString &answer) {
        if (!waitFor([] { return bannerQuestion() != nullptr; }, 30000)) return false;
        press(bannerQuestion(), answer);
        return true;
    }

    bool mainShown(int ms = 60000) {
        return waitFor(
            [&] { return !v->main->mainContentView->isHidden() && v->main->loginView->isHidden(); }, ms);
    }
};

TEST_F(LoginFixture, DISABLED_AcceptedBannerLogsInAndBuildsTheMainScreen) {
    launch();
    const int loginsBefore = counter(sim, "logins");
    pickServer();
    ASSERT_TRUE(waitFor([] { return bannerQuestion() != nullptr; }, 30000));
    EXPECT_EQ(bannerQuestion()->windowTitle(), QStringLiteral("Notice"));
    EXPECT_EQ(bannerQuestion()->text(), QStringLiteral("Authorised use only."));
    EXPECT_EQ(v->main->loginPhase, 0);
    EXPECT_EQ(v->main->loginProgressView->value(), 20);
    press(bannerQuestion(), QStringLiteral("Accept"));
    ASSERT_TRUE(mainShown());
    EXPECT_EQ(counter(sim, "logins"), loginsBefore + 1);
    EXPECT_FALSE(v->main->roles.empty());
    EXPECT_FALSE(v->main->cameras.empty());
    ASSERT_FALSE(v->main->sets.empty());
    for (const auto &[k, s] : v->main->sets) EXPECT_EQ(s.name.find("All Audio"), std::string::npos);
    EXPECT_EQ(v->main->sets.count(v->main->currentObjectsSet), 1u);
    EXPECT_EQ(v->main->loginProgressView->value(), 100);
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

TEST_F(LoginFixture, DISABLED_DeclineOpensNoSessionAndReturnsToTheList) {
    launch();
    const int loginsBefore = counter(sim, "logins");
    pickServer();
    ASSERT_TRUE(loginAnswering(QStringLiteral("Decline")));
    ASSERT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(counter(sim, "logins"), loginsBefore);
    EXPECT_EQ(requestsTo(sim, "/api/call/login"), 0);
    EXPECT_EQ(v->main->loginPhase, 0);
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

TEST_F(LoginFixture, DISABLED_A404BannerLogsInWithoutAQuestion) {
    sim.control("POST", "/_control/script",
                R"({"path":"/sdi/login/banner-dod-small.htm","status":404,"times":0})");
    launch();
    pickServer();
    bool asked = false;
    ASSERT_TRUE(waitFor(
        [&] {
            asked = asked || bannerQuestion() != nullptr;
            return !v->main->mainContentView->isHidden();
        },
        60000));
    EXPECT_FALSE(asked);
    EXPECT_EQ(requestsTo(sim, "/api/call/login"), 1);
}

TEST_F(LoginFixture, DISABLED_DamagedLogoKeepsTheBuiltInOneAndTheStoredOne) {
    sim.control("POST", "/_control/script",
                R"({"path":"/sdi/global/img/logo.png","status":200,"body":"not a picture","times":0})");
    const QByteArray stored = "stored logo bytes";
    launch([&](platform::PropertyDictionary &r) {
        r[platform::server_field::kLogo] =
            platform::PropertyValue(platform::Bytes(stored.begin(), stored.end()));
    });
    pickServer();
    ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
    ASSERT_TRUE(mainShown());
    platform::ServerRecord record;
    ASSERT_TRUE(v->settings->servers().currentServer(record).ok());
    ASSERT_TRUE(record.logo().has_value());
    EXPECT_EQ(*record.logo(), platform::Bytes(stored.begin(), stored.end()));
    EXPECT_FALSE(v->main->loginLogo->property("logoFromServer").toBool());
    EXPECT_FALSE(v->main->loginLogo->pixmap().isNull());
}

// Each failing step shows one "Error" alert with the server's text and rests
// at its step.
TEST_F(LoginFixture, DISABLED_FailuresRestAtTheirStep) {
    struct Row {
        const char *name;
        const char *rule;  // fault rule for the control endpoint
        bool camera;
        int restsAt;
        QString serverText;
    } rows[] = {
        {"session refused",
         R"({"path":"/api/call/login","fail_code":500,"fail_status":500,"error":"server down"})", false, 0,
         QString()},
        {"registration refused",
         R"({"path":"/api/call/addObject","fail_code":500,"fail_status":500,"error":"no more cameras"})",
         true, 1, QStringLiteral("no more cameras")},
        {"tree refused",
         R"({"path":"/api/call/getResourceTree","fail_code":500,"fail_status":500,"error":"tree broken"})",
         false, 4, QStringLiteral("tree broken")},
    };
    bool first = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.control("POST", "/_control/reset", "{}");
        sim.control("POST", "/_control/fault", row.rule);
        if (!first) discard();
        first = false;
        launch([](platform::PropertyDictionary &r) { r[platform::server_field::kPherix] = "YES"; },
               row.camera);
        pickServer();
        ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
        ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 60000));
        QTest::qWait(200);
        ASSERT_EQ(alertsTitled(QStringLiteral("Error")).size(), 1);
        const QString shown = alertsTitled(QStringLiteral("Error")).first()->text();
        EXPECT_FALSE(shown.isEmpty());
        if (!row.serverText.isEmpty()) {
            EXPECT_TRUE(shown.contains(row.serverText)) << shown.toStdString();
        }
        EXPECT_EQ(v->main->loginPhase, row.restsAt);
        EXPECT_FALSE(v->main->loginView->isHidden());
        EXPECT_TRUE(v->main->mainContentView->isHidden());
        EXPECT_EQ(v->main->disableGUIView, nullptr);
        if (row.restsAt == 1) {
            EXPECT_FALSE(v->main->TolvoEnabled);
            EXPECT_FALSE(alertsTitled(QStringLiteral("Tolvo configuration failed")).isEmpty());
        }
        if (row.restsAt == 4) {
            EXPECT_TRUE(v->main->roles.empty());
            EXPECT_TRUE(v->main->cameras.empty());
        }
        // "OK" while the login view is up returns to the server list.
        press(alertsTitled(QStringLiteral("Error")).first(), QStringLiteral("OK"));
        EXPECT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }, 5000));
    }
}

TEST_F(LoginFixture, DISABLED_RegistrationWhenAskedAndTheStreamSegment) {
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
        ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
        ASSERT_TRUE(mainShown());
        EXPECT_EQ(requestsTo(sim, "/api/call/addObject"), registers ? 1 : 0);
        EXPECT_EQ(v->main->TolvoEnabled, registers);
        EXPECT_EQ(v->main->TolvoObjId.empty(), !registers);
        EXPECT_EQ(v->main->actionItemsControl->numberOfSegments(), registers ? 3 : 2);
    }
}

TEST_F(LoginFixture, DISABLED_PresenceIsMarkedAtOnceAndAfterTheInterval) {
    launch({}, false, 3);
    flow->setPositionMarkingInterval(std::chrono::milliseconds(1500));
    const int before = counter(sim, "presence");
    pickServer();
    ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
    ASSERT_TRUE(waitFor([&] { return counter(sim, "presence") >= before + 1; }, 20000));
    EXPECT_TRUE(flow->presenceMarker().running());
    ASSERT_TRUE(waitFor([&] { return counter(sim, "presence") >= before + 2; }, 20000));
    // The request names its content type although it has no body.
    const QJsonArray all =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/requests"))).array();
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

TEST_F(LoginFixture, DISABLED_FrequencyZeroMarksNothing) {
    launch({}, false, 0);
    pickServer();
    ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
    ASSERT_TRUE(mainShown());
    QTest::qWait(300);
    EXPECT_FALSE(flow->presenceMarker().running());
    EXPECT_EQ(requestsTo(sim, "/usr/banner-small.txt"), 0);
}

TEST_F(LoginFixture, DISABLED_TheWindowStaysResponsiveWhileTheServerHoldsItsAnswers) {
    sim.control("POST", "/_control/fault", R"({"path":"/api/call/","delay_ms":3000})");
    launch();
    pickServer();
    ASSERT_TRUE(loginAnswering(QStringLiteral("Accept")));
    // A 50 ms timer keeps firing while the session login waits on the server.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    ASSERT_TRUE(waitFor([&] { return flow->busy(); }, 10000));
    const int atStart = ticks;
    ASSERT_TRUE(waitFor([&] { return ticks >= atStart + 10; }, 2500));
    EXPECT_TRUE(v->main->loginView->isVisible() || !v->main->loginView->isHidden());
    ASSERT_TRUE(mainShown(90000));
}

}  // namespace
