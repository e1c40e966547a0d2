// The live wall against corvane-sim: tiles that play their own cameras at
// the size they asked for, paging, layout changes that leave no player
// behind, and tiles that come back by themselves after the RTSP side
// failed; the reconnect schedule with a timer the test fires itself.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "Classes/LiveTile.h"
#include "Classes/LiveWallView.h"
#include "Classes/MediaPlayer.h"
#include "Classes/ReconnectPolicy.h"
#include "SteppedTimer.h"
#include "Classes/VideoPlayerView.h"
#include "Classes/ZelViewController.h"
#include "GridTestSupport.h"
#include "Scene.h"

namespace viewer_test {
namespace {

using corvane::media::iphone::MediaPlayer;

// ---- the schedule, with a timer the test fires -------------------------------

TEST(ReconnectPolicy, RetriesAfterOneTwoFourEightThenEveryFifteenSecondsUntilPicturesReturn) {
    auto log = std::make_shared<SteppedTimer::State>();
    int retries = 0;
    ReconnectPolicy policy([&] { ++retries; }, std::make_unique<SteppedTimer>(log));
    auto fire = [&] {
        ASSERT_TRUE(log->pending);
        auto call = std::move(log->pending);
        log->pending = nullptr;
        call();
    };

    // Every retry fails again: the waits grow, then stay at 15 s.
    for (int i = 0; i < 7; ++i) {
        policy.streamLost();
        EXPECT_TRUE(policy.retryPending());
        // A second report of the same loss does not add a retry.
        policy.streamLost();
        fire();
        EXPECT_FALSE(policy.retryPending());
    }
    EXPECT_EQ(log->delays, (std::vector<int>{1000, 2000, 4000, 8000, 15000, 15000, 15000}));
    EXPECT_EQ(retries, 7);

    // Pictures came back: the next loss starts over at 1 s.
    policy.streamRecovered();
    policy.streamLost();
    EXPECT_EQ(log->delays.back(), 1000);

    // The user ends the stream: the pending retry never comes.
    policy.cancel();
    EXPECT_FALSE(policy.retryPending());
    EXPECT_FALSE(log->pending);
    EXPECT_EQ(retries, 7);
    policy.streamLost();
    EXPECT_EQ(log->delays.back(), 1000);
}

TEST(LiveTile, AsksForA4To3PictureThatFitsTheTile) {
    struct Case {
        QSize tile;
        std::string dimensions;
    };
    // The title line (16 px) is not picture; widths are multiples of 16,
    // heights of 8 (RTP/JPEG carries sizes in units of 8 pixels: a
    // Motion-JPEG camera can send 112x80 and 80x56, not 112x84 or 80x60).
    const std::vector<Case> cases = {
        {{254, 270}, "240,176"}, {{640, 196}, "240,176"}, {{1920, 1080}, "1408,1056"}, {{118, 140}, "112,80"},
        {{88, 90}, "80,56"},     {{40, 30}, "64,48"},     {{0, 0}, "64,48"},
    };
    for (const auto &c : cases) EXPECT_EQ(LiveTile::dimensionsFor(c.tile), c.dimensions) << c.tile.width();
}

// ---- the wall against the simulated server --------------------------------------

corvane::test::SimOptions wallScenario() {
    corvane::test::SimOptions options;
    const char *source = std::getenv("CORVANE_SOURCE_DIR");
    options.scenario =
        std::string(source != nullptr ? source : ".") + "/tests/gui/viewer/scenarios/wall.json";
    return options;
}

// The camera number in the stripe of the tile's last picture.
std::optional<int> stripeCamera(const LiveTile &tile) {
    if (tile.lastPicture().isNull()) return std::nullopt;
    const QImage gray = tile.lastPicture().convertToFormat(QImage::Format_Grayscale8);
    auto info = corvane::sim::decodeStripe(gray.constBits(), unsigned(gray.width()), unsigned(gray.height()),
                                           std::size_t(gray.bytesPerLine()));
    if (!info) return std::nullopt;
    return int(info->camera);
}

class WallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApplication();
        ASSERT_EQ(loginAsAdministrator(sim), "");
    }
    void TearDown() override {
        // No player, URL request or picture thread of this test outlives it.
        EXPECT_TRUE(waitFor(
            [] {
                return MediaPlayer::instances() == 0 && LiveTile::urlRequestsInFlight() == 0 &&
                       SingleCameraView::livePictureThreads() == 0;
            },
            20000));
    }

    // Cameras 101..110 of the scenario; camera 10n carries number n.
    static std::map<std::string, corvane::media::MediaObject> catalogue() {
        std::map<std::string, corvane::media::MediaObject> cameras;
        for (int n = 1; n <= 10; ++n) {
            const std::string id = std::to_string(100 + n);
            cameras[id] = corvane::media::makeMediaObject(id, {{"DEVICETYPE", "CAMERA"},
                                                               {"otype", "D"},
                                                               {"subtype", "C"},
                                                               {"OBJID", id},
                                                               {"NAME", "Wall " + std::to_string(n)}});
        }
        return cameras;
    }

    // The tablet's main screen with the ten cameras, grid drawn.
    void showGrid(LaunchedViewer &v) {
        std::set<std::string> ids;
        for (const auto &[id, camera] : catalogue()) ids.insert(id);
        v.main->setCatalogue({}, {{"31", corvane::media::makeMediaObjectsSet("31", "Wall", ids)}},
                             catalogue(), "", "31");
        v.main->cancelServerList();
        v.main->showMainContent();
        v.main->drawCameras();
    }

    static LaunchOptions tablet() {
        LaunchOptions options;
        options.idiom = corvane::platform::Idiom::tablet;
        return options;
    }

    // Every tile shows a readable picture of its own camera.
    static bool tilesShowTheirCameras(const LiveWallView &wall) {
        for (LiveTile *tile : wall.tiles()) {
            if (stripeCamera(*tile) != std::stoi(tile->camera().objid) - 100) return false;
        }
        return !wall.tiles().empty();
    }

    // The wall over the grid in the 2x2 layout, every tile showing its own
    // camera.
    void playFourTiles(LaunchedViewer &v, LiveWallView *&wall) {
        showGrid(v);
        v.main->showWall(true);
        wall = v.main->liveWall();
        ASSERT_NE(wall, nullptr);
        wall->setTileCount(4);
        ASSERT_EQ(wall->tiles().size(), 4u);
        ASSERT_TRUE(waitFor([&] { return tilesShowTheirCameras(*wall); }, 60000));
    }

    int requestsOf(const std::string &needle) {
        return countOf(sim.control("GET", "/_control/requests"), needle);
    }

    corvane::test::SimProcess sim{wallScenario()};
    TempDir dir;
};

TEST_F(WallTest, NineTilesPlayTheirOwnCamerasAtTheSizeTheyAskedForWhileStillPicturesRest) {
    LaunchedViewer v(dir.path(), tablet());
    showGrid(v);
    ASSERT_NE(v.main->wallButton, nullptr);
    v.main->wallButton->click();
    LiveWallView *wall = v.main->liveWall();
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->tileCount(), 9);
    ASSERT_EQ(wall->tiles().size(), 9u);
    EXPECT_EQ(wall->pageCount(), 2);
    // Still pictures rest while the wall covers the grid.
    EXPECT_FALSE(v.main->stillImageUpdates());
    for (SingleCameraView *cell : v.main->cameraCells()) EXPECT_FALSE(cell->updateStillImages());

    ASSERT_TRUE(waitFor([&] { return tilesShowTheirCameras(*wall); }, 60000))
        << "tiles without a picture of their own camera";
    sim.control("POST", "/_control/reset", "{}");

    // The server got each tile's size and encoded at it.
    const std::string sessions = sim.control("GET", "/_control/rtsp/sessions");
    EXPECT_EQ(countOf(sessions, "\"objid\":"), 9) << sessions;
    for (LiveTile *tile : wall->tiles()) {
        SCOPED_TRACE(tile->camera().objid);
        const std::string &asked = tile->askedDimensions();
        const size_t comma = asked.find(',');
        ASSERT_NE(comma, std::string::npos);
        const int width = std::stoi(asked.substr(0, comma));
        const int height = std::stoi(asked.substr(comma + 1));
        EXPECT_LT(width, 320);  // smaller than the camera's own pictures
        const std::string from = "\"objid\":\"" + tile->camera().objid + "\"";
        EXPECT_NE(sessions.find("\"dimensions\":\"" + asked + "\""), std::string::npos);
        EXPECT_EQ(jsonNumber(sessions, "width", from), width);
        EXPECT_EQ(jsonNumber(sessions, "height", from), height);
        EXPECT_EQ(tile->lastPicture().size(), QSize(width, height));
        EXPECT_FALSE(tile->reconnecting());
    }
    QTest::qWait(3000);
    EXPECT_EQ(requestsOf("/api/snapshot"), 0) << "still pictures fetched under the wall";

    // Camera 101 has sound: only once its tile is selected does the sound
    // reach an audio output.
    LiveTile *withSound = wall->tiles()[0];
    ASSERT_EQ(withSound->camera().objid, "101");
    EXPECT_FALSE(withSound->playsSound());
    QTest::mouseClick(withSound, Qt::LeftButton);
    EXPECT_TRUE(withSound->selected());
    EXPECT_TRUE(withSound->audioOutputEnabled());
    EXPECT_FALSE(wall->tiles()[1]->audioOutputEnabled());
    EXPECT_TRUE(waitFor([&] { return withSound->playsSound(); }, 30000));

    // The second page holds the tenth camera alone; the first page's
    // players are gone.
    wall->nextPage();
    ASSERT_EQ(wall->tiles().size(), 1u);
    EXPECT_EQ(wall->tiles()[0]->camera().objid, "110");
    EXPECT_LE(MediaPlayer::instances(), 1);
    EXPECT_TRUE(waitFor([&] { return tilesShowTheirCameras(*wall); }, 30000));

    // A double click opens the camera's video screen; the wall's stream
    // rests under it and comes back when it closes.
    QTest::mouseDClick(wall->tiles()[0], Qt::LeftButton);
    ASSERT_FALSE(v.main->playRequests().empty());
    EXPECT_EQ(v.main->playRequests().back().objid, "110");
    ASSERT_NE(v.main->videoPlayerView(), nullptr);
    EXPECT_FALSE(wall->active());
    EXPECT_FALSE(wall->tiles()[0]->hasPlayer());
    v.main->videoPlayerView()->stopPlaying();
    ASSERT_TRUE(waitFor([&] { return wall->active(); }, 10000));
    EXPECT_FALSE(v.main->stillImageUpdates());
    const int shown = wall->tiles()[0]->picturesShown();
    EXPECT_TRUE(waitFor([&] { return wall->tiles()[0]->picturesShown() > shown; }, 30000));

    // The W key takes the wall away; still pictures come back.
    QTest::keyClick(wall, Qt::Key_W);
    EXPECT_TRUE(waitFor([&] { return !v.main->wallShown(); }, 5000));
    EXPECT_FALSE(v.main->wallButton->isChecked());
    EXPECT_TRUE(v.main->stillImageUpdates());
    EXPECT_TRUE(waitFor([] { return MediaPlayer::instances() == 0; }, 10000));
}

TEST_F(WallTest, AMotionJpegCameraPlaysInItsTileAtNineAndSixteenTiles) {
    sim.control("POST", "/_control/rtsp/format", R"({"objid":"104","codec":"mjpeg"})");
    // The phone's wall: tiles of about 118 and 88 points wide.
    LaunchedViewer v(dir.path());
    showGrid(v);
    ASSERT_NE(v.main->wallButton, nullptr);
    v.main->wallButton->click();
    LiveWallView *wall = v.main->liveWall();
    ASSERT_NE(wall, nullptr);
    for (int tiles : {9, 16}) {
        SCOPED_TRACE(tiles);
        wall->setTileCount(tiles);
        LiveTile *jpeg = nullptr;
        for (LiveTile *tile : wall->tiles())
            if (tile->camera().objid == "104") jpeg = tile;
        ASSERT_NE(jpeg, nullptr);
        EXPECT_TRUE(waitFor([&] { return stripeCamera(*jpeg) == 4; }, 60000))
            << "no picture of camera 104 at " << jpeg->askedDimensions() << ": "
            << jpeg->statusText().toStdString();
        const std::string &asked = jpeg->askedDimensions();
        const size_t comma = asked.find(',');
        ASSERT_NE(comma, std::string::npos);
        EXPECT_EQ(std::stoi(asked.substr(comma + 1)) % 8, 0) << asked;
        EXPECT_EQ(jpeg->lastPicture().size(),
                  QSize(std::stoi(asked.substr(0, comma)), std::stoi(asked.substr(comma + 1))));
        EXPECT_FALSE(jpeg->reconnecting());
    }
}

TEST_F(WallTest, TilesSayTheyReconnectWhileTheStreamIsRefusedAndPlayAgainByThemselves) {
    LaunchedViewer v(dir.path(), tablet());
    LiveWallView *wall = nullptr;
    ASSERT_NO_FATAL_FAILURE(playFourTiles(v, wall));
    std::map<LiveTile *, int> started;
    for (LiveTile *tile : wall->tiles()) started[tile] = tile->playersStarted();

    // The RTSP side fails: connections close and every new stream is
    // refused. The tiles keep their last picture and say why.
    for (LiveTile *tile : wall->tiles()) {
        sim.control("POST", "/_control/rtsp/refuse",
                    R"({"objid":")" + tile->camera().objid + R"(","status":404,"reason":"Not Found"})");
    }
    sim.control("POST", "/_control/rtsp/close", "{}");
    ASSERT_TRUE(waitFor(
        [&] {
            for (LiveTile *tile : wall->tiles()) {
                if (!tile->reconnecting() || !tile->reason().contains(QStringLiteral("404"))) return false;
            }
            return true;
        },
        30000))
        << "tiles that do not say why they reconnect";
    for (LiveTile *tile : wall->tiles()) {
        EXPECT_TRUE(tile->statusText().startsWith(QStringLiteral("Reconnecting…")))
            << tile->statusText().toStdString();
        EXPECT_FALSE(tile->lastPicture().isNull());  // the last picture stays up
    }
    // Retries go on (1 s, 2 s, ...), each with a fresh media URL.
    sim.control("POST", "/_control/reset", "{}");
    ASSERT_TRUE(waitFor(
        [&] {
            for (LiveTile *tile : wall->tiles())
                if (tile->playersStarted() < started[tile] + 3) return false;
            return true;
        },
        30000));
    EXPECT_GE(requestsOf("authorizationManager"), 4 * 2);

    // The server serves again: every tile plays again within the schedule
    // (the next retry at most 15 s away, plus opening and the 2 s buffer),
    // without anyone touching it.
    const auto served = std::chrono::steady_clock::now();
    sim.control("POST", "/_control/rtsp/reset", "{}");
    std::map<LiveTile *, int> shown;
    for (LiveTile *tile : wall->tiles()) shown[tile] = tile->picturesShown();
    ASSERT_TRUE(waitFor(
        [&] {
            for (LiveTile *tile : wall->tiles())
                if (tile->reconnecting() || tile->picturesShown() <= shown[tile]) return false;
            return tilesShowTheirCameras(*wall);
        },
        40000))
        << "tiles that did not come back";
    const auto backMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - served)
            .count();
    std::fprintf(stderr, "all tiles back %lld ms after the server served again\n",
                 static_cast<long long>(backMs));
    for (LiveTile *tile : wall->tiles()) EXPECT_TRUE(tile->statusText().isEmpty());
}

// A tile whose server falls silent says so: first "Stalled" over its last
// picture, then, once the engine gives the stream up, "Reconnecting…" with
// the reason; when the server sends again the tile plays by itself. The
// other tiles play on meanwhile.
TEST_F(WallTest, ATileWhoseServerFallsSilentSaysSoAndComesBack) {
    LaunchedViewer v(dir.path(), tablet());
    LiveWallView *wall = nullptr;
    ASSERT_NO_FATAL_FAILURE(playFourTiles(v, wall));
    LiveTile *silent = wall->tiles().front();
    LiveTile *other = wall->tiles().back();
    const int started = silent->playersStarted();

    sim.control("POST", "/_control/rtsp/silence",
                R"({"objid":")" + silent->camera().objid + R"(","ms":60000})");
    ASSERT_TRUE(waitFor([&] { return silent->stalled(); }, 30000)) << "a frozen tile that says nothing";
    EXPECT_EQ(silent->statusText(), QStringLiteral("Stalled"));
    EXPECT_FALSE(other->stalled());
    ASSERT_TRUE(waitFor([&] { return silent->reconnecting(); }, 30000)) << "a silent stream never given up";
    EXPECT_TRUE(silent->statusText().startsWith(QStringLiteral("Reconnecting…")))
        << silent->statusText().toStdString();
    EXPECT_FALSE(silent->lastPicture().isNull());  // the last picture stays up

    const int shown = silent->picturesShown();
    sim.control("POST", "/_control/rtsp/reset", "{}");
    ASSERT_TRUE(waitFor(
        [&] {
            return !silent->reconnecting() && !silent->stalled() && silent->picturesShown() > shown &&
                   stripeCamera(*silent) == std::stoi(silent->camera().objid) - 100;
        },
        60000))
        << "a tile that did not come back: " << silent->statusText().toStdString();
    EXPECT_GT(silent->playersStarted(), started);  // a new stream, with a fresh media URL
    EXPECT_TRUE(silent->statusText().isEmpty());
}

// The wall left in front, and its layout, come back at the next start; the
// grid left in front keeps the wall closed.
TEST_F(WallTest, TheWallAndItsLayoutComeBackAfterARestart) {
    {
        LaunchedViewer v(dir.path(), tablet());
        showGrid(v);
        v.main->wallButton->click();
        ASSERT_NE(v.main->liveWall(), nullptr);
        v.main->liveWall()->setTileCount(4);
    }
    {
        LaunchedViewer v(dir.path(), tablet());
        showGrid(v);
        LiveWallView *wall = v.main->liveWall();
        ASSERT_NE(wall, nullptr) << "the wall was not restored";
        EXPECT_EQ(wall->tileCount(), 4);
        EXPECT_TRUE(v.main->wallButton->isChecked());
        v.main->wallButton->click();
        EXPECT_EQ(v.main->liveWall(), nullptr);
    }
    LaunchedViewer v(dir.path(), tablet());
    showGrid(v);
    EXPECT_EQ(v.main->liveWall(), nullptr);
}

TEST_F(WallTest, LayoutChangesWhileTilesOpenLeaveNoPlayerBehind) {
    LaunchedViewer v(dir.path(), tablet());
    showGrid(v);
    v.main->showWall(true);
    LiveWallView *wall = v.main->liveWall();
    ASSERT_NE(wall, nullptr);
    // Changes come while the tiles are still asking for URLs and opening.
    for (int tiles : {16, 4, 9, 1, 16, 4}) {
        wall->setTileCount(tiles);
        EXPECT_EQ(wall->tiles().size(), std::min<size_t>(size_t(tiles), 10u));
        EXPECT_LE(MediaPlayer::instances(), tiles);
        QTest::qWait(150);
    }
    wall->nextPage();
    EXPECT_EQ(wall->page(), 1);
    ASSERT_TRUE(waitFor([&] { return tilesShowTheirCameras(*wall); }, 60000));
    EXPECT_EQ(MediaPlayer::instances(), 4);
    // The server holds one session per tile, none of the earlier layouts.
    EXPECT_TRUE(waitFor(
        [&] { return countOf(sim.control("GET", "/_control/rtsp/sessions"), "\"objid\":") == 4; }, 20000));

    // Leaving the wall while it is starting leaves nothing either.
    wall->setTileCount(16);
    v.main->showWall(false);
    EXPECT_EQ(v.main->liveWall(), nullptr);
    EXPECT_TRUE(
        waitFor([] { return MediaPlayer::instances() == 0 && LiveTile::urlRequestsInFlight() == 0; }, 20000));
    EXPECT_TRUE(waitFor(
        [&] { return countOf(sim.control("GET", "/_control/rtsp/sessions"), "\"objid\":") == 0; }, 20000));
}

}  // namespace
}  // namespace viewer_test
