// The event list's frame as the main controller drives it: created by the
// main switch, told to refresh, to start or stop polling and how many events
// to show. Polling the server and drawing the events are the event list's own
// work and are not built yet; this frame keeps the state the controller sets.
#pragma once

#include <QWidget>

class ZelViewController;

class EventsView : public QWidget {
    Q_OBJECT
  public:
    EventsView(const QRect &frame, ZelViewController *viewController, QWidget *parent);

    void setUpdateEvents(bool on) { updateEvents_ = on; }
    bool updateEvents() const { return updateEvents_; }
    void setMaxEventsCount(int count) { maxEventsCount_ = count; }
    int maxEventsCount() const { return maxEventsCount_; }
    void setWaitingForAnnouncementsReview(bool waiting) { waitingForAnnouncementsReview_ = waiting; }
    bool waitingForAnnouncementsReview() const { return waitingForAnnouncementsReview_; }
    void refresh() { ++refreshCount_; }
    int refreshCount() const { return refreshCount_; }

  private:
    bool updateEvents_ = false;
    int maxEventsCount_ = 5;
    bool waitingForAnnouncementsReview_ = false;
    int refreshCount_ = 0;
};
