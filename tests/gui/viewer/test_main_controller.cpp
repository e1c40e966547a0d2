// The main controller: launch, the main switch, set choice, alerts and the
// network alert rule. No server is needed here: the catalogue is set the way
// the login sets it.
#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include "Classes/ActionSheet.h"
#include "Classes/EventsView.h"
#include "Classes/ModalAlert.h"
#include "Classes/Reachability.h"
#include "Classes/SegmentedControl.h"
#include "Classes/ServersListViewController.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;
namespace media = corvane::media;

namespace {

// A widget without a graphics effect, or with an effect of another kind, counts as fully opaque,
// because qobject_cast gives null in both cases. A view whose opacity was never touched therefore
// reads 1.0.
double alpha(QWidget *w) {
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
    return effect != nullptr ? effect->opacity() : 1.0;
}

// Two sets and a role, as a login leaves them, with the main content shown.
void enterMainContent(ZelViewController &c) {
    // The last two arguments are keys into the maps before them: role "21" and set "32". Set "32"
    // is the second in key order, so a test can tell "the current set" apart from "the first set".
    c.setCatalogue(
        {{"21", media::makeRole("21", "Administrators", "")}, {"22", media::makeRole("22", "Operators", "")}},
        {{"31", media::makeMediaObjectsSet("31", "Lobby", {"101"})},
         {"32", media::makeMediaObjectsSet("32", "Garage", {"102"})}},
        {{"101", media::makeMediaObject("101", {{"NAME", "Lobby camera"}})},
         {"102", media::makeMediaObject("102", {{"NAME", "Garage camera"}})}},
        "21", "32");
    c.cancelServerList();
    c.showMainContent();
    // 999 is no segment index. It keeps the current set and rebuilds the set control from it, so
    // the control shows Garage after this call.
    c.didChangeObjectsSet(999);
}

class MainController : public ::testing::Test {
  protected:
    // The shared Reachability and the static alert flag outlive a single viewer. Without this
    // reset, a loss reported in one test could use up the alert that the next test expects.
    void SetUp() override {
        ensureApplication();
        Reachability::sharedReachability()->resetForTesting();
        ZelViewController::bNeedAlert = true;
    }
    // GoogleTest builds a new fixture object for each test, so tests do not share this directory,
    // but several launches inside one test do.
    TempDir dir;
};

TEST_F(MainController, LaunchShowsTheServerListFirstInBothIdioms) {
    for (auto idiom : {corvane::platform::Idiom::phone, corvane::platform::Idiom::tablet}) {
        LaunchOptions options;
        options.idiom = idiom;
        // The viewer is local to the loop body, so it is destroyed before the next idiom is
        // launched.
        LaunchedViewer v(dir.path(), options);
        ASSERT_TRUE(waitFor([&] { return v.main->serversListViewController() != nullptr; }));
        EXPECT_TRUE(v.main->mainContentView->isHidden());
        EXPECT_TRUE(v.main->loginView->isHidden());
        // No cancel: there is no logged-in screen to return to.
        EXPECT_EQ(v.main->serversListViewController()->cancelButton(), nullptr);
        // Compares two booleans, so it checks both directions: the tablet must be wider than 500
        // and the phone must not be.
        EXPECT_EQ(v.main->screenSize.width() > 500, idiom == corvane::platform::Idiom::tablet);
        EXPECT_NE(v.delegate->window()->findChild<QWidget *>(QStringLiteral("mainContentView")), nullptr);
    }
}

TEST_F(MainController, BackgroundRefreshRefusalShowsItsAlertAndNoLocationController) {
    struct Case {
        corvane::platform::BackgroundRefreshStatus status;
        const char *start;  // of the alert's text; null: no alert
    };
    const Case cases[] = {
        {corvane::platform::BackgroundRefreshStatus::denied, "The app doesn't work without"},
        {corvane::platform::BackgroundRefreshStatus::restricted, "The functions of this app are limited"},
        {corvane::platform::BackgroundRefreshStatus::available, nullptr},
    };
    for (const Case &c : cases) {
        LaunchOptions options;
        options.backgroundRefresh = c.status;
        LaunchedViewer v(dir.path(), options);
        auto *alert =
            v.delegate->window()->findChild<QMessageBox *>(QStringLiteral("backgroundRefreshAlert"));
        // With background refresh available, the absence of the alert is the whole check. The
        // location controller is not examined for that row.
        if (c.start == nullptr) {
            EXPECT_EQ(alert, nullptr);
            continue;
        }
        ASSERT_NE(alert, nullptr);
        // Only the opening words are compared, so the rest of the message can be reworded without
        // breaking the test.
        EXPECT_TRUE(alert->text().startsWith(QString::fromUtf8(c.start))) << alert->text().toStdString();
        EXPECT_EQ(v.delegate->locationController(), nullptr);
        // The rest of the program works: the server list is there.
        EXPECT_NE(v.main->serversListViewController(), nullptr);
    }
}

TEST_F(MainController, OpenUrlShowsTheDecodedHost) {
    struct Case {
        const char *url, *host;
    };
    // The rows cover percent-decoding as UTF-8 (the two bytes C3 A9 become one letter), a query
    // cut off, user and port dropped, IPv6 brackets removed, and an empty text when the URL has no
    // authority part.
    const Case cases[] = {
        {"corvane://camera-101/live", "camera-101"},
        {"corvane://caf%C3%A9%20lobby?x=1", "caf\u00e9 lobby"},
        {"corvane://user@10.0.0.5:8443/", "10.0.0.5"},
        {"corvane://[fd00::1]:443/", "fd00::1"},
        {"corvane:no-authority", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZelAppDelegate::urlHostText(QString::fromUtf8(c.url)), QString::fromUtf8(c.host)) << c.url;
    // The table above calls the static helper directly; from here the same decoding is checked
    // through a launch, where "front%20gate" has to reach the alert as "front gate".
    LaunchOptions options;
    options.openUrl = QStringLiteral("corvane://front%20gate/");
    LaunchedViewer v(dir.path(), options);
    auto *alert = v.delegate->window()->findChild<QMessageBox *>(QStringLiteral("openUrlAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Text"));
    EXPECT_EQ(alert->text(), QStringLiteral("front gate"));
}

TEST_F(MainController, MainSwitchTable) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    enterMainContent(c);
    struct Row {
        int segment;
        double camerasAlpha, eventsAlpha;
        bool eventsHidden, stillImages, eventUpdates, setControlHidden, toolbarHidden, eventsToolbarHidden;
    };
    // Rows follow the field order of Row. The first reads: click segment 1, cameras at opacity 0,
    // events at 1, events view shown, still images off, event updates on, set control and toolbar
    // hidden, events toolbar shown.
    const Row table[] = {
        {1, 0, 1, false, false, true, true, true, false},
        {0, 1, 0, true, true, false, false, false, true},
        {1, 0, 1, false, false, true, true, true, false},
    };
    // The rows run in order on one viewer, so each starts from the state the previous one left.
    // The third repeats the first to show that switching back to events works once the events view
    // already exists.
    for (const Row &r : table) {
        QTest::mouseClick(c.actionItemsControl->segment(r.segment), Qt::LeftButton);
        ASSERT_NE(c.eventsView, nullptr);
        // While the animation runs the opacities lie between 0 and 1, and the exact comparisons
        // below would fail.
        ASSERT_TRUE(waitFor([&] { return c.mainSwitchAnimation()->state() == QAbstractAnimation::Stopped; }));
        SCOPED_TRACE(r.segment);
        EXPECT_DOUBLE_EQ(alpha(c.camerasView), r.camerasAlpha);
        EXPECT_DOUBLE_EQ(alpha(c.eventsView), r.eventsAlpha);
        EXPECT_EQ(c.eventsView->isHidden(), r.eventsHidden);
        EXPECT_EQ(c.stillImageUpdates(), r.stillImages);
        EXPECT_EQ(c.eventsView->updateEvents(), r.eventUpdates);
        EXPECT_EQ(c.objectsSetControl->isHidden(), r.setControlHidden);
        EXPECT_EQ(c.toolbar->isHidden(), r.toolbarHidden);
        EXPECT_EQ(c.eventsToolbar->isHidden(), r.eventsToolbarHidden);
    }
}

TEST_F(MainController, StreamSegmentEntersStreamModeOnlyWithANetwork) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    enterMainContent(c);
    // The flag is set by hand, so this test does not depend on the reachability callbacks.
    c.NetworkNotReachable = true;
    QTest::mouseClick(c.actionItemsControl->segment(2), Qt::LeftButton);
    EXPECT_FALSE(c.grabbing());
    EXPECT_EQ(alertsTitled(QStringLiteral("Network Status")).size(), 1);
    // Removes the alert from the refused attempt before the same segment is clicked again.
    closeAllAlerts();

    c.NetworkNotReachable = false;
    QTest::mouseClick(c.actionItemsControl->segment(2), Qt::LeftButton);
    ASSERT_TRUE(c.grabbing());
    EXPECT_FALSE(c.stillImageUpdates());
    EXPECT_TRUE(c.idleTimerDisabled());
    auto *done = c.secondWindow()->findChild<QPushButton *>(QStringLiteral("doneGrabbingButton"));
    ASSERT_NE(done, nullptr);
    // Leaving stream mode has to undo everything entering it changed: the idle timer works again,
    // still images resume and the selection returns to segment 0.
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_FALSE(c.grabbing());
    EXPECT_FALSE(c.idleTimerDisabled());
    EXPECT_TRUE(c.stillImageUpdates());
    EXPECT_EQ(c.actionItemsControl->selectedSegmentIndex(), 0);
}

TEST_F(MainController, CurrentSetChoice) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    enterMainContent(c);
    // 999 re-selects "32" (Garage).
    ASSERT_EQ(c.objectsSetControl->numberOfSegments(), 1);
    EXPECT_EQ(c.objectsSetControl->titleForSegment(0), QStringLiteral("Garage"));
    EXPECT_TRUE(c.objectsSetControl->segment(0)->isVisible());
    // The single segment acts as a button that opens the sheet, so it shows a title but never
    // stays selected at this point.
    EXPECT_EQ(c.objectsSetControl->selectedSegmentIndex(), -1);

    // The sheet lists the sets in key order; picking the first makes "31" current.
    const int drawn = c.drawCamerasCount();
    QTest::mousePress(c.objectsSetControl->segment(0), Qt::LeftButton);
    QTest::mouseRelease(c.objectsSetControl->segment(0), Qt::LeftButton);
    ASSERT_NE(c.objectsSetSelectSheet, nullptr);
    EXPECT_EQ(c.objectsSetSelectSheet->button(0)->text(), QStringLiteral("Lobby"));
    // The two sets take buttons 0 and 1, which puts Cancel at index 2. Another set in the
    // catalogue would move it.
    EXPECT_EQ(c.objectsSetSelectSheet->button(2)->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(c.objectsSetSelectSheet->button(0), Qt::LeftButton);
    EXPECT_EQ(c.currentObjectsSet, "31");
    EXPECT_EQ(c.objectsSetControl->titleForSegment(0), QStringLiteral("Lobby"));
    // One choice must cause exactly one redraw; the count is relative because entering the main
    // content may already have drawn the grid.
    EXPECT_EQ(c.drawCamerasCount(), drawn + 1);

    // 999 with a current set that no longer exists: no segment, grid still redrawn.
    c.currentObjectsSet = "gone";
    c.didChangeObjectsSet(999);
    EXPECT_EQ(c.objectsSetControl->numberOfSegments(), 0);
    EXPECT_EQ(c.drawCamerasCount(), drawn + 2);
}

TEST_F(MainController, OkOnErrorOpensTheServerListOnlyWhileTheLoginViewIsUp) {
    for (bool loginViewUp : {true, false}) {
        SCOPED_TRACE(loginViewUp);
        LaunchedViewer v(dir.path());
        ZelViewController &c = *v.main;
        enterMainContent(c);
        if (loginViewUp) c.showLoginView();
        // The list must be closed before the click, otherwise its presence afterwards would not
        // prove that OK opened it.
        ASSERT_EQ(c.serversListViewController(), nullptr);
        QMessageBox *box = c.showAlert(QStringLiteral("Error"), QStringLiteral("Wrong password"));
        QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        EXPECT_EQ(c.serversListViewController() != nullptr, loginViewUp);
    }
}

TEST_F(MainController, ServerListOverTheMainContentCanBeCancelled) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    enterMainContent(c);
    ASSERT_TRUE(c.stillImageUpdates());
    QTest::mouseClick(c.serversButton, Qt::LeftButton);
    ASSERT_NE(c.serversListViewController(), nullptr);
    EXPECT_FALSE(c.stillImageUpdates());
    // Suspend and resume leave the updates off while the list covers them.
    c.suspend();
    c.resume();
    EXPECT_FALSE(c.stillImageUpdates());
    QPushButton *cancel = c.serversListViewController()->cancelButton();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return c.secondWindow() == nullptr; }));
    EXPECT_TRUE(c.stillImageUpdates());
    // Same suspend and resume as above, now with nothing covering the cameras: this time resume
    // must turn the updates back on.
    c.suspend();
    EXPECT_FALSE(c.stillImageUpdates());
    c.resume();
    EXPECT_TRUE(c.stillImageUpdates());
}

TEST_F(MainController, BusyOverlayAndAboutPanel) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    enterMainContent(c);
    c.isCamerasViewEnabled(false);
    ASSERT_NE(c.disableGUIView, nullptr);
    // The overlay leaves the bottom 20 pixels uncovered, the same strip in which the closed about
    // panel starts.
    EXPECT_EQ(c.disableGUIView->geometry(), QRect(0, 0, c.width(), c.height() - 20));
    c.isCamerasViewEnabled(true);
    EXPECT_EQ(c.disableGUIView, nullptr);

    const int closedTop = c.height() - 20;
    ASSERT_EQ(c.aboutView->y(), closedTop);
    QTest::mouseClick(c.aboutButton, Qt::LeftButton);
    // The open panel sits 152 pixels higher. In a view 568 high its top would go from 548 to 396,
    // and back to 548 on the second click.
    ASSERT_TRUE(waitFor([&] { return c.aboutView->y() == closedTop - 152; }));
    QTest::mouseClick(c.aboutButton, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return c.aboutView->y() == closedTop; }));
}

// The alert rule, driven through the reachability's change entry with a
// routing answer the test controls.
TEST_F(MainController, NetworkAlertOncePerLoss) {
    struct Case {
        const char *name;
        std::vector<bool> reachable;  // one kernel change report each
        int alerts;
    };
    // In the second row the first loss alerts, the recovery arms the alert again and the second
    // loss alerts once more, giving 2. Without the recovery the second loss stays silent.
    const Case cases[] = {
        {"two losses without recovery", {false, false}, 1},
        {"loss, recovery, loss", {false, true, false}, 2},
        {"no loss", {true, true}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // SetUp runs once per test, not once per row, so each row repeats the reset itself.
        Reachability::sharedReachability()->resetForTesting();
        ZelViewController::bNeedAlert = true;
        LaunchedViewer v(dir.path());
        bool up = true;
        Reachability::sharedReachability()->setFlagsLookupForTesting(
            [&up](const std::string &, std::uint32_t &flags) {
                // The lambda holds a reference to up, so changing the variable changes the next
                // answer. A loss is a successful lookup with no flags set, not a failed lookup.
                flags = up ? corvane::platform::reach_flag::kReachable : 0;
                return true;
            });
        v.main->startNetworkWatch(QStringLiteral("127.0.0.1"));
        EXPECT_EQ(v.main->remoteHostStatus, 2);
        int alerts = 0;
        for (bool reachable : k.reachable) {
            // The answer has to change before the report is delivered, since the report carries no
            // state of its own.
            up = reachable;
            Reachability::sharedReachability()->deliverKernelChange();
            QApplication::processEvents();
            alerts += static_cast<int>(alertsTitled(QStringLiteral("Network Status")).size());
            // Closing the alerts after each report keeps one alert from being counted again in the
            // next round.
            closeAllAlerts();
        }
        EXPECT_EQ(alerts, k.alerts);
        // The flag follows the last report alone: after loss, recovery, loss it is true, whatever
        // the number of alerts.
        EXPECT_EQ(v.main->NetworkNotReachable, !k.reachable.back());
    }
}

}  // namespace

namespace {

// The blocking question returns the pressed button's index, and timers keep
// firing while it waits.
TEST(ModalAlertQuery, ReturnsThePressedButtonAndKeepsTheLoopRunning) {
    ensureApplication();
    struct Case {
        const char *press;
        quint64 index;
    };
    for (const Case &c : {Case{"Decline", 0}, Case{"Accept", 1}}) {
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
        tick.start(10);
        // The press must be scheduled before the query, because queryWith does not return until a
        // button is pressed. The references captured here stay valid for the same reason.
        QTimer::singleShot(200, [&c] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->objectName() != QLatin1String("modalAlert") || !w->isVisible()) continue;
                for (QPushButton *b : w->findChildren<QPushButton *>()) {
                    // The button is found by its text, so the returned index is checked
                    // independently of the order in which the buttons are laid out.
                    if (b->text() == QLatin1String(c.press)) QTest::mouseClick(b, Qt::LeftButton);
                }
            }
        });
        const quint64 got =
            ModalAlert::queryWith(QStringLiteral("Accept the banner?"), QStringLiteral("Banner"),
                                  QStringLiteral("Decline"), QStringLiteral("Accept"));
        EXPECT_EQ(got, c.index) << c.press;
        // About twenty ticks fit into the 200 ms wait, but one is enough as proof, so a slow
        // machine does not fail the test.
        EXPECT_GT(ticks, 0);
    }
}

}  // namespace
