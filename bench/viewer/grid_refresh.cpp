// The camera grid under load: 64 camera cells (tablet layout, the visible
// band holds the first rows), refreshed for SECONDS against a running
// corvane-sim with its control endpoint. Reports the viewer's CPU and thread
// count, the snapshot requests per second that reached the server (from its
// counters) against the cells whose centre is in the band, and the time from
// a press on a PTZ pad button to the command reaching the server.
//
//   bench_viewer_grid ADDRESS HTTP_PORT SECONDS
//
// Every cell shows one of the scenario's cameras (the grid asks for the
// camera named by "OBJID"); the server renders each snapshot anew, so the
// load is that of 64 cameras.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <regex>
#include <string>

#include "Classes/AppSettings.h"
#include "bench/viewer/ViewerBenchSupport.h"
#include "Classes/PTZControlView.h"
#include "Classes/SingleCameraView.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
#include "client/MediaClient.h"
#include "media/NetIO.h"

namespace media = corvane::media;

using viewer_bench::cpuSeconds;

namespace {

std::string address;
unsigned port = 0;

std::string control(const std::string &path) {
    media::ResultStatus status;
    std::string session, body;
    media::performHTTPGET(&status, address, port, path, nullptr, &session, &body);
    return status.code == 0 ? body : std::string();
}

long counted(const std::string &json, const std::string &pattern) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex(pattern))) return -1;
    return std::stol(m[1]);
}

long snapshotRequests() {
    return counted(control("/_control/counters"), "\"/api/snapshot\"\\s*:\\s*([0-9]+)");
}

int threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_viewer_grid ADDRESS HTTP_PORT SECONDS\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    address = argv[1];
    port = static_cast<unsigned>(std::atoi(argv[2]));
    const int seconds = std::atoi(argv[3]);

    if (!viewer_bench::loginToSimulator(address, port)) return 1;
    QTemporaryDir dir;
    AppSettings settings(dir.path().toStdString(), corvane::platform::makeMemoryCredentialStore("bench"));
    ZelAppDelegate delegate(settings);
    LaunchOptions options;
    options.idiom = corvane::platform::Idiom::tablet;
    delegate.didFinishLaunching(options);
    ZelViewController *main = delegate.viewController();

    const char *cameras[] = {"101", "102", "103", "104"};
    std::map<std::string, media::MediaObject> objects;
    std::set<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        const std::string id = std::to_string(5000 + i);
        objects[id] = media::makeMediaObject(id, {{"DEVICETYPE", "CAMERA"},
                                                  {"otype", "D"},
                                                  {"subtype", "C"},
                                                  {"OBJID", cameras[i % 4]},
                                                  {"NAME", "Camera " + std::to_string(i + 1)}});
        ids.insert(id);
    }
    main->setCatalogue({}, {{"1", media::makeMediaObjectsSet("1", "Bench", ids)}}, objects, "", "1");
    main->cancelServerList();
    main->showMainContent();
    main->drawCameras();
    const QList<SingleCameraView *> cells = main->cameraCells();
    const int band = main->height() - (main->width() > main->height() ? 44 : 76);
    int visible = 0;
    for (SingleCameraView *cell : cells) visible += cell->geometry().center().y() <= band ? 1 : 0;

    // Settle: every visible cell has its first picture.
    const bool settled = viewer_bench::runEventLoopUntil(
        [&] {
            for (SingleCameraView *cell : cells)
                if (cell->geometry().center().y() <= band && cell->stillImagesShown() == 0) return false;
            return true;
        },
        60000);
    if (!settled) std::fprintf(stderr, "not every visible cell has a picture after 60 s\n");
    const long requestsBefore = snapshotRequests();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    int maxThreads = 0;
    while (clock.elapsed() < seconds * 1000LL) {
        viewer_bench::runEventLoopFor(500);
        maxThreads = std::max(maxThreads, threads());
    }
    const double wall = clock.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const long requests = snapshotRequests() - requestsBefore;
    std::printf("cells: %lld, visible: %d\n", static_cast<long long>(cells.size()), visible);
    std::printf("grid refresh CPU: %.1f %% of one core over %.0f s\n", 100.0 * cpu / wall, wall);
    std::printf("threads: %d\n", maxThreads);
    std::printf("snapshot requests per second: %.2f (%.2f per visible cell)\n", requests / wall,
                requests / wall / std::max(visible, 1));

    // A press on the pad's "move=right" to the command at the server.
    main->enableUpdateStillImages(false);
    PTZControlView panel(objects.begin()->second, main, main);
    panel.show();
    QPoint right;
    for (const PTZButton &b : panel.buttons())
        if (b.name == "move=right") right = b.rect.center().toPoint();
    for (int run = 0; run < 5; ++run) {
        const std::string before = control("/_control/counters");
        const long ptzBefore = counted(before, "\"/ptz/cgi-bin/send_message.pl\"\\s*:\\s*([0-9]+)");
        QElapsedTimer press;
        press.start();
        QTest::mousePress(&panel, Qt::LeftButton, {}, right);
        long ptz = ptzBefore;
        while (ptz <= ptzBefore && press.elapsed() < 10000) {
            ptz = counted(control("/_control/counters"), "\"/ptz/cgi-bin/send_message.pl\"\\s*:\\s*([0-9]+)");
        }
        const double ms = press.nsecsElapsed() / 1e6;
        QTest::mouseRelease(&panel, Qt::LeftButton, {}, right);
        std::printf("press to PTZ command at the server ms: %.1f\n", ms);
        viewer_bench::runEventLoopFor(300);
    }
    main->currentObjectsSet.clear();
    main->drawCameras();
    if (!viewer_bench::runEventLoopUntil([] { return SingleCameraView::livePictureThreads() == 0; }, 15000)) {
        std::fprintf(stderr, "picture threads still running after the grid went\n");
        return 1;
    }
    return 0;
}
