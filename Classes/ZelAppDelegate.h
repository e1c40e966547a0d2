// The application delegate: builds the main window and the main controller,
// checks the background-refresh permission, and turns the desktop's
// lifecycle into the main controller's suspend and resume: minimised or
// hidden is the background (suspend); restored or shown again is the
// foreground (resume); another application taking the focus changes
// nothing, since the window stays on screen. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "platform/DeviceFacts.h"

class QWidget;
class QTimer;
class AppSettings;
class ColorScheme;
class FileLocationFeed;
class GeoClueLocationFeed;
class LocationSource;
class LoginController;
class TrayBadge;
class ZelViewController;

struct LaunchOptions {
    std::optional<corvane::platform::Idiom> idiom;  // --tablet / --phone; else the setting
    std::optional<corvane::platform::BackgroundRefreshStatus> backgroundRefresh;
    QString openUrl;  // a "corvane:" URL given on the command line
};

class ZelAppDelegate : public QObject {
    Q_OBJECT
  public:
    explicit ZelAppDelegate(AppSettings &settings);
    ~ZelAppDelegate() override;

    // Builds and shows everything; always returns true.
    bool didFinishLaunching(const LaunchOptions &options);
    // Shows "Text" with the URL's host, percent escapes decoded.
    bool openURL(const QString &url);
    // The host part of a URL with percent escapes decoded as UTF-8.
    static QString urlHostText(const QString &url);

    QWidget *window() const { return window_.get(); }
    ZelViewController *viewController() const { return viewController_; }
    LoginController *loginController() const { return loginController_.get(); }
    // The lCLController; null when background refresh is denied or restricted.
    QObject *locationController() const { return locationController_; }
    LocationSource *locationSource() const { return locationSource_.get(); }
    TrayBadge *trayBadge() const { return trayBadge_; }
    // Follows the desktop's colour scheme (a child of this object).
    ColorScheme *colorScheme() const { return colorScheme_; }
    // What feeds the source: the position file's watcher, or null.
    FileLocationFeed *locationFeed() const { return locationFeed_; }
    GeoClueLocationFeed *geoClueFeed() const { return geoClueFeed_; }

    // The badge: a count shown in the window title and on the tray icon
    // (0 hides it).
    void setApplicationIconBadgeNumber(int count);
    int applicationIconBadgeNumber() const { return badge_; }

    void applicationWillTerminate();
    void applicationWillResignActive();
    void applicationDidBecomeActive();
    void applicationDidEnterBackground();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    // Puts the window where it was left (on a screen that still shows that
    // point), and its size when it can change.
    void restoreWindowPlacement();
    // Stores where the window is now (not while minimised, maximised or
    // full screen).
    void saveWindowPlacement();

    AppSettings &settings_;
    std::unique_ptr<LoginController> loginController_;  // outlives the window that calls it
    std::unique_ptr<QWidget> window_;
    // The location controller (a child of this object) listens to it; its
    // destructor does not touch the source.
    std::unique_ptr<LocationSource> locationSource_;
    FileLocationFeed *locationFeed_ = nullptr;  // a child of this object, or none
    GeoClueLocationFeed *geoClueFeed_ = nullptr;  // a child of this object, or none
    ZelViewController *viewController_ = nullptr;
    QPointer<QObject> locationController_;
    TrayBadge *trayBadge_ = nullptr;  // a child of this object
    ColorScheme *colorScheme_ = nullptr;  // a child of this object
    QTimer *placementSave_ = nullptr;  // stores the placement once moving stops
    QString baseTitle_;
    bool active_ = false;  // in the foreground: shown and not minimised
    int badge_ = 0;
};
