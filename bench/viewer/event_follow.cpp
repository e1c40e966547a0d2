// The event list following the alert log: the real viewer (main window,
// event list of one set, its polling thread at the list's own pauses) on
// Qt's offscreen platform against a running corvane-sim, while the runner
// adds events through the simulator's control endpoint.
//
//   bench_viewer_events ADDRESS HTTP_PORT SECONDS OBJID...
//
// Shows the event list of a set holding the cameras OBJID..., waits for its
// first answer and prints "ready" (flushed); from then on it runs SECONDS
// and exits. Every row, the first time it is painted, prints
//   row eventId=N painted_unix_ns=T
// (wall clock, at the end of the row's first paint), which the runner
// matches with the time it created event N. At the end: the process's own
// CPU over the SECONDS, polls answered and failed, list updates, rows.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "Classes/AppSettings.h"
#include "bench/viewer/ViewerBenchSupport.h"
#include "Classes/EventsView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SingleEventView.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
#include "client/MediaClient.h"

namespace media = corvane::media;

using viewer_bench::cpuSeconds;
using viewer_bench::nowNs;

namespace {



// Reports the end of each event row's first paint (the row itself or any
// widget inside it).
class BenchApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        if (event->type() != QEvent::Paint) return QApplication::notify(receiver, event);
        SingleEventView *row = nullptr;
        int depth = 0;
        for (QObject *o = receiver; o != nullptr && depth < 6 && row == nullptr; o = o->parent(), ++depth)
            row = qobject_cast<SingleEventView *>(o);
        const bool result = QApplication::notify(receiver, event);
        if (row != nullptr && !row->empty() && reported_.insert(row->event().id).second) {
            std::printf("row eventId=%u painted_unix_ns=%lld\n", row->event().id,
                        static_cast<long long>(nowNs(CLOCK_REALTIME)));
            std::fflush(stdout);
        }
        return result;
    }

  private:
    std::set<unsigned> reported_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_viewer_events ADDRESS HTTP_PORT SECONDS OBJID...\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    BenchApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
    const std::string address = argv[1];
    const unsigned port = unsigned(std::atoi(argv[2]));
    const int seconds = std::atoi(argv[3]);

    if (!viewer_bench::loginToSimulator(address, port)) return 1;
    QTemporaryDir dir;
    AppSettings settings(dir.path().toStdString(), corvane::platform::makeMemoryCredentialStore("bench"));
    auto delegate = std::make_unique<ZelAppDelegate>(settings);
    delegate->didFinishLaunching({});
    ZelViewController *main = delegate->viewController();
    std::map<std::string, media::MediaObject> objects;
    std::set<std::string> ids;
    for (int i = 4; i < argc; ++i) {
        const std::string id = argv[i];
        objects[id] = media::makeMediaObject(id, {{"DEVICETYPE", "CAMERA"},
                                                  {"otype", "D"},
                                                  {"subtype", "C"},
                                                  {"OBJID", id},
                                                  {"NAME", "Camera " + id}});
        ids.insert(id);
    }
    main->setCatalogue({}, {{"31", media::makeMediaObjectsSet("31", "Bench", ids)}}, objects, "", "31");
    main->cancelServerList();
    main->showMainContent();
    main->actionItemsControl->setSelectedSegmentIndex(1);
    main->didChangeMainContentView();
    EventsView *list = main->eventsView;
    if (list == nullptr || !viewer_bench::runEventLoopUntil([&] { return list->polls() >= 1; }, 30000)) {
        std::fprintf(stderr, "the event list did not answer its first poll\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int pollsBefore = list->polls();
    const int failedBefore = list->failedPolls();
    const int updatesBefore = list->updates();
    const double cpuBefore = cpuSeconds();
    viewer_bench::runEventLoopFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("own CPU: %.3f s over %d s, %.2f %% of one core\n", cpu, seconds, 100.0 * cpu / seconds);
    std::printf("polls answered: %d, failed: %d, list updates: %d, rows now: %lld, announcements: %d\n",
                list->polls() - pollsBefore, list->failedPolls() - failedBefore, list->updates() - updatesBefore,
                static_cast<long long>(list->rows().size()), list->announcements());
    std::fflush(stdout);
    delegate.reset();
    if (!viewer_bench::runEventLoopUntil([] { return EventsView::livePollingThreads() == 0; }, 20000) ||
        !viewer_bench::runEventLoopUntil([] { return SingleEventView::liveSnapshotThreads() == 0; }, 30000)) {
        std::fprintf(stderr, "threads of the event list still running after it went\n");
        return 1;
    }
    return 0;
}
