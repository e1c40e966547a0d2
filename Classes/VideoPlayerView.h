// The video screen: one camera, live or a recorded interval, with the time
// of the picture on screen, Stop, the PTZ panel for cameras that have one,
// sound on or off (checked while on), an archive panel (date, interval
// length, "Go!", "Live"), Pause (checked while paused; the bar under the
// picture, shown with the toolbars, holds it alone for live video), and for
// recordings stepping the archive interval backward or forward and seeking
// within it.
//
// Threads. Everything here runs on the main thread. The media URL request
// (network I/O) runs on a short-lived thread of its own and comes back
// through a queued invocation; a request that comes back after the screen
// moved on (another start, Stop, the screen closed) is dropped. The media
// player calls in on the main thread (displayFrame, stateChanged,
// enableAudioIcon); only audioOutputEnabled() is read by the audio thread.
//
// Ownership. The view owns the current MediaPlayer. It ends it with
// teardown() and delete (Stop, the calendar, an interval step, the view's
// destruction, a live stream that fell silent or ended); a player that
// reaches STOPPED deletes itself right after stateChanged, where the view
// forgets it.
//
// A live stream that stops without the user (the server ends it or goes
// silent, the connection is lost, the stream or its media URL is refused)
// keeps its last picture up with "Reconnecting…" and the reason over it,
// and is tried again by the reconnect policy (the wall's schedule), with a
// fresh media URL each time, until pictures come back or the user moves
// on; a "Not Ready" refusal is tried again after 2 seconds. A live picture
// older than 3 seconds says "Stalled".
//
// The picture is shown landscape as the window gives it; the desktop needs
// no quarter-turn rotation.
#pragma once

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Classes/MediaPlayer.h"
#include "Classes/PTZControlView.h"
#include "Classes/ReconnectPolicy.h"
#include "client/MediaRecords.h"

class QDateTimeEdit;
class QLabel;
class QSlider;
class QTimer;
class QToolButton;
class QPushButton;
class SegmentedControl;
class ZelViewController;

// The picture area: paints the last picture, scaled to fit with the
// stream's aspect, on light grey until pictures arrive.
class VideoPictureView : public QWidget {
    Q_OBJECT
  public:
    explicit VideoPictureView(QWidget *parent);
    // Draws `picture` (valid only during this call) into the view's own
    // rendering at the view's size; `aspect` is width / height, 0 for the
    // picture's own. A picture already of the size it is shown at is drawn
    // unscaled; others are scaled with smoothing.
    void showPicture(const QImage &picture, double aspect);
    void clearPicture();
    bool hasPicture() const { return !rendering_.isNull(); }
    // Where the picture lies in the view (empty without one).
    QRect pictureRect() const { return pictureRect_; }
    // The size of the last picture as the player delivered it.
    QSize deliveredSize() const { return deliveredSize_; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QImage rendering_;  // the picture as drawn at the view's size
    QRect pictureRect_;
    QSize deliveredSize_;
};

class VideoPlayerView : public QWidget, public corvane::media::iphone::MediaPlayerView {
    Q_OBJECT
  public:
    static constexpr int kInitialChunkInterval = 600;
    static constexpr int kRestartDelayMs = 2000;  // a live stream that is "Not Ready"
    static constexpr int kStallMs = 3000;         // a live picture older than this is stalled
    static constexpr int kToolbarSlideMs = 250;
    static constexpr int kPanelFadeMs = 450;
    static constexpr int kSliderSteps = 10000;  // the slider's integer range stands for 0..1
    static constexpr int kChunkIntervals[4] = {60, 300, 600, 1800};
    static constexpr const char *kTimeFormat = "%d/%m/%Y %H:%M:%S";

    VideoPlayerView(ZelViewController *mainController, QWidget *parent);
    ~VideoPlayerView() override;

    // Shows `camera` from `startTime` (0: live) to `endTime`: asks for the
    // media URL off the main thread and starts a new player with it.
    void startPlaying(const corvane::media::MediaObject &camera, long startTime, long endTime);

    // ---- actions of the controls
    void stopPlaying();
    void switchCalendar();
    void didChangeArchiveChunkInterval(int segment);
    void playArchiveInterval();
    void backToLive();
    // `tag` 1 steps forward, 0 backward.
    void nextArchiveChunk(int tag);
    void playArchiveChunk();
    void reconnectLive();
    // A live stream waiting for its next retry tries at once (the session
    // it lost has just been restored); a later failure starts the back-off
    // afresh.
    void retryLiveNow();
    void switchAudioOutputEnabled();
    void switchPTZControl();
    void moveSlider(int value);
    void disableUpdateProgess();
    void moveToAnotherTimestamp();
    void enableUpdateProgess();
    void showToolBar();
    void switchToolBar();
    void showActivityIndicator();
    void hideActivityIndicator();

    // ---- desktop keys: pause and resume, one picture forward or back
    // while paused, mute, full screen; P, C, Page Up and Page Down click the
    // PTZ, calendar, back and forward buttons
    void togglePause();
    void stepFrame(int direction);
    void toggleFullScreen();

    // ---- the media player's calls
    void displayFrame(const corvane::media::iphone::CallBackCommonParams &params) override;
    void stateChanged(const corvane::media::iphone::CallBackCommonParams &params) override;
    void enableAudioIcon() override;
    bool audioOutputEnabled() const override { return audioOutputEnabled_.load(); }

    // ---- what tests and the demo look at
    const corvane::media::MediaObject &camera() const { return camera_; }
    long startTime() const { return startTime_; }
    long endTime() const { return endTime_; }
    bool isLive() const { return startTime_ == 0; }
    int archiveChunkInterval() const { return archiveChunkInterval_; }
    bool hasPlayer() const { return player_ != nullptr; }
    bool stopped() const { return stopped_; }
    bool paused() const { return paused_; }
    int streamState() const { return streamState_; }
    bool activityIndicatorShown() const { return activityIndicator_ != nullptr; }
    bool toolbarsShown() const { return toolbarsShown_; }
    bool archivePanelShown() const { return archivePanelShown_; }
    bool ptzPanelShown() const { return ptzPanelShown_; }
    // Players started so far (the first start and every restart).
    int playersStarted() const { return playersStarted_; }
    // A live stream that stopped by itself is being tried again.
    bool reconnecting() const { return reconnecting_; }
    // The live picture on screen is older than kStallMs.
    bool stalled() const { return stalled_; }
    // The text over the picture: "Reconnecting…" with the reason on a
    // second line, "Stalled", or empty (then the label is hidden).
    QString statusText() const;
    QLabel *statusLabel() const { return statusLabel_; }
    ReconnectPolicy &reconnectPolicy() { return *policy_; }
    // Test hook: the reconnect policy of every view made from now on takes
    // its timer from `factory` (a QTimer when it is empty, the default), so
    // that a test fires the retries itself. Main thread only.
    using ReconnectTimerFactory = std::function<std::unique_ptr<ReconnectPolicy::Timer>()>;
    static void setReconnectTimerFactory(ReconnectTimerFactory factory);
    VideoPictureView *contentView() const { return contentView_; }
    QWidget *upperToolbar() const { return upperToolbar_; }
    QWidget *bottomToolbar() const { return bottomToolbar_; }
    QToolButton *stopButton() const { return stopButton_; }
    QToolButton *ptzButton() const { return ptzButton_; }
    QToolButton *calendarButton() const { return calendarButton_; }
    QToolButton *speakerButton() const { return speakerButton_; }
    // Pause and play; checked while paused.
    QToolButton *pauseButton() const { return pauseButton_; }
    QToolButton *backButton() const { return backButton_; }
    QToolButton *forwardButton() const { return forwardButton_; }
    QSlider *progressSlider() const { return progressSlider_; }
    QLabel *timeLabel() const { return timeLabel_; }
    QWidget *archivePanel() const { return archiveSelectTimeView_; }
    QDateTimeEdit *archiveDatePicker() const { return archiveDatePicker_; }
    SegmentedControl *intervalControl() const { return intervalControl_; }
    QPushButton *goButton() const { return goButton_; }
    QPushButton *liveButton() const { return liveButton_; }
    PTZControlView *ptzControlView() const { return ptzControlView_; }
    // The speaker picture shown now (":/images/speaker.png" or
    // ":/images/speaker_disabled.png").
    const QString &speakerPicture() const { return speakerPicture_; }
    // The window title this screen asks for: the camera's name and "Live"
    // or the archive time.
    QString titleText() const;

    // Media URL requests still running on their threads (process-wide).
    static int liveUrlRequests();

    // The time label's text for `seconds` (local time).
    static QString timeText(long seconds);

  signals:
    // The screen closed through Stop (the main controller takes it down).
    void finished();
    // A picture was drawn (emitted during displayFrame).
    void pictureShown();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    void setUpperToolbar();
    void setBottomToolbar();
    void buildArchivePanel();
    void layoutBars();
    void requestMediaUrl(bool reconnect);
    void mediaUrlArrived(unsigned serial, bool reconnect, int code, const QString &message,
                         const std::string &url);
    // Starts a player on `url`; false (and no player) when it could not
    // be opened and no state will tell.
    bool startPlayer(const std::string &url);
    // A live stream stopped without the user: the reason goes over the last
    // picture and a retry is scheduled.
    void liveLost(const QString &reason, bool notReady = false);
    // Ends the player after the call that reported its end has returned.
    void endPlayerLater();
    // Drops any pending retry and the status over the picture (a new start,
    // Stop, the calendar, an interval step).
    void clearLiveRecovery();
    void updateStatus();
    void stallCheck();
    // Tells the player the picture view's size, which pictures are
    // delivered fitted into.
    void sendOutputSize();
    void endPlayer();
    void createPTZPanel();
    void dropPTZPanel();
    void fadePanel(QWidget *panel, bool show);
    void setSpeakerPicture();
    // The pause button follows paused_.
    void showPaused();
    void updateWindowTitle();
    void showError(const QString &message);
    bool ptzQualifies() const;

    ZelViewController *main_;
    corvane::media::MediaObject camera_;
    long startTime_ = 0;
    long endTime_ = 0;
    corvane::media::iphone::MediaPlayer *player_ = nullptr;  // owned; see the class comment
    int archiveChunkInterval_ = kInitialChunkInterval;
    bool stopped_ = false;
    bool updateImages_ = false;
    bool updateProgress_ = false;
    bool paused_ = false;
    bool fullScreen_ = false;
    std::atomic<bool> audioOutputEnabled_{false};
    int streamState_ = 0;
    long lastTimeDisplayed_ = -1;
    bool toolbarsShown_ = false;
    bool archivePanelShown_ = false;
    bool ptzPanelShown_ = false;
    bool audioAvailable_ = false;
    int playersStarted_ = 0;
    unsigned urlSerial_ = 0;                   // the current media URL request; older answers are dropped
    std::unique_ptr<ReconnectPolicy> policy_;  // retries a live stream that stopped by itself
    bool reconnecting_ = false;
    bool recovered_ = true;  // no loss since the last picture
    bool stalled_ = false;
    QString lostReason_;
    QString originalTitle_;
    QString speakerPicture_;

    VideoPictureView *contentView_ = nullptr;
    QWidget *upperToolbar_ = nullptr;
    QWidget *bottomToolbar_ = nullptr;
    QToolButton *stopButton_ = nullptr;
    QToolButton *ptzButton_ = nullptr;
    QToolButton *calendarButton_ = nullptr;
    QToolButton *speakerButton_ = nullptr;
    QToolButton *pauseButton_ = nullptr;
    QToolButton *backButton_ = nullptr;
    QToolButton *forwardButton_ = nullptr;
    QSlider *progressSlider_ = nullptr;
    QLabel *timeLabel_ = nullptr;
    QWidget *activityIndicator_ = nullptr;
    QTimer *restartTimer_ = nullptr;  // reconnects a live stream that is "Not Ready"
    QTimer *stallTimer_ = nullptr;    // restarted by every live picture
    QLabel *statusLabel_ = nullptr;   // "Reconnecting…" or "Stalled" over the picture
    QWidget *archiveSelectTimeView_ = nullptr;
    QDateTimeEdit *archiveDatePicker_ = nullptr;
    SegmentedControl *intervalControl_ = nullptr;
    QPushButton *goButton_ = nullptr;
    QPushButton *liveButton_ = nullptr;
    QPointer<PTZControlView> ptzControlView_;
    QPointF lastMouse_;
};
