// The live wall with 16 tiles: the real viewer (main window, grid, the wall
// shown over it in the 4x4 layout) on Qt's offscreen platform against a
// running corvane-sim whose first 16 cameras carry numbers 1 to 16 and have
// ids 101 to 116.
//
//   bench_viewer_wall ADDRESS HTTP_PORT SECONDS WARMUP_SECONDS FPS
//
// What each tile shows is read from the picture itself: every simulated
// picture carries a stripe with its camera number and its frame time (the
// simulator's capture time, milliseconds since the epoch). The frame times
// of one camera lie on a grid of 1000 / FPS ms, so a step of k periods
// between two pictures a tile showed means k - 1 pictures never reached
// it. A step off the grid means the simulator itself restarted its schedule
// (it does so when it falls more than four periods behind): such steps are
// counted apart, since what they skip was never sent.
//
// Prints, each line flushed as it happens (the runner samples this process's
// CPU and memory from /proc when it reads the window lines):
//   tile OBJID dimensions W,H size WxH     once every tile shows its camera
//   window start                           after WARMUP_SECONDS more
//   window end                             SECONDS later
// then the window's figures (per tile and in all) and "figures done".
//
// Then it follows commands, one per line on standard input, while the wall
// keeps playing:
//   mark                  notes every tile's player count; answers "marked"
//   recover LABEL END_MS RESTART
//                         waits (at most 120 s) until every tile has painted
//                         a picture whose frame time is END_MS or later
//                         (unix ms: the end of a fault the runner caused),
//                         without "Reconnecting…" over it and, when RESTART
//                         is 1, from a player started after the mark; prints
//                         "recovery LABEL: ..." with the time from END_MS
//   opens N               the 1-tile layout, then N page changes, each
//                         opening the next camera: the time from the change
//                         to the end of the new tile's first paint of a
//                         picture; "opens done" at the end
//   quit                  ends the program
//
// The measuring code (reading the stripes, watching paints) runs on the
// main thread inside this process; its own CPU time is counted and printed
// ("measuring CPU") so that the runner can take it out of the viewer's.
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes/AppSettings.h"
#include "Classes/LiveTile.h"
#include "Classes/LiveWallView.h"
#include "Classes/MediaPlayer.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
#include "Scene.h"
#include "bench/viewer/ViewerBenchSupport.h"
#include "client/MediaClient.h"

namespace media = corvane::media;

using viewer_bench::cpuSeconds;
using viewer_bench::measureWindow;
using viewer_bench::nowNs;
using viewer_bench::percentile;
using viewer_bench::runEventLoopFor;
using viewer_bench::runEventLoopUntil;
using viewer_bench::WindowFigures;

namespace {

constexpr int kCameras = 16;
constexpr double kJitterMs = 2000;

// What one tile showed and painted. Main thread only.
struct TileRecord {
    LiveTile *tile = nullptr;
    std::string objid;
    int number = 0;            // the camera number its stripes must carry
    int64_t shownMs = -1;      // frame time of the picture the tile holds; -1: none readable yet
    int64_t paintedMs = -1;    // frame time of the last picture painted
    int64_t firstPaintNs = 0;  // CLOCK_REALTIME of the first paint of a picture
    // The window.
    long delivered = 0;       // pictures with a newer frame time than the one before
    long missing = 0;         // grid steps skipped between them
    long offGrid = 0;         // steps off the frame-time grid (the simulator restarted its schedule)
    long offGridSkipped = 0;  // whole periods within such steps
    long repeated = 0;        // a picture not newer than the one before
    long unreadable = 0;      // no stripe could be read
    long wrongCamera = 0;     // the stripe of another camera
    long painted = 0;         // paints of a picture not painted before
    int64_t lastMs = -1;      // frame time of the last picture delivered in the window
    // Recovery after a fault.
    int playersAtMark = 0;
    int64_t recoveredNs = 0;
};

struct Recovery {
    bool active = false;
    std::string label;
    int64_t endMs = 0;
    bool needRestart = false;
};

// The camera number and frame time in the stripe of an RGBA picture. Only
// the rows the stripe covers are turned into luma.
std::optional<corvane::sim::SceneInfo> readStripe(const QImage &picture) {
    // Byte offsets of red and blue in a pixel: RGBA, or a 32-bit RGB image
    // (blue first in memory on this machine), as the tiles keep them.
    int red = 0, blue = 2;
    if (picture.format() == QImage::Format_RGB32) std::swap(red, blue);
    else if (picture.isNull() || picture.format() != QImage::Format_RGBA8888) return std::nullopt;
    const int width = picture.width();
    const double side = double(width) / corvane::sim::kStripeColumns;
    const int rows = std::min(picture.height(), int(std::ceil(corvane::sim::kStripeRows * side)) + 1);
    static std::vector<uint8_t> luma;
    luma.resize(size_t(width) * size_t(rows));
    for (int y = 0; y < rows; ++y) {
        const uint8_t *p = picture.constScanLine(y);
        uint8_t *out = luma.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x, p += 4) out[x] = uint8_t((77 * p[red] + 150 * p[1] + 29 * p[blue]) >> 8);
    }
    return corvane::sim::decodeStripe(luma.data(), unsigned(width), unsigned(rows), size_t(width));
}

// Sees the end of every paint of the tiles the bench follows.
class BenchApplication : public QApplication {
  public:
    using QApplication::QApplication;
    std::function<void(QObject *)> painted;
    bool notify(QObject *receiver, QEvent *event) override {
        const bool paint = event->type() == QEvent::Paint;
        const bool result = QApplication::notify(receiver, event);
        if (paint && painted) painted(receiver);
        return result;
    }
};

// Lines arriving on standard input, read without blocking the event loop.
class CommandReader {
  public:
    CommandReader() : notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readSome(); });
    }
    std::deque<std::string> lines;
    bool closed = false;

  private:
    void readSome() {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            closed = true;
            notifier_.setEnabled(false);
            return;
        }
        pending_.append(buffer, size_t(n));
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }
    QSocketNotifier notifier_;
    std::string pending_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_viewer_wall ADDRESS HTTP_PORT SECONDS WARMUP_SECONDS FPS\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    BenchApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
    const std::string address = argv[1];
    const unsigned port = unsigned(std::atoi(argv[2]));
    const int seconds = std::atoi(argv[3]);
    const int warmup = std::atoi(argv[4]);
    const double fps = std::atof(argv[5]);
    if (seconds <= 0 || warmup < 0 || fps <= 0) {
        std::fprintf(stderr, "bad SECONDS, WARMUP_SECONDS or FPS\n");
        return 2;
    }
    const double periodMs = 1000.0 / fps;

    if (!viewer_bench::loginToSimulator(address, port)) return 1;

    QTemporaryDir dir;
    AppSettings settings(dir.path().toStdString(), corvane::platform::makeMemoryCredentialStore("bench"));
    settings.setWallLayout(16);
    ZelAppDelegate delegate(settings);
    LaunchOptions options;
    options.idiom = corvane::platform::Idiom::tablet;
    delegate.didFinishLaunching(options);
    ZelViewController *main = delegate.viewController();
    std::map<std::string, media::MediaObject> cameras;
    std::set<std::string> ids;
    for (int n = 1; n <= kCameras; ++n) {
        const std::string id = std::to_string(100 + n);
        ids.insert(id);
        cameras[id] = media::makeMediaObject(id, {{"DEVICETYPE", "CAMERA"},
                                                  {"otype", "D"},
                                                  {"subtype", "C"},
                                                  {"OBJID", id},
                                                  {"NAME", "Camera " + std::to_string(n)},
                                                  {"POSITIONCTL", "none"},
                                                  {"ARCHSTATE", "on"}});
    }
    main->setCatalogue({}, {{"31", media::makeMediaObjectsSet("31", "Bench wall", ids)}}, cameras, "", "31");
    main->cancelServerList();
    main->showMainContent();
    main->drawCameras();
    main->showWall(true);
    LiveWallView *wall = main->liveWall();
    if (wall == nullptr || wall->tileCount() != kCameras || wall->tiles().size() != size_t(kCameras)) {
        std::fprintf(stderr, "the wall did not open with %d tiles\n", kCameras);
        return 1;
    }

    // ---- following the tiles
    std::vector<std::unique_ptr<TileRecord>> records;
    std::unordered_map<const QObject *, TileRecord *> byTile;
    bool measuring = false;
    int64_t measuringNs = 0;  // this thread's CPU spent measuring
    long rebuilds = 0;
    std::vector<double> latency;  // frame time to paint minus the jitter buffer, ms (window)
    Recovery recovery;

    auto qualifies = [&](const TileRecord &r) {
        return r.shownMs >= recovery.endMs && !r.tile->reconnecting() &&
               (!recovery.needRestart || r.tile->playersStarted() > r.playersAtMark);
    };
    auto shown = [&](TileRecord &r) {
        const int64_t c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
        const auto info = readStripe(r.tile->lastPicture());
        if (!info) {
            if (measuring) ++r.unreadable;
        } else if (info->camera != r.number) {
            if (measuring) ++r.wrongCamera;
        } else {
            const int64_t t = info->timeMs;
            if (measuring) {
                if (r.lastMs < 0) {
                    ++r.delivered;
                    r.lastMs = t;
                } else if (t <= r.lastMs) {
                    ++r.repeated;
                } else {
                    const double gap = double(t - r.lastMs);
                    const long steps = std::max(1L, long(std::lround(gap / periodMs)));
                    if (std::fabs(gap - double(steps) * periodMs) > 2.0) {
                        ++r.offGrid;
                        r.offGridSkipped += std::max(0L, long(gap / periodMs) - 1);
                    } else {
                        r.missing += steps - 1;
                    }
                    ++r.delivered;
                    r.lastMs = t;
                }
            }
            r.shownMs = t;
        }
        measuringNs += nowNs(CLOCK_THREAD_CPUTIME_ID) - c0;
    };
    app.painted = [&](QObject *receiver) {
        auto it = byTile.find(receiver);
        if (it == byTile.end()) return;
        const int64_t c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
        TileRecord &r = *it->second;
        if (r.shownMs >= 0 && r.shownMs != r.paintedMs) {
            const int64_t now = nowNs(CLOCK_REALTIME);
            r.paintedMs = r.shownMs;
            if (r.firstPaintNs == 0) r.firstPaintNs = now;
            if (measuring) {
                ++r.painted;
                latency.push_back(double(now / 1000000 - r.shownMs) - kJitterMs);
            }
            if (recovery.active && r.recoveredNs == 0 && qualifies(r)) r.recoveredNs = now;
        }
        measuringNs += nowNs(CLOCK_THREAD_CPUTIME_ID) - c0;
    };
    // The wall makes new tiles on a layout or page change: follow those.
    auto follow = [&] {
        records.clear();
        byTile.clear();
        for (LiveTile *tile : wall->tiles()) {
            auto r = std::make_unique<TileRecord>();
            r->tile = tile;
            r->objid = tile->camera().objid;
            r->number = std::atoi(r->objid.c_str()) - 100;
            TileRecord *raw = r.get();
            QObject::connect(tile, &LiveTile::pictureShown, tile, [&shown, raw] { shown(*raw); });
            byTile[tile] = raw;
            records.push_back(std::move(r));
        }
    };
    follow();
    QObject::connect(wall, &LiveWallView::tilesChanged, wall, [&] {
        ++rebuilds;
        follow();
    });

    auto allPainted = [&] {
        return std::all_of(records.begin(), records.end(), [](const auto &r) { return r->paintedMs >= 0; });
    };
    if (!runEventLoopUntil(allPainted, 90000)) {
        for (const auto &r : records)
            if (r->paintedMs < 0)
                std::fprintf(stderr, "tile %s painted no picture of its camera\n", r->objid.c_str());
        return 1;
    }
    for (const auto &r : records) {
        std::printf("tile %s dimensions %s size %dx%d\n", r->objid.c_str(),
                    r->tile->askedDimensions().c_str(), r->tile->width(), r->tile->height());
    }
    std::fflush(stdout);
    runEventLoopFor(warmup * 1000);

    // ---- the window
    for (auto &r : records) r->lastMs = -1;
    latency.clear();
    latency.reserve(size_t(seconds * fps * kCameras * 1.2) + 64);
    rebuilds = 0;
    measuringNs = 0;
    const WindowFigures window = measureWindow(seconds, measuring);
    const double wallSeconds = window.wallSeconds;
    const double cpu = window.cpuSeconds;

    long delivered = 0, missing = 0, offGrid = 0, offGridSkipped = 0, repeated = 0, unreadable = 0,
         wrongCamera = 0, painted = 0;
    long worstDelivered = -1, worstSent = 0;
    std::string worst;
    for (const auto &r : records) {
        const long sent = r->delivered + r->missing;
        std::printf(
            "tile %s delivered %ld sent %ld missing %ld off_grid %ld (%ld periods) repeated %ld painted %ld "
            "unreadable %ld wrong_camera %ld\n",
            r->objid.c_str(), r->delivered, sent, r->missing, r->offGrid, r->offGridSkipped, r->repeated,
            r->painted, r->unreadable, r->wrongCamera);
        delivered += r->delivered;
        missing += r->missing;
        offGrid += r->offGrid;
        offGridSkipped += r->offGridSkipped;
        repeated += r->repeated;
        unreadable += r->unreadable;
        wrongCamera += r->wrongCamera;
        painted += r->painted;
        if (worstDelivered < 0 || r->missing > worstSent - worstDelivered) {
            worstDelivered = r->delivered;
            worstSent = sent;
            worst = r->objid;
        }
    }
    std::printf("window s: %.2f\n", wallSeconds);
    std::printf("own CPU: %.3f s, %.1f %% of one core; measuring CPU: %.3f s\n", cpu,
                100.0 * cpu / wallSeconds, measuringNs / 1e9);
    std::printf("pictures delivered: %ld of %ld sent, missing %ld, worst tile %s %ld of %ld\n", delivered,
                delivered + missing, missing, worst.c_str(), worstDelivered, worstSent);
    std::printf("pictures painted: %ld; repeated %ld, unreadable %ld, wrong camera %ld\n", painted, repeated,
                unreadable, wrongCamera);
    std::printf("schedule restarts at the simulator: %ld steps off the grid, %ld periods within them\n",
                offGrid, offGridSkipped);
    std::printf("wall rebuilt during the window: %ld\n", rebuilds);
    std::printf("frame time to paint minus jitter ms: p50 %.2f p99 %.2f max %.2f n %zu\n",
                percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0),
                latency.size());
    std::printf("figures done\n");
    std::fflush(stdout);

    // ---- commands
    CommandReader reader;
    for (;;) {
        if (!runEventLoopUntil([&] { return !reader.lines.empty() || reader.closed; }, 3600 * 1000)) break;
        if (reader.lines.empty()) break;
        const std::string line = reader.lines.front();
        reader.lines.pop_front();
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") break;
        if (command == "mark") {
            for (auto &r : records) r->playersAtMark = r->tile->playersStarted();
            std::printf("marked\n");
        } else if (command == "recover") {
            int restart = 0;
            words >> recovery.label >> recovery.endMs >> restart;
            recovery.needRestart = restart != 0;
            recovery.active = true;
            const int64_t now = nowNs(CLOCK_REALTIME);
            // A tile that already painted such a picture counts from now.
            for (auto &r : records) r->recoveredNs = (r->paintedMs == r->shownMs && qualifies(*r)) ? now : 0;
            auto allBack = [&] {
                return std::all_of(records.begin(), records.end(),
                                   [](const auto &r) { return r->recoveredNs != 0; });
            };
            if (!runEventLoopUntil(allBack, 120000))
                std::fprintf(stderr, "not every tile came back in 120 s\n");
            recovery.active = false;
            std::vector<double> ms;
            int minRestarts = 1 << 30, maxRestarts = 0;
            for (const auto &r : records) {
                const int restarts = r->tile->playersStarted() - r->playersAtMark;
                minRestarts = std::min(minRestarts, restarts);
                maxRestarts = std::max(maxRestarts, restarts);
                const double back = r->recoveredNs != 0 ? r->recoveredNs / 1e6 - double(recovery.endMs) : -1;
                if (r->recoveredNs != 0) ms.push_back(back);
                std::printf("recovery %s tile %s ms %.0f players started since the mark %d\n",
                            recovery.label.c_str(), r->objid.c_str(), back, restarts);
            }
            std::printf(
                "recovery %s: tiles back %zu of %zu, all back ms %.0f, median ms %.0f, players started "
                "per tile %d-%d\n",
                recovery.label.c_str(), ms.size(), records.size(),
                ms.size() == records.size() ? percentile(ms, 1.0) : -1.0, percentile(ms, 0.5), minRestarts,
                maxRestarts);
        } else if (command == "opens") {
            int n = 0;
            words >> n;
            wall->setTileCount(1);
            if (records.size() != 1) {
                std::fprintf(stderr, "the 1-tile layout shows %zu tiles\n", records.size());
                std::printf("opens done\n");
                std::fflush(stdout);
                continue;
            }
            if (!runEventLoopUntil(allPainted, 60000))
                std::fprintf(stderr, "the single tile painted nothing\n");
            std::printf("single tile dimensions %s size %dx%d\n", records[0]->tile->askedDimensions().c_str(),
                        records[0]->tile->width(), records[0]->tile->height());
            std::vector<double> ms;
            for (int i = 0; i < n; ++i) {
                runEventLoopFor(1000);
                const int64_t t0 = nowNs(CLOCK_REALTIME);
                wall->nextPage();
                if (records.size() != 1) {
                    std::fprintf(stderr, "the page shows %zu tiles\n", records.size());
                    break;
                }
                TileRecord &r = *records[0];
                const bool ok = runEventLoopUntil([&] { return r.firstPaintNs != 0; }, 30000);
                const double open = ok ? (r.firstPaintNs - t0) / 1e6 : -1;
                if (ok) ms.push_back(open);
                std::printf("open %s dimensions %s ms %.1f\n", r.objid.c_str(),
                            r.tile->askedDimensions().c_str(), open);
                std::fflush(stdout);
            }
            std::printf("first picture ms: p50 %.1f p99 %.1f max %.1f n %zu of %d\n", percentile(ms, 0.5),
                        percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), n);
            std::printf("opens done\n");
        } else if (!command.empty()) {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        }
        std::fflush(stdout);
    }

    app.painted = nullptr;
    main->showWall(false);
    if (!runEventLoopUntil([] { return media::iphone::MediaPlayer::instances() == 0; }, 15000)) {
        std::fprintf(stderr, "a player is still alive after the wall closed\n");
        return 1;
    }
    return 0;
}
