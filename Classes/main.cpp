// corvane-viewer: the desktop application.
//
//   corvane-viewer [--tablet|--phone] [--background-refresh available|denied|restricted]
//                  [--tour DIR] [--exit-when-painted] [corvane:URL]
#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <cstdio>

#include "Classes/AppSettings.h"
#include "Classes/DemoTour.h"
#include "Classes/PaintProbe.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"

// Turns the command line into launch options and starts the viewer with them. The settings are
// opened first, the delegate is built on them, and didFinishLaunching receives the options before
// the event loop starts. The paint probe and the tour are attached only after that call, since
// both work through the delegate.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
    QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("corvane-viewer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Video surveillance client"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption tablet(QStringLiteral("tablet"), QStringLiteral("Use the tablet layout."));
    QCommandLineOption phone(QStringLiteral("phone"), QStringLiteral("Use the phone layout."));
    QCommandLineOption refresh(
        QStringLiteral("background-refresh"),
        QStringLiteral("Background refresh permission: available, denied or restricted."),
        QStringLiteral("status"));
    QCommandLineOption tour(QStringLiteral("tour"),
                            QStringLiteral("Walk through the server list and the edit screen of the current "
                                           "server, save a screenshot of each into DIR, then quit."),
                            QStringLiteral("DIR"));
    QCommandLineOption painted(
        QStringLiteral("exit-when-painted"),
        QStringLiteral("Print the time the server list was first painted and quit after "
                       "$CORVANE_REST_MS ms at rest (for the benchmark)."));
    parser.addOptions({tablet, phone, refresh, tour, painted});
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("A corvane: URL to open."));
    // Handles --help, --version and unknown options by ending the process itself, so the code
    // below sees only options declared above. It does not check their values.
    parser.process(app);

    LaunchOptions options;
    if (parser.isSet(tablet)) options.idiom = corvane::platform::Idiom::tablet;
    // Tested after tablet, so phone wins when both are given. With neither, the idiom keeps its
    // LaunchOptions default.
    if (parser.isSet(phone)) options.idiom = corvane::platform::Idiom::phone;
    if (parser.isSet(refresh)) {
        options.backgroundRefresh =
            corvane::platform::parseBackgroundRefresh(parser.value(refresh).toStdString());
        // An empty result means the word was not recognised; the program then exits with status 2
        // before the settings are opened.
        if (!options.backgroundRefresh) {
            std::fprintf(stderr,
                         "corvane-viewer: --background-refresh takes available, denied or restricted\n");
            return 2;
        }
    }
    // The last matching argument wins, and others are skipped silently. The match is
    // case-sensitive: "corvane:x" is taken, "Corvane:x" is not.
    for (const QString &arg : parser.positionalArguments()) {
        if (arg.startsWith(QLatin1String("corvane:"))) options.openUrl = arg;
    }

    // Must be declared before the delegate, which is built on a reference to it: locals are
    // destroyed in reverse order, so the settings outlive the delegate.
    std::unique_ptr<AppSettings> settings = AppSettings::openDefault();
    ZelAppDelegate delegate(*settings);
    delegate.didFinishLaunching(options);
    if (parser.isSet(painted)) watchFirstServerListPaint(delegate.viewController());
    if (parser.isSet(tour)) startDemoTour(delegate, parser.value(tour));
    return app.exec();
}
