// Every screen of the viewer as a keyboard or screen-reader user meets it,
// against corvane-sim: each shown control of the accessibility tree has a
// name, a default action and its checked state; the controls a mouse user
// has are there too (grid cells, wall tiles, the PTZ pad's areas, pause,
// the edit button of a server); pressing them through their default action
// does what a click does; covered screens are out of the tree; Tab and a key
// reach what a click reaches.
#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "AccessibilityTestSupport.h"
#include "Classes/EventsView.h"
#include "Classes/LiveTile.h"
#include "Classes/LiveWallView.h"
#include "Classes/PTZControlView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/ServerEditViewController.h"
#include "Classes/ServersListViewController.h"
#include "Classes/SettingsEditViewController.h"
#include "Classes/SingleEventView.h"
#include "VideoTestSupport.h"
#include "client/MediaClient.h"
#include "platform/ServerSettings.h"

using namespace viewer_test;
namespace media = corvane::media;
namespace platform = corvane::platform;

namespace {

const QString kPress = QAccessibleActionInterface::pressAction();
const QString kToggle = QAccessibleActionInterface::toggleAction();

#define EXPECT_NO_A11Y_PROBLEMS(root, screen)                                                           \
    do {                                                                                                \
        const QStringList found = accessibilityProblems(root);                                          \
        EXPECT_TRUE(found.isEmpty()) << screen << ":\n" << found.join(QLatin1Char('\n')).toStdString(); \
    } while (0)

class Accessibility : public VideoTest {
  protected:
    void SetUp() override {
        VideoTest::SetUp();
        sim.control("POST", "/_control/events/generation", R"({"per_minute":0})");
        sim.control("POST", "/_control/events/clear", "{}");
    }
    void TearDown() override {
        closeAllAlerts();
        EXPECT_TRUE(waitFor([] { return EventsView::livePollingThreads() == 0; }, 20000));
        EXPECT_TRUE(waitFor([] { return SingleEventView::liveSnapshotThreads() == 0; }, 30000));
        VideoTest::TearDown();
    }

    // The server list with one record for the simulator.
    void storeServer(LaunchedViewer &v) {
        ASSERT_TRUE(
            v.settings->servers().storeServer(std::nullopt, adminServer(sim.address(), sim.httpPort())).ok());
        ASSERT_TRUE(v.settings->servers().selectServer(sim.address()).ok());
    }

    // Cameras 101 (fixed) and 102 (PTZ) of the simulator in set 31.
    void showCameras(LaunchedViewer &v) {
        showGrid(v, {"101", "102"}, {{"101", videoCamera("101")}, {"102", videoCamera("102", "ptz")}});
    }

    static QWidget *window(LaunchedViewer &v) { return v.main->window(); }
};

// ---- the server list, a server's screen, the settings ----------------------------------

TEST_F(Accessibility, ServerScreens) {
    LaunchedViewer v(dir.path());
    storeServer(v);
    ASSERT_TRUE(waitFor([&] { return v.main->serversListViewController() != nullptr; }));
    ServersListViewController *list = v.main->serversListViewController();
    list->reload();
    QWidget *w = window(v);
    const QString server = QString::fromStdString(sim.address());
    const QString edit = QStringLiteral("Edit %1").arg(server);
    // Once the list has slid over the main view, the main view is out of
    // the tree.
    ASSERT_TRUE(waitFor([&] { return QAccessible::queryAccessibleInterface(v.main)->state().invisible; }));
    EXPECT_NO_A11Y_PROBLEMS(w, "server list");
    // The row's two cells: the server, and the edit button's cell.
    EXPECT_NE(shownControl(w, server), nullptr);
    EXPECT_NE(shownControl(w, edit), nullptr);

    // The edit button's cell presses as a click on the button does: it
    // opens the server's screen (Qt's own cells only select themselves).
    NavigationController *navigation = v.main->serversListNavigationController();
    auto editShown = [&] {
        return qobject_cast<ServerEditViewController *>(navigation->topViewController()) != nullptr;
    };
    QAccessibleInterface *editCell = shownControl(w, edit);
    ASSERT_NE(editCell, nullptr);
    ASSERT_NE(editCell->actionInterface(), nullptr);
    ASSERT_EQ(editCell->actionInterface()->actionNames().value(0), kPress);
    editCell->actionInterface()->doAction(kPress);
    ASSERT_TRUE(waitFor(editShown));
    ASSERT_TRUE(actOn(w, QStringLiteral("Back"), kPress));
    ASSERT_TRUE(waitFor([&] { return navigation->viewControllers().size() == 1; }));

    // The button itself is reached by Tab (focus carries it to screen
    // readers) and has the name and the press of a click.
    QPushButton *detail = list->detailButtonFor(sim.address());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->focusPolicy() & Qt::TabFocus);
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(detail);
    EXPECT_EQ(button->text(QAccessible::Name), edit);
    ASSERT_EQ(button->actionInterface()->actionNames().value(0), kPress);
    button->actionInterface()->doAction(kPress);
    ASSERT_TRUE(waitFor(editShown));
    ASSERT_TRUE(waitFor([&] { return shownNode(w, QStringLiteral("Address")) != nullptr; }));
    EXPECT_NO_A11Y_PROBLEMS(w, "server screen");
    // The list under it is out of the tree.
    EXPECT_EQ(shownControl(w, QStringLiteral("Add server")), nullptr);
    ASSERT_TRUE(actOn(w, QStringLiteral("Back"), kPress));
    ASSERT_TRUE(waitFor([&] { return navigation->viewControllers().size() == 1; }));

    // Enter on the edit button's cell edits (it does not log in).
    auto *table = list->findChild<QTreeWidget *>(QStringLiteral("serversTable"));
    ASSERT_NE(table, nullptr);
    QTreeWidgetItem *row = list->rowFor(sim.address());
    ASSERT_NE(row, nullptr);
    table->setFocus();
    table->setCurrentItem(row, 1);
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(waitFor(editShown));
    EXPECT_NE(v.main->serversListViewController(), nullptr);
    ASSERT_TRUE(actOn(w, QStringLiteral("Back"), kPress));
    ASSERT_TRUE(waitFor([&] { return navigation->viewControllers().size() == 1; }));

    ASSERT_TRUE(actOn(w, QStringLiteral("Settings"), kPress));
    ASSERT_TRUE(waitFor([&] {
        return qobject_cast<SettingsEditViewController *>(navigation->topViewController()) != nullptr;
    }));
    EXPECT_NO_A11Y_PROBLEMS(w, "settings");
    ASSERT_TRUE(actOn(w, QStringLiteral("Back"), kPress));
    ASSERT_TRUE(waitFor([&] { return navigation->viewControllers().size() == 1; }));

    // The server's cell presses as a click there does: the server is picked,
    // the list slides away and the login starts.
    QAccessibleInterface *serverCell = shownControl(w, server);
    ASSERT_NE(serverCell, nullptr);
    ASSERT_NE(serverCell->actionInterface(), nullptr);
    ASSERT_EQ(serverCell->actionInterface()->actionNames().value(0), kPress);
    serverCell->actionInterface()->doAction(kPress);
    EXPECT_TRUE(waitFor([&] { return v.main->serversListViewController() == nullptr; }, 10000));
    EXPECT_TRUE(waitFor([&] { return media::MediaClient::instance()->host() == sim.address(); }, 30000));
}

// ---- the login view, the grid, the events, the wall ----------------------------------

TEST_F(Accessibility, MainScreens) {
    const unsigned eventId = [&] {
        const std::string answer = sim.control("POST", "/_control/events",
                                               R"({"objid":"101","tags":[3,7],"message":"Door forced"})");
        return unsigned(std::stoul(answer.substr(answer.find("\"eventId\":\"") + 11)));
    }();
    LaunchedViewer v(dir.path());
    QWidget *w = window(v);

    v.main->cancelServerList();
    v.main->showLoginView();
    EXPECT_NO_A11Y_PROBLEMS(w, "login view");

    showCameras(v);
    EXPECT_NO_A11Y_PROBLEMS(w, "grid");
    // Every camera cell is a control with a press.
    for (const char *name : {"Camera 101", "Camera 102"}) {
        QAccessibleInterface *cell = shownControl(w, QLatin1String(name));
        ASSERT_NE(cell, nullptr) << name;
        EXPECT_EQ(cell->actionInterface()->actionNames().value(0), kPress) << name;
    }

    // A segment's press switches the view, and so does its toggle.
    ASSERT_TRUE(actOn(w, QStringLiteral("Events"), kPress));
    ASSERT_NE(v.main->eventsView, nullptr);
    EXPECT_FALSE(v.main->eventsView->isHidden());
    EXPECT_EQ(v.main->actionItemsControl->selectedSegmentIndex(), 1);
    // The row arrives; its values are read with their captions.
    ASSERT_TRUE(waitFor([&] { return v.main->eventsView->rowForEvent(eventId) != nullptr; }, 30000));
    ASSERT_TRUE(
        waitFor([&] { return shownNode(w, QStringLiteral("Message: Door forced")) != nullptr; }, 10000));
    // The grid under the list is out of the tree once the list covers it.
    EXPECT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Camera 101")) == nullptr; }, 10000));
    EXPECT_NO_A11Y_PROBLEMS(w, "events");
    EXPECT_NE(shownControl(w, QStringLiteral("Acknowledge")), nullptr);
    // The row's buttons show once Tab gives one of them the focus.
    SingleEventView *row = v.main->eventsView->rowForEvent(eventId);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(SingleEventView::alpha(row->playButton()), 0.0);
    row->playButton()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(row->clicked());
    EXPECT_GT(SingleEventView::alpha(row->playButton()), 0.0);

    ASSERT_TRUE(actOn(w, QStringLiteral("Devices"), kToggle));
    EXPECT_TRUE(v.main->eventsView->isHidden());
    EXPECT_EQ(v.main->actionItemsControl->selectedSegmentIndex(), 0);
    EXPECT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Camera 101")) != nullptr; }, 10000));

    // The wall's button shows the wall through its toggle too.
    ASSERT_TRUE(actOn(w, QStringLiteral("Wall"), kToggle));
    ASSERT_TRUE(v.main->wallShown());
    LiveWallView *wall = v.main->liveWall();
    ASSERT_TRUE(waitFor([&] { return wall->tiles().size() == 2; }));
    EXPECT_NO_A11Y_PROBLEMS(w, "wall");
    ASSERT_TRUE(actOn(w, QStringLiteral("4 tiles"), kToggle));
    EXPECT_EQ(wall->tileCount(), 4);
    EXPECT_TRUE(wall->layoutButton(4)->isChecked());
    // A tile's press selects it as a click does; the state says so.
    QAccessibleInterface *tile = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tile = shownControl(w, QStringLiteral("Camera 102"))) != nullptr; }));
    EXPECT_TRUE(tile->state().selectable);
    tile->actionInterface()->doAction(kPress);
    EXPECT_TRUE(tile->state().selected);
    ASSERT_TRUE(actOn(w, QStringLiteral("Wall"), kPress));
    EXPECT_FALSE(v.main->wallShown());

    // A cell's press opens the camera; the grid under the video is out of
    // the tree and the video screen's controls are in it.
    ASSERT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Camera 101")) != nullptr; }));
    ASSERT_TRUE(actOn(w, QStringLiteral("Camera 101"), kPress));
    ASSERT_NE(v.main->videoPlayerView(), nullptr);
    EXPECT_TRUE(waitFor([&] { return v.main->videoPlayerView()->camera().objid == "101"; }, 5000));
    ASSERT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Devices")) == nullptr; }, 10000));
    EXPECT_EQ(shownControl(w, QStringLiteral("Camera 102")), nullptr);
    EXPECT_NE(shownControl(w, QStringLiteral("Stop")), nullptr);
}

// ---- the video screen: live, PTZ, archive ---------------------------------------------

TEST_F(Accessibility, VideoScreens) {
    LaunchedViewer v(dir.path());
    QWidget *w = window(v);
    VideoPlayerView *view = openVideo(v, videoCamera("102", "ptz"));
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    EXPECT_NO_A11Y_PROBLEMS(w, "live video");

    // Live video has a Pause control of its own, shown with the toolbars in
    // the bar under the picture (the recording's navigation is not there),
    // clear of the upper bar; its press pauses and plays on as Space does,
    // and its checked state follows.
    view->showToolBar();
    QAccessibleInterface *livePause = shownControl(w, QStringLiteral("Pause"));
    ASSERT_NE(livePause, nullptr);
    const QRect pauseRect(view->pauseButton()->mapTo(view, QPoint(0, 0)), view->pauseButton()->size());
    EXPECT_TRUE(view->rect().contains(pauseRect));
    EXPECT_FALSE(pauseRect.intersects(view->upperToolbar()->geometry()));
    EXPECT_EQ(shownControl(w, QStringLiteral("Back")), nullptr);
    EXPECT_EQ(shownControl(w, QStringLiteral("Forward")), nullptr);
    EXPECT_TRUE(livePause->state().checkable);
    EXPECT_FALSE(livePause->state().checked);
    ASSERT_EQ(livePause->actionInterface()->actionNames().value(0), kPress);
    livePause->actionInterface()->doAction(kPress);
    EXPECT_TRUE(view->paused());
    EXPECT_TRUE(livePause->state().checked);
    livePause->actionInterface()->doAction(kPress);
    EXPECT_FALSE(view->paused());
    EXPECT_FALSE(livePause->state().checked);
    const size_t playedOn = log.size();
    EXPECT_TRUE(waitFor([&] { return log.size() >= playedOn + 5; }, 20000));
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(view->paused());
    EXPECT_TRUE(livePause->state().checked);
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_FALSE(livePause->state().checked);
    EXPECT_NO_A11Y_PROBLEMS(w, "live video with its toolbars");

    // The sound button says whether sound is on.
    QAccessibleInterface *sound = shownControl(w, QStringLiteral("Sound"));
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->state().checkable);
    EXPECT_EQ(bool(sound->state().checked), view->audioOutputEnabled());

    // The PTZ panel: the pad's areas and the presets act when pressed.
    ASSERT_TRUE(waitFor([&] { return view->ptzButton()->isEnabled(); }, 30000));
    // P, the PTZ button's key, shows and hides the panel as its click does.
    QTest::keyClick(view, Qt::Key_P);
    EXPECT_TRUE(view->ptzPanelShown());
    QTest::keyClick(view, Qt::Key_P);
    EXPECT_FALSE(view->ptzPanelShown());
    ASSERT_TRUE(actOn(w, QStringLiteral("PTZ"), kPress));
    ASSERT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Up")) != nullptr; }));
    EXPECT_NO_A11Y_PROBLEMS(w, "PTZ panel");
    for (const char *name : {"Up", "Down", "Left", "Right", "Up left", "Down right", "Zoom in", "Zoom out"})
        EXPECT_NE(shownControl(w, QLatin1String(name)), nullptr) << name;
    sim.control("POST", "/_control/reset", "{}");
    auto ptzRequests = [&](const std::string &command) {
        return countOf(sim.control("GET", "/_control/requests"), command);
    };
    ASSERT_TRUE(actOn(w, QStringLiteral("Up"), kPress));
    EXPECT_TRUE(waitFor([&] { return ptzRequests("move%3Dup") == 1; }, 20000));
    ASSERT_TRUE(actOn(w, QStringLiteral("Preset 3"), kPress));
    EXPECT_TRUE(waitFor([&] { return ptzRequests("goto%3D3") == 1; }, 20000));
    // Tab reaches the pad's areas; Space sends a step.
    QToolButton *down = view->ptzControlView()->findChild<QToolButton *>(QStringLiteral("pad:move=down"));
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(down->focusPolicy() & Qt::TabFocus);
    down->setFocus(Qt::TabFocusReason);
    QTest::keyClick(down, Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return ptzRequests("move%3Ddown") == 1; }, 20000));

    ASSERT_TRUE(actOn(w, QStringLiteral("Stop"), kPress));
    ASSERT_TRUE(waitFor([&] { return v.main->videoPlayerView() == nullptr; }, 10000));

    // A recorded interval.
    const long end = nowSeconds() - 60;
    v.main->playVideo("102", end - 60, end);
    view = v.main->videoPlayerView();
    ASSERT_NE(view, nullptr);
    PictureLog archive(*view);
    ASSERT_TRUE(waitForPicture(archive));
    view->showToolBar();
    EXPECT_NO_A11Y_PROBLEMS(w, "archive video");
    // Pause is a control of its own with its state; its press pauses, and
    // Space's pause shows on it.
    QAccessibleInterface *pause = shownControl(w, QStringLiteral("Pause"));
    ASSERT_NE(pause, nullptr);
    EXPECT_TRUE(pause->state().checkable);
    EXPECT_FALSE(pause->state().checked);
    pause->actionInterface()->doAction(pause->actionInterface()->actionNames().value(0));
    EXPECT_TRUE(view->paused());
    EXPECT_TRUE(pause->state().checked);
    pause->actionInterface()->doAction(kPress);
    EXPECT_FALSE(view->paused());
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(view->paused());
    EXPECT_TRUE(pause->state().checked);
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_FALSE(pause->state().checked);
    ASSERT_TRUE(actOn(w, QStringLiteral("Calendar"), kPress));
    ASSERT_TRUE(waitFor([&] { return shownControl(w, QStringLiteral("Go!")) != nullptr; }));
    EXPECT_NO_A11Y_PROBLEMS(w, "archive panel");
    // C, the calendar button's key, closes the panel again.
    QTest::keyClick(view, Qt::Key_C);
    EXPECT_FALSE(view->archivePanelShown());
    ASSERT_TRUE(actOn(w, QStringLiteral("Stop"), kPress));
    ASSERT_TRUE(waitFor([&] { return v.main->videoPlayerView() == nullptr; }, 10000));
}

// ---- keys: what a click opens, a key opens -----------------------------------------------

TEST_F(Accessibility, TabAndEnterOpenACamera) {
    LaunchedViewer v(dir.path());
    showCameras(v);
    QWidget *w = window(v);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QList<SingleCameraView *> cells = v.main->cameraCells();
    ASSERT_EQ(cells.size(), 2);
    // Tab walks the focus chain until it reaches the first cell (bounded).
    for (int i = 0; i < 80 && QApplication::focusWidget() != cells[0]; ++i) {
        QWidget *from = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : w;
        QTest::keyClick(from, Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), cells[0]);
    EXPECT_NE(cells[0]->findChild<QWidget *>(QStringLiteral("focusFrame")), nullptr);
    QTest::keyClick(cells[0], Qt::Key_Return);
    ASSERT_NE(v.main->videoPlayerView(), nullptr);
    const std::string wanted = cells[0]->camera().objid;
    EXPECT_TRUE(waitFor([&] { return v.main->videoPlayerView()->camera().objid == wanted; }, 5000));
}

}  // namespace
