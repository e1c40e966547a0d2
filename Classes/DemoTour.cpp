#include "Classes/DemoTour.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Classes/NavigationController.h"
#include "Classes/ServersListViewController.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"

namespace {

// Long enough for the 0.25 s slides and a repaint, even on a loaded machine.
constexpr int kSettleMs = 800;

bool save(QWidget *window, const QString &path) {
    // On a real display (Xvfb included) the screen's pixels; elsewhere the
    // widgets rendered offscreen.
    QPixmap shot;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window->screen() != nullptr)
        shot = window->screen()->grabWindow(window->winId());
    if (shot.isNull()) shot = window->grab();
    if (!shot.save(path)) {
        std::fprintf(stderr, "tour: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(QDir(path).absolutePath()));
    std::fflush(stdout);
    return true;
}

}  // namespace

void startDemoTour(ZelAppDelegate &delegate, const QString &directory) {
    QDir().mkpath(directory);
    QWidget *window = delegate.window();
    ZelViewController *main = delegate.viewController();
    auto steps = std::make_shared<std::vector<std::function<bool()>>>();
    auto list = [main] { return main->serversListViewController(); };
    steps->push_back([=] { return list() != nullptr && save(window, directory + "/server-list.png"); });
    steps->push_back([=] {
        ServersListViewController *l = list();
        if (l == nullptr || l->serverList().empty()) {
            std::fprintf(stderr, "tour: the server list is empty\n");
            return false;
        }
        QPushButton *detail = l->detailButtonFor(l->serverList().front());
        if (detail == nullptr) return false;
        detail->click();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/server-edit.png"); });
    steps->push_back([=] {
        NavigationController *nav = main->serversListNavigationController();
        if (nav == nullptr) return false;
        nav->backButton()->click();
        list()->settingsButton()->click();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/general-settings.png"); });
    steps->push_back([=] {
        main->serversListNavigationController()->backButton()->click();
        return true;
    });
    auto next = std::make_shared<std::function<void(size_t)>>();
    *next = [steps, next](size_t i) {
        if (i == steps->size() || !(*steps)[i]()) {
            if (i != steps->size()) std::fprintf(stderr, "tour: step %zu failed\n", i + 1);
            QApplication::exit(i == steps->size() ? 0 : 1);
            return;
        }
        QTimer::singleShot(kSettleMs, qApp, [next, i] { (*next)(i + 1); });
    };
    QTimer::singleShot(kSettleMs, qApp, [next] { (*next)(0); });
}
