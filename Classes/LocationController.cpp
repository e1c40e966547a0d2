/*
 * Keeps background work alive through a repeating cycle driven by positions. In the background a
 * position makes didUpdateLocation() open a task and arm two one-shot timers: one turns updates
 * off, the later one turns them on again, and the next position starts the cycle anew. The pending
 * restart timer doubles as the mark that a cycle is running. Timers and the foreground flag sit in
 * the shared model, while the task manager ends older tasks as new ones begin.
 */
#include "Classes/LocationController.h"

#include <QDebug>
#include <QMessageBox>
#include <QWidget>

void LocationSource::feed(double latitude, double longitude) {
    // A position fed while updates are off is dropped, not kept for later.
    if (updating_) emit positionUpdated(latitude, longitude);
}

unsigned BackgroundTasks::begin(std::function<void(unsigned)> expiry) {
    (void)expiry;  // a desktop never expires a task
    // Numbers count up from 1, which keeps them apart from kInvalid (0).
    const unsigned id = next_++;
    open_.insert(id);
    return id;
}

void BackgroundTasks::end(unsigned id) {
    open_.erase(id);
}

BackgroundTaskManager &BackgroundTaskManager::sharedBackgroundTaskManager() {
    // Built before the manager, which holds a reference to it, and so destroyed after it.
    static BackgroundTasks tasks;
    static BackgroundTaskManager manager(tasks);
    return manager;
}

// The first task becomes the master and stays out of the list. If calls yield 1, 2 and 3, then 1
// is the master, 2 is listed, and 3 is added before 2 is ended, leaving 1 and 3 open. A new task
// is begun before an old one ends, so there is no gap between them.
unsigned BackgroundTaskManager::beginNewBackgroundTask() {
    if (!tasks_.supported) return BackgroundTasks::kInvalid;
    const unsigned id = tasks_.begin([](unsigned expired) { qInfo("background task %u expired", expired); });
    if (masterTaskId_ == BackgroundTasks::kInvalid) {
        masterTaskId_ = id;
        qInfo("started master task %u", id);
        return id;
    }
    qInfo("started background task %u", id);
    bgTaskIdList_.push_back(id);
    endBackgroundTasks();
    return id;
}

void BackgroundTaskManager::drainBGTaskList(bool all) {
    if (!tasks_.supported) return;
    const size_t count = bgTaskIdList_.size();
    // The newest sits at the back and is spared unless all must go. The test for an empty list
    // keeps the unsigned count - 1 from wrapping round.
    const size_t toEnd = all ? count : (count > 0 ? count - 1 : 0);
    for (size_t i = 0; i < toEnd; ++i) {
        const unsigned id = bgTaskIdList_.front();
        qInfo("ending background task with id %u", id);
        tasks_.end(id);
        bgTaskIdList_.pop_front();
    }
    if (!bgTaskIdList_.empty()) qInfo("kept background task id %u", bgTaskIdList_.front());
    if (all) {
        qInfo("no more background tasks running");
        if (masterTaskId_ != BackgroundTasks::kInvalid) tasks_.end(masterTaskId_);
        // With the master forgotten, the next task begun becomes the new master.
        masterTaskId_ = BackgroundTasks::kInvalid;
    } else {
        qInfo("kept master background task id %u", masterTaskId_);
    }
}

LocationShareModel &LocationShareModel::sharedModel() {
    static LocationShareModel model;
    return model;
}

namespace {
// Stops a pending timer and lets the event loop free it (it may be the one
// whose timeout is running).
void cancel(QPointer<QTimer> &timer) {
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    // Cleared at once, since the timer object lives on until the event loop deletes it and
    // didUpdateLocation() reads a set pointer as a running cycle.
    timer = nullptr;
}
}  // namespace

// Source, model and task manager are held by reference and must outlive the controller. The model
// may carry timers from an earlier controller, so these are cancelled before the new one begins.
lCLController::lCLController(LocationSource &source, LocationShareModel &model, BackgroundTaskManager &tasks,
                             QWidget *alertParent, Timing timing)
    : source_(source), shareModel_(model), tasks_(tasks), alertParent_(alertParent), timing_(timing) {
    qInfo("LocationService init()");
    cancel(shareModel_.delay10Seconds);
    cancel(shareModel_.timer);
    shareModel_.bForeground = true;
    connect(&source_, &LocationSource::positionUpdated, this, &lCLController::didUpdateLocation);
    connect(&source_, &LocationSource::failed, this, &lCLController::didFailWithError);
}

lCLController::~lCLController() {
    cancel(shareModel_.delay10Seconds);
    cancel(shareModel_.timer);
}

QTimer *lCLController::oneShot(int ms, void (lCLController::*slot)()) {
    auto *t = new QTimer(this);
    t->setSingleShot(true);
    connect(t, &QTimer::timeout, this, [this, t, slot] {
        // Deletion waits for the event loop, so the timer, and a model pointer to it, are still
        // there while the slot runs.
        t->deleteLater();
        (this->*slot)();
    });
    t->start(ms);
    return t;
}

void lCLController::configureAndStart() {
    // Coarse accuracy and no distance filter are the only settings a fed
    // source has; "always" is asked for where it can still be granted.
    source_.requestAlwaysAuthorization();
    source_.startUpdating();
}

void lCLController::startLocationTracking() {
    qInfo("startLocationTracking...");
    if (!source_.servicesEnabled()) {
        qInfo("locationServicesEnabled false");
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Location Services Disabled"),
                                    tr("You currently have all location services for this device disabled"),
                                    QMessageBox::Ok, alertParent_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    const auto a = source_.authorization();
    // notDetermined passes this check, because configureAndStart() turns it into always.
    if (a == LocationSource::Authorization::denied || a == LocationSource::Authorization::restricted) {
        qInfo("authorizationStatus failed");
        return;
    }
    qInfo("authorizationStatus authorized");
    configureAndStart();
}

void lCLController::stopLocationTracking() {
    qInfo("stopLocationTracking...");
    // A restart left pending would turn updates on again in the background.
    cancel(shareModel_.timer);
    source_.stopUpdating();
}

void lCLController::restartLocationUpdates() {
    qInfo("restartLocationUpdates...");
    // The timer that called this still exists; unless cleared first, a position fed directly in
    // answer to updatesStarted would be ignored as part of the old cycle.
    cancel(shareModel_.timer);
    // In the foreground the cycle ends here, as nothing turns updates on again.
    if (!shareModel_.bForeground) startLocationTracking();
}

void lCLController::stopLocationDelayBy10Seconds() {
    source_.stopUpdating();
    qInfo("locationManager stop Updating after 10 seconds");
}

void lCLController::applicationEnterBackground() {
    // Set before updates start: a provider may feed a position at once, and didUpdateLocation()
    // ignores positions in the foreground.
    shareModel_.bForeground = false;
    configureAndStart();
    shareModel_.bgTask = &tasks_;
    tasks_.beginNewBackgroundTask();
}

void lCLController::applicationBecomeActive() {
    source_.stopUpdating();
    shareModel_.bForeground = true;
    qInfo("locationManager: stop updating in foreground");
}

void lCLController::didUpdateLocation(double /*latitude*/, double /*longitude*/) {
    // The position itself is not logged: it only keeps background work going.
    qInfo("locationManager didUpdateLocations");
    // With the default times, a position at 0 s opens a task, updates stop at 10 s and resume at
    // 20 s; further positions in between are ignored.
    if (shareModel_.timer || shareModel_.bForeground) return;
    shareModel_.bgTask = &tasks_;
    tasks_.beginNewBackgroundTask();
    shareModel_.timer = oneShot(timing_.restartMs, &lCLController::restartLocationUpdates);
    // A stop left from an earlier cycle would cut this one short.
    cancel(shareModel_.delay10Seconds);
    // stopMs has to be shorter than restartMs. A stop that came after the restart could turn
    // updates off with no timer left to turn them on.
    shareModel_.delay10Seconds = oneShot(timing_.stopMs, &lCLController::stopLocationDelayBy10Seconds);
}

void lCLController::didFailWithError(int code, const QString &text) {
    qInfo().noquote() << "locationManager error:" << text;
    // Denied access is shown to the user, a network error is only logged, and other codes leave
    // just the line above.
    if (code == 1) {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Enable Location Service"),
                                    tr("You have to enable the Location Service to use this App. To enable, "
                                       "please go to Settings->Privacy->Location Services"),
                                    QMessageBox::NoButton, alertParent_);
        box->addButton(tr("Ok"), QMessageBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the event loop and the cycle's timers aren't held up; the box
        // frees itself when closed.
        box->open();
    } else if (code == 2) {
        qInfo("Network Error. Please check your network connection.");
    }
}
