// The PTZ panel laid over a camera's video: a direction pad drawn from a
// picture with touch areas read from "ptz_control.xml", nine preset buttons
// and a hint. Holding a pad area sends its command at once and then every
// 0.2 s; tapping a preset recalls it, holding it 1 s saves it (the button
// then blinks until released). While the panel is hidden, swipes and pinches
// on the video send the pad command of their direction, when the pad has a
// button of that name. Commands go to a PTZControlTask worker, never from
// the main thread.
//
// The video screen drives the panel through performPTZCommand (a touch
// began on the shown panel), performPTZTouch (touches moved while it is
// hidden) and stopPTZ (touches ended). On the desktop the panel takes mouse
// presses and releases itself.
//
// A release can be lost: a modal alert that opens under a held button takes
// the mouse grab, and the window may lose focus before the button comes up.
// The panel therefore ends a held button, preset or gesture as a cancelled
// touch (stopPTZ) when its window is blocked by a modal window or
// deactivated, and when the pointer leaves it or the panel is hidden; it
// watches its parent (the video screen, where gestures begin) for the same.
//
// Layout. The pad's design is 460 wide and 224 high. Phones centre it in the
// panel's width, or shrink it to a narrower panel; tablets scale it by
// 2.1333, or less when the panel is narrower or lower than that. The panel is
// laid out again whenever it is resized, so the pad and all nine presets
// always lie within it.
#pragma once

#include <QEvent>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <array>
#include <vector>

#include "Classes/PTZPad.h"
#include "client/MediaRecords.h"

class QLabel;
class QPushButton;
class QTimer;
class PTZControlTask;
class ZelViewController;

class PTZControlView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kTabletScale = 2.1333;
    static constexpr int kDesignWidth = 460;  // the pad's design width
    static constexpr int kRepeatMs = 200;
    static constexpr int kPresetHoldMs = 1000;
    static constexpr double kSwipeX = 15, kSwipeY = 12, kPinch = 10;
    static constexpr int kDesignHeight = 224;  // pad and hint

    // One current touch: where it was at the previous event and where it is.
    struct Touch {
        QPointF previous;
        QPointF current;
    };

    PTZControlView(const corvane::media::MediaObject &camera, ZelViewController *mainViewController,
                   QWidget *parent, const QString &padDescription = QStringLiteral(":/ptz_control.xml"));
    ~PTZControlView() override;

    // A touch began at `point` (panel coordinates) while the panel is shown.
    void performPTZCommand(const QPointF &point);
    // The touches moved while the panel is hidden.
    void performPTZTouch(const std::vector<Touch> &touches);
    // The touches ended or were cancelled.
    void stopPTZ();
    // Keyboards and screen readers press the pad's areas through transparent
    // buttons laid over them and the preset buttons (exposePTZPad): each
    // press is one step, or one recall.
    // One step of the pad button named `command`; nothing for a name the pad
    // lacks.
    void padStep(const std::string &command);
    // Recalls preset `number` (1 to 9), as a tap on its button does.
    void recallPreset(int number);

    // The gesture command of a one-finger step (dx, dy from the stored
    // point; y grows downwards) or of a pinch (change of the distance
    // between two fingers); empty when below the thresholds.
    static std::string swipeCommand(double dx, double dy);
    static std::string pinchCommand(double distanceChange);

    const std::vector<PTZButton> &buttons() const { return buttons_; }
    ZelViewController *mainViewController() const { return mainViewController_; }
    // The panel's opacity from the pad description (0: hidden).
    double alpha() const { return alpha_; }
    QPushButton *presetButton(int number) const { return presetButtons_.at(number - 1); }
    const PTZButton *pressedButton() const { return pressedButton_; }
    QLabel *padView() const { return ptzControl_; }
    // The picture the pad shows now, ":/images/ptz_control.png" or a
    // pressed button's.
    const QString &padPicture() const { return padPicture_; }
    QTimer *timer() const { return timer_; }
    // The pad's horizontal offset (phones at least as wide as the pad).
    int xStep() const { return xStep_; }
    // Commands queued so far.
    int commandsQueued() const { return commandsQueued_; }

  protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    void layoutPanel();
    // A button, preset or gesture is in progress (a touch has not ended).
    bool touchInProgress() const;
    // Ends a touch whose release may never come (see the class comment).
    void cancelTouch();
    void loadControlFromXML(const QString &path);
    void showPad(const QString &picture);
    void queueCommand(const std::string &mode, const std::string &command);
    void doPTZ();
    void savePTZPreset(int number);
    void blinkPTZButton(int number);
    void doSavePTZPreset(int number);
    void doRestorePTZPreset(int number);
    void stopTimer();
    bool tablet() const;

    corvane::media::MediaObject camera_;
    ZelViewController *mainViewController_;
    std::vector<PTZButton> designButtons_;  // rectangles as the pad description gives them
    std::vector<PTZButton> buttons_;        // the same, placed in panel coordinates
    QLabel *ptzControl_ = nullptr;
    std::array<QPushButton *, 9> presetButtons_{};
    QLabel *hint_ = nullptr;
    const PTZButton *pressedButton_ = nullptr;
    int presetButtonTapped_ = 0;
    bool didSavePTZPreset_ = false;
    QTimer *timer_ = nullptr;
    QPointF touchLocation_;              // (0, 0): unset
    double distanceBetweenTouches_ = 0;  // 0: unset
    int xStep_ = 0;
    double alpha_ = 1.0;
    QString padPicture_;
    int commandsQueued_ = 0;
    // Started with the panel and detached: it deletes itself once stopped.
    PTZControlTask *ptzControlTask_ = nullptr;
};
