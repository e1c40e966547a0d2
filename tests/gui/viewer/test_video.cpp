// The video screen against corvane-sim: live and archive pictures (their
// stripe time as the truth), interval steps, seeking, the restart of a live
// stream that is not ready, live streams that stop by themselves and come
// back, the messages of failed streams, media URLs that are no stream, the
// PTZ button, picture steps while paused, and closing the screen at awkward
// moments.
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "Classes/LiveTile.h"
#include "Classes/MediaPlayer.h"
#include "Classes/SegmentedControl.h"

#include "VideoTestSupport.h"

using namespace viewer_test;
namespace media = corvane::media;
using corvane::media::iphone::MediaPlayer;

namespace {

constexpr int64_t kFrameMs = 100;  // the default scenario's H.264 cameras run at 10 frames a second

TEST_F(VideoTest, LivePicturesAdvanceAndStopClosesTheScreen) {
    LaunchedViewer v(dir.path());
    const auto opening = std::chrono::steady_clock::now();
    VideoPlayerView *view = openVideo(v, videoCamera("102", "ptz", "on"));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(v.main->idleTimerDisabled());
    EXPECT_FALSE(v.main->stillImageUpdates());
    EXPECT_TRUE(view->activityIndicatorShown());
    PictureLog log(*view);
    // The first key picture shows while the 2-second jitter buffer fills.
    ASSERT_TRUE(waitFor([&] { return view->contentView()->hasPicture(); }, 30000));
    const auto firstPictureMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opening)
            .count();
    std::fprintf(stderr, "first picture %lld ms after opening\n", static_cast<long long>(firstPictureMs));
    EXPECT_LT(firstPictureMs, 1500);
    ASSERT_TRUE(waitForPicture(log));
    const int64_t first = *log.firstFrom(0);
    ASSERT_TRUE(waitFor([&] { return log.last().value_or(0) >= first + 5 * kFrameMs; }, 20000));
    EXPECT_FALSE(view->activityIndicatorShown());
    // The label shows the second of the picture, the window the camera.
    EXPECT_EQ(view->timeLabel()->text().left(10), VideoPlayerView::timeText(long(first / 1000)).left(10));
    EXPECT_TRUE(
        waitFor([&] { return view->window()->windowTitle() == QStringLiteral("Camera 102 - Live"); }, 3000))
        << view->window()->windowTitle().toStdString();
    // The toolbars wait for a double click; live video's bottom bar holds
    // Pause alone (no interval to step through).
    EXPECT_TRUE(view->bottomToolbar()->y() >= view->height());
    EXPECT_TRUE(view->backButton()->isHidden());
    EXPECT_TRUE(view->forwardButton()->isHidden());
    EXPECT_FALSE(view->pauseButton()->isHidden());
    // Sound starts muted, and the camera has none to switch on.
    EXPECT_FALSE(view->audioOutputEnabled());
    EXPECT_FALSE(view->speakerButton()->isEnabled());
    EXPECT_EQ(view->speakerPicture(), QStringLiteral(":/images/speaker_disabled.png"));

    QPointer<VideoPlayerView> alive(view);
    QTest::mouseClick(view->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); }, 5000));
    EXPECT_EQ(v.main->secondWindow(), nullptr);
    EXPECT_FALSE(v.main->idleTimerDisabled());
    EXPECT_TRUE(v.main->stillImageUpdates());
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

// Pictures arrive at the size the view shows them (the player converts and
// scales them in one pass): after each resize the next pictures fit the new
// view with the camera's 4:3 shape, drawn as delivered, and their stripe
// still reads.
TEST_F(VideoTest, PicturesArriveAtTheViewsSizeAndFollowAResize) {
    LaunchedViewer v(dir.path());
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    VideoPictureView *content = view->contentView();
    // Views smaller than the camera's 320x240 picture, the first one wider
    // than 4:3 and the second taller.
    const QSize windows[] = {QSize(300, 180), QSize(200, 260)};
    const QSize fitted[] = {QSize(240, 180), QSize(200, 150)};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        view->resize(windows[i]);
        ASSERT_TRUE(waitFor([&] { return content->size() == windows[i]; }, 5000));
        ASSERT_TRUE(waitFor([&] { return content->deliveredSize() == fitted[i]; }, 10000))
            << content->deliveredSize().width() << "x" << content->deliveredSize().height();
        EXPECT_EQ(content->pictureRect().size(), fitted[i]);
        EXPECT_TRUE(content->rect().contains(content->pictureRect()));
        const size_t from = log.size();
        ASSERT_TRUE(waitFor([&] { return log.size() >= from + 3; }, 10000));
        EXPECT_EQ(content->deliveredSize(), fitted[i]);
        EXPECT_TRUE(log.firstFrom(from).has_value());
    }
}

TEST_F(VideoTest, AnUnknownCameraIsAnError) {
    LaunchedViewer v(dir.path());
    showGrid(v, {"102"}, {{"102", videoCamera("102")}});
    v.main->playVideo("999", 0, 0);
    const auto alerts = alertsTitled(QStringLiteral("Error"));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), QStringLiteral("Camera 999 not found\n"));
    EXPECT_EQ(v.main->videoPlayerView(), nullptr);
    EXPECT_EQ(v.main->secondWindow(), nullptr);
}

TEST_F(VideoTest, ThePTZButtonIsOfferedOnlyForLivePTZCamerasWithArchiveOn) {
    const struct {
        const char *positionCtl;
        const char *archState;
        bool archive;
        bool offered;
    } cases[] = {
        {"ptz", "on", false, true},   {"none", "on", false, false}, {"", "on", false, false},
        {"ptz", "off", false, false}, {"ptz", "on", true, false},
    };
    LaunchedViewer v(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.positionCtl) + "/" + c.archState + (c.archive ? " archive" : " live"));
        const long start = c.archive ? nowSeconds() - 1800 : 0;
        VideoPlayerView *view =
            openVideo(v, videoCamera("102", c.positionCtl, c.archState), start, c.archive ? start + 600 : 0);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(!view->ptzButton()->isHidden(), c.offered);
        if (c.offered) {
            // Usable once pictures arrive; it shows and hides the panel.
            ASSERT_TRUE(waitFor([&] { return view->ptzButton()->isEnabled(); }, 30000));
            QTest::mouseClick(view->ptzButton(), Qt::LeftButton);
            EXPECT_TRUE(view->ptzPanelShown());
            ASSERT_NE(view->ptzControlView(), nullptr);
            EXPECT_TRUE(view->ptzControlView()->isVisible());
        }
        QPointer<VideoPlayerView> alive(view);
        view->stopPlaying();
        ASSERT_TRUE(waitFor([&] { return alive.isNull() && v.main->secondWindow() == nullptr; }, 5000));
    }
}

TEST_F(VideoTest, AnArchiveStartsAtItsStartAndSeeksToTheChosenSecond) {
    LaunchedViewer v(dir.path());
    const long start = nowSeconds() - 3600;
    VideoPlayerView *view = openVideo(v, videoCamera("102"), start, start + 600);
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    const int64_t first = *log.firstFrom(0);
    EXPECT_GE(first, int64_t(start) * 1000);
    EXPECT_LT(first, int64_t(start) * 1000 + kFrameMs);
    EXPECT_EQ(view->window()->windowTitle().left(10), QStringLiteral("Camera 102"));
    ASSERT_TRUE(waitFor([&] { return view->progressSlider()->isVisible(); }, 10000));
    // A double click brings the toolbars, the archive navigation with them.
    EXPECT_FALSE(view->toolbarsShown());
    QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
    EXPECT_TRUE(view->toolbarsShown());
    EXPECT_TRUE(waitFor(
        [&] { return view->bottomToolbar()->y() == view->height() - view->bottomToolbar()->height(); },
        3000));

    // Held at a quarter of the interval: the label follows the slider, the
    // pictures stop; released: the pictures go on from that second.
    QSlider *s = view->progressSlider();
    s->setSliderDown(true);
    s->setValue(VideoPlayerView::kSliderSteps / 4);
    const long target = start + long(float(600) * 0.25f);
    EXPECT_EQ(view->timeLabel()->text(), VideoPlayerView::timeText(target));
    const size_t mark = log.size();
    s->setSliderDown(false);
    EXPECT_FALSE(s->isEnabled());
    ASSERT_TRUE(waitForPicture(log, mark));
    const int64_t landed = *log.firstFrom(mark);
    EXPECT_EQ(landed / 1000, int64_t(target)) << "landed at " << landed;
    ASSERT_TRUE(waitFor([&] { return s->isEnabled(); }, 5000));
}

TEST_F(VideoTest, TheForwardButtonMovesTheIntervalOnceWhileLoading) {
    LaunchedViewer v(dir.path());
    const long start = nowSeconds() - 7200;
    VideoPlayerView *view = openVideo(v, videoCamera("102"), start, start + 600);
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    EXPECT_FALSE(view->activityIndicatorShown());

    QTest::mouseClick(view->forwardButton(), Qt::LeftButton);
    EXPECT_TRUE(view->activityIndicatorShown());
    EXPECT_EQ(view->startTime(), start + 600);
    // A second press while the next interval loads does nothing.
    QTest::mouseClick(view->forwardButton(), Qt::LeftButton);
    EXPECT_EQ(view->startTime(), start + 600);
    ASSERT_TRUE(waitFor([&] { return view->endTime() == start + 1200; }, 5000));
    const size_t mark = log.size();
    ASSERT_TRUE(waitForPicture(log, mark));
    const int64_t first = *log.firstFrom(mark);
    EXPECT_GE(first, int64_t(start + 600) * 1000);
    EXPECT_LT(first, int64_t(start + 600) * 1000 + kFrameMs);

    // Back again: the first interval.
    ASSERT_TRUE(waitFor([&] { return !view->activityIndicatorShown(); }, 10000));
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    EXPECT_EQ(view->startTime(), start);
    const size_t back = log.size();
    ASSERT_TRUE(waitForPicture(log, back));
    EXPECT_EQ(*log.firstFrom(back) / 1000, int64_t(start));
}

// A second press once the next interval's media URL has arrived (its
// pictures about to come) changes nothing, and those pictures show.
TEST_F(VideoTest, ASecondStepWhileTheNextIntervalOpensLeavesItToShow) {
    LaunchedViewer v(dir.path());
    const long start = nowSeconds() - 7200;
    VideoPlayerView *view = openVideo(v, videoCamera("102"), start, start + 600);
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    ASSERT_TRUE(waitFor([&] { return !view->activityIndicatorShown(); }, 10000));
    // The stream opens slowly: there is time between the URL and the pictures.
    sim.control("POST", "/_control/rtsp/delay", R"({"ms":1500})");
    QTest::mouseClick(view->forwardButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return view->hasPlayer(); }, 10000));
    ASSERT_TRUE(view->activityIndicatorShown());
    const size_t mark = log.size();
    QTest::mouseClick(view->forwardButton(), Qt::LeftButton);
    EXPECT_EQ(view->startTime(), start + 600);
    sim.control("POST", "/_control/rtsp/delay", R"({"ms":0})");
    ASSERT_TRUE(waitForPicture(log, mark));
    EXPECT_EQ(*log.firstFrom(mark) / 1000, int64_t(start + 600));
    EXPECT_FALSE(view->activityIndicatorShown());
}

TEST_F(VideoTest, TheArchivePanelPlaysTheChosenIntervalAndGoesBackToLive) {
    LaunchedViewer v(dir.path());
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    QTest::mouseClick(view->calendarButton(), Qt::LeftButton);
    EXPECT_TRUE(view->archivePanelShown());
    EXPECT_FALSE(view->hasPlayer());  // opening the calendar stops the stream
    const long start = nowSeconds() - 5400;
    view->archiveDatePicker()->setDateTime(QDateTime::fromSecsSinceEpoch(start));
    QTest::mouseClick(view->intervalControl()->segment(0), Qt::LeftButton);  // 1m
    EXPECT_EQ(view->archiveChunkInterval(), 60);
    QTest::mouseClick(view->goButton(), Qt::LeftButton);
    EXPECT_FALSE(view->archivePanelShown());
    EXPECT_EQ(view->startTime(), start);
    EXPECT_EQ(view->endTime(), start + 60);
    const size_t mark = log.size();
    ASSERT_TRUE(waitForPicture(log, mark));
    EXPECT_EQ(*log.firstFrom(mark) / 1000, int64_t(start));

    QTest::mouseClick(view->calendarButton(), Qt::LeftButton);
    QTest::mouseClick(view->liveButton(), Qt::LeftButton);
    EXPECT_TRUE(view->isLive());
    const size_t live = log.size();
    ASSERT_TRUE(waitForPicture(log, live));
    EXPECT_GT(*log.firstFrom(live), int64_t(nowSeconds() - 30) * 1000);
}

TEST_F(VideoTest, ALiveStreamThatIsNotReadyRestartsAfterTwoSeconds) {
    LaunchedViewer v(dir.path());
    sim.control("POST", "/_control/rtsp/refuse", R"({"objid":"102","times":1})");
    StderrCapture err;
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitFor([&] { return view->playersStarted() == 1 && !view->hasPlayer(); }, 20000));
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(view->activityIndicatorShown());
    EXPECT_EQ(view->statusText(), QStringLiteral("Reconnecting…\n503 Not Ready"));
    ASSERT_TRUE(waitFor([&] { return view->playersStarted() == 2; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - stoppedAt, std::chrono::milliseconds(1900));
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
    const std::string text = err.text();
    EXPECT_NE(text.find("failed: 503 Not Ready\n"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "Restart player\n"), 1) << text;
}

// A refused archive says why in an alert; a refused live stream says why
// over the screen and is tried again (the test holds the retry back).
TEST_F(VideoTest, FailedStreamsShowWhatWentWrong) {
    const struct {
        const char *name;
        bool archive;
        const char *refusal;  // body of /_control/rtsp/refuse
        const char *shown;
    } cases[] = {
        {"live 404", false, R"({"objid":"102","status":404,"reason":"Not Found"})",
         "Camera LIVE stream is not accessible."},
        {"archive 404", true, R"({"objid":"102","status":404,"reason":"Not Found"})",
         "Video archive is not accessible for the time requested."},
        {"live, another refusal", false, R"({"objid":"102","status":500,"reason":"Streamer Busy"})",
         "500 Streamer Busy"},
        {"archive, another refusal", true, R"({"objid":"102","status":500,"reason":"Streamer Busy"})",
         "500 Streamer Busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualReconnects retries;
        LaunchedViewer v(dir.path());
        sim.control("POST", "/_control/rtsp/reset", "{}");
        sim.control("POST", "/_control/rtsp/refuse", c.refusal);
        const long start = c.archive ? nowSeconds() - 3600 : 0;
        VideoPlayerView *view = openVideo(v, videoCamera("102"), start, c.archive ? start + 600 : 0);
        ASSERT_NE(view, nullptr);
        if (c.archive) {
            ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 30000));
            EXPECT_TRUE(
                alertsTitled(QStringLiteral("Error"))[0]->text().contains(QString::fromLatin1(c.shown)))
                << alertsTitled(QStringLiteral("Error"))[0]->text().toStdString();
            EXPECT_TRUE(view->toolbarsShown());
            EXPECT_FALSE(view->reconnecting());
        } else {
            ASSERT_TRUE(waitFor([&] { return retries.pending(); }, 30000));
            EXPECT_EQ(view->statusText(), QStringLiteral("Reconnecting…\n") + QString::fromLatin1(c.shown));
            EXPECT_TRUE(view->statusLabel()->isVisible());
            EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        }
        EXPECT_FALSE(view->hasPlayer());
        EXPECT_EQ(view->playersStarted(), 1);  // no restart yet
        closeAllAlerts();
    }
}

// A live stream that stops by itself, however it stops, keeps its last
// picture with "Reconnecting…" and the reason over it until the retry
// (fired by the test) brings pictures back with a fresh media URL. A
// silent server's picture says it is stalled first.
TEST_F(VideoTest, ALiveStreamThatStopsByItselfSaysSoAndComesBack) {
    const struct {
        const char *name;
        const char *before;  // an RTSP fault before the screen opens ("" none)
        const char *after;   // an RTSP fault once pictures show ("" none)
        const char *afterBody;
        const char *reason;
    } cases[] = {
        {"the server ends the stream", "", "end", R"({"objid":"102"})", "The server ended the stream"},
        {"the server falls silent", "", "silence", R"({"objid":"102","ms":60000})",
         "No data from the server for 10 seconds"},
        {"the connection is lost", "", "close", R"({"objid":"102"})", "Connection lost"},
        {"the stream is refused", "refuse", "", "", "500 Streamer Busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualReconnects retries;
        LaunchedViewer v(dir.path());
        sim.control("POST", "/_control/rtsp/reset", "{}");
        sim.control("POST", "/_control/reset", "{}");
        if (*c.before != '\0')
            sim.control("POST", std::string("/_control/rtsp/") + c.before,
                        R"({"objid":"102","status":500,"reason":"Streamer Busy","times":1})");
        VideoPlayerView *view = openVideo(v, videoCamera("102"));
        ASSERT_NE(view, nullptr);
        PictureLog log(*view);
        int64_t lastShown = 0;
        if (*c.after != '\0') {
            ASSERT_TRUE(waitForPicture(log));
            EXPECT_FALSE(view->stalled());
            sim.control("POST", std::string("/_control/rtsp/") + c.after, c.afterBody);
            if (std::string(c.after) == "silence") {
                // Three seconds without a new picture: marked, before the
                // engine gives up on the server (ten seconds).
                ASSERT_TRUE(waitFor([&] { return view->stalled(); }, 20000));
                EXPECT_FALSE(view->reconnecting());
                EXPECT_EQ(view->statusText(), QStringLiteral("Stalled"));
                EXPECT_TRUE(view->statusLabel()->isVisible());
                EXPECT_EQ(view->statusLabel()->accessibleName(), QStringLiteral("Stalled"));
            }
        }
        ASSERT_TRUE(waitFor([&] { return retries.pending(); }, 30000));
        lastShown = log.last().value_or(0);
        const QString status = QStringLiteral("Reconnecting…\n") + QString::fromLatin1(c.reason);
        EXPECT_TRUE(view->reconnecting());
        EXPECT_EQ(view->statusText(), status);
        EXPECT_EQ(view->statusLabel()->text(), status);
        EXPECT_EQ(view->statusLabel()->accessibleName(), status);
        EXPECT_TRUE(view->statusLabel()->isVisible());
        EXPECT_FALSE(view->stalled());
        // The last picture stays up, without a spinner over it.
        EXPECT_EQ(view->contentView()->hasPicture(), *c.after != '\0');
        EXPECT_EQ(view->activityIndicatorShown(), *c.after == '\0');
        // The stream that ended is gone; nobody asked for a URL yet.
        EXPECT_TRUE(waitFor([&] { return !view->hasPlayer(); }, 10000));
        EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        const int urls = mediaUrlRequests();

        const size_t mark = log.size();
        ASSERT_TRUE(retries.fire());
        ASSERT_TRUE(waitForPicture(log, mark));
        EXPECT_GT(*log.firstFrom(mark), lastShown);
        EXPECT_EQ(mediaUrlRequests(), urls + 1);  // a fresh media URL
        EXPECT_FALSE(view->reconnecting());
        EXPECT_FALSE(view->statusLabel()->isVisible());
        EXPECT_FALSE(view->activityIndicatorShown());
        EXPECT_EQ(view->playersStarted(), 2);
        EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        sim.control("POST", "/_control/rtsp/reset", "{}");
    }
}

// The server closes the connection of a playing stream: it stops without a
// message, so an archive says the server closed it and a live stream
// starts again by itself (the reconnect policy's own timer).
TEST_F(VideoTest, AClosedConnectionEndsAnArchiveAndRestartsLive) {
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archive" : "live");
        LaunchedViewer v(dir.path());
        const long start = archive ? nowSeconds() - 3600 : 0;
        VideoPlayerView *view = openVideo(v, videoCamera("102"), start, archive ? start + 600 : 0);
        ASSERT_NE(view, nullptr);
        PictureLog log(*view);
        ASSERT_TRUE(waitForPicture(log));
        sim.control("POST", "/_control/rtsp/close", R"({"objid":"102"})");
        if (archive) {
            ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 30000));
            EXPECT_EQ(alertsTitled(QStringLiteral("Error"))[0]->text(),
                      QStringLiteral("Server closed connection unexpected."));
            EXPECT_EQ(view->playersStarted(), 1);  // no restart
            closeAllAlerts();
        } else {
            ASSERT_TRUE(waitFor([&] { return view->playersStarted() == 2; }, 20000));
            PictureLog again(*view);
            EXPECT_TRUE(waitForPicture(again));
            EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        }
    }
}

// A stop without a message that arrives while no player exists (the media
// URL is still on its way), given straight to the view.
TEST_F(VideoTest, AnArchiveStopWithoutAMessageSaysTheServerClosedTheConnection) {
    LaunchedViewer v(dir.path());
    // The media URL is held back: no player exists while the stop arrives.
    sim.control("POST", "/_control/fault",
                R"({"path":"/api/call/authorizationManager","delay_ms":4000,"times":1})");
    const long start = nowSeconds() - 3600;
    VideoPlayerView *view = openVideo(v, videoCamera("102"), start, start + 600);
    ASSERT_NE(view, nullptr);
    const int stopped = QN_PLAYER_STOPPED;
    const qn_player_result_status_t status{10100, ""};
    corvane::media::iphone::CallBackCommonParams params;
    params.state = &stopped;
    params.status = &status;
    view->stateChanged(params);
    const auto alerts = alertsTitled(QStringLiteral("Error"));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), QStringLiteral("Server closed connection unexpected."));
    EXPECT_TRUE(view->toolbarsShown());
    closeAllAlerts();

    // After Stop the same stop neither restarts nor says anything.
    view->stopPlaying();
    view->stateChanged(params);
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

TEST_F(VideoTest, AfterStopARefusedStreamIsNeitherRestartedNorReported) {
    LaunchedViewer v(dir.path());
    sim.control("POST", "/_control/rtsp/refuse", R"({"objid":"102"})");  // until reset
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    // Stopped while the restart waits.
    ASSERT_TRUE(waitFor([&] { return view->playersStarted() == 1 && !view->hasPlayer(); }, 20000));
    sim.control("POST", "/_control/reset", "{}");
    view->stopPlaying();
    // Longer than the restart delay: nobody asks for a URL again.
    QTest::qWait(VideoPlayerView::kRestartDelayMs + 1000);
    EXPECT_EQ(mediaUrlRequests(), 0);
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
    EXPECT_EQ(v.main->videoPlayerView(), nullptr);
}

TEST_F(VideoTest, ClosingTheScreenMidwayLeavesNoThreadOrPlayerBehind) {
    // Warm-up: threads that live for the process (reactor, pools) exist first.
    const int baseline = [&] {
        LaunchedViewer v(dir.path());
        VideoPlayerView *view = openVideo(v, videoCamera("102"));
        if (view == nullptr) return -1;
        PictureLog log(*view);
        waitForPicture(log);
        view->stopPlaying();
        waitFor([] { return VideoPlayerView::liveUrlRequests() == 0; }, 20000);
        QTest::qWait(500);
        return threadCount();
    }();
    ASSERT_GT(baseline, 0);
    auto sessions = [&] { return countOf(sim.control("GET", "/_control/rtsp/sessions"), "\"id\""); };

    const char *moments[] = {"url request", "opening", "buffering", "seek"};
    for (const char *moment : moments) {
        SCOPED_TRACE(moment);
        {
            LaunchedViewer v(dir.path());
            const std::string m = moment;
            if (m == "url request")
                sim.control("POST", "/_control/fault",
                            R"({"path":"/api/call/authorizationManager","delay_ms":1500,"times":1})");
            if (m == "opening") sim.control("POST", "/_control/rtsp/delay", R"({"ms":1500})");
            const long start = m == "seek" ? nowSeconds() - 3600 : 0;
            VideoPlayerView *view = openVideo(v, videoCamera("102"), start, m == "seek" ? start + 600 : 0);
            ASSERT_NE(view, nullptr);
            if (m == "url request") {
                ASSERT_EQ(VideoPlayerView::liveUrlRequests(), 1);
            } else if (m == "opening") {
                ASSERT_TRUE(waitFor([&] { return view->streamState() == QN_PLAYER_OPENING; }, 10000));
            } else if (m == "buffering") {
                ASSERT_TRUE(waitFor([&] { return view->streamState() == QN_PLAYER_BUFFERING; }, 20000));
            } else {
                PictureLog log(*view);
                ASSERT_TRUE(waitForPicture(log));
                QSlider *s = view->progressSlider();
                s->setSliderDown(true);
                s->setValue(VideoPlayerView::kSliderSteps / 2);
                s->setSliderDown(false);
            }
            // The whole window goes, as when the program quits.
        }
        sim.control("POST", "/_control/rtsp/reset", "{}");
        sim.control("POST", "/_control/reset", "{}");
        EXPECT_TRUE(waitFor([] { return VideoPlayerView::liveUrlRequests() == 0; }, 20000));
        EXPECT_TRUE(waitFor([&] { return sessions() == 0; }, 20000))
            << sim.control("GET", "/_control/rtsp/sessions");
        EXPECT_TRUE(waitFor([&] { return threadCount() <= baseline; }, 20000))
            << threadCount() << " threads, " << baseline << " before";
    }
}

// Space pauses and plays on; while paused each right arrow shows exactly
// the next picture and each left arrow exactly the previous one (the
// stripe time moves by one frame per press, nothing else arrives), and
// space plays on in order from the picture shown.
TEST_F(VideoTest, SpacePausesAndArrowsStepExactlyOnePicturePerPress) {
    LaunchedViewer v(dir.path());
    const long start = nowSeconds() - 3600;
    VideoPlayerView *view = openVideo(v, videoCamera("102"), start, start + 600);
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitFor([&] { return log.size() >= 10; }, 30000));
    view->setFocus();
    auto pauseAndSettle = [&] {
        QTest::keyClick(view, Qt::Key_Space);
        EXPECT_TRUE(view->paused());
        // Pictures already under way may still arrive; then nothing.
        QTest::qWait(500);
        const size_t mark = log.size();
        QTest::qWait(1000);
        EXPECT_EQ(log.size(), mark) << "pictures go on while paused";
        return log.size();
    };
    size_t mark = pauseAndSettle();
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_FALSE(view->paused());
    ASSERT_TRUE(waitFor([&] { return log.size() >= mark + 10; }, 20000));

    mark = pauseAndSettle();
    const int64_t paused = log.times().back();
    ASSERT_GE(paused, 0) << "no readable stripe on the paused picture";
    const struct {
        Qt::Key key;
        int64_t frames;  // where the stripe time lands, from the paused picture
    } presses[] = {{Qt::Key_Right, 1}, {Qt::Key_Right, 2}, {Qt::Key_Left, 1}};
    for (const auto &press : presses) {
        SCOPED_TRACE(press.key == Qt::Key_Right ? "right" : "left");
        QTest::keyClick(view, press.key);
        ASSERT_TRUE(waitFor([&] { return log.size() >= mark + 1; }, 10000));
        QTest::qWait(500);
        EXPECT_EQ(log.size(), mark + 1) << "one picture per press";
        EXPECT_EQ(log.times().back(), paused + press.frames * kFrameMs);
        EXPECT_TRUE(view->paused());
        mark = log.size();
    }

    // Playing on goes on after the picture shown, in order. (The first one
    // may be dropped: the player drops a picture handed over while the
    // main thread's resume call is still under way.)
    QTest::keyClick(view, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return log.size() >= mark + 5; }, 20000));
    const std::vector<int64_t> after(log.times().begin() + std::ptrdiff_t(mark), log.times().end());
    EXPECT_GE(after.front(), paused + 2 * kFrameMs);
    EXPECT_LE(after.front(), paused + 3 * kFrameMs);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + kFrameMs) << "at " << i;
}

// Media URLs a server must not hand out (a local file, script, nothing):
// the screen says so in an alert and starts no player; a wall tile says so
// over its picture and tries again later. The screen keeps working.
TEST_F(VideoTest, AMediaUrlThatIsNoStreamIsRefusedWithAClearError) {
    const char *urls[] = {"file:///etc/passwd", "javascript:alert(1)", "", "x-rtsp://127.0.0.1/media/102",
                          "see rtsp://127.0.0.1/media/102"};
    LaunchedViewer v(dir.path());
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        const std::string answer =
            std::string(
                R"({"path":"/api/call/authorizationManager","times":1,"body":"{\"result\":{\"url\":\")") +
            url + R"(\"}}"})";
        sim.control("POST", "/_control/script", answer);
        VideoPlayerView *view = openVideo(v, videoCamera("102"));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(waitFor([] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 20000));
        EXPECT_EQ(alertsTitled(QStringLiteral("Error"))[0]->text(),
                  QStringLiteral("The server gave no usable media URL."));
        EXPECT_EQ(view->playersStarted(), 0);
        EXPECT_EQ(MediaPlayer::instances(), 0);
        EXPECT_FALSE(view->activityIndicatorShown());
        EXPECT_TRUE(view->toolbarsShown());
        closeAllAlerts();
        QPointer<VideoPlayerView> alive(view);
        view->stopPlaying();
        ASSERT_TRUE(waitFor([&] { return alive.isNull(); }, 5000));

        sim.control("POST", "/_control/script", answer);
        LiveTile tile(videoCamera("102"), nullptr);
        tile.start();
        ASSERT_TRUE(waitFor([&] { return tile.reconnecting(); }, 20000));
        EXPECT_EQ(tile.reason(), QStringLiteral("The server gave no usable media URL."));
        EXPECT_EQ(tile.playersStarted(), 0);
        tile.stop();
    }
    EXPECT_TRUE(waitFor([] { return VideoPlayerView::liveUrlRequests() == 0; }, 20000));
    EXPECT_TRUE(waitFor([] { return LiveTile::urlRequestsInFlight() == 0; }, 20000));
    // The next URL is a stream again: it plays.
    sim.control("POST", "/_control/reset", "{}");
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    EXPECT_TRUE(waitForPicture(log));
}

// A server that ends every live stream a second after it starts: each
// time the screen says it reconnects and pictures come back with the next
// retry; nothing piles up (one player at most, no threads left over), and
// Stop leaves nothing behind.
TEST_F(VideoTest, AServerThatEndsEveryStreamAfterASecondLeavesNothingBehind) {
    ManualReconnects retries;
    LaunchedViewer v(dir.path());
    VideoPlayerView *view = openVideo(v, videoCamera("102"));
    ASSERT_NE(view, nullptr);
    PictureLog log(*view);
    ASSERT_TRUE(waitForPicture(log));
    const int playing = threadCount();  // with one stream up
    sim.control("POST", "/_control/rtsp/end", R"({"objid":"102","after_ms":1000})");
    int comebacks = 0;
    // A retry whose stream ends before its first picture is shown is
    // simply retried again; pictures must come back at least twice.
    for (int attempt = 0; attempt < 8 && comebacks < 2; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return retries.pending(); }, 30000)) << "attempt " << attempt;
        EXPECT_EQ(view->statusText(), QStringLiteral("Reconnecting…\nThe server ended the stream"));
        EXPECT_TRUE(waitFor([&] { return MediaPlayer::instances() == 0; }, 10000));
        EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
        const size_t mark = log.size();
        ASSERT_TRUE(retries.fire());
        EXPECT_LE(MediaPlayer::instances(), 1);
        if (waitFor([&] { return log.firstFrom(mark).has_value() || retries.pending(); }, 30000) &&
            log.firstFrom(mark).has_value())
            ++comebacks;
    }
    EXPECT_GE(comebacks, 2);
    ASSERT_TRUE(waitFor([&] { return retries.pending(); }, 30000));
    retries.fire();
    ASSERT_TRUE(waitFor([&] { return view->hasPlayer(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= playing; }, 20000))
        << threadCount() << " threads, " << playing << " with the first stream";
    sim.control("POST", "/_control/rtsp/reset", "{}");

    QPointer<VideoPlayerView> alive(view);
    view->stopPlaying();
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); }, 5000));
    EXPECT_FALSE(retries.pending());
    EXPECT_TRUE(waitFor([] { return MediaPlayer::instances() == 0; }, 10000));
    EXPECT_TRUE(waitFor([] { return VideoPlayerView::liveUrlRequests() == 0; }, 20000));
    EXPECT_TRUE(alertsTitled(QStringLiteral("Error")).isEmpty());
}

}  // namespace
