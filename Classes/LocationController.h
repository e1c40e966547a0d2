// Background operation: while the window is minimised or hidden, positions
// from the location source keep background work going. Each position (at
// most one per 20-second cycle) opens a background task, stops updates
// after 10 seconds and restarts them after 20. Everything here runs on the
// main thread.
//
// The desktop has no location hardware and no background tasks of its own:
// LocationSource is a source that can be fed positions (by FileLocationFeed
// when a position file is set, by GeoClueLocationFeed when the GeoClue
// service is there, or by tests), and BackgroundTasks keeps the
// begun tasks as numbers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <set>

class QWidget;

// The platform's location service.
class LocationSource : public QObject {
    Q_OBJECT
  public:
    enum class Authorization { notDetermined, denied, restricted, always };
    bool servicesEnabled() const { return servicesEnabled_; }
    void setServicesEnabled(bool on) { servicesEnabled_ = on; }
    Authorization authorization() const { return authorization_; }
    void setAuthorization(Authorization a) { authorization_ = a; }
    void requestAlwaysAuthorization() {
        if (authorization_ == Authorization::notDetermined) authorization_ = Authorization::always;
    }
    // Turning updates on asks providers for a fresh position (updatesStarted).
    void startUpdating() {
        if (updating_) return;
        updating_ = true;
        emit updatesStarted();
    }
    // Turning them off tells providers they may release their source.
    void stopUpdating() {
        if (!updating_) return;
        updating_ = false;
        emit updatesStopped();
    }
    bool updating() const { return updating_; }
    // Delivers a position, only while updates are on.
    void feed(double latitude, double longitude);
    // Reports a failure (1: access denied, 2: network).
    void fail(int code, const QString &text) { emit failed(code, text); }

  signals:
    void positionUpdated(double latitude, double longitude);
    void failed(int code, const QString &text);
    void updatesStarted();
    void updatesStopped();

  private:
    bool servicesEnabled_ = true;
    Authorization authorization_ = Authorization::notDetermined;
    bool updating_ = false;
};

// The platform's background tasks: numbered, begun and ended.
class BackgroundTasks {
  public:
    static constexpr unsigned kInvalid = 0;
    bool supported = true;
    unsigned begin(std::function<void(unsigned)> expiry);
    void end(unsigned id);
    const std::set<unsigned> &open() const { return open_; }

  private:
    unsigned next_ = 1;
    std::set<unsigned> open_;
};

// Opens background tasks so that at most two are open: the master (the
// first, kept) and the newest.
class BackgroundTaskManager {
  public:
    explicit BackgroundTaskManager(BackgroundTasks &tasks) : tasks_(tasks) {}
    static BackgroundTaskManager &sharedBackgroundTaskManager();
    unsigned beginNewBackgroundTask();
    void endBackgroundTasks() { drainBGTaskList(false); }
    void endAllBackgroundTasks() { drainBGTaskList(true); }
    void drainBGTaskList(bool all);
    unsigned masterTaskId() const { return masterTaskId_; }
    const std::deque<unsigned> &bgTaskIdList() const { return bgTaskIdList_; }
    BackgroundTasks &tasks() { return tasks_; }

  private:
    BackgroundTasks &tasks_;
    std::deque<unsigned> bgTaskIdList_;
    unsigned masterTaskId_ = BackgroundTasks::kInvalid;
};

// The location controller's shared state.
struct LocationShareModel {
    static LocationShareModel &sharedModel();
    bool bForeground = true;
    QPointer<QTimer> timer;           // the pending restart (20 s)
    QPointer<QTimer> delay10Seconds;  // the pending stop (10 s)
    BackgroundTaskManager *bgTask = nullptr;
};

// Times of the location cycle; tests shorten them.
struct LocationCycleTiming {
    int restartMs = 20000;
    int stopMs = 10000;
};

class lCLController : public QObject {
    Q_OBJECT
  public:
    using Timing = LocationCycleTiming;
    lCLController(LocationSource &source, LocationShareModel &model, BackgroundTaskManager &tasks,
                  QWidget *alertParent = nullptr, Timing timing = Timing());
    ~lCLController() override;

    void startLocationTracking();
    void stopLocationTracking();
    void restartLocationUpdates();
    void stopLocationDelayBy10Seconds();
    void applicationEnterBackground();
    void applicationBecomeActive();
    void didUpdateLocation(double latitude, double longitude);
    void didFailWithError(int code, const QString &text);

  private:
    void configureAndStart();
    QTimer *oneShot(int ms, void (lCLController::*slot)());

    LocationSource &source_;
    LocationShareModel &shareModel_;
    BackgroundTaskManager &tasks_;
    QPointer<QWidget> alertParent_;
    Timing timing_;
};
