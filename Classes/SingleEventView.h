// One row of the event list: an alert-log event with its camera, identifier,
// time, duration, message and note, one still picture (phone) or four
// (tablet) taken around the event's time, and a background colour that
// tells the event's state. A click shows or hides the row's buttons:
// Acknowledge, Clear and Play. Every field is the server's text, shown plain
// and read by screen readers with its caption.
//
// Threads: the widget lives on the main thread. The row's snapshot thread
// fetches the pictures through the session facade and hands each decoded
// picture to the main thread, which installs it only if the row still
// exists; removing the row stops the thread after the request in flight.
// Event actions run on the global thread pool and report back queued.
//
// While a finger (the mouse button) is on a row the list holds its updates;
// the row lets go when the button comes up, and also when the release may
// never come: a modal window opens, the window loses focus, the pointer
// leaves the row, or the row is hidden.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/MediaRecords.h"

class QLabel;
class QPushButton;
class EventsView;
class ZelViewController;

class SingleEventView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHighlightTag = 238;
    static constexpr int kImageWidth = 128;
    static constexpr int kImageHeight = 96;
    // Longest text a field keeps; longer texts end with an ellipsis.
    static constexpr int kMaxFieldBytes = 4096;

    // Builds the row at `frame` for `event`. When the event's camera is not
    // among the controller's cameras the row stays empty (tag 0, no thread).
    SingleEventView(const QRect &frame, const corvane::media::Event &event, ZelViewController *controller,
                    EventsView *list, int imageCount, QWidget *parent);
    ~SingleEventView() override;

    // ---- colours and tag tests (the tag text is searched, not split)
    static QColor colorByEventTags(const std::string &tags);
    static QColor colorByPriority(const std::string &text);
    // Black or white, whichever reads on `background`: the rows carry their
    // own colours whatever the application's palette (light or dark).
    static QColor textColorOn(const QColor &background);
    static bool isRequiresAcknowledgment(const std::string &tags) { return contains(tags, "3"); }
    static bool isAcknowleged(const std::string &tags) { return contains(tags, "4"); }
    static bool isClearable(const std::string &tags) { return contains(tags, "7"); }
    static bool isCleared(const std::string &tags) { return contains(tags, "8"); }
    // A field's text: at most kMaxFieldBytes of UTF-8, cut with an ellipsis.
    static QString fieldText(const std::string &text);
    // "%Y-%m-%d %H:%M:%S" in local time to seconds since the epoch, and
    // "%H:%M:%S" to seconds; false when the text does not parse.
    static bool parseLocalTime(const std::string &text, long *seconds);
    static bool parseLength(const std::string &text, long *seconds);

    // Takes a newer record of the same event: colour by tags, buttons,
    // priority, duration and note.
    void refresh(const corvane::media::Event &event);
    void setAckClearButtons(const std::string &tags);
    // The button actions.
    void setAcknowleged();
    void setCleared();
    void startPlay();
    void sendEventAction(const std::string &action);
    // Installs slot `slot`'s picture, or "no-video.jpg" for a null one.
    void setStillImage(int slot, const QImage &picture);
    // Stops the snapshot thread and takes the row out.
    void removeFromSuperview();

    const corvane::media::Event &event() const { return event_; }
    int tag() const { return tag_; }
    bool empty() const { return tag_ == 0; }
    const std::string &viewObjID() const { return viewObjID_; }
    int imageCount() const { return imageCount_; }
    bool clicked() const { return bClicked_; }
    QColor backgroundColor() const { return background_; }
    QLabel *field(const char *name) const;  // "priority", "device", "eventId", "time", ...
    QPushButton *acknowlegeButton() const { return acknowlegeButton_; }
    QPushButton *clearButton() const { return clearButton_; }
    QPushButton *playButton() const { return playButton_; }
    static double alpha(QWidget *w);
    QLabel *imageSlot(int slot) const { return slot < int(slots_.size()) ? slots_[slot].image : nullptr; }
    bool slotSpinning(int slot) const;
    bool slotShowsNoVideo(int slot) const;
    int stillImagesShown() const { return stillImagesShown_; }
    // Event actions answered so far, and how many failed.
    int actionAnswers() const { return actionAnswers_; }
    int actionFailures() const { return actionFailures_; }

    // Snapshot threads that have not ended yet, over every row.
    static int liveSnapshotThreads();

    // What the snapshot thread shares with the row; the thread keeps it.
    struct SnapshotState {
        std::atomic<bool> stop{false};
        std::string objid, from, when, length;
        int imageCount = 1;
        QPointer<SingleEventView> row;  // dereferenced on the main thread only
        std::mutex wakeMutex;           // guards nothing but the wake-up of the pauses; innermost
        std::condition_variable wake;
    };

  protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    static bool contains(const std::string &tags, const char *digit) {
        return tags.find(digit) != std::string::npos;
    }
    const std::string &attribute(const char *name) const;
    void build(const corvane::media::MediaObject &camera);
    void applyBackground(const QColor &color);
    void setButtonAlpha(QPushButton *b, double alpha);
    void showButtons(bool shown);
    void endTouch(bool cancelled);
    void finishAction(const std::string &action, int code, const std::string &message);
    QLabel *addField(const char *name, const QString &caption, int line);
    void setFieldText(QLabel *label, const std::string &text);

    corvane::media::Event event_;
    ZelViewController *controller_;
    QPointer<EventsView> list_;
    int imageCount_;
    int tag_ = 0;
    std::string viewObjID_;
    bool bClicked_ = false;
    QColor background_;
    struct Slot {
        QLabel *image = nullptr;
        QWidget *activity = nullptr;
        bool noVideo = false;
    };
    std::vector<Slot> slots_;
    QPushButton *acknowlegeButton_ = nullptr;
    QPushButton *clearButton_ = nullptr;
    QPushButton *playButton_ = nullptr;
    QWidget *highlight_ = nullptr;  // while a finger is on the row
    QPoint touchStart_;
    std::shared_ptr<SnapshotState> snapshot_;
    int stillImagesShown_ = 0;
    int actionAnswers_ = 0;
    int actionFailures_ = 0;
};
