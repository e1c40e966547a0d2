// The camera grid against corvane-sim: which objects get cells, the grid
// geometry, pictures fetched only for cells inside the visible band, the
// stand-in picture for failures, a click asking for live play, and a grid
// removed while a snapshot request is held by the server.
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <functional>
#include <map>
#include <string>

#include "Classes/SingleCameraView.h"
#include "GridTestSupport.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;
namespace media = corvane::media;

namespace {

class Grid : public GridTest {};

TEST_F(Grid, QualifyingObjectsGetCellsInOrderAndTheRestIsLogged) {
    LaunchedViewer v(dir.path());
    std::map<std::string, media::MediaObject> objects = {
        {"101", camera("101", "101")},
        {"201", object("201", {{"otype", "X"}, {"subtype", "S"}, {"DESCR", "Side door"}, {"OBJID", "201"}})},
        {"301", object("301", {{"otype", "D"}, {"subtype", "A"}, {"DEVICETYPE", "AUDIO"}, {"OBJID", "301"}})},
    };
    // "150" is not among the objects: logged, and no gap in the grid.
    StderrCapture log;
    showGrid(v, {"101", "150", "201", "301"}, objects);
    const std::string logged = log.text();
    EXPECT_NE(logged.find("set[Test set], objs size=4\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("object 150 not found\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("object 301 is AUDIO (not camera/external)\n"), std::string::npos) << logged;

    const QList<SingleCameraView *> cells = v.main->cameraCells();
    ASSERT_EQ(cells.size(), 2);
    const QSize size = ZelViewController::gridCellSize(cells[0]->parentWidget()->width(), 2);
    EXPECT_EQ(cells[0]->geometry(), QRect(QPoint(0, 0), size));
    EXPECT_EQ(cells[1]->geometry(), QRect(QPoint(size.width() + 2, 0), size));
    EXPECT_EQ(cells[0]->type(), SingleCameraView::kCamera);
    EXPECT_EQ(cells[1]->type(), SingleCameraView::kExternalDevice);
    EXPECT_EQ(cells[0]->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Camera 101"));
    EXPECT_EQ(cells[1]->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Side door"));
    EXPECT_NE(cells[0]->activityIndicator(), nullptr);
    EXPECT_EQ(cells[1]->activityIndicator(), nullptr);

    // The camera's picture arrives from the server, reduced to half size.
    ASSERT_TRUE(waitFor([&] { return cells[0]->stillImagesShown() > 0; }, 20000));
    EXPECT_FALSE(cells[0]->showingNoVideo());
    EXPECT_EQ(cells[0]->activityIndicator(), nullptr);
    EXPECT_EQ(cells[0]->pictureView()->pixmap().size(), QSize(160, 120));
    EXPECT_EQ(cells[1]->stillImagesShown(), 0);

    // A press greys the picture (overlay tag 238), the release takes the
    // overlay away and asks for the camera's live video.
    const QPoint centre = cells[0]->rect().center();
    QTest::mousePress(cells[0], Qt::LeftButton, {}, centre);
    EXPECT_EQ(touchOverlays(cells[0]), 1);
    QTest::mouseRelease(cells[0], Qt::LeftButton, {}, centre);
    EXPECT_EQ(touchOverlays(cells[0]), 0);
    ASSERT_EQ(v.main->playRequests().size(), 1u);
    EXPECT_EQ(v.main->playRequests()[0].objid, "101");
    EXPECT_EQ(v.main->playRequests()[0].startTime, 0);
    EXPECT_EQ(v.main->playRequests()[0].endTime, 0);
    // A device's cell opens nothing.
    QTest::mouseClick(cells[1], Qt::LeftButton, {}, cells[1]->rect().center());
    EXPECT_EQ(v.main->playRequests().size(), 1u);
}

TEST_F(Grid, OnlyCellsWhoseCentreIsInTheVisibleBandFetch) {
    LaunchedViewer v(dir.path());
    ZelViewController &c = *v.main;
    // Rows whose centre lies in the band show camera 101; the first row
    // below it shows camera 104.
    const int band = c.height() - (c.width() > c.height() ? 44 : 76);
    const QSize size = ZelViewController::gridCellSize(
        c.camerasView->width() - c.camerasView->style()->pixelMetric(QStyle::PM_ScrollBarExtent), 2);
    int rowsInBand = 0;
    while (rowsInBand * (size.height() + 2) + size.height() / 2 <= band) ++rowsInBand;
    ASSERT_GE(rowsInBand, 1);
    std::map<std::string, media::MediaObject> objects;
    std::set<std::string> ids;
    for (int i = 0; i < 2 * (rowsInBand + 1); ++i) {
        const std::string id = std::to_string(1000 + i);
        objects[id] = camera(id, i < 2 * rowsInBand ? "101" : "104");
        ids.insert(id);
    }
    sim.control("POST", "/_control/reset", "{}");
    showGrid(v, ids, objects);
    ASSERT_TRUE(waitFor([&] { return snapshotRequests("101") >= 2 * rowsInBand; }, 20000));
    // Several refresh rounds pass for the visible cells; the lower row
    // fetches nothing.
    QTest::qWait(2500);
    EXPECT_EQ(snapshotRequests("104"), 0);
    for (SingleCameraView *cell : c.cameraCells()) {
        if (cell->camera().attributes.at("OBJID") == "104") {
            EXPECT_NE(cell->activityIndicator(), nullptr);
        }
    }

    // Scrolled into view, the lower row fetches too.
    c.camerasView->verticalScrollBar()->setValue(c.camerasView->verticalScrollBar()->maximum());
    ASSERT_TRUE(waitFor([&] { return snapshotRequests("104") >= 2; }, 20000));

    // With updates off nothing is fetched.
    c.enableUpdateStillImages(false);
    QTest::qWait(1500);  // a request already under way may still arrive
    const int before = snapshotRequests("101") + snapshotRequests("104");
    QTest::qWait(2500);
    EXPECT_EQ(snapshotRequests("101") + snapshotRequests("104"), before);
}

// A snapshot that fails, or that is no picture, shows the stand-in picture
// and ends the activity indicator.
TEST_F(Grid, AFailedSnapshotShowsTheNoVideoPicture) {
    const struct {
        const char *name;
        const char *script;
    } cases[] = {
        {"server error", R"({"path": "/api/snapshot", "status": 500, "body": "{}", "times": 0})"},
        {"not a picture",
         R"({"path": "/api/snapshot", "status": 200, "content_type": "image/jpeg", "body": "no jpeg here", "times": 0})"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        sim.control("POST", "/_control/reset", "{}");
        sim.control("POST", "/_control/script", k.script);
        LaunchedViewer v(dir.path());
        showGrid(v, {"101"}, {{"101", camera("101", "101")}});
        ASSERT_EQ(v.main->cameraCells().size(), 1);
        SingleCameraView *cell = v.main->cameraCells()[0];
        ASSERT_TRUE(waitFor([&] { return cell->stillImagesShown() > 0; }, 20000));
        EXPECT_TRUE(cell->showingNoVideo());
        EXPECT_EQ(cell->activityIndicator(), nullptr);
        EXPECT_FALSE(cell->pictureView()->pixmap().isNull());
        v.main->currentObjectsSet = "none";  // an empty grid: the thread ends
        v.main->drawCameras();
        ASSERT_TRUE(waitFor([] { return SingleCameraView::livePictureThreads() == 0; }, 10000));
    }
}

// On a desktop the window beside another application (or on a second
// monitor) stays on screen: its pictures keep coming when it loses the
// focus. Minimised or hidden is the background: fetching stops, and starts
// again when the window is back.
TEST_F(Grid, PicturesStayLiveWithoutTheFocusAndStopWhileMinimisedOrHidden) {
    LaunchedViewer v(dir.path());
    showGrid(v, {"101"}, {{"101", camera("101", "101")}});
    ASSERT_EQ(v.main->cameraCells().size(), 1);
    SingleCameraView *cell = v.main->cameraCells()[0];
    QWidget *window = v.delegate->window();
    ASSERT_TRUE(waitFor([&] { return cell->stillImagesShown() > 0; }, 20000));
    // The desktop reports the program active, its window shown and focused
    // (the offscreen platform reports it once per process, so here it is
    // given for this window).
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    QApplication::processEvents();
    EXPECT_TRUE(cell->updateStillImages());

    // Another window takes the focus, and the desktop reports the program
    // inactive (the offscreen platform has no other program whose window
    // could take it, so its report is given here).
    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return !window->isActiveWindow(); }, 20000));
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    QApplication::processEvents();
    EXPECT_TRUE(cell->updateStillImages());
    const int shown = cell->stillImagesShown();
    EXPECT_TRUE(waitFor([&] { return cell->stillImagesShown() >= shown + 2; }, 30000))
        << "no picture since the focus went elsewhere";

    // Minimised, then restored; hidden, then shown.
    const struct {
        const char *name;
        std::function<void()> away, back;
    } cases[] = {
        {"minimised", [&] { window->showMinimized(); }, [&] { window->showNormal(); }},
        {"hidden", [&] { window->hide(); }, [&] { window->show(); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        k.away();
        QApplication::processEvents();
        EXPECT_FALSE(cell->updateStillImages());
        k.back();
        QApplication::processEvents();
        EXPECT_TRUE(cell->updateStillImages());
        const int before = cell->stillImagesShown();
        EXPECT_TRUE(waitFor([&] { return cell->stillImagesShown() > before; }, 30000));
    }
}

TEST_F(Grid, RemovingTheGridWhileASnapshotIsHeldEndsThePictureThread) {
    sim.control("POST", "/_control/reset", "{}");
    sim.control("POST", "/_control/script", R"({"path": "/api/snapshot", "hold_ms": 2000, "times": 0})");
    {
        LaunchedViewer v(dir.path());
        showGrid(v, {"101", "102"}, {{"101", camera("101", "101")}, {"102", camera("102", "102")}});
        ASSERT_TRUE(
            waitFor([&] { return snapshotRequests("101") >= 1 && snapshotRequests("102") >= 1; }, 20000));
        // Both requests are held by the server now; the grid goes.
        v.main->currentObjectsSet = "none";
        v.main->drawCameras();
        EXPECT_TRUE(v.main->cameraCells().isEmpty());
        EXPECT_EQ(SingleCameraView::livePictureThreads(), 2);
    }
    // The viewer is gone too; the threads finish their requests and end.
    ASSERT_TRUE(waitFor([] { return SingleCameraView::livePictureThreads() == 0; }, 15000));
}

}  // namespace
