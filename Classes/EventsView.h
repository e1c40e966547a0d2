// The event list: the newest alert-log events of the cameras in the current
// set, one row (SingleEventView) per event, newest arrivals at the top. Its
// polling thread asks the session for the events every one to three
// seconds (ten while the list is hidden or covered), hands each answer to the main
// thread, announces new alarms (sound, and a desktop notification and the
// badge while the window is not active) and signals a lost and a restored
// connection.
//
// Threads and locks. The polling thread owns the request; the main thread
// owns the rows. They share PollState: its `mutex` guards the hand-over map
// and the flags, and is only ever held for a few instructions, never while
// either thread waits for the other. The polling thread posts each step that
// needs the main thread (reading the controller's state, the list update,
// the connection alert) and waits on the state's condition variable until
// the main thread reports it finished or the list is destroyed. While a
// finger is on a row the main thread keeps an update pending instead of
// applying it (the poller goes on waiting), so the main thread never waits
// on a lock at all. Destroying the list sets `stop` and wakes the thread,
// which ends after the request in flight; it holds only the shared state.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/MediaRecords.h"

class SingleEventView;
class ZelViewController;

class EventsView : public QScrollArea {
    Q_OBJECT
  public:
    // The pauses between polls: by the number of rows (up to 5, 6 to 10,
    // 11 and more) and while the list is hidden.
    struct Pauses {
        std::chrono::milliseconds few{1200}, some{1800}, many{2500}, hidden{10000};
    };
    static constexpr int kRowHeight = 96;
    static constexpr int kRowPitch = 100;

    EventsView(const QRect &frame, ZelViewController *viewController, QWidget *parent);
    ~EventsView() override;

    // The list in front (on) or covered (off: the slow pace of a hidden
    // list, so that alarms are still announced in the background).
    void setUpdateEvents(bool on);
    bool updateEvents() const;
    void setMaxEventsCount(int count);
    int maxEventsCount() const { return maxEventsCount_; }
    void setWaitingForAnnouncementsReview(bool waiting) { waitingForAnnouncementsReview_ = waiting; }
    bool waitingForAnnouncementsReview() const { return waitingForAnnouncementsReview_; }
    // Puts up the loading overlay and removes every row: the next answer
    // rebuilds the list without announcements. An answer to a request made
    // before the refresh is dropped.
    void refresh();
    int refreshCount() const { return refreshCount_; }

    // The filter sent with every request: events of `objects`, newest
    // first, one page of `pageSize`.
    static std::string eventFilter(const std::vector<std::string> &objects, unsigned pageSize);

    // ---- main-thread steps (the polling thread asks for them)
    // Takes this cycle's answer: applied now, or when the finger on a row
    // lifts; `done` is called once it has been applied.
    void handOver(std::map<unsigned, corvane::media::Event> events, std::function<void()> done);
    // The list update with this cycle's answer.
    void doUpdateEvents(std::map<unsigned, corvane::media::Event> events);
    // A lost connection (with a message) or a restored one (empty).
    void doAlertOnConnectionFailure(const QString &message);

    // A finger is on a row: updates wait until it lifts.
    void beginTouch();
    void endTouch();

    // ---- what the list shows
    // Rows from top to bottom.
    const QList<SingleEventView *> &rows() const { return rows_; }
    SingleEventView *rowForEvent(unsigned eventId) const;
    QWidget *contentView() const { return widget(); }
    QWidget *loadingOverlay() const { return disableGUIView_; }
    ZelViewController *controller() const { return controller_; }

    // ---- counters for the curious (tests, the demo)
    int updates() const { return updates_; }
    int announcements() const { return announcements_; }
    int failureAlerts() const { return failureAlerts_; }
    int recoveryAlerts() const { return recoveryAlerts_; }
    int failedPolls() const;
    int polls() const;

    // Test hooks: shorter pauses, and a clock moved forward (both threads
    // read it) so that waits of seconds need not be slept through.
    void setPauses(const Pauses &pauses);
    void advanceClock(std::chrono::milliseconds by);
    // Seconds since the epoch on the list's clock.
    double now() const;

    // Polling threads that have not ended yet, over every list.
    static int livePollingThreads();

    struct PollState;

  private:
    void layoutRows();
    void removeLoadingOverlay();
    bool inBackground() const;
    void announceAlarm();
    void finishPendingUpdate();

    ZelViewController *controller_;
    std::shared_ptr<PollState> state_;
    QList<SingleEventView *> rows_;
    int maxEventsCount_ = 5;
    bool waitingForAnnouncementsReview_ = false;
    int refreshCount_ = 0;
    double lastEventTime_ = 0;  // main thread: the last announcement
    QPointer<QWidget> disableGUIView_;
    int touches_ = 0;  // fingers on rows
    // An update that arrived under a finger, and how to tell the poller.
    bool updatePending_ = false;
    std::map<unsigned, corvane::media::Event> pendingEvents_;
    std::function<void()> pendingDone_;
    int updates_ = 0;
    int announcements_ = 0;
    int failureAlerts_ = 0;
    int recoveryAlerts_ = 0;
};
