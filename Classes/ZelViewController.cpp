/*
 * Drives the main screen: a login view, a camera grid with an events list or live wall over it,
 * and one second window at a time for the server list, a video or the stream page. Choosing a
 * server leads to performLogin and the login flow; setCatalogue stores roles, sets and cameras,
 * showMainContent reveals the screen, and drawCameras turns the current set into cells.
 * secondWindow_, the hidden flags of the views and stillImageUpdates_ together decide what may
 * fetch pictures. A lost session runs through sessionLost, attemptRelogin and reconnectFinished,
 * guarded by reconnecting_.
 */
#include "Classes/ZelViewController.h"

#include "Classes/LiveWallView.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QInputDevice>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QScroller>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "Classes/OpacityEffect.h"
#include "Classes/Accessibility.h"
#include "Classes/ActionSheet.h"
#include "Classes/AppSettings.h"
#include "Classes/EventsView.h"
#include "Classes/IdleInhibitor.h"
#include "Classes/LiveWallView.h"
#include "Classes/MediaPlayerViewController.h"
#include "Classes/LoginFlow.h"
#include "Classes/MainThreadDispatcher.h"
#include "Classes/NavigationController.h"
#include "Classes/NotificationCenter.h"
#include "Classes/Reachability.h"
#include "Classes/ReconnectPolicy.h"
#include "Classes/SegmentedControl.h"
#include "Classes/ServersListViewController.h"
#include "Classes/SessionWatch.h"
#include "Classes/ThreadHandover.h"
#include "Classes/VideoPlayerView.h"
#include "client/MediaClient.h"
#include "platform/AudioSession.h"
#include "platform/DeviceFacts.h"
#include "platform/ServerRecord.h"
#include "ui_ZelViewController-tablet.h"
#include "ui_ZelViewController.h"

namespace media = corvane::media;

// These nested types are completed here, where the generated ui headers are included. The
// controller's destructor is defined below them because deleting the form objects needs the
// complete types.
struct ZelViewController::PhoneUi : Ui::ZelViewControllerPhone {};
struct ZelViewController::TabletUi : Ui::ZelViewControllerTablet {};

// True while the next loss of the network should raise an alert. reachabilityChanged clears it
// when it alerts and sets it again once the network is back, so one outage gives one alert however
// many notifications arrive.
bool ZelViewController::bNeedAlert = true;

// The images are compiled into this library; registering them here keeps
// them in every program that links it.
static void initViewerResources() {
    // Q_INIT_RESOURCE must not be used inside a namespace, so its function stands outside the
    // unnamed one below.
    Q_INIT_RESOURCE(viewer);
}

namespace {

constexpr int kMainSwitchMs = 500;
constexpr int kSlideMs = 250;

// Moves a widget vertically, keeping its x. No start value is set, so the movement begins wherever
// the widget is at that moment. The animation deletes itself at the end, or goes earlier with its
// owner.
void slide(QWidget *w, int toY, QObject *owner) {
    auto *a = new QPropertyAnimation(w, "pos", owner);
    a->setDuration(kSlideMs);
    a->setEndValue(QPoint(w->x(), toY));
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// The phone and tablet forms are unrelated generated classes with the same member names, so a
// template copies their pointers into the controller's own members. After that the code no longer
// needs to know which form is in use. A widget added here has to exist in both forms.
template <class Ui>
void ZelViewController::bindViews(Ui &ui) {
    // Creates the widgets; until it has run, the pointers copied below point at nothing usable.
    ui.setupUi(this);
    mainView = this;
    loginView = ui.loginView;
    loginLogo = ui.loginLogo;
    loginProgressView = ui.loginProgressView;
    loginState = ui.loginState;
    mainContentView = ui.mainContentView;
    matrixView = ui.matrixView;
    camerasView = ui.camerasView;
    toolbarView = ui.toolbarView;
    toolbar = ui.toolbar;
    eventsToolbar = ui.eventsToolbar;
    actionItemsControl = ui.actionItemsControl;
    objectsSetControl = ui.objectsSetControl;
    eventsCountControl = ui.eventsCountControl;
    evtOrAnnounce = ui.evtOrAnnounce;
    roleButton = ui.roleButton;
    serversButton = ui.serversButton;
    refreshButton = ui.refreshButton;
    aboutButton = ui.aboutButton;
    aboutView = ui.aboutView;
    aboutMaster = ui.aboutMaster;
    aboutVersion = ui.aboutVersion;
    aboutSystem = ui.aboutSystem;
}

// Builds the form for the idiom, then fills the controls, connects them, and sets up the wall
// button, the reconnect line and the grid's scrolling. The first segments are chosen before the
// signals are connected, so no handler runs on a half-built controller. Nothing is fetched or
// shown to the user until viewDidLoad.
ZelViewController::ZelViewController(AppSettings &settings, Idiom idiom, QWidget *window)
    : QWidget(window),
      settings_(settings),
      idiom_(idiom),
      window_(window),
      idleInhibitor_(std::make_unique<IdleInhibitor>()) {
    // Has to come before the logo is loaded below, since that picture is one of the compiled-in
    // resources.
    initViewerResources();
    if (idiom == Idiom::tablet) {
        tabletUi_ = std::make_unique<TabletUi>();
        bindViews(*tabletUi_);
    } else {
        phoneUi_ = std::make_unique<PhoneUi>();
        bindViews(*phoneUi_);
    }
    setObjectName(QStringLiteral("mainView"));
    move(0, 0);
    loginLogo->setPixmap(QPixmap(QStringLiteral(":/images/logo.png")));
    // Position 99 lies past the end, so each title is appended. Devices, Events and Stream thus
    // become segments 0, 1 and 2, the numbers didChangeMainContentView tests.
    for (const char *t : {"Devices", "Events", "Stream"}) actionItemsControl->insertSegment(tr(t), 99);
    actionItemsControl->setSelectedSegmentIndex(0);
    for (const char *t : {"Events", "Announces"}) evtOrAnnounce->insertSegment(tr(t), 99);
    evtOrAnnounce->setSelectedSegmentIndex(0);
    // The order and values must match kCounts in didChangeEventsCount, which translates the
    // segment's index and never reads these labels.
    for (const char *t : {"5", "10", "20"}) eventsCountControl->insertSegment(QString::fromLatin1(t), 99);
    eventsCountControl->setSelectedSegmentIndex(0);
    eventsToolbar->setHidden(true);
    aboutVersion->setText(
        tr("%1 v%2").arg(QApplication::applicationName(), QApplication::applicationVersion()));
    aboutSystem->setText(tr("Qt %1 on %2")
                             .arg(QString::fromLatin1(qVersion()),
                                  QString::fromStdString(corvane::platform::hardwareModel())));

    connect(actionItemsControl, &SegmentedControl::valueChanged, this,
            [this] { didChangeMainContentView(); });
    connect(evtOrAnnounce, &SegmentedControl::valueChanged, this, [this] { didChangeEventAnnounce(); });
    connect(eventsCountControl, &SegmentedControl::valueChanged, this, [this] { didChangeEventsCount(); });
    // The set control acts as a button that opens a choice sheet, so it answers to the press and
    // not to a changed value.
    connect(objectsSetControl, &SegmentedControl::touchDown, this, [this] { willSelectObjectsSet(); });
    connect(roleButton, &QPushButton::clicked, this, [this] { willSelectRole(); });
    connect(serversButton, &QPushButton::clicked, this, [this] { showServerList(); });
    connect(refreshButton, &QPushButton::clicked, this, [this] { didRefresh(); });
    connect(aboutButton, &QPushButton::clicked, this, [this] { switchAboutView(); });
    // The wall's button takes the right end of the set control's place.
    {
        // The set control gives up 72 points: 64 for the button and a gap of 8. With x 10 and
        // width 200 it keeps 10 to 138, and the button runs from 146 to 210. QRect::right() is x +
        // width - 1, hence the + 1.
        const QRect set = objectsSetControl->geometry();
        const int w = 64;
        objectsSetControl->setGeometry(set.x(), set.y(), set.width() - w - 8, set.height());
        wallButton = new QPushButton(tr("Wall"), toolbar);
        wallButton->setObjectName(QStringLiteral("wallButton"));
        wallButton->setAccessibleName(tr("Wall"));
        wallButton->setCheckable(true);
        wallButton->setGeometry(set.right() + 1 - w, set.y(), w, set.height());
        // A click on a checkable button flips its check mark at once. showWall therefore sets the
        // mark again, to match what really happened, also when it refuses to open the wall.
        connect(wallButton, &QPushButton::clicked, this, [this] { toggleWall(); });
        auto *key = new QShortcut(QKeySequence(Qt::Key_W), this);
        connect(key, &QShortcut::activated, this, [this] { toggleWall(); });
    }
    // The signal is the controller's own: the worker started by willSelectRole has its answer
    // emitted through it on the main thread.
    connect(this, &ZelViewController::roleChangeFinished, this, &ZelViewController::finishRoleChange);
    // A lost session: a status line over everything while a new one is
    // sought under the same back-off as a lost stream.
    sessionWatch_ = std::make_unique<SessionWatch>();
    connect(sessionWatch_.get(), &SessionWatch::sessionLost, this, [this] { sessionLost(); });
    // The policy calls attemptRelogin when one of its waits is over; sessionLost and
    // reconnectFinished ask it for the next wait.
    sessionReconnect_ = std::make_unique<ReconnectPolicy>([this] { attemptRelogin(); });
    // A child of the window, like the second windows, so that raising it puts it above a playing
    // video or the server list. As a child of the main view it would be covered together with it.
    reconnectStatus_ = new QLabel(window_);
    reconnectStatus_->setObjectName(QStringLiteral("reconnectStatus"));
    reconnectStatus_->setTextFormat(Qt::PlainText);
    reconnectStatus_->setAlignment(Qt::AlignCenter);
    reconnectStatus_->setAttribute(Qt::WA_StyledBackground);
    reconnectStatus_->setStyleSheet(
        QStringLiteral("#reconnectStatus { background: rgba(0, 0, 0, 170); color: white; }"));
    reconnectStatus_->setHidden(true);
    // The grid: cells placed by drawCameras, a scroll bar that is always
    // there (the width stays put), no horizontal scrolling.
    camerasView->setWidgetResizable(false);
    camerasView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    camerasView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Two filters are needed: eventFilter takes Resize from the scroll area itself and Wheel from
    // its viewport.
    camerasView->installEventFilter(this);
    camerasView->viewport()->installEventFilter(this);
    // Still images pause while the grid is dragged, flicked (kinetic
    // scrolling on touch screens) or wheeled, and come back when it stops.
    // Flicks exist only where a touch screen does.
    for (const QInputDevice *device : QInputDevice::devices()) {
        if (device->type() != QInputDevice::DeviceType::TouchScreen) continue;
        QScroller::grabGesture(camerasView->viewport(), QScroller::TouchGesture);
        connect(QScroller::scroller(camerasView->viewport()), &QScroller::stateChanged, this,
                [this](QScroller::State state) { gridScrolling(state != QScroller::Inactive); });
        // One recognizer on the viewport is enough, however many touch screens are attached.
        break;
    }
    // A wheel sends no event when it stops. Every turn restarts this single-shot timer, so the
    // pictures come back 300 ms after the last one.
    wheelPause_ = new QTimer(this);
    wheelPause_->setSingleShot(true);
    wheelPause_->setInterval(300);
    connect(wheelPause_, &QTimer::timeout, this, [this] { gridScrolling(false); });
    QScrollBar *bar = camerasView->verticalScrollBar();
    connect(bar, &QScrollBar::sliderPressed, this, [this] { gridScrolling(true); });
    connect(bar, &QScrollBar::sliderReleased, this, [this] { gridScrolling(false); });
    // Catches every change of the offset, whether by wheel, flick, key or dragged bar, so the band
    // of wanted pictures follows the scroll position.
    connect(bar, &QScrollBar::valueChanged, this, [this] { publishGridViewport(); });
}

ZelViewController::~ZelViewController() {
    // Gives back the gesture recognizer of the grid's kinetic scrolling.
    if (QScroller::hasScroller(camerasView->viewport())) QScroller::ungrabGesture(camerasView->viewport());
}

// The second stage of start-up, run once the view has its size. It records that size, hides both
// the login view and the main content, tries the sound output and opens the server list, from
// which a login begins.
void ZelViewController::viewDidLoad() {
    qInfo().noquote() << QString::fromStdString(corvane::platform::hardwareModel());
    // Kept for isCamerasViewEnabled, which sizes its cover from it and falls back on the current
    // width and height while these are zero.
    screenSize = QSizeF(width(), height());
    fprintf(stderr, "Screen size: %fx%f\n", screenSize.width(), screenSize.height());
    mainContentView->setHidden(true);
    loginView->setHidden(true);
    // A failure leaves the flag false, so another call would try again; after a success the
    // session is not initialized twice.
    if (!audioSessionInitialized) {
        // No sound output is not fatal: video plays, the speaker stays off.
        corvane::platform::Status st = corvane::platform::AudioSession::initialize();
        if (st.ok()) {
            audioSessionInitialized = true;
        } else {
            qWarning().noquote() << "audio session:" << QString::fromStdString(st.message)
                                 << "- sound is off";
        }
    }
    showServerList();
}

// ---- server list window ---------------------------------------------------

void ZelViewController::showServerList() {
    if (secondWindow_) return;  // the second window is busy (list, video or stream)
    // Nothing under the list needs fresh data. cancelServerList starts the updates again; if a
    // login follows instead, showMainContent does.
    if (!mainContentView->isHidden()) {
        enableUpdateStillImages(false);
        if (eventsView != nullptr) eventsView->setUpdateEvents(false);
    }
    secondWindow_ = new QWidget(window_);
    secondWindow_->setObjectName(QStringLiteral("secondWindow"));
    secondWindow_->setGeometry(0, 0, window_->width(), window_->height());
    auto *list = new ServersListViewController(settings_, this, !mainContentView->isHidden());
    auto *navigation = new NavigationController(list, secondWindow_);
    list->attachTo(navigation);
    serversListViewController_ = list;
    serversListNavigationController_ = navigation;
    // Starts just below the window and slides up to y 0: in a window 800 high it goes from 800 to
    // 0. slideServerListOut makes the same journey backwards.
    navigation->setGeometry(0, window_->height(), window_->width(), window_->height());
    secondWindow_->show();
    secondWindow_->raise();
    navigation->show();
    // Once the list lies over the main view, Tab and screen readers leave it.
    corvane::viewer::hideWhileCovered(this, navigation);
    slide(navigation, 0, navigation);
}

void ZelViewController::slideServerListOut() {
    if (serversListNavigationController_) slide(serversListNavigationController_, window_->height(), this);
}

// Ends whichever second window is open. Clearing the pointers at once lets another window open
// straight away, as the other methods take a non-null secondWindow_ for busy. Restarting updates
// is left to the callers, since a login must not do so.
void ZelViewController::restoreAfterSecondWindow() {
    if (secondWindow_) {
        secondWindow_->hide();
        // Deferred because the call can come from a widget inside that window, such as the stream
        // page's Done button, which must outlive its own signal. The window is hidden first since
        // the deletion waits for the event loop.
        secondWindow_->deleteLater();
    }
    secondWindow_ = nullptr;
    serversListViewController_ = nullptr;
    serversListNavigationController_ = nullptr;
    window_->activateWindow();
}

// Returns to the main view without a new login. If the wall is open, enableUpdateStillImages keeps
// the grid under it paused in spite of the true passed here.
void ZelViewController::cancelServerList() {
    restoreAfterSecondWindow();
    enableUpdateStillImages(true);
    if (eventsViewVisible()) eventsView->setUpdateEvents(true);
}

void ZelViewController::loginFromServerList() {
    restoreAfterSecondWindow();
    // Set before didChangeMainContentView is called below, because that method reads the selected
    // segment to decide which view comes forward.
    actionItemsControl->setSelectedSegmentIndex(0);
    // The segment and the view in front agree: a list left in front by the
    // previous session goes behind the grid.
    if (eventsViewVisible()) didChangeMainContentView();
    performLogin();
}

// ---- login hooks -----------------------------------------------------------

void ZelViewController::showLoginView() {
    // With the login view shown and the main content hidden, suspend, resume and sessionLost leave
    // everything alone, as each of them first checks these two flags.
    loginView->setHidden(false);
    loginView->raise();
    mainContentView->setHidden(true);
    loginProgressView->setValue(0);
}

// Starts a login from the beginning and drops any reconnecting in progress. An answer to an
// earlier relogin that still arrives is ignored by reconnectFinished, because reconnecting_ is
// false by then. Without a login flow only a message appears.
void ZelViewController::performLogin() {
    // A new login replaces whatever session was being sought; its own end
    // arms the watch again.
    endReconnecting();
    sessionWatch_->disarm();
    bEvents = true;
    showLoginView();
    if (loginFlow_ != nullptr) {
        loginFlow_->performLogin(*this);
        return;
    }
    loginState->setText(tr("Logging in is not available in this version."));
    showAlert(tr("Error"), tr("Logging in is not available in this version."));
}

// Runs one step of the flow. finishRoleChange and didRefresh set loginPhase first and then come
// here through a zero timer, to load the catalogue again without a full login.
void ZelViewController::login() {
    if (loginFlow_ != nullptr) loginFlow_->step(*this);
}

// Brings the main screen forward, both after a login and after the catalogue was loaded again. The
// login view is hidden and the content shown before the remembered view is restored, because
// showWall refuses to open over anything else.
void ZelViewController::showMainContent() {
    loginPhase = -1;
    loginView->setHidden(true);
    mainContentView->setHidden(false);
    // Only the top 20 points of the about panel are on screen.
    aboutView->move(0, height() - 20);
    aboutView->raise();
    if (auto key = settings_.servers().currentServerKey())
        aboutMaster->setText(tr("Master: %1").arg(QString::fromStdString(*key)));
    // Takes away the cover that didRefresh or finishRoleChange laid over the screen while the
    // catalogue was loading.
    isCamerasViewEnabled(true);
    // The first main screen of a run shows the view left in front last time.
    if (!mainViewRestored_) {
        // Set once per controller: later logins and refreshes keep the view the user has chosen
        // since and do not go back to the stored one.
        mainViewRestored_ = true;
        if (settings_.mainView() == QLatin1String(AppSettings::kMainViewEvents)) {
            actionItemsControl->setSelectedSegmentIndex(1);
            didChangeMainContentView();
        } else if (settings_.mainView() == QLatin1String(AppSettings::kMainViewWall)) {
            showWall(true);
        }
    }
    // Pictures run only when the list is not in front. If the wall has just been restored,
    // enableUpdateStillImages turns this into false by itself.
    enableUpdateStillImages(!eventsViewVisible());
    if (eventsViewVisible()) eventsView->setUpdateEvents(true);
}

// Replaces the whole catalogue and the current choice, but draws nothing: the cells stay as they
// were until didChangeObjectsSet or drawCameras runs. A role key that is not in the new map leaves
// the button with its general title.
void ZelViewController::setCatalogue(std::map<std::string, media::Role> newRoles,
                                     std::map<std::string, media::MediaObjectsSet> newSets,
                                     std::map<std::string, media::MediaObject> newCameras, std::string role,
                                     std::string objectsSet) {
    roles = std::move(newRoles);
    sets = std::move(newSets);
    cameras = std::move(newCameras);
    currentRole = std::move(role);
    currentObjectsSet = std::move(objectsSet);
    auto it = roles.find(currentRole);
    roleButton->setText(it != roles.end() ? QString::fromStdString(it->second.name) : tr("Role"));
}

// ---- pausing ---------------------------------------------------------------

bool ZelViewController::eventsViewVisible() const {
    return eventsView != nullptr && !eventsView->isHidden();
}

// Does nothing while no list exists; ensureEventsView creates it at its first use.
void ZelViewController::setEventUpdates(bool on) {
    if (eventsView != nullptr) eventsView->setUpdateEvents(on);
}

void ZelViewController::suspend() {
    if (mediaPlayerView_) {
        // The video screen's own pause arrives with the video screen.
        qInfo() << "suspend: video screen open";
    }
    // Only a main screen in front has running updates to stop. While a second window is open they
    // were paused when it opened, and closing it starts them again.
    if (loginView->isHidden() && !mainContentView->isHidden() && !secondWindow_) {
        enableUpdateStillImages(false);
        if (eventsViewVisible()) setEventUpdates(false);
    }
}

// The counterpart of suspend, under the same conditions. Only the view in front starts again: the
// events list if it is visible, else the grid.
void ZelViewController::resume() {
    if (loginView->isHidden() && !mainContentView->isHidden() && !secondWindow_) {
        if (eventsViewVisible()) {
            setEventUpdates(true);
        } else {
            enableUpdateStillImages(true);
        }
    }
}

// Keeps two things apart: stillImageUpdates_ is whether pictures are wanted, gridMoving_ is a
// passing pause. If true is passed during a flick, true is stored but the cells get false; when
// the grid stops, gridScrolling passes the stored true on and the cells start.
void ZelViewController::enableUpdateStillImages(bool on) {
    // The wall covers the grid: no still pictures under it.
    on = on && !wallShown();
    stillImageUpdates_ = on;
    // Each cell of the grid takes the flag; a grid in motion stays paused.
    for (SingleCameraView *cell : cameraCells()) cell->setUpdateStillImages(on && !gridMoving_);
}

// Sets the state, in spite of its name. False lays a half-transparent cover with a busy bar over
// the content, so that clicks no longer reach the grid; true removes it. Repeating either call
// changes nothing.
void ZelViewController::isCamerasViewEnabled(bool enabled) {
    if (enabled) {
        delete disableGUIView;
        disableGUIView = nullptr;
        return;
    }
    if (disableGUIView != nullptr) return;
    const int w = static_cast<int>(screenSize.width() > 0 ? screenSize.width() : width());
    // The cover ends 20 points above the bottom, which leaves the visible strip of the about panel
    // free. On a 320 x 480 screen it is 320 x 460, with the busy bar at 144, 214.
    const int h = static_cast<int>(screenSize.height() > 0 ? screenSize.height() : height()) - 20;
    disableGUIView = new QWidget(mainContentView);
    disableGUIView->setObjectName(QStringLiteral("disableGUIView"));
    disableGUIView->setGeometry(0, 0, w, h);
    disableGUIView->setAttribute(Qt::WA_StyledBackground);
    disableGUIView->setStyleSheet(QStringLiteral("#disableGUIView { background: rgba(0, 0, 0, 128); }"));
    auto *activity = new QProgressBar(disableGUIView);
    activity->setObjectName(QStringLiteral("activityIndicator"));
    activity->setAccessibleName(tr("Busy"));
    activity->setRange(0, 0);  // animates without a value
    activity->setTextVisible(false);
    activity->setGeometry(w / 2 - 16, h / 2 - 16, 32, 32);
    disableGUIView->show();
    disableGUIView->raise();
}

// ---- sets and roles --------------------------------------------------------

void ZelViewController::didChangeObjectsSet(int index) {
    // The index is a position in the key order of sets, the order in which the choice sheet lists
    // them: with keys a, b and c, 1 selects b. 999 stands for the current key, to show it again
    // after a new catalogue. If nothing matches, the control stays empty and currentObjectsSet is
    // unchanged, but the grid is still drawn.
    objectsSetControl->removeAllSegments();
    int n = 0;
    for (const auto &[key, set] : sets) {
        if (n == index || (index == 999 && key == currentObjectsSet)) {
            qInfo().noquote() << "currentObjectsSet:" << QString::fromStdString(key);
            currentObjectsSet = key;
            objectsSetControl->insertSegment(QString::fromStdString(set.name), 0);
            // The single segment is a button and rests unselected. willSelectObjectsSet goes on
            // only when it finds segment 0 selected, and then puts -1 back for the next press.
            objectsSetControl->setSelectedSegmentIndex(-1);
        }
        ++n;
    }
    drawCameras();
}

namespace {

// A choice sheet listing the names of a catalogue map (roles or sets) in key
// order, followed by "Cancel".
template <class Catalogue>
ActionSheet *choiceSheet(const QString &title, const Catalogue &entries, QWidget *parent) {
    QStringList names;
    for (const auto &[key, entry] : entries) names << QString::fromStdString(entry.name);
    return new ActionSheet(title, names, parent);
}

}  // namespace

void ZelViewController::willSelectObjectsSet() {
    if (objectsSetControl->selectedSegmentIndex() != 0) return;
    objectsSetControl->setSelectedSegmentIndex(-1);
    if (matrixView->isHidden() || mainContentView->isHidden()) return;
    auto *sheet = choiceSheet(tr("Select Set"), sets, matrixView);
    objectsSetSelectSheet = sheet;
    const int cancelIndex = sheet->cancelButtonIndex();
    connect(sheet, &ActionSheet::clickedButtonAtIndex, this, [this, cancelIndex](int i) {
        qInfo() << "buttonIndex =" << i;
        if (i != cancelIndex) didChangeObjectsSet(i);
    });
}

void ZelViewController::willSelectRole() {
    // While a session is being sought there is none to change the role of, and the relogin brings
    // its own outcome.
    if (matrixView->isHidden() || mainContentView->isHidden() || reconnecting_) return;
    auto *sheet = choiceSheet(tr("Select Role"), roles, matrixView);
    roleSelectSheet = sheet;
    const int cancelIndex = sheet->cancelButtonIndex();
    connect(sheet, &ActionSheet::clickedButtonAtIndex, this, [this, cancelIndex](int i) {
        // Cancel comes after the names, so a lower index is also the entry's position in roles.
        // With three roles, 1 is the second key and 3 is Cancel.
        if (i >= cancelIndex) return;
        auto it = roles.begin();
        std::advance(it, i);
        // A copy, because the worker must not read roles, which the main thread may replace
        // meanwhile.
        const std::string roleId = it->first;
        // The request waits on the server: a worker makes it, the answer
        // comes back to the main thread through the dispatcher, where the
        // controller is looked for (it may have gone meanwhile).
        QPointer<ZelViewController> self(this);
        QObject *dispatcher = mainThreadDispatcher();
        corvane::viewer::startPoolTask([self, roleId, dispatcher] {
            // The status belongs to the worker. Only its code and a converted copy of its text
            // travel to the main thread, and self is not looked at before it gets there.
            media::ResultStatus status;
            media::MediaClient::instance()->setUserRole(&status, roleId);
            corvane::viewer::queueCall(
                dispatcher, [self, code = status.code, message = QString::fromStdString(status.message)] {
                    if (self) emit self->roleChangeFinished(code, message);
                });
        });
    });
}

// On success the catalogue of the new role is loaded in the same way as in didRefresh: cover,
// phase 3, one step of the flow. On failure nothing has been changed yet, so a message is enough.
void ZelViewController::finishRoleChange(int code, const QString &message) {
    if (code != 0) {
        showAlert(tr("Error"), message);
        return;
    }
    isCamerasViewEnabled(false);
    loginPhase = 3;
    // The zero timer lets this handler return to the event loop before the step runs. Naming this
    // as context drops the call if the controller is destroyed first.
    QTimer::singleShot(0, this, [this] { login(); });
}

// The gap between cells is as many points as there are columns, and there are columns - 1 gaps in
// a row. For width 306 and 3 columns: 306 - 6 = 300, so cells are 100 wide with a 75 high picture
// (4:3) and the title added below. They start at 0, 103 and 206 and end exactly at 306.
QSize ZelViewController::gridCellSize(int width, int columns) {
    const int cellWidth = static_cast<int>(std::lround(double(width - columns * (columns - 1)) / columns));
    const int pictureHeight = static_cast<int>(std::lround(cellWidth * 0.75));
    return {cellWidth, pictureHeight + SingleCameraView::kTitleHeight};
}

QList<SingleCameraView *> ZelViewController::cameraCells() const {
    QWidget *grid = camerasView->widget();
    if (grid == nullptr) return {};
    // Direct children only, so widgets inside a cell are not searched. They come in the order of
    // their creation, which is the order of their places, and drawCameras relies on this when it
    // only moves them.
    return grid->findChildren<SingleCameraView *>(QString(), Qt::FindDirectChildrenOnly);
}

namespace {

// The grid's width: the scroll area less its scroll bar, which is always
// there so that the width does not change with the content's height.
int gridWidth(const QScrollArea *area) {
    return area->width() - 2 * area->frameWidth() - area->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
}

}  // namespace

// With relayoutOnly the existing cells get new frames, as after a resize, and keep their pictures.
// Otherwise all cells are removed and built again from the current set. Both ways then size the
// grid widget and publish the viewport.
void ZelViewController::drawCameras(bool relayoutOnly) {
    const int columns = gridColumns();
    const QSize cell = gridCellSize(gridWidth(camerasView), columns);
    auto frameAt = [&](int index) {
        // For 3 columns and cells 100 wide, index 4 is column 1 of row 1, so x is 103 and y is one
        // cell height plus 3.
        return QRect((index % columns) * (cell.width() + columns),
                     (index / columns) * (cell.height() + columns), cell.width(), cell.height());
    };
    QWidget *grid = camerasView->widget();
    if (grid == nullptr) return;
    int placed = 0;
    if (relayoutOnly) {
        for (SingleCameraView *c : cameraCells()) c->setFrame(frameAt(placed++));
    } else {
        ++drawCamerasCount_;
        for (SingleCameraView *c : cameraCells()) c->removeFromSuperview();
        auto set = sets.find(currentObjectsSet);
        if (set == sets.end()) fprintf(stderr, "iter == sets.end()\n");
        const std::set<std::string> none;
        // An unknown set is drawn as an empty one: the old cells go and the grid's height becomes
        // 0. The empty set is a named object so that the reference stays valid through the loop.
        const std::set<std::string> &objects = set != sets.end() ? set->second.objects : none;
        fprintf(stderr, "set[%s], objs size=%lu\n", set != sets.end() ? set->second.name.c_str() : "",
                static_cast<unsigned long>(objects.size()));
        for (const std::string &objid : objects) {
            auto object = cameras.find(objid);
            if (object == cameras.end()) {
                fprintf(stderr, "object %s not found\n", objid.c_str());
                continue;
            }
            // Objects that are unknown or do not qualify are skipped before placed is counted up,
            // so they leave no hole in the grid.
            if (!SingleCameraView::qualifies(object->second)) {
                auto type = object->second.attributes.find("DEVICETYPE");
                fprintf(stderr, "object %d is %s (not camera/external)\n", std::atoi(objid.c_str()),
                        type != object->second.attributes.end() ? type->second.c_str() : "(null)");
                continue;
            }
            auto *view = new SingleCameraView(frameAt(placed++), object->second, this, gridViewport_, grid);
            // A new cell takes the same condition that enableUpdateStillImages gives the others,
            // so a redraw during scrolling or under the wall starts no pictures.
            view->setUpdateStillImages(stillImageUpdates_ && !gridMoving_);
            // Needed because Qt does not show a child by itself when it is added to a parent that
            // is already visible.
            view->show();
        }
        if (liveWall_) liveWall_->setCameras(wallCameras());
    }
    // Rounds up: 7 cells in 3 columns give (7 + 2) / 3 = 3 rows. The height below leaves out the
    // gap after the last row, and no cells at all give 0 instead of a negative height.
    const int rows = (placed + columns - 1) / columns;
    grid->resize(gridWidth(camerasView), rows > 0 ? rows * (cell.height() + columns) - columns : 0);
    publishGridViewport();
}

// Lists the cameras in grid order, taken from the cells and not from the set, so it holds only
// what is drawn. Cells of another type stay out of the wall.
std::vector<media::MediaObject> ZelViewController::wallCameras() const {
    std::vector<media::MediaObject> list;
    for (SingleCameraView *cell : cameraCells()) {
        if (cell->type() == SingleCameraView::kCamera) list.push_back(cell->camera());
    }
    return list;
}

LiveWallView *ZelViewController::liveWall() const {
    return liveWall_.data();
}

void ZelViewController::toggleWall() {
    showWall(!wallShown());
}

// Opens or closes the wall and keeps the button and the stored main view in step with it. A
// request for the present state returns at once; one that cannot be met clears the button's mark
// and changes nothing else.
void ZelViewController::showWall(bool on) {
    if (on == wallShown()) return;
    if (on) {
        // Only over the grid of the main content, with nothing on top.
        if (!loginView->isHidden() || mainContentView->isHidden() || secondWindow_ || eventsViewVisible()) {
            wallButton->setChecked(false);
            return;
        }
        enableUpdateStillImages(false);
        // Shares the grid's parent, so that the grid's geometry can be used for it unchanged.
        liveWall_ = new LiveWallView(this, camerasView->parentWidget());
        liveWall_->setGeometry(camerasView->geometry());
        liveWall_->setTileCount(settings_.wallLayout());
        // Connected after the stored tile count has been applied, so that restoring it is not
        // written back as a change by the user.
        connect(liveWall_, &LiveWallView::tilesChanged, this, [this] {
            if (liveWall_) settings_.setWallLayout(liveWall_->tileCount());
        });
        liveWall_->show();
        liveWall_->raise();
        corvane::viewer::hideWhileCovered(camerasView, liveWall_);
        liveWall_->setCameras(wallCameras());
        liveWall_->setFocus();
        // The wall was raised over everything in its parent; the about panel has to come back on
        // top to keep its visible strip.
        aboutView->raise();
    } else {
        // Deleted before the next call, because enableUpdateStillImages holds the grid paused for
        // as long as wallShown() is true.
        delete liveWall_.data();
        enableUpdateStillImages(!eventsViewVisible() && !secondWindow_);
    }
    wallButton->setChecked(on);
    // Remembered as the view in front (the events list saves its own).
    if (!eventsViewVisible())
        settings_.setMainView(QLatin1String(on ? AppSettings::kMainViewWall : AppSettings::kMainViewGrid));
}

void ZelViewController::publishGridViewport() {
    // The band the pictures are fetched for: from the scroll offset down by
    // the screen's height less the bars above and below the grid.
    const bool landscape = width() > height();
    // Both values live in an object that every cell was handed at its creation, so storing them
    // here is enough to tell all of them. On a 320 x 480 view the band is 404 high, on a 480 x 320
    // one 276.
    gridViewport_->scrollY.store(camerasView->verticalScrollBar()->value());
    gridViewport_->bandHeight.store(height() - (landscape ? 44 : 76));
}

// Passes the stored wish back in, so a pause for movement never overwrites it: a grid whose
// pictures were off before the scrolling stays off after it.
void ZelViewController::gridScrolling(bool moving) {
    gridMoving_ = moving;
    enableUpdateStillImages(stillImageUpdates_);
}

void ZelViewController::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    publishGridViewport();
}

// Only watches: the result comes from the base class, so the grid still receives its events. A
// resize moves the existing cells, and the open wall takes the grid's new place.
bool ZelViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == camerasView && event->type() == QEvent::Resize) {
        drawCameras(true);
        if (liveWall_) liveWall_->setGeometry(camerasView->geometry());
    } else if (watched == camerasView->viewport() && event->type() == QEvent::Wheel) {
        // A wheel turn moves the grid like a flick: pictures pause until
        // the wheel has been still for a moment.
        gridScrolling(true);
        wheelPause_->start();
    }
    return QWidget::eventFilter(watched, event);
}

bool ZelViewController::objectManagementEndpoint(soap::Endpoint *out) const {
    corvane::platform::ServerRecord record;
    corvane::platform::ServerEndpoint endpoint;
    if (!settings_.servers().currentServer(record).ok() || !record.endpoint(endpoint).ok()) return false;
    // The port the running session uses goes before the one in the server's record; 0 means the
    // client has none. On a false return above, out has not been touched.
    const unsigned sessionPort = media::MediaClient::instance()->port();
    *out = soap::Endpoint{endpoint.host, sessionPort != 0 ? sessionPort : endpoint.port, endpoint.tls,
                          endpoint.caFile};
    return true;
}

// The request is recorded and announced before anything is checked, so it is seen even when the
// camera is unknown or another window is open. Otherwise the updates beneath are paused and a
// player fills the second window until donePlaying.
void ZelViewController::playVideo(const std::string &objid, long startTime, long endTime) {
    playRequests_.push_back({objid, startTime, endTime});
    emit playVideoRequested(QString::fromStdString(objid), startTime, endTime);
    auto it = cameras.find(objid);
    if (it == cameras.end()) {
        char text[512];
        // Cut to the buffer's 512 bytes for a very long id, and terminated in every case.
        std::snprintf(text, sizeof text, "Camera %s not found\n", objid.c_str());
        showAlert(tr("Error"), QString::fromUtf8(text));
        return;
    }
    if (secondWindow_) return;      // the second window is busy (list, video or stream)
    orientationBeforePlaying_ = 1;  // the window has one fixed shape
    enableUpdateStillImages(false);
    setEventUpdates(false);
    const QRect bounds(0, 0, window_->width(), window_->height());
    qInfo("Screen bounds: %f, %f, %fx%f", double(bounds.x()), double(bounds.y()), double(bounds.width()),
          double(bounds.height()));
    secondWindow_ = new QWidget(window_);
    secondWindow_->setObjectName(QStringLiteral("videoWindow"));
    secondWindow_->setGeometry(bounds);
    auto *controller = new MediaPlayerViewController(it->second, this, startTime, endTime, secondWindow_);
    mediaPlayerView_ = controller->playerView();
    secondWindow_->show();
    secondWindow_->raise();
    corvane::viewer::hideWhileCovered(this, secondWindow_);
    controller->playerView()->setFocus();
    // Keeps the screen from going idle during the video; donePlaying gives this back.
    idleInhibitor_->setIdleTimerDisabled(true);
}

VideoPlayerView *ZelViewController::videoPlayerView() const {
    return qobject_cast<VideoPlayerView *>(mediaPlayerView_.data());
}

// ---- main switch and event controls ----------------------------------------

void ZelViewController::ensureEventsView() {
    // The list is made once, at its first use, and reused by later sessions of this controller.
    if (eventsView != nullptr) return;
    eventsView = new EventsView(camerasView->geometry(), this, matrixView);
    // A child widget does not fill its background by default, and the grid would show through. The
    // list therefore paints its own, in the grid's colours.
    eventsView->setPalette(camerasView->palette());
    eventsView->setAutoFillBackground(true);
    // The first fade has no start value and begins from the present opacity, so it has to be 0
    // here.
    opacityOf(eventsView)->setOpacity(0.0);
    // The grid under the list, once it is opaque, is out of Tab's and
    // screen readers' reach.
    corvane::viewer::hideWhileCovered(camerasView, eventsView);
    // Hidden until the main switch brings it to the front: a transparent but
    // "visible" list would count as the part in front when updates resume.
    eventsView->setHidden(true);
}

// Applies the selected segment: 0 and 1 cross-fade between grid and list, 2 opens the stream page.
// It only reads the control, so callers that want a certain view set the segment first.
void ZelViewController::didChangeMainContentView() {
    ensureEventsView();
    const int segment = actionItemsControl->selectedSegmentIndex();
    if (segment == 0 || segment == 1) {
        const bool devices = segment == 0;
        // The wall lies over the grid's place and belongs to the grid only, so it is closed before
        // the list comes forward.
        if (!devices) showWall(false);
        // A switch made during a fade replaces it; otherwise two groups would drive the same
        // opacities. As the new animations have no start value, they go on from the value reached,
        // for example from 0.4 back to 1.
        if (mainSwitchAnimation_ != nullptr) {
            mainSwitchAnimation_->stop();
            delete mainSwitchAnimation_;
        }
        mainSwitchAnimation_ = new QParallelAnimationGroup(this);
        auto fade = [this](QWidget *w, double to) {
            auto *a = new QPropertyAnimation(opacityOf(w), "opacity");
            a->setDuration(kMainSwitchMs);
            a->setEndValue(to);
            mainSwitchAnimation_->addAnimation(a);
        };
        fade(camerasView, devices ? 1.0 : 0.0);
        fade(eventsView, devices ? 0.0 : 1.0);
        // Takes effect at once and not after the fade, because eventsViewVisible decides by it
        // which view is in front. On the way back to the grid the list therefore vanishes
        // immediately and only the grid is seen fading in.
        eventsView->setHidden(devices);
        if (!devices) eventsView->raise();
        enableUpdateStillImages(devices);
        eventsView->setUpdateEvents(!devices);
        objectsSetControl->setHidden(!devices);
        toolbar->setHidden(!devices);
        eventsToolbar->setHidden(devices);
        mainSwitchAnimation_->start();
        // Written after showWall(false) above, which still finds the list hidden at its first
        // opening and stores the grid as the view in front.
        settings_.setMainView(
            QLatin1String(devices ? AppSettings::kMainViewGrid : AppSettings::kMainViewEvents));
        return;
    }
    if (segment == 2) {
        if (NetworkNotReachable) {
            showNetworkUnavailableAlert();
        } else {
            grabVideo();
        }
    }
}

void ZelViewController::didChangeEventAnnounce() {
    // Switches the list between events and announcements. The main control's second title follows
    // the choice, and the list is created if needed so that it can be refreshed.
    bEvents = evtOrAnnounce->selectedSegmentIndex() == 0;
    actionItemsControl->setTitleForSegment(bEvents ? tr("Events") : tr("Announces"), 1);
    actionItemsControl->setSelectedSegmentIndex(1);
    ensureEventsView();
    eventsView->refresh();
}

void ZelViewController::didChangeEventsCount() {
    static constexpr int kCounts[] = {5, 10, 20};
    const int i = eventsCountControl->selectedSegmentIndex();
    // Guards the table against an index outside it, such as -1 for no selection.
    if (i < 0 || i > 2) return;
    if (eventsView != nullptr) {
        eventsView->setMaxEventsCount(kCounts[i]);
        eventsView->refresh();
    }
}

// Refreshes what is in front. The list reloads itself; for the grid the whole catalogue is loaded
// again, with the screen covered and the pictures paused until showMainContent.
void ZelViewController::didRefresh() {
    // A new session is being sought: it brings a fresh catalogue itself.
    if (matrixView->isHidden() || reconnecting_) return;
    if (!eventsViewVisible()) {
        enableUpdateStillImages(false);
        isCamerasViewEnabled(false);
        loginPhase = 3;
        QTimer::singleShot(0, this, [this] { login(); });
    } else {
        eventsView->refresh();
    }
}

void ZelViewController::reviewAnnouncements() {
    // Each index is set first and its handler then called directly, instead of relying on the
    // control to report a change made by code. The list is brought forward before it is switched
    // to announcements.
    actionItemsControl->setSelectedSegmentIndex(1);
    didChangeMainContentView();
    evtOrAnnounce->setSelectedSegmentIndex(1);
    didChangeEventAnnounce();
}

// ---- about panel, stream mode, video ----------------------------------------

void ZelViewController::switchAboutView() {
    // Position is the only state: the panel counts as closed when its top is within 30 points of
    // the bottom. With height 480 it rests at 460, opens to 308, and the next press, finding 308
    // not above 450, sends it back to 460.
    const int h = height();
    const int top = aboutView->y();
    auto *a = new QPropertyAnimation(aboutView, "pos", this);
    a->setDuration(kSlideMs);
    a->setEndValue(QPoint(aboutView->x(), top > h - 30 ? top - 152 : h - 20));
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

void ZelViewController::grabVideo() {
    if (secondWindow_) return;
    orientationBeforePlaying_ = 1;  // the window has one fixed shape
    enableUpdateStillImages(false);
    setEventUpdates(false);
    secondWindow_ = new QWidget(window_);
    secondWindow_->setObjectName(QStringLiteral("streamWindow"));
    secondWindow_->setGeometry(0, 0, window_->width(), window_->height());
    secondWindow_->setAttribute(Qt::WA_StyledBackground);
    secondWindow_->setStyleSheet(
        QStringLiteral("#streamWindow { background: black; } QLabel { color: white; }"));
    auto *column = new QVBoxLayout(secondWindow_);
    auto *label = new QLabel(tr("Stream mode"), secondWindow_);
    label->setAlignment(Qt::AlignCenter);
    auto *done = new QPushButton(tr("Done"), secondWindow_);
    done->setObjectName(QStringLiteral("doneGrabbingButton"));
    done->setAccessibleName(tr("Done"));
    column->addWidget(label, 1);
    column->addWidget(done);
    connect(done, &QPushButton::clicked, this, [this] { doneGrabbing(); });
    secondWindow_->show();
    secondWindow_->raise();
    corvane::viewer::hideWhileCovered(this, secondWindow_);
    // Tells the stream page from the other second windows. doneGrabbing does nothing without it,
    // and reconnectFinished uses it to choose how to close what is open.
    grabbing_ = true;
    idleInhibitor_->setIdleTimerDisabled(true);
}

void ZelViewController::doneGrabbing() {
    if (!grabbing_) return;
    grabbing_ = false;
    restoreAfterSecondWindow();
    // The control still stands on Stream, which is not a view of its own, so it is put back to the
    // view that is really in front.
    actionItemsControl->setSelectedSegmentIndex(eventsViewVisible() ? 1 : 0);
    if (eventsViewVisible()) {
        setEventUpdates(true);
    } else {
        enableUpdateStillImages(true);
    }
    idleInhibitor_->setIdleTimerDisabled(false);
}

// Ends a video: releases the idle lock, lets the player and its window be deleted from the event
// loop, and starts the updates again. The pointers are cleared immediately, so videoPlayerView
// returns null from here on.
void ZelViewController::donePlaying() {
    idleInhibitor_->setIdleTimerDisabled(false);
    if (mediaPlayerView_) mediaPlayerView_->deleteLater();
    mediaPlayerView_ = nullptr;
    restoreAfterSecondWindow();
    enableUpdateStillImages(true);
    if (eventsViewVisible()) setEventUpdates(true);
}

bool ZelViewController::idleTimerDisabled() const {
    return idleInhibitor_->idleTimerDisabled();
}

// ---- a lost session -----------------------------------------------------------

void ZelViewController::sessionLost() {
    // Only a session that shows its main screen is sought again; a login
    // under way meets the failure itself.
    if (reconnecting_ || loginFlow_ == nullptr || !loginView->isHidden() || mainContentView->isHidden())
        return;
    // Set first, as it is the guard of all that follows: a second report of the same loss returns
    // above, and attemptRelogin and reconnectFinished do nothing without it.
    reconnecting_ = true;
    // Remembered so that reconnectFinished can tell whether the restored session shows the same
    // cameras and may leave the cells alone.
    gridAtLoss_ = gridSignature();
    const auto key = settings_.servers().currentServerKey();
    reconnectStatus_->setText(tr("Reconnecting to %1\u2026").arg(QString::fromStdString(key.value_or(""))));
    reconnectStatus_->setAccessibleName(reconnectStatus_->text());
    reconnectStatus_->setGeometry(0, 0, window_->width(), 24);
    reconnectStatus_->show();
    reconnectStatus_->raise();
    // A session lost again soon after it was restored (a server that takes
    // the login but refuses the token) goes on with the back-off it had
    // reached, instead of logging in again every second.
    if (!restoredAt_.isValid() || restoredAt_.hasExpired(kRestoredSessionHoldsMs))
        sessionReconnect_->streamRecovered();
    // Starts the wait for the next attempt. Its end calls attemptRelogin, and the outcome comes to
    // reconnectFinished, which asks for another wait on retry.
    sessionReconnect_->streamLost();
}

// Puts in a policy driven by the given timer. The new policy knows nothing of the old one's count,
// so this belongs before a loss and not in the middle of reconnecting.
void ZelViewController::setReconnectTimer(std::unique_ptr<ReconnectPolicy::Timer> timer) {
    sessionReconnect_ = std::make_unique<ReconnectPolicy>([this] { attemptRelogin(); }, std::move(timer));
}

void ZelViewController::attemptRelogin() {
    // The search may have been ended since the wait began, for instance by a login the user
    // started.
    if (!reconnecting_ || loginFlow_ == nullptr) return;
    loginFlow_->relogin(*this);
}

void ZelViewController::endReconnecting() {
    reconnecting_ = false;
    // Makes the next loss start with a fresh back-off: sessionLost resets the policy when no
    // restored session is on record.
    restoredAt_.invalidate();
    sessionReconnect_->cancel();
    reconnectStatus_->setHidden(true);
    reconnectStatus_->setToolTip(QString());
}

void ZelViewController::reconnectFinished(ReloginOutcome outcome, const QString &message) {
    // An answer that arrives after endReconnecting belongs to an abandoned search and must not
    // disturb the login that replaced it.
    if (!reconnecting_) return;
    switch (outcome) {
        case ReloginOutcome::retry:
            // Still shown; the reason is there for whoever asks.
            reconnectStatus_->setToolTip(message);
            sessionReconnect_->streamLost();
            return;
        case ReloginOutcome::restored: {
            // The retry that brought it has fired: nothing is pending, and
            // the policy keeps its count for a loss that comes right back.
            reconnecting_ = false;
            reconnectStatus_->setHidden(true);
            reconnectStatus_->setToolTip(QString());
            // The time from which sessionLost measures whether this session lasted long enough to
            // forget the back-off reached so far.
            restoredAt_.start();
            sessionWatch_->arm();
            // Cells whose set changed meanwhile are drawn again; otherwise
            // the grid's and the wall's own retries bring the pictures back,
            // and the wall keeps its page.
            if (gridSignature() != gridAtLoss_) didChangeObjectsSet(999);
            // A live video whose stream ended with the session does not
            // wait out its back-off.
            if (VideoPlayerView *video = videoPlayerView()) video->retryLiveNow();
            emit sessionRestored();
            return;
        }
        case ReloginOutcome::refused:
        case ReloginOutcome::declined:
            break;
    }
    // No new session: the login view, as after a failed login.
    endReconnecting();
    // A video and the stream page share secondWindow_. Whichever is open is closed here, since
    // showServerList returns without effect while that pointer is set.
    if (VideoPlayerView *video = videoPlayerView()) {
        video->stopPlaying();
    } else if (grabbing_) {
        doneGrabbing();
    }
    showWall(false);
    // Comes after the wall is closed, because closing it switches the grid's pictures on again.
    enableUpdateStillImages(false);
    setEventUpdates(false);
    showLoginView();
    loginPhase = 0;
    // Both ways end at the server list. A refusal shows its reason first, and closing that alert
    // over the login view opens the list; without a reason to show, the list comes by itself after
    // half a second.
    if (outcome == ReloginOutcome::refused) {
        showAlert(tr("Error"), message);
    } else {
        QTimer::singleShot(500, this, [this] { showServerList(); });
    }
}

// Builds a text that changes whenever the grid would look different: the set's key and name, then
// a line for each member with its attributes. Set s1 named Yard with object 7 and attribute A=1
// gives s1, tab, Yard, newline, 7, tab, A=1. A member missing from cameras adds its id alone, so
// its later appearance changes the text too.
std::string ZelViewController::gridSignature() const {
    std::string signature = currentObjectsSet;
    auto set = sets.find(currentObjectsSet);
    if (set == sets.end()) return signature;
    signature += '\t' + set->second.name;
    for (const std::string &objid : set->second.objects) {
        signature += '\n' + objid;
        auto object = cameras.find(objid);
        if (object == cameras.end()) continue;
        for (const auto &[name, value] : object->second.attributes) signature += '\t' + name + '=' + value;
    }
    return signature;
}

// ---- network status ---------------------------------------------------------

bool ZelViewController::startNetworkWatch(const QString &hostName, std::function<void()> judged) {
    Reachability *r = Reachability::sharedReachability();
    r->setHostName(hostName);
    r->setNetworkStatusNotificationsEnabled(true);
    // The observer is added once, though every login may call this with another host; a second one
    // would run reachabilityChanged twice for each change.
    if (!networkObserved_) {
        networkObserved_ = true;
        NotificationCenter::defaultCenter()->addObserver(kNetworkReachabilityChangedNotification, this,
                                                         [this] { reachabilityChanged(); });
    }
    // The statuses are refreshed before judged runs, so the caller's continuation already sees the
    // new flags. A false return means the judging did not start.
    if (!r->judgeHostName(this, [this, judged] {
            updateStatus();
            if (judged) judged();
        }))
        return false;
    // Takes over what is known already, without waiting for the host to be judged.
    updateStatus();
    return true;
}

void ZelViewController::updateStatus() {
    Reachability *r = Reachability::sharedReachability();
    remoteHostStatus = r->remoteHostStatus();
    internetConnectionStatus = r->internetConnectionStatus();
    qInfo("remote status = %d, internet status = %d", remoteHostStatus, internetConnectionStatus);
    // 0 means not reachable, and both must say so: a remote host at 0 with an internet status of 1
    // still counts as having a network.
    NetworkNotReachable = remoteHostStatus == 0 && internetConnectionStatus == 0;
}

// Acts on changes only. From true, a loss alerts and clears bNeedAlert, further reports of the
// loss do nothing, and a return sets it to true without a message.
void ZelViewController::reachabilityChanged() {
    updateStatus();
    if (!bNeedAlert && !NetworkNotReachable) {
        bNeedAlert = true;
    } else if (bNeedAlert && NetworkNotReachable) {
        bNeedAlert = false;
        showNetworkUnavailableAlert();
    }
}

void ZelViewController::showNetworkUnavailableAlert() {
    showAlert(tr("Network Status"), tr("Sorry, but network is not available. Please try again later."));
}

void ZelViewController::showServerUnreachableAlert() {
    // The reason recorded for the host name is more precise than the general network message,
    // which is used only when there is none.
    const QString failure = Reachability::sharedReachability()->hostNameFailure();
    if (failure.isEmpty()) {
        showNetworkUnavailableAlert();
    } else {
        showAlert(tr("Error"), failure);
    }
}

// Shows the alert without blocking: open() returns at once and the answer arrives at
// alertClickedButtonAtIndex with the tag. The box deletes itself when closed, so the returned
// pointer must not be kept beyond that.
QMessageBox *ZelViewController::showAlert(const QString &title, const QString &message, int tag) {
    auto *box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, window_);
    corvane::viewer::showPlain(box);  // messages carry the server's text
    box->setObjectName(QStringLiteral("alert"));
    box->setProperty("tag", tag);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // As the only button with the reject role, OK is also what the Escape key presses.
    QPushButton *ok = box->addButton(tr("OK"), QMessageBox::RejectRole);
    ok->setAccessibleName(tr("OK"));
    QPushButton *review = nullptr;
    if (tag == kAnnouncementsAlertTag) review = box->addButton(tr("Review"), QMessageBox::AcceptRole);
    connect(box, &QMessageBox::buttonClicked, this, [this, tag, review](QAbstractButton *pressed) {
        // Index 1 is Review; everything else is 0. The null test matters because most alerts have
        // no Review button.
        alertClickedButtonAtIndex(tag, pressed == review && review != nullptr ? 1 : 0);
    });
    box->open();
    return box;
}

// The tag tells which question was answered. For announcements the waiting flag is cleared after
// either button, once a wanted review has been opened.
void ZelViewController::alertClickedButtonAtIndex(int tag, int index) {
    if (tag == kAnnouncementsAlertTag) {
        if (index == 1) reviewAnnouncements();
        if (eventsView != nullptr) eventsView->setWaitingForAnnouncementsReview(false);
        return;
    }
    // An alert closed over the login view means there is no session to return to, so the user is
    // taken to the choice of servers. Over the main screen nothing more happens.
    if (!loginView->isHidden()) showServerList();
}
