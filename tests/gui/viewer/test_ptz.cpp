// PTZ control: the pad description parser, the worker's queue, and the
// panel against corvane-sim (a held pad button moving the simulated head,
// presets tapped and held, gesture thresholds, a held button whose release
// is lost); the panel on the video screen (only for live video of a PTZ
// camera, the pad and all presets within reach on phone and tablet).
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScreen>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Classes/PTZControlTask.h"
#include "Classes/PTZControlView.h"
#include "Classes/PTZPad.h"
#include "GridTestSupport.h"
#include "Jpeg.h"
#include "LostReleaseTestSupport.h"
#include "VideoTestSupport.h"

using namespace viewer_test;
namespace media = corvane::media;

namespace {

// ---- the pad description ----------------------------------------------------

TEST(PTZPad, RectanglesInTheToolkitsTextForm) {
    const struct {
        const char *text;
        std::optional<QRectF> rect;
    } cases[] = {
        {"{{20, 4}, {64, 94}}", QRectF(20, 4, 64, 94)},
        {" { {1.5,2} , {3, 4.25} } ", QRectF(1.5, 2, 3, 4.25)},
        {"{{-3, 4}, {5, 6}}", QRectF(-3, 4, 5, 6)},
        {"{{1, 2}, {3}}", std::nullopt},
        {"{{1, 2}, {3, 4}} tail", std::nullopt},
        {"1, 2, 3, 4", std::nullopt},
        {"{{nan, 2}, {3, 4}}", std::nullopt},
        {"{{1, 2}, {inf, 4}}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &k : cases) EXPECT_EQ(parseRectText(k.text), k.rect) << k.text;
}

TEST(PTZPad, ReadsAlphaAndButtonsByAttributePosition) {
    const PTZPadDescription pad = parsePTZPad(
        "<?xml version='1.0'?><pad><alpha a='0.5'/><group><button x='move=up' y='{{1, 2}, {3, 4}}'/></group>"
        "<button name='zoom=in'/><button n='zoom=out' r='not a rect'/><other q='1'/>"
        "<button n='move=left' r='{{5, 6}, {7, 8}}' extra='x'/></pad>");
    EXPECT_EQ(pad.errorCode, 0);
    EXPECT_EQ(pad.alpha, 0.5);
    ASSERT_EQ(pad.buttons.size(), 2u);
    EXPECT_EQ(pad.buttons[0].name, "move=up");
    EXPECT_EQ(pad.buttons[0].rect, QRectF(1, 2, 3, 4));
    EXPECT_EQ(pad.buttons[1].name, "move=left");
}

TEST(PTZPad, AMalformedDocumentKeepsWhatWasReadAndExpandsNoEntity) {
    const PTZPadDescription cut =
        parsePTZPad("<pad><button n='move=up' r='{{1, 2}, {3, 4}}'/><button n='move=down' r='{{1");
    EXPECT_NE(cut.errorCode, 0);
    ASSERT_EQ(cut.buttons.size(), 1u);
    EXPECT_EQ(cut.buttons[0].name, "move=up");

    const PTZPadDescription entity = parsePTZPad(
        "<?xml version='1.0'?><!DOCTYPE pad [<!ENTITY e 'move=evil'>"
        "<!ENTITY x SYSTEM 'file:///etc/hostname'>]>"
        "<pad><button n='&e;' r='{{1, 2}, {3, 4}}'/><button n='&x;' r='{{1, 2}, {3, 4}}'/></pad>");
    for (const PTZButton &b : entity.buttons) {
        EXPECT_EQ(b.name.find("evil"), std::string::npos);
        EXPECT_EQ(b.name.find('\n'), std::string::npos);
    }

    EXPECT_NE(parsePTZPad("").errorCode, 0);
}

TEST(PTZPad, TheShippedDescriptionNamesEveryGestureCommand) {
    ensureApplication();
    QFile file(QStringLiteral(":/ptz_control.xml"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const PTZPadDescription pad = parsePTZPad(file.readAll().toStdString());
    EXPECT_EQ(pad.errorCode, 0);
    std::set<std::string> names;
    for (const PTZButton &b : pad.buttons) names.insert(b.name);
    for (const char *c : {"move=up", "move=down", "move=left", "move=right", "move=upleft", "move=upright",
                          "move=downleft", "move=downright", "zoom=in", "zoom=out"}) {
        EXPECT_EQ(names.count(c), 1u) << c;
        EXPECT_FALSE(QPixmap(QStringLiteral(":/images/ptz_control_%1.png").arg(c)).isNull()) << c;
    }
}

// ---- the worker --------------------------------------------------------------

// A task whose items wait at a gate, so that the queue can be seen.
class GatedTask : public corvane::Task {
  public:
    GatedTask() : corvane::Task("GatedTask") {}
    void open() {
        std::lock_guard<std::mutex> g(gateMutex_);
        opened_ = true;
        gate_.notify_all();
    }
    std::vector<intptr_t> served() {
        std::lock_guard<std::mutex> g(gateMutex_);
        return served_;
    }

  protected:
    void process(void *item, int *result) override {
        std::unique_lock<std::mutex> lock(gateMutex_);
        gate_.wait(lock, [this] { return opened_; });
        served_.push_back(reinterpret_cast<intptr_t>(item));
        *result = reinterpret_cast<intptr_t>(item) == 99 ? -1 : 0;
    }

  private:
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool opened_ = false;
    std::vector<intptr_t> served_;
};

TEST(Task, ServesItemsInOrderAndAStoppedTaskEnds) {
    GatedTask task;
    task.setMaxQueueSize(3);
    task.start();
    for (intptr_t i = 1; i <= 4; ++i) task.push(reinterpret_cast<void *>(i));
    // One item is at the gate; three wait: no more than the maximum.
    ASSERT_TRUE(waitFor([&] { return task.queued() == 3; }, 5000));
    EXPECT_TRUE(task.isReady());
    task.push(reinterpret_cast<void *>(5));
    EXPECT_FALSE(task.isReady());
    task.open();
    ASSERT_TRUE(waitFor([&] { return task.served().size() == 5; }, 5000));
    EXPECT_EQ(task.served(), (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    task.stop();
    task.join();
    EXPECT_TRUE(task.isStopped());
}

TEST(Task, ANegativeResultEndsTheWorker) {
    GatedTask task;
    task.open();
    task.start();
    task.push(reinterpret_cast<void *>(99));
    task.push(reinterpret_cast<void *>(1));
    task.join();  // ends by itself
    EXPECT_EQ(task.served(), std::vector<intptr_t>{99});
}

TEST(Task, ADetachedThreadDeletesItself) {
    static std::atomic<int> deleted{0};
    struct Counted : GatedTask {
        ~Counted() override { deleted.fetch_add(1); }
    };
    auto *task = new Counted;
    task->open();
    task->start();
    task->detach();
    task->stop();
    ASSERT_TRUE(waitFor([] { return deleted.load() == 1; }, 5000));
}

TEST(PTZControlTask, MoreThanTenWaitingIsNotReadyAndClearEmptiesTheQueue) {
    PTZControlTask task;  // not started: items only wait
    for (int i = 0; i < PTZControlTask::kMaxQueueSize; ++i)
        task.push(new PTZControlTask::PTZControlData{{}, "step", "move=up"});
    EXPECT_TRUE(task.isReady());
    task.push(new PTZControlTask::PTZControlData{{}, "step", "move=up"});
    EXPECT_FALSE(task.isReady());
    task.clear();
    EXPECT_EQ(task.queued(), 0u);
    EXPECT_TRUE(task.isReady());
}

// ---- the panel against the simulated server ------------------------------------

// The centre of the pad button `name`, in the panel's coordinates.
QPoint centreOf(const PTZControlView &panel, const std::string &name) {
    for (const PTZButton &b : panel.buttons())
        if (b.name == name) return b.rect.center().toPoint();
    ADD_FAILURE() << "no pad button " << name;
    return {};
}

class PTZPanel : public GridTest {
  protected:
    static media::MediaObject ptzCamera() { return camera("102", "102"); }

    // A panel over the main screen. The server list that covers that screen
    // at launch (keeping it hidden) is closed first.
    std::unique_ptr<PTZControlView> panelOverMainScreen(LaunchedViewer &v) {
        v.main->cancelServerList();
        EXPECT_TRUE(waitFor([&] { return v.main->isVisible(); }, 10000)) << "the main screen stays covered";
        return std::make_unique<PTZControlView>(ptzCamera(), v.main, v.main);
    }

    // The head of camera 102 as the server reports it.
    std::optional<double> headPan() {
        return jsonNumber(sim.control("GET", "/_control/counters"), "pan", "\"ptz\":{\"102\":");
    }
    // PTZ requests carrying `command` (percent-encoded as sent) since the last reset.
    int ptzRequests(const std::string &command) {
        return countOf(sim.control("GET", "/_control/requests"), command);
    }
    // The scene of camera 102's current picture, from its stripe.
    static std::optional<corvane::sim::SceneInfo> snapshotScene() {
        media::ResultStatus status;
        std::string jpeg;
        media::MediaClient::instance()->getSnapshot(&status, "102", 0, 1, 0, &jpeg);
        if (status.code != 0) return std::nullopt;
        return corvane::sim::decodeStripeFromJpeg(jpeg);
    }
    // Whether the head stopped once the held button was let go: while the
    // picture's clock moves on by 1.5 s, at most the command already on
    // its way reaches the server (the queue behind it is dropped), and the
    // picture shows the head at most that one step further.
    ::testing::AssertionResult headStops() {
        const int sent = ptzRequests("move%3Dright");
        const double pan = headPan().value_or(-1);
        const auto first = snapshotScene();
        if (!first) return ::testing::AssertionFailure() << "no readable picture";
        std::optional<corvane::sim::SceneInfo> later;
        if (!waitFor(
                [&] {
                    later = snapshotScene();
                    return later && later->timeMs >= first->timeMs + 1500;
                },
                20000))
            return ::testing::AssertionFailure() << "the picture's clock did not move on";
        const int sentLater = ptzRequests("move%3Dright");
        const auto last = snapshotScene();
        if (!last) return ::testing::AssertionFailure() << "no readable picture";
        const double oneStep = 5.05;
        if (sentLater > sent + 1 || last->ptz.pan > pan + oneStep)
            return ::testing::AssertionFailure()
                   << "the head kept moving: " << sentLater - sent << " more commands, pan " << pan
                   << " then " << last->ptz.pan << " in the picture";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(PTZPanel, AHeldPadButtonMovesTheHeadUntilReleased) {
    LaunchedViewer v(dir.path());
    readyForInput(v);
    sim.control("POST", "/_control/ptz", R"({"objid": "102", "pan": 0, "tilt": 0, "zoom": 1})");
    sim.control("POST", "/_control/reset", "{}");
    // The first command fails at the server: logged, and the queue goes on.
    sim.control("POST", "/_control/fault",
                R"({"path": "/ptz/", "fail_code": 500, "fail_status": 500, "times": 1})");
    auto panel = panelOverMainScreen(v);
    panel->show();
    const QPoint right = centreOf(*panel, "move=right");
    // The whole pad fits the window, even one narrower than the pad's design.
    const QRect screen(0, 0, v.main->width(), panel->height());
    for (const PTZButton &b : panel->buttons()) EXPECT_TRUE(screen.contains(b.rect.toRect())) << b.name;
    for (int n = 1; n <= 9; ++n) EXPECT_TRUE(screen.contains(panel->presetButton(n)->geometry())) << n;

    QTest::mousePress(panel.get(), Qt::LeftButton, {}, right);
    EXPECT_EQ(panel->padPicture(), QStringLiteral(":/images/ptz_control_move=right.png"));
    ASSERT_NE(panel->timer(), nullptr);
    EXPECT_EQ(panel->timer()->interval(), 200);
    EXPECT_EQ(panel->commandsQueued(), 1);  // at once
    ASSERT_TRUE(waitFor([&] { return headPan().value_or(0) > 0; }, 20000));
    ASSERT_TRUE(waitFor([&] { return panel->commandsQueued() >= 3; }, 10000));  // repeated
    QTest::mouseRelease(panel.get(), Qt::LeftButton, {}, right);
    EXPECT_EQ(panel->timer(), nullptr);
    EXPECT_EQ(panel->padPicture(), QStringLiteral(":/images/ptz_control.png"));
    const int queued = panel->commandsQueued();
    // After the command in flight, nothing more reaches the server.
    QTest::qWait(1500);
    const int sent = ptzRequests("move%3Dright");
    QTest::qWait(1500);
    EXPECT_EQ(ptzRequests("move%3Dright"), sent);
    EXPECT_EQ(panel->commandsQueued(), queued);
    EXPECT_LE(sent, queued);

    // The next picture shows the head where the server says it is.
    const double pan = headPan().value_or(0);
    media::ResultStatus status;
    std::string jpeg;
    media::MediaClient::instance()->getSnapshot(&status, "102", 0, 1, 0, &jpeg);
    ASSERT_EQ(status.code, 0) << status.message;
    const auto scene = corvane::sim::decodeStripeFromJpeg(jpeg);
    ASSERT_TRUE(scene.has_value());
    EXPECT_NEAR(scene->ptz.pan, pan, 0.05);
    EXPECT_GT(scene->ptz.pan, 0);
}

TEST_F(PTZPanel, AHeldButtonWhoseReleaseIsLostStopsTheHead) {
    LaunchedViewer v(dir.path());
    readyForInput(v);
    auto panel = panelOverMainScreen(v);
    panel->show();
    const QPoint right = centreOf(*panel, "move=right");
    auto idle = [&] { return panel->timer() == nullptr && panel->pressedButton() == nullptr; };
    for (const LostRelease &lost : lostReleases()) {
        SCOPED_TRACE(lost.cause);
        sim.control("POST", "/_control/ptz", R"({"objid": "102", "pan": 0, "tilt": 0, "zoom": 1})");
        QTest::mousePress(panel.get(), Qt::LeftButton, {}, right);
        ASSERT_NE(panel->timer(), nullptr);
        ASSERT_TRUE(waitFor([&] { return headPan().value_or(0) > 0; }, 20000));
        // Let go as the cause happens, not at the next click.
        lost.happen(*v.main, *panel, [&] { EXPECT_TRUE(idle()) << "still held"; });
        EXPECT_TRUE(idle());
        EXPECT_EQ(panel->padPicture(), QStringLiteral(":/images/ptz_control.png"));
        EXPECT_TRUE(headStops());
        // The release turns up later, somewhere: it changes nothing.
        QTest::mouseRelease(panel.get(), Qt::LeftButton, {}, right);
    }
}

TEST_F(PTZPanel, PresetTappedRecallsAndHeldSaves) {
    LaunchedViewer v(dir.path());
    readyForInput(v);
    sim.control("POST", "/_control/reset", "{}");
    auto panel = panelOverMainScreen(v);
    panel->show();
    QPushButton *three = panel->presetButton(3);
    const QPoint at = three->geometry().center();

    // Tapped: the go-to command on release.
    QTest::mousePress(panel.get(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(three->isDown());
    QTest::mouseRelease(panel.get(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(three->isDown());
    ASSERT_TRUE(waitFor([&] { return ptzRequests("goto%3D3") == 1; }, 20000));
    EXPECT_EQ(ptzRequests("save%3D3"), 0);

    // Held a second: saved, the button blinks, and no go-to on release.
    QTest::mousePress(panel.get(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(waitFor([&] { return ptzRequests("save%3D3") == 1; }, 20000));
    bool sawUp = false, sawDown = false;
    waitFor(
        [&] {
            (three->isDown() ? sawDown : sawUp) = true;
            return sawUp && sawDown;
        },
        5000);
    EXPECT_TRUE(sawUp && sawDown) << "the held preset does not blink";
    QTest::mouseRelease(panel.get(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(three->isDown());
    QTest::qWait(1000);
    EXPECT_EQ(ptzRequests("goto%3D3"), 1);
    EXPECT_EQ(ptzRequests("save%3D3"), 1);
}

TEST_F(PTZPanel, GestureThresholds) {
    const struct {
        double dx, dy;
        const char *command;
    } swipes[] = {
        {20, 5, "move=right"},
        {20, 20, "move=downright"},
        {20, -13, "move=upright"},
        {-16, 0, "move=left"},
        {-16, 13, "move=downleft"},
        {-16, -13, "move=upleft"},
        {0, 13, "move=down"},
        {5, -13, "move=up"},
        {10, 10, ""},
        {15, 12, ""},
        {-15, -12, ""},
    };
    for (const auto &k : swipes)
        EXPECT_EQ(PTZControlView::swipeCommand(k.dx, k.dy), k.command) << k.dx << "," << k.dy;
    EXPECT_EQ(PTZControlView::pinchCommand(11), "zoom=in");
    EXPECT_EQ(PTZControlView::pinchCommand(10), "");
    EXPECT_EQ(PTZControlView::pinchCommand(-11), "zoom=out");
    EXPECT_EQ(PTZControlView::pinchCommand(-10), "");

    // Through the panel: the first movement sets the origin, a step past the
    // thresholds sends the pad button's command and moves the origin.
    LaunchedViewer v(dir.path());
    readyForInput(v);
    PTZControlView panel(ptzCamera(), v.main, v.main);
    using T = PTZControlView::Touch;
    panel.performPTZTouch({T{{100, 100}, {101, 101}}});
    EXPECT_EQ(panel.commandsQueued(), 0);
    panel.performPTZTouch({T{{101, 101}, {121, 101}}});  // y unchanged: ignored
    EXPECT_EQ(panel.commandsQueued(), 0);
    panel.performPTZTouch({T{{101, 101}, {121, 106}}});  // 20 right, 5 down
    EXPECT_EQ(panel.commandsQueued(), 1);
    ASSERT_NE(panel.pressedButton(), nullptr);
    EXPECT_EQ(panel.pressedButton()->name, "move=right");
    panel.performPTZTouch({T{{121, 106}, {131, 116}}});  // 10 and 10 from the new origin
    EXPECT_EQ(panel.commandsQueued(), 1);
    panel.stopPTZ();
    // Pinch: 11 wider sends zoom=in, 10 wider nothing.
    panel.performPTZTouch({T{{0, 0}, {0, 0}}, T{{0, 100}, {0, 100}}});
    panel.performPTZTouch({T{{0, 0}, {0, 0}}, T{{0, 100}, {0, 110}}});
    EXPECT_EQ(panel.commandsQueued(), 1);
    panel.performPTZTouch({T{{0, 0}, {0, 0}}, T{{0, 110}, {0, 111}}});
    EXPECT_EQ(panel.commandsQueued(), 2);
    EXPECT_EQ(panel.pressedButton()->name, "zoom=in");
    // A one-finger move in a gesture that began with two is ignored.
    panel.performPTZTouch({T{{0, 0}, {40, 40}}});
    EXPECT_EQ(panel.commandsQueued(), 2);
    panel.stopPTZ();
}

TEST_F(PTZPanel, ASwipeWithoutAMatchingPadButtonSendsNothing) {
    TempDir xmlDir;
    const std::string path = (xmlDir.path() / "pad.xml").string();
    std::ofstream(path) << "<pad><button n='move=left' r='{{0, 0}, {50, 50}}'/></pad>";
    LaunchedViewer v(dir.path());
    readyForInput(v);
    sim.control("POST", "/_control/reset", "{}");
    PTZControlView panel(ptzCamera(), v.main, v.main, QString::fromStdString(path));
    ASSERT_EQ(panel.buttons().size(), 1u);
    using T = PTZControlView::Touch;
    panel.performPTZTouch({T{{100, 100}, {101, 101}}});
    panel.performPTZTouch({T{{101, 101}, {131, 102}}});  // right: no such button
    EXPECT_EQ(panel.commandsQueued(), 0);
    EXPECT_EQ(panel.pressedButton(), nullptr);
    panel.performPTZTouch({T{{131, 102}, {71, 103}}});  // left from the kept origin
    EXPECT_EQ(panel.commandsQueued(), 1);
    ASSERT_TRUE(waitFor([&] { return ptzRequests("move%3Dleft") == 1; }, 20000));
    EXPECT_EQ(ptzRequests("move%3Dright"), 0);
}

// ---- the panel on the video screen ------------------------------------------------

class PTZVideo : public VideoTest {
  protected:
    // Requests carrying `needle` (e.g. a PTZ command, percent-encoded as
    // sent) since the last reset.
    int ptzRequests(const std::string &needle) {
        return countOf(sim.control("GET", "/_control/requests"), needle);
    }

    // The nine presets as the window's backing store holds them: what is
    // really on the screen (a grab of the widget would paint it afresh).
    static std::vector<QImage> presetsOnScreen(PTZControlView &panel) {
        QWidget *window = panel.window();
        const QImage screen = window->screen()->grabWindow(window->winId()).toImage();
        std::vector<QImage> presets;
        for (int n = 1; n <= 9; ++n) {
            QPushButton *b = panel.presetButton(n);
            const QRect at(b->mapTo(window, QPoint(0, 0)), b->size());
            presets.push_back(screen.copy(at).convertToFormat(QImage::Format_Grayscale8));
        }
        return presets;
    }
    // Mean absolute difference of two grey pictures of one size (0 to 255).
    static double meanDifference(const QImage &a, const QImage &b) {
        if (a.size() != b.size() || a.isNull()) return 255;
        double sum = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                sum += std::abs(int(a.constScanLine(y)[x]) - int(b.constScanLine(y)[x]));
        return sum / (a.width() * a.height());
    }

    // A one-finger drag to the right across the picture, as the mouse
    // makes it: press, moves with the button held, release.
    static void dragRight(VideoPlayerView &view) {
        const QPoint from = view.rect().center();
        QTest::mousePress(&view, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 4; ++step) {
            const QPoint at = from + QPoint(step * 12, step);
            QMouseEvent move(QEvent::MouseMove, at, view.mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(&view, &move);
        }
        QTest::mouseRelease(&view, Qt::LeftButton, {}, from + QPoint(48, 4));
    }
};

TEST_F(PTZVideo, GesturesSteerOnlyTheLiveVideoOfAPTZCamera) {
    const struct {
        const char *what;
        const char *positionCtl;
        bool archive;
        bool steers;
    } cases[] = {
        {"live video of a PTZ camera", "ptz", false, true},
        {"live video of a camera without PTZ", "none", false, false},
        {"a recording of a PTZ camera", "ptz", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LaunchedViewer v(dir.path());
        readyForInput(v);
        sim.control("POST", "/_control/reset", "{}");
        const long start = c.archive ? nowSeconds() - 900 : 0;
        VideoPlayerView *view =
            openVideo(v, videoCamera("102", c.positionCtl, "on"), start, c.archive ? start + 600 : 0);
        ASSERT_NE(view, nullptr);
        PictureLog log(*view);
        ASSERT_TRUE(waitForPicture(log));
        EXPECT_EQ(view->ptzControlView() != nullptr, c.steers);
        dragRight(*view);
        if (c.steers) {
            EXPECT_TRUE(waitFor([&] { return ptzRequests("move%3Dright") >= 1; }, 20000));
            // Going to a recording takes the pad and the gestures away at once.
            view->switchCalendar();
            view->playArchiveInterval();
            EXPECT_EQ(view->ptzControlView(), nullptr);
            ASSERT_TRUE(waitForPicture(log, log.size()));
            EXPECT_EQ(view->ptzControlView(), nullptr);
            sim.control("POST", "/_control/reset", "{}");
            dragRight(*view);
        }
        // Without a panel nothing can queue a command: none can come later.
        EXPECT_EQ(view->ptzControlView(), nullptr);
        EXPECT_EQ(ptzRequests("/ptz/"), 0);
    }
}

TEST_F(PTZVideo, ThePadAndEveryPresetAreWithinReachBelowTheToolbar) {
    for (auto idiom : {corvane::platform::Idiom::phone, corvane::platform::Idiom::tablet}) {
        SCOPED_TRACE(idiom == corvane::platform::Idiom::phone ? "phone" : "tablet");
        LaunchOptions options;
        options.idiom = idiom;
        LaunchedViewer v(dir.path(), options);
        readyForInput(v);
        sim.control("POST", "/_control/reset", "{}");
        VideoPlayerView *view = openVideo(v, videoCamera("102", "ptz", "on"));
        ASSERT_NE(view, nullptr);
        // The toolbar in, as a double click brings it, then the panel.
        QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
        ASSERT_TRUE(waitFor([&] { return view->upperToolbar()->y() == 0; }, 5000));
        ASSERT_TRUE(waitFor([&] { return view->ptzButton()->isEnabled(); }, 30000));
        QTest::mouseClick(view->ptzButton(), Qt::LeftButton);
        PTZControlView *panel = view->ptzControlView();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible() && view->ptzPanelShown(); }, 5000));

        // A press at any part of the pad or on any preset reaches the panel:
        // nothing lies over it and nothing lies off the screen.
        auto reachable = [&](const QRect &inPanel) {
            const QRect inView(panel->mapTo(view, inPanel.topLeft()), inPanel.size());
            return view->rect().contains(inView) && view->childAt(inView.center()) == panel;
        };
        for (const PTZButton &b : panel->buttons()) EXPECT_TRUE(reachable(b.rect.toRect())) << b.name;
        for (int n = 1; n <= 9; ++n)
            EXPECT_TRUE(reachable(panel->presetButton(n)->geometry())) << "preset " << n;
        EXPECT_TRUE(reachable(panel->padView()->geometry()));

        // What the screen shows of the presets once the panel has faded in.
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(panel->graphicsEffect());
        ASSERT_NE(fade, nullptr);
        ASSERT_TRUE(waitFor([&] { return fade->opacity() == 1.0; }, 5000));
        const std::vector<QImage> presetsShown = presetsOnScreen(*panel);

        // Pressing "up" where it is drawn moves the camera up; the live video
        // goes on and the archive panel stays closed.
        const QPoint up = panel->mapTo(view, centreOf(*panel, "move=up"));
        QWidget *under = view->childAt(up);
        ASSERT_NE(under, nullptr);
        QTest::mousePress(under, Qt::LeftButton, {}, under->mapFrom(view, up));
        EXPECT_TRUE(waitFor([&] { return ptzRequests("move%3Dup") >= 1; }, 20000));
        QTest::mouseRelease(under, Qt::LeftButton, {}, under->mapFrom(view, up));
        EXPECT_FALSE(view->archivePanelShown());
        EXPECT_TRUE(view->isLive());
        EXPECT_TRUE(view->hasPlayer());

        // The presets are still on the screen after the pad was used and
        // pictures went on under the panel.
        PictureLog log(*view);
        ASSERT_TRUE(waitFor([&] { return log.size() >= 3; }, 30000));
        const std::vector<QImage> presetsLater = presetsOnScreen(*panel);
        for (int n = 1; n <= 9; ++n)
            EXPECT_LT(meanDifference(presetsShown[size_t(n - 1)], presetsLater[size_t(n - 1)]), 40)
                << "preset " << n << " is no longer drawn";
    }
}

}  // namespace
