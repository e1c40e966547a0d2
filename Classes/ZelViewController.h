// The main controller: hosts the login view, the main content (camera grid,
// event list, toolbars, about panel), opens the server list and stream mode
// in a second window that slides over the main one, and keeps the session's
// catalogue (roles, sets, cameras).
//
// The main screen is in one of three states: server list open (after
// launch), logging in (login view up), main content. Periodic updates run
// only in the main-content state and only for the part in front.
//
// A session the server loses (it restarted, or ended it) is noticed by the
// SessionWatch this controller owns, whoever's request was refused; the
// controller then shows "Reconnecting to <server>…", asks the login flow
// for a new session under a ReconnectPolicy's back-off, and resumes what
// was shown (the grid, the wall, the event list's polling, the live video)
// once it has one. Refused credentials end in the login error.
//
// Everything here runs on the main thread. Server calls (the role change)
// run on a worker and come back through a queued invocation.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Classes/ActionSheet.h"
#include "Classes/LoginFlow.h"
#include "Classes/NavigationController.h"
#include "Classes/ObjectManagementService.h"
#include "Classes/ReconnectPolicy.h"
#include "Classes/ServersListViewController.h"
#include "Classes/SingleCameraView.h"
#include "client/MediaRecords.h"

class QFrame;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QParallelAnimationGroup;
class AppSettings;
class EventsView;
class IdleInhibitor;
class LiveWallView;
class SegmentedControl;
class SessionWatch;
class VideoPlayerView;

class ZelViewController : public QWidget {
    Q_OBJECT
  public:
    enum class Idiom { phone, tablet };
    // Tags of the alerts whose answer this controller handles.
    static constexpr int kAnnouncementsAlertTag = 1234;

    // Builds the views from the phone or tablet form; `window` is the main
    // window the controller fills and the second window covers.
    ZelViewController(AppSettings &settings, Idiom idiom, QWidget *window);
    ~ZelViewController() override;

    // The view is built: screen size, audio session, server list first.
    void viewDidLoad();

    // The login state machine; without one, picking a server says that
    // logging in is not available and returns to the server list.
    void setLoginFlow(LoginFlow *flow) { loginFlow_ = flow; }

    // ---- server list window
    void showServerList();
    void cancelServerList();
    void loginFromServerList();
    // Slides the second window's content below the screen (0.25 s).
    void slideServerListOut();
    ServersListViewController *serversListViewController() const { return serversListViewController_; }
    NavigationController *serversListNavigationController() const { return serversListNavigationController_; }
    QWidget *secondWindow() const { return secondWindow_; }

    // ---- login (the flow drives these)
    void performLogin();
    void login();  // one step of the login state machine
    void showLoginView();
    // The end of a login: the login view goes, the main content comes.
    void showMainContent();
    // Replaces the catalogue (the login does this at every login).
    void setCatalogue(std::map<std::string, corvane::media::Role> roles,
                      std::map<std::string, corvane::media::MediaObjectsSet> sets,
                      std::map<std::string, corvane::media::MediaObject> cameras, std::string currentRole,
                      std::string currentObjectsSet);

    // ---- main content
    void suspend();
    void resume();
    void isCamerasViewEnabled(bool enabled);
    void enableUpdateStillImages(bool on);
    void didChangeObjectsSet(int index);
    void didChangeMainContentView();
    void didChangeEventAnnounce();
    void didChangeEventsCount();
    void didRefresh();
    void willSelectRole();
    void willSelectObjectsSet();
    void reviewAnnouncements();
    void switchAboutView();
    // Rebuilds the grid for the current set, or with relayoutOnly only
    // places the existing cells for the current width.
    void drawCameras(bool relayoutOnly = false);
    // The grid's geometry: columns (3 tablet, 2 phone), and a cell's size
    // for a grid of width `width` (picture of three quarters of the cell's
    // width, plus the title line).
    Idiom idiom() const { return idiom_; }
    int gridColumns() const { return idiom_ == Idiom::tablet ? 3 : 2; }
    static QSize gridCellSize(int width, int columns);
    // The grid's cells in grid order.
    QList<SingleCameraView *> cameraCells() const;
    // The live wall over the grid, for the current set's cameras (the
    // toolbar's "Wall" button and the W key); still pictures stay off while
    // it is shown.
    void showWall(bool on);
    void toggleWall();
    bool wallShown() const { return !liveWall_.isNull(); }
    LiveWallView *liveWall() const;
    // Opens a camera's video screen in the second window: live with start
    // and end 0, else the span in seconds since the epoch. Each request is
    // also recorded and announced (playVideoRequested). An unknown camera
    // gets an "Error" alert.
    void playVideo(const std::string &objid, long startTime, long endTime);
    // The video screen while it is open.
    VideoPlayerView *videoPlayerView() const;
    struct PlayRequest {
        std::string objid;
        long startTime = 0;
        long endTime = 0;
    };
    const std::vector<PlayRequest> &playRequests() const { return playRequests_; }
    // Where the object-management service of the current server is: the
    // record's address and TLS setting, the session's port. False without a
    // current server.
    bool objectManagementEndpoint(soap::Endpoint *out) const;
    void grabVideo();
    void doneGrabbing();
    void donePlaying();

    // ---- a lost session
    SessionWatch *sessionWatch() const { return sessionWatch_.get(); }
    // A new session is being sought ("Reconnecting to <server>…" shown).
    bool reconnecting() const { return reconnecting_; }
    QLabel *reconnectStatus() const { return reconnectStatus_; }
    // The login flow's answer to relogin().
    void reconnectFinished(ReloginOutcome outcome, const QString &message);
    // Test hook: the timer of the new logins' back-off (a QTimer otherwise).
    void setReconnectTimer(std::unique_ptr<ReconnectPolicy::Timer> timer);
    // The event list, made hidden and covered when there is none yet.
    void ensureEventsView();

    // ---- network status
    // Points the reachability watch at `hostName`, switches notifications on
    // and observes them (the login calls this first), then reads both
    // statuses: at once for an address (true), or once a host name is
    // resolved off the main thread (false; `judged` runs then).
    bool startNetworkWatch(const QString &hostName, std::function<void()> judged = {});
    void updateStatus();
    void reachabilityChanged();
    void showNetworkUnavailableAlert();
    // At login: a server name without an address is told as such (the
    // network may be fine); otherwise the network alert.
    void showServerUnreachableAlert();
    // Shows an alert whose answer this controller handles ("OK" on "Error"
    // returns to the server list while the login view is up).
    QMessageBox *showAlert(const QString &title, const QString &message, int tag = 0);
    void alertClickedButtonAtIndex(int tag, int index);

    // ---- state other screens read
    std::map<std::string, corvane::media::Role> roles;
    std::map<std::string, corvane::media::MediaObjectsSet> sets;
    std::map<std::string, corvane::media::MediaObject> cameras;
    std::string currentObjectsSet;
    std::string currentRole;
    int loginPhase = -1;
    bool TolvoEnabled = false;
    std::string TolvoObjId;
    int internetConnectionStatus = 0;
    int remoteHostStatus = 0;
    bool NetworkNotReachable = false;
    QSizeF screenSize;
    bool audioSessionInitialized = false;
    float backendVersion = 0;
    bool bEvents = true;
    bool stillImageUpdates() const { return stillImageUpdates_; }
    bool grabbing() const { return grabbing_; }
    bool idleTimerDisabled() const;
    int drawCamerasCount() const { return drawCamerasCount_; }
    static bool bNeedAlert;  // main thread only

    // ---- views (from the form unless noted)
    QWidget *mainView = nullptr;
    QWidget *loginView = nullptr;
    QLabel *loginLogo = nullptr;
    QProgressBar *loginProgressView = nullptr;
    QLabel *loginState = nullptr;
    QWidget *mainContentView = nullptr;
    QWidget *matrixView = nullptr;
    QScrollArea *camerasView = nullptr;
    QWidget *toolbarView = nullptr;
    QWidget *toolbar = nullptr;
    QWidget *eventsToolbar = nullptr;
    SegmentedControl *actionItemsControl = nullptr;
    SegmentedControl *objectsSetControl = nullptr;
    SegmentedControl *eventsCountControl = nullptr;
    SegmentedControl *evtOrAnnounce = nullptr;
    QPushButton *roleButton = nullptr;
    QPushButton *serversButton = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *aboutButton = nullptr;
    QPushButton *wallButton = nullptr;  // made in code, beside the set control
    QFrame *aboutView = nullptr;
    QLabel *aboutMaster = nullptr;
    QLabel *aboutVersion = nullptr;
    QLabel *aboutSystem = nullptr;
    EventsView *eventsView = nullptr;   // created by the main switch
    QWidget *disableGUIView = nullptr;  // the busy overlay, while shown
    QPointer<ActionSheet> roleSelectSheet;
    QPointer<ActionSheet> objectsSetSelectSheet;
    QParallelAnimationGroup *mainSwitchAnimation() const { return mainSwitchAnimation_; }

  signals:
    // The role change's server answer, back on the main thread.
    void roleChangeFinished(int code, const QString &message);
    // playVideo was asked for (the video screen's entry point).
    void playVideoRequested(const QString &objid, qlonglong startTime, qlonglong endTime);
    // An alarm was announced while the window was not active: the badge
    // (the count in the window title) goes up by one.
    void applicationBadgeRaised();
    // A lost session was replaced by a new one and the screens resumed.
    void sessionRestored();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    template <class Ui>
    void bindViews(Ui &ui);
    void sessionLost();
    void attemptRelogin();
    void endReconnecting();
    // What the grid shows: the current set's objects and their attributes.
    std::string gridSignature() const;
    void setEventUpdates(bool on);
    bool eventsViewVisible() const;
    void restoreAfterSecondWindow();
    void finishRoleChange(int code, const QString &message);
    // Tells the picture threads which part of the grid is on screen.
    void publishGridViewport();
    // Pauses the pictures while the grid moves by momentum or by the wheel.
    void gridScrolling(bool moving);

    AppSettings &settings_;
    Idiom idiom_;
    QWidget *window_;
    LoginFlow *loginFlow_ = nullptr;
    QPointer<QWidget> secondWindow_;
    QPointer<ServersListViewController> serversListViewController_;
    QPointer<NavigationController> serversListNavigationController_;
    QPointer<QWidget> mediaPlayerView_;  // the video screen's view, while shown
    QPointer<LiveWallView> liveWall_;    // while the wall is shown
    std::vector<corvane::media::MediaObject> wallCameras() const;
    QParallelAnimationGroup *mainSwitchAnimation_ = nullptr;
    std::unique_ptr<IdleInhibitor> idleInhibitor_;
    bool stillImageUpdates_ = false;
    bool grabbing_ = false;
    bool networkObserved_ = false;
    bool mainViewRestored_ = false;  // the remembered main view was shown once
    int drawCamerasCount_ = 0;
    std::shared_ptr<GridViewport> gridViewport_ = std::make_shared<GridViewport>();
    QTimer *wheelPause_ = nullptr;  // resumes the pictures after the wheel stops
    bool gridMoving_ = false;
    std::vector<PlayRequest> playRequests_;
    std::unique_ptr<SessionWatch> sessionWatch_;
    std::unique_ptr<ReconnectPolicy> sessionReconnect_;
    QLabel *reconnectStatus_ = nullptr;  // a child of the window, over everything while shown
    bool reconnecting_ = false;
    QElapsedTimer restoredAt_;  // when the last lost session was restored
    static constexpr qint64 kRestoredSessionHoldsMs = 60000;
    std::string gridAtLoss_;            // gridSignature() when the session was lost
    int orientationBeforePlaying_ = 1;  // 1 portrait; 3, 4 landscape
    struct PhoneUi;
    struct TabletUi;
    std::unique_ptr<PhoneUi> phoneUi_;
    std::unique_ptr<TabletUi> tabletUi_;
};
