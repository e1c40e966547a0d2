// Time from picking a server in the viewer's list to its main screen shown:
// banner (answered at once), session login, catalogue, main screen. Runs the
// real viewer on Qt's offscreen platform against a running corvane-sim.
//
//   bench_viewer_login ADDRESS HTTP_PORT RUNS
//
// Prints one line "login to main screen ms: N" per run.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Classes/AppSettings.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
#include "bench/viewer/ViewerBenchSupport.h"

namespace {

QMessageBox *bannerQuestion() {
    for (QWidget *w : QApplication::topLevelWidgets())
        for (QMessageBox *box : w->findChildren<QMessageBox *>(QStringLiteral("modalAlert")))
            if (box->isVisible()) return box;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_viewer_login ADDRESS HTTP_PORT RUNS\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
    const std::string address = argv[1];
    const std::string port = argv[2];
    const int runs = std::atoi(argv[3]);
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir dir;
        AppSettings settings(dir.path().toStdString(), corvane::platform::makeMemoryCredentialStore("bench"));
        corvane::platform::ServerEdit edit;
        edit.address = address;
        edit.user = "admin";
        edit.password = "admin";
        edit.port = port;
        edit.ssl = false;
        if (!settings.servers().storeServer(std::nullopt, edit).ok() ||
            !settings.servers().selectServer(address).ok())
            return 1;
        ZelAppDelegate delegate(settings);
        delegate.didFinishLaunching({});
        ZelViewController *main = delegate.viewController();
        if (!viewer_bench::runEventLoopUntil([&] { return main->serversListViewController() != nullptr; }, 10000)) return 1;
        // The banner question runs its own event loop, inside which the
        // wait below is held; a timer keeps firing there and answers it.
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [] {
            if (QMessageBox *box = bannerQuestion())
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == QLatin1String("Accept")) b->click();
        });
        answerer.start(5);
        QElapsedTimer clock;
        clock.start();
        main->loginFromServerList();
        const bool shown = viewer_bench::runEventLoopUntil([&] { return !main->mainContentView->isHidden(); }, 120000);
        answerer.stop();
        if (!shown) {
            std::fprintf(stderr, "run %d: the main screen did not come\n", i + 1);
            return 1;
        }
        std::printf("login to main screen ms: %lld\n", static_cast<long long>(clock.elapsed()));
        std::fflush(stdout);
    }
    return 0;
}
