// The video screen playing one live camera: the real viewer (main window,
// grid, playVideo, VideoPlayerView in its own window) on Qt's offscreen
// platform against a running corvane-sim, sound switched on.
//
//   bench_viewer_video ADDRESS HTTP_PORT OBJID SECONDS [WARMUP_SECONDS [phone|tablet]]
//
// The idiom sets the window's fixed size (the video screen fills it): the
// phone's 360x640 unless "tablet" is given.
// Prints, each line flushed as it happens (the runner samples this process's
// CPU and memory from /proc when it reads the window lines):
//   picture area WxH            the picture rectangle on screen
//   sound: on | unavailable     whether the speaker could be switched on
//   window start                after the first picture and WARMUP seconds
//   window end                  SECONDS later
// then the figures of the window: pictures handed over, painted and
// replaced before a paint, the process's own CPU, and the delays (raw
// values, milliseconds, one line each, then p50/p99/max):
//   - picture callback to paint: from the engine's picture callback (the
//     decoded picture arriving at the screen's player bridge, on the
//     decoding thread) to the end of the picture view's paint of it; the
//     viewer has no hook at the picture's network arrival;
//   - frame time to paint minus the 2000 ms jitter buffer: from the
//     simulator's capture time of the frame (same wall clock) to the paint,
//     so it includes encoding, the network and the jitter buffer.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Classes/AppSettings.h"
#include "bench/viewer/ViewerBenchSupport.h"
#include "Classes/MediaPlayer.h"
#include "Classes/VideoPlayerView.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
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

constexpr double kJitterMs = 2000;



// One picture on its way: when the callback saw it (monotonic) and its
// frame time (wall clock, microseconds).
struct Arrival {
    int64_t callbackNs = 0;
    int64_t frameTimeUs = 0;
};

// Guards `latest`: written by the decoding thread in the callback, taken
// by the main thread when the same picture is shown. Innermost lock.
std::mutex arrivalMutex;
std::optional<Arrival> latest;

void pictureArrived(const qn_player_frame_t *frame) {
    Arrival a;
    a.callbackNs = nowNs(CLOCK_MONOTONIC);
    if (frame->ts != nullptr) a.frameTimeUs = int64_t(frame->ts->tv_sec) * 1000000LL + frame->ts->tv_usec;
    std::lock_guard<std::mutex> lock(arrivalMutex);
    latest = a;
}

// Times the end of every paint of one widget.
class BenchApplication : public QApplication {
  public:
    using QApplication::QApplication;
    QWidget *watched = nullptr;
    std::function<void()> painted;
    bool notify(QObject *receiver, QEvent *event) override {
        const bool paint = receiver == watched && watched != nullptr && event->type() == QEvent::Paint;
        const bool result = QApplication::notify(receiver, event);
        if (paint && painted) painted();
        return result;
    }
};

void printDelays(const char *name, const std::vector<double> &values) {
    std::printf("%s raw ms:", name);
    for (double v : values) std::printf(" %.2f", v);
    std::printf("\n%s ms: p50 %.2f p99 %.2f max %.2f n %zu\n", name, percentile(values, 0.5),
                percentile(values, 0.99), percentile(values, 1.0), values.size());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: bench_viewer_video ADDRESS HTTP_PORT OBJID SECONDS [WARMUP_SECONDS [phone|tablet]]\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    BenchApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
    const std::string address = argv[1];
    const unsigned port = unsigned(std::atoi(argv[2]));
    const std::string objid = argv[3];
    const int seconds = std::atoi(argv[4]);
    const int warmup = argc >= 6 ? std::atoi(argv[5]) : 5;
    LaunchOptions options;
    if (argc == 7) {
        const std::string idiom = argv[6];
        if (idiom != "phone" && idiom != "tablet") {
            std::fprintf(stderr, "the idiom is phone or tablet, not %s\n", argv[6]);
            return 2;
        }
        options.idiom = idiom == "tablet" ? corvane::platform::Idiom::tablet : corvane::platform::Idiom::phone;
    }

    if (!viewer_bench::loginToSimulator(address, port)) return 1;
    media::iphone::MediaPlayer::setPictureArrivalObserver(&pictureArrived);

    QTemporaryDir dir;
    AppSettings settings(dir.path().toStdString(), corvane::platform::makeMemoryCredentialStore("bench"));
    ZelAppDelegate delegate(settings);
    delegate.didFinishLaunching(options);
    ZelViewController *main = delegate.viewController();
    const media::MediaObject camera = media::makeMediaObject(objid, {{"DEVICETYPE", "CAMERA"},
                                                                     {"otype", "D"},
                                                                     {"subtype", "C"},
                                                                     {"OBJID", objid},
                                                                     {"NAME", "Camera " + objid},
                                                                     {"POSITIONCTL", "none"},
                                                                     {"ARCHSTATE", "on"}});
    main->setCatalogue({}, {{"31", media::makeMediaObjectsSet("31", "Bench", {objid})}}, {{objid, camera}}, "",
                       "31");
    main->cancelServerList();
    main->showMainContent();
    main->drawCameras();
    main->playVideo(objid, 0, 0);
    VideoPlayerView *view = main->videoPlayerView();
    if (view == nullptr ||
        !runEventLoopUntil([&] { return view->camera().objid == objid; }, 10000)) {
        std::fprintf(stderr, "the video screen did not open\n");
        return 1;
    }

    // Pairs each shown picture with its callback (callbacks are serialised
    // and the decoding thread waits while the picture is shown, so the
    // latest arrival is the shown picture), and each paint with the last
    // picture shown before it.
    bool measuring = false;
    long shown = 0, painted = 0, replaced = 0, unpaired = 0;
    std::optional<Arrival> pending;
    std::vector<double> callbackToPaint, frameTimeToPaint;
    QObject::connect(view, &VideoPlayerView::pictureShown, [&] {
        std::optional<Arrival> a;
        {
            std::lock_guard<std::mutex> lock(arrivalMutex);
            a.swap(latest);
        }
        ++shown;
        if (!a) {
            ++unpaired;
            return;
        }
        if (pending) ++replaced;
        pending = a;
    });
    app.watched = view->contentView();
    app.painted = [&] {
        if (!pending) return;
        ++painted;
        if (measuring) {
            callbackToPaint.push_back((nowNs(CLOCK_MONOTONIC) - pending->callbackNs) / 1e6);
            if (pending->frameTimeUs > 0)
                frameTimeToPaint.push_back((nowNs(CLOCK_REALTIME) / 1000 - pending->frameTimeUs) / 1e3 - kJitterMs);
        }
        pending.reset();
    };

    if (!runEventLoopUntil([&] { return painted > 0; }, 60000)) {
        std::fprintf(stderr, "no picture painted within 60 s\n");
        return 1;
    }
    const QRect area = view->contentView()->pictureRect();
    std::printf("picture area %dx%d\n", area.width(), area.height());
    // The speaker, as an operator switches it on once the stream has sound.
    const bool sound = runEventLoopUntil([&] { return view->speakerButton()->isEnabled(); }, 20000);
    if (sound && !view->audioOutputEnabled()) view->switchAudioOutputEnabled();
    std::printf("sound: %s\n", sound && view->audioOutputEnabled() ? "on" : "unavailable");
    std::fflush(stdout);
    runEventLoopFor(warmup * 1000);

    shown = painted = replaced = unpaired = 0;
    const WindowFigures window = measureWindow(seconds, measuring);
    const double wall = window.wallSeconds;
    const double cpu = window.cpuSeconds;

    std::printf("window s: %.2f\n", wall);
    std::printf("own CPU: %.3f s, %.1f %% of one core\n", cpu, 100.0 * cpu / wall);
    std::printf("pictures shown: %ld, painted: %ld, replaced before a paint: %ld, without callback: %ld\n", shown,
                painted, replaced, unpaired);
    std::printf("player stopped during the window: %s\n", view->hasPlayer() ? "no" : "yes");
    printDelays("picture callback to paint", callbackToPaint);
    printDelays("frame time to paint minus jitter", frameTimeToPaint);
    std::fflush(stdout);

    app.painted = nullptr;
    app.watched = nullptr;
    view->stopPlaying();
    if (!runEventLoopUntil([] { return media::iphone::MediaPlayer::instances() == 0; }, 15000)) {
        std::fprintf(stderr, "a player is still alive after Stop\n");
        return 1;
    }
    media::iphone::MediaPlayer::setPictureArrivalObserver(nullptr);
    return 0;
}
