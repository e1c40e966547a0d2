// Keeps the screen on while stream mode runs, through the desktop's
// screen-saver service (org.freedesktop.ScreenSaver Inhibit/UnInhibit on the
// session bus). The calls are asynchronous: the main thread never waits on
// the bus. Without that service the screen may blank; that is logged once and
// nothing else changes.
#pragma once

#include <QObject>

class IdleInhibitor : public QObject {
    Q_OBJECT
  public:
    // Idle timer disabled (true: the screen stays on) or enabled again.
    void setIdleTimerDisabled(bool disabled);
    bool idleTimerDisabled() const { return wanted_; }

  private:
    void release();

    bool wanted_ = false;
    bool pending_ = false;  // an Inhibit call has not answered yet
    quint32 cookie_ = 0;    // non-zero while the service holds our inhibition
    bool failureLogged_ = false;
};
