#include "Classes/ZelAppDelegate.h"

#include <algorithm>
#include <QApplication>
#include <QDBusConnection>
#include <QDebug>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

#include "Classes/Accessibility.h"
#include "Classes/AppSettings.h"
#include "Classes/ColorScheme.h"
#include "Classes/FileLocationFeed.h"
#include "Classes/GeoClueLocationFeed.h"
#include "Classes/LocationController.h"
#include "Classes/LoginController.h"
#include "Classes/ShortcutsHelp.h"
#include "Classes/TrayBadge.h"
#include "Classes/ZelViewController.h"

namespace platform = corvane::platform;

ZelAppDelegate::ZelAppDelegate(AppSettings &settings) : settings_(settings) {
    // Before any window: every control gets the viewer's accessible interface.
    corvane::viewer::installAccessibility();
}

ZelAppDelegate::~ZelAppDelegate() {
    // The window hides as it goes, which this object would take for the
    // background and pass to the location controller and its source: stop
    // listening first, and let the window go while everything it may reach
    // still exists.
    if (window_) {
        if (placementSave_ != nullptr && placementSave_->isActive()) saveWindowPlacement();
        window_->removeEventFilter(this);
    }
    window_.reset();
}

bool ZelAppDelegate::didFinishLaunching(const LaunchOptions &options) {
    platform::DeviceFacts facts = settings_.deviceFacts();
    if (options.idiom) facts.idiom = *options.idiom;
    if (options.backgroundRefresh) facts.backgroundRefresh = *options.backgroundRefresh;

    // The palette follows the desktop's light or dark scheme (the answer
    // comes later; until then the palette is light).
    colorScheme_ = new ColorScheme(QDBusConnection::sessionBus(), this);
    colorScheme_->start();

    // The phone's fixed portrait shape becomes a window of one fixed size.
    window_ = std::make_unique<QWidget>();
    window_->setObjectName(QStringLiteral("window"));
    baseTitle_ = QApplication::applicationName();
    window_->setWindowTitle(baseTitle_);
    viewController_ =
        new ZelViewController(settings_,
                              facts.idiom == platform::Idiom::tablet ? ZelViewController::Idiom::tablet
                                                                     : ZelViewController::Idiom::phone,
                              window_.get());
    window_->setFixedSize(viewController_->size());
    restoreWindowPlacement();
    placementSave_ = new QTimer(this);
    placementSave_->setSingleShot(true);
    placementSave_->setInterval(500);
    connect(placementSave_, &QTimer::timeout, this, &ZelAppDelegate::saveWindowPlacement);
    ShortcutsHelp::installShortcuts(window_.get());
    loginController_ = std::make_unique<LoginController>(settings_, facts.idiom);
    viewController_->setLoginFlow(loginController_.get());
    connect(viewController_, &ZelViewController::applicationBadgeRaised, this,
            [this] { setApplicationIconBadgeNumber(badge_ + 1); });
    trayBadge_ = new TrayBadge(baseTitle_, this);
    connect(trayBadge_, &TrayBadge::activationRequested, this, [this] {
        if (window_->isMinimized()) window_->showNormal();
        window_->show();
        window_->raise();
        window_->activateWindow();
    });
    window_->installEventFilter(this);
    // On a desktop another application in front is not the background: the
    // window stays on screen (beside it, or on another monitor) and keeps
    // its pictures live. Only minimised or hidden counts (eventFilter).
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && !active_) {
            applicationDidBecomeActive();
        } else if ((state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) && active_) {
            applicationWillResignActive();
            applicationDidEnterBackground();
        }
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ZelAppDelegate::applicationWillTerminate);
    viewController_->viewDidLoad();
    window_->show();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isWindow() && w->isVisible())
            qInfo().noquote() << "window:" << w->objectName() << w->geometry();
    }

    // Remote notifications need a push service a desktop does not have;
    // there is nothing to register with.
    for (const QString &notice : settings_.notices()) {
        auto *box =
            new QMessageBox(QMessageBox::Information, QString(), notice, QMessageBox::Ok, window_.get());
        box->setObjectName(QStringLiteral("noticeAlert"));
        corvane::viewer::showPlain(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    QString refused;
    if (facts.backgroundRefresh == platform::BackgroundRefreshStatus::denied) {
        refused =
            tr("The app doesn't work without the Background App Refresh enabled. To turn it on, go to "
               "Settings > General > Background App Refresh");
    } else if (facts.backgroundRefresh == platform::BackgroundRefreshStatus::restricted) {
        refused = tr("The functions of this app are limited because the Background App Refresh is disable.");
    }
    if (!refused.isEmpty()) {
        auto *box = new QMessageBox(QMessageBox::Information, QString(), refused, QMessageBox::NoButton,
                                    window_.get());
        box->setObjectName(QStringLiteral("backgroundRefreshAlert"));
        box->addButton(tr("Ok"), QMessageBox::AcceptRole)->setAccessibleName(tr("Ok"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return true;
    }
    // Background operation: positions keep background work going while the
    // window is minimised or hidden.
    // Positions come from a file when one is set; otherwise from the GeoClue
    // service when the system bus has it (asked without waiting); otherwise
    // nothing feeds the source.
    locationSource_ = std::make_unique<LocationSource>();
    if (const QString file = settings_.locationFile(); !file.isEmpty()) {
        locationFeed_ = new FileLocationFeed(file, *locationSource_, this);
    } else {
        QDBusConnection bus = QDBusConnection::systemBus();
        GeoClueLocationFeed::probe(bus, this, [this, bus](bool present) {
            if (!present) {
                qInfo("geolocation: no GeoClue service on the system bus - no location source");
                return;
            }
            if (!geoClueFeed_) geoClueFeed_ = new GeoClueLocationFeed(bus, *locationSource_, this);
        });
    }
    auto *location = new lCLController(*locationSource_, LocationShareModel::sharedModel(),
                                       BackgroundTaskManager::sharedBackgroundTaskManager(), window_.get(), {});
    location->setParent(this);
    locationController_ = location;
    location->startLocationTracking();
    if (!options.openUrl.isEmpty()) openURL(options.openUrl);
    return true;
}

QString ZelAppDelegate::urlHostText(const QString &url) {
    // Taken from the text itself: a URL parser would turn a non-ASCII host
    // into its ASCII-compatible form or refuse escapes a host may not hold.
    const int colon = static_cast<int>(url.indexOf(QLatin1Char(':')));
    if (colon < 0) return {};
    QString rest = url.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//"))) return {};
    rest = rest.mid(2);
    const int end = static_cast<int>(rest.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    QString authority = end < 0 ? rest : rest.left(end);
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = static_cast<int>(authority.indexOf(QLatin1Char(']')));
        authority = close < 0 ? authority : authority.mid(1, close - 1);
    } else if (const int port = static_cast<int>(authority.lastIndexOf(QLatin1Char(':'))); port >= 0) {
        authority = authority.left(port);
    }
    return QUrl::fromPercentEncoding(authority.toUtf8());
}

bool ZelAppDelegate::openURL(const QString &url) {
    const QString host = urlHostText(url);
    auto *box =
        new QMessageBox(QMessageBox::Information, tr("Text"), host, QMessageBox::NoButton, window_.get());
    box->setObjectName(QStringLiteral("openUrlAlert"));
    corvane::viewer::showPlain(box);  // a host out of a link from elsewhere
    box->addButton(tr("OK"), QMessageBox::AcceptRole)->setAccessibleName(tr("OK"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return true;
}

void ZelAppDelegate::setApplicationIconBadgeNumber(int count) {
    badge_ = std::max(0, count);
    window_->setWindowTitle(count > 0 ? QStringLiteral("%1 (%2)").arg(baseTitle_).arg(count) : baseTitle_);
    if (trayBadge_ != nullptr) trayBadge_->setCount(badge_);
}

void ZelAppDelegate::applicationWillTerminate() {
    std::fputs("applicationWillTerminate\n", stderr);
    if (placementSave_ != nullptr && placementSave_->isActive()) saveWindowPlacement();
    setApplicationIconBadgeNumber(0);
    viewController_->suspend();
}

void ZelAppDelegate::applicationWillResignActive() {
    std::fputs("applicationWillResignActive\n", stderr);
    active_ = false;
    viewController_->suspend();
}

void ZelAppDelegate::applicationDidBecomeActive() {
    std::fputs("applicationDidBecomeActive\n", stderr);
    active_ = true;
    if (auto *location = qobject_cast<lCLController *>(locationController_.data()))
        location->applicationBecomeActive();
    viewController_->resume();
    setApplicationIconBadgeNumber(0);
}

void ZelAppDelegate::applicationDidEnterBackground() {
    std::fputs("applicationDidEnterBackground\n", stderr);
    if (auto *location = qobject_cast<lCLController *>(locationController_.data()))
        location->applicationEnterBackground();
}

void ZelAppDelegate::restoreWindowPlacement() {
    const bool resizable = window_->minimumSize() != window_->maximumSize();
    if (resizable) {
        if (const auto size = settings_.windowSize())
            window_->resize(size->boundedTo(window_->maximumSize()).expandedTo(window_->minimumSize()));
    }
    const auto position = settings_.windowPosition();
    if (!position) return;
    // A screen taken away since leaves the point nowhere: the window
    // manager places the window instead.
    const QRect title(*position, QSize(std::min(window_->width(), 100), 20));
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(title)) {
            window_->move(*position);
            return;
        }
    }
    qInfo() << "window: the remembered position" << *position << "is on no screen";
}

void ZelAppDelegate::saveWindowPlacement() {
    placementSave_->stop();
    if (!window_ || !window_->isVisible()) return;
    if (window_->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    if (settings_.windowPosition() != window_->pos()) settings_.setWindowPosition(window_->pos());
    if (window_->minimumSize() != window_->maximumSize() && settings_.windowSize() != window_->size())
        settings_.setWindowSize(window_->size());
}

bool ZelAppDelegate::eventFilter(QObject *watched, QEvent *event) {
    // Moved or resized: stored once it stops (a drag moves it many times).
    if (watched == window_.get() && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        placementSave_ != nullptr)
        placementSave_->start();
    // The window seen again: the alarms counted in its title have been seen.
    if (watched == window_.get() && event->type() == QEvent::WindowActivate) setApplicationIconBadgeNumber(0);
    if (watched == window_.get() && event->type() == QEvent::Hide && !window_->isMinimized()) {
        // Hidden (to a tray, by the window manager) is "background" too.
        if (active_) applicationWillResignActive();
        applicationDidEnterBackground();
    }
    if (watched == window_.get() && event->type() == QEvent::WindowStateChange) {
        // Minimised is "background"; restored is the foreground again,
        // whether or not it also took the focus.
        if (window_->isMinimized()) {
            if (active_) applicationWillResignActive();
            applicationDidEnterBackground();
        } else if (window_->isVisible() && !active_) {
            applicationDidBecomeActive();
        }
    }
    // Shown again (from a tray, by the window manager) and not minimised.
    if (watched == window_.get() && event->type() == QEvent::Show && !window_->isMinimized() && !active_)
        applicationDidBecomeActive();
    return QObject::eventFilter(watched, event);
}
