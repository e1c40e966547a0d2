// A session the server loses, against corvane-sim restarted on the same
// address (its session tokens gone): the viewer notices the refusal, shows
// "Reconnecting to <server>…", logs in again with the stored credentials
// (same role and set, no second banner question) and the wall, the event
// list and the live video come back without a click; refused credentials
// end in the login error.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "Classes/EventsView.h"
#include "Classes/LiveTile.h"
#include "Classes/LiveWallView.h"
#include "Classes/LoginController.h"
#include "Classes/PresenceMarker.h"
#include "Classes/ReconnectPolicy.h"
#include "Classes/SessionWatch.h"
#include "Classes/SingleEventView.h"
#include "Classes/VideoPlayerView.h"
#include "SteppedTimer.h"
#include "ViewerTestSupport.h"
#include "client/MediaClient.h"
#include "platform/ServerSettings.h"
#include "sim_process.h"

using namespace viewer_test;
namespace media = corvane::media;
namespace platform = corvane::platform;

namespace {

int counter(corvane::test::SimProcess &sim, const char *name) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("GET", "/_control/counters")))
        .object()
        .value(QLatin1String(name))
        .toInt(-1);
}

class SessionLoss : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApplication();
        sim = std::make_unique<corvane::test::SimProcess>();
        quietEvents();
    }
    void TearDown() override {
        answerer.reset();
        v.reset();
        EXPECT_TRUE(waitFor([] { return EventsView::livePollingThreads() == 0; }, 20000));
    }

    void quietEvents() {
        sim->control("POST", "/_control/events/generation", R"({"per_minute":0})");
        sim->control("POST", "/_control/events/clear", "{}");
    }
    unsigned addEvent(const char *objid) {
        const std::string answer = sim->control("POST", "/_control/events",
                                                std::string(R"({"objid":")") + objid + R"(","tags":[3]})");
        return static_cast<unsigned>(std::stoul(answer.substr(answer.find("\"eventId\":\"") + 11)));
    }

    // The viewer logged in to the simulator through the server list, the
    // banner accepted once.
    void logIn() {
        v = std::make_unique<LaunchedViewer>(dir.path());
        ASSERT_TRUE(v->settings->servers()
                        .storeServer(std::nullopt, adminServer(sim->address(), sim->httpPort()))
                        .ok());
        ASSERT_TRUE(v->settings->servers().selectServer(sim->address()).ok());
        answerer = std::make_unique<QuestionAnswerer>(QStringLiteral("Accept"));
        v->main->loginFromServerList();
        ASSERT_TRUE(waitFor(
            [&] { return !v->main->mainContentView->isHidden() && v->main->loginView->isHidden(); }, 60000))
            << answerer->problem().toStdString();
        ASSERT_EQ(answerer->answered(), 1);
        ASSERT_TRUE(v->main->sessionWatch()->armed());
    }

    // Stops the simulator and starts a new one on the same address and
    // ports: every session token of the old one is unknown to it.
    void restartServer() {
        const std::string address = sim->address();
        const std::vector<std::string> ports = {"--http-port",  std::to_string(sim->httpPort()),
                                                "--https-port", std::to_string(sim->httpsPort()),
                                                "--rtsp-port",  std::to_string(sim->rtspPort())};
        sim.reset();
        corvane::test::SimOptions options;
        options.address = address;
        options.extraArgs = ports;
        sim = std::make_unique<corvane::test::SimProcess>(options);
        quietEvents();
    }

    // Records whether the status line was seen, and its text.
    struct StatusSeen {
        explicit StatusSeen(ZelViewController &c) {
            QObject::connect(&timer, &QTimer::timeout, [this, &c] {
                if (c.reconnectStatus()->isVisible()) text = c.reconnectStatus()->text();
            });
            timer.start(10);
        }
        QTimer timer;
        QString text;
    };

    std::unique_ptr<corvane::test::SimProcess> sim;
    TempDir dir;
    std::unique_ptr<LaunchedViewer> v;
    std::unique_ptr<QuestionAnswerer> answerer;
};

TEST_F(SessionLoss, AServerRestartIsSurvivedByTheWallTheEventsAndTheVideo) {
    addEvent("101");
    logIn();
    ZelViewController &c = *v->main;
    const std::string role = c.currentRole;
    const std::string set = c.currentObjectsSet;
    // The event list polls (hidden, as every login leaves it).
    EventsView *list = c.eventsView;
    ASSERT_NE(list, nullptr);
    const auto pause = std::chrono::milliseconds(200);
    list->setPauses({pause, pause, pause, pause});
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }, 30000));
    // The wall over the grid, every tile showing pictures.
    c.showWall(true);
    LiveWallView *wall = c.liveWall();
    ASSERT_NE(wall, nullptr);
    ASSERT_FALSE(wall->tiles().empty());
    ASSERT_TRUE(waitFor(
        [&] {
            for (LiveTile *t : wall->tiles())
                if (t->picturesShown() == 0) return false;
            return true;
        },
        60000));
    // A live video in front of it all.
    c.playVideo("101", 0, 0);
    VideoPlayerView *video = c.videoPlayerView();
    ASSERT_NE(video, nullptr);
    int pictures = 0;
    QObject::connect(video, &VideoPlayerView::pictureShown, [&] { ++pictures; });
    ASSERT_TRUE(waitFor([&] { return pictures > 0; }, 60000));

    StatusSeen status(c);
    restartServer();
    // New events on the restarted server: the first identifier is the one
    // the list shows already, the second is new.
    addEvent("101");
    const unsigned fresh = addEvent("101");
    const int logins = counter(*sim, "logins");
    EXPECT_EQ(logins, 0);

    ASSERT_TRUE(waitFor([&] { return counter(*sim, "logins") >= 1 && !c.reconnecting(); }, 90000));
    EXPECT_EQ(status.text,
              QStringLiteral("Reconnecting to %1\u2026").arg(QString::fromStdString(sim->address())));
    EXPECT_GE(c.sessionWatch()->losses(), 1);
    EXPECT_TRUE(c.sessionWatch()->armed());
    EXPECT_FALSE(c.reconnectStatus()->isVisible());
    EXPECT_EQ(answerer->answered(), 1);  // the banner did not change: no second question
    EXPECT_EQ(c.currentRole, role);
    EXPECT_EQ(c.currentObjectsSet, set);
    EXPECT_TRUE(c.loginView->isHidden());

    // All three come back by themselves.
    ASSERT_TRUE(waitFor([&] { return list->rowForEvent(fresh) != nullptr; }, 60000));
    ASSERT_EQ(c.liveWall(), wall);
    std::vector<int> tilePictures;
    for (LiveTile *t : wall->tiles()) tilePictures.push_back(t->picturesShown());
    const int videoPictures = pictures;
    EXPECT_TRUE(waitFor(
        [&] {
            for (size_t i = 0; i < wall->tiles().size(); ++i)
                if (wall->tiles()[i]->picturesShown() <= tilePictures[i] + 5) return false;
            return true;
        },
        90000));
    ASSERT_EQ(c.videoPlayerView(), video);
    EXPECT_TRUE(waitFor([&] { return pictures > videoPictures + 5; }, 90000));
    video->stopPlaying();
}

TEST_F(SessionLoss, RefusedCredentialsEndInTheLoginError) {
    logIn();
    ZelViewController &c = *v->main;
    EventsView *list = c.eventsView;
    ASSERT_NE(list, nullptr);
    const auto pause = std::chrono::milliseconds(200);
    list->setPauses({pause, pause, pause, pause});
    // The password changed meanwhile.
    platform::ServerEdit edit = adminServer(sim->address(), sim->httpPort());
    edit.password = "not the password";
    ASSERT_TRUE(v->settings->servers().storeServer(sim->address(), edit).ok());
    restartServer();
    ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 90000));
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).first()->text().contains(QStringLiteral("password")))
        << alertsTitled(QStringLiteral("Error")).first()->text().toStdString();
    EXPECT_FALSE(c.reconnecting());
    EXPECT_FALSE(c.reconnectStatus()->isVisible());
    EXPECT_FALSE(c.loginView->isHidden());
    EXPECT_TRUE(c.mainContentView->isHidden());
    EXPECT_EQ(media::MediaClient::instance()->client(), nullptr);
    EXPECT_FALSE(v->delegate->loginController()->presenceMarker().running());
    // "OK" opens the server list, as after any failed login.
    QTest::mouseClick(alertsTitled(QStringLiteral("Error")).first()->buttons().first(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return c.serversListViewController() != nullptr; }, 10000));
}

// A server that takes the login but keeps refusing the token: the new
// logins follow the back-off (1 s, then 2 s, ...) instead of restarting it
// at every loss, and each one is made only when its time has come.
TEST_F(SessionLoss, NewLoginsFollowTheBackOff) {
    logIn();
    ZelViewController &c = *v->main;
    auto timer = std::make_shared<SteppedTimer::State>();
    c.setReconnectTimer(std::make_unique<SteppedTimer>(timer));
    EventsView *list = c.eventsView;
    ASSERT_NE(list, nullptr);
    const auto pause = std::chrono::milliseconds(100);
    list->setPauses({pause, pause, pause, pause});
    sim->control("POST", "/_control/fault",
                 R"({"path":"/elog-restful/","fail_code":401,"fail_status":401,)"
                 R"("error":"Not authorized: invalid or missing session token"})");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(waitFor([&] { return timer->pending != nullptr; }, 30000));
        EXPECT_TRUE(c.reconnecting());
        EXPECT_TRUE(c.reconnectStatus()->isVisible());
        const int logins = counter(*sim, "logins");
        QTest::qWait(300);  // polls go on meanwhile; no login comes before the timer
        EXPECT_EQ(counter(*sim, "logins"), logins);
        auto fire = std::move(timer->pending);
        timer->pending = nullptr;
        fire();
        ASSERT_TRUE(waitFor([&] { return counter(*sim, "logins") == logins + 1; }, 30000));
    }
    EXPECT_EQ(timer->delays, (std::vector<int>{1000, 2000, 4000}));
}

}  // namespace

namespace {

// A banner that changed while the session was lost is asked about again:
// accepted, the session comes back; declined, no session is opened and the
// server list follows.
TEST_F(SessionLoss, AChangedBannerIsAskedAboutAgain) {
    for (const char *answer : {"Accept", "Decline"}) {
        SCOPED_TRACE(answer);
        if (v) {
            answerer.reset();
            v.reset();
            restartServer();
        }
        logIn();
        ZelViewController &c = *v->main;
        const auto pause = std::chrono::milliseconds(200);
        c.eventsView->setPauses({pause, pause, pause, pause});
        // The new login waits for the test: the new banner is in place first.
        auto timer = std::make_shared<SteppedTimer::State>();
        c.setReconnectTimer(std::make_unique<SteppedTimer>(timer));
        answerer = std::make_unique<QuestionAnswerer>(QString::fromLatin1(answer));
        restartServer();
        sim->control("POST", "/_control/script",
                     R"({"path":"/sdi/login/banner-dod-small.htm","status":200,"content_type":"text/html",)"
                     R"("body":"New terms\n\nMonitoring in place.","times":0})");
        ASSERT_TRUE(waitFor([&] { return timer->pending != nullptr; }, 30000));
        auto fire = std::move(timer->pending);
        timer->pending = nullptr;
        fire();
        ASSERT_TRUE(waitFor([&] { return answerer->answered() == 1; }, 90000))
            << answerer->problem().toStdString();
        EXPECT_EQ(answerer->lastTitle(), QStringLiteral("New terms"));
        EXPECT_EQ(answerer->lastText(), QStringLiteral("Monitoring in place."));
        if (QLatin1String(answer) == QLatin1String("Accept")) {
            ASSERT_TRUE(waitFor([&] { return counter(*sim, "logins") == 1 && !c.reconnecting(); }, 30000));
            EXPECT_TRUE(c.loginView->isHidden());
        } else {
            ASSERT_TRUE(waitFor([&] { return c.serversListViewController() != nullptr; }, 30000));
            EXPECT_EQ(counter(*sim, "logins"), 0);
            EXPECT_FALSE(c.reconnecting());
            EXPECT_TRUE(c.mainContentView->isHidden());
            EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        }
    }
}

}  // namespace
