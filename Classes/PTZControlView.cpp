#include "Classes/PTZControlView.h"

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Classes/Accessibility.h"
#include "Classes/PTZControlTask.h"
#include "Classes/ZelViewController.h"

namespace {

const QString kIdlePad = QStringLiteral(":/images/ptz_control.png");
// The parts of the panel in its design coordinates (460 wide); the pad's
// touch areas come from the pad description.
const QRect kPadFrame(0, 0, PTZControlView::kDesignWidth, 200);
const QRect kHintFrame(0, 200, PTZControlView::kDesignWidth, 20);
QRect presetFrame(int index) {
    return {316 + (index % 3) * 48, 4 + (index / 3) * 48, 44, 44};
}

// Events after which a mouse release may never reach the panel: a modal
// window took the mouse grab, the window lost focus, the pointer left, or
// the panel or the video under it was hidden.
bool losesTouch(QEvent::Type type) {
    return type == QEvent::WindowBlocked || type == QEvent::WindowDeactivate || type == QEvent::Leave ||
           type == QEvent::Hide;
}

void setOpacity(QWidget *w, double opacity) {
    auto *effect = new QGraphicsOpacityEffect(w);
    effect->setOpacity(opacity);
    w->setGraphicsEffect(effect);
}

// The presets' and the hint's translucency lies in their colours, not in
// opacity effects of their own: a widget with an effect inside the panel,
// which has one (its opacity, the video screen's fade), is dropped from the
// screen when only part of the panel is repainted (the pad's picture
// changing, a picture arriving underneath), so the presets vanished once
// the pad was used.
const QString kPresetStyle = QStringLiteral(
    "QPushButton { background: rgba(230, 230, 230, 204); color: rgba(0, 0, 0, 204);"
    " border: 1px solid rgba(90, 90, 90, 204); border-radius: 5px; }"
    " QPushButton:pressed { background: rgba(70, 140, 230, 204); color: white; }");
const QString kHintStyle = QStringLiteral("color: rgba(255, 255, 255, 166); background: transparent;");

}  // namespace

PTZControlView::PTZControlView(const corvane::media::MediaObject &camera,
                               ZelViewController *mainViewController, QWidget *parent,
                               const QString &padDescription)
    : QWidget(parent), camera_(camera), mainViewController_(mainViewController) {
    setObjectName(QStringLiteral("PTZControlView"));
    loadControlFromXML(padDescription);
    buttons_ = designButtons_;

    ptzControl_ = new QLabel(this);
    ptzControl_->setObjectName(QStringLiteral("ptzControl"));
    ptzControl_->setScaledContents(true);
    ptzControl_->setAccessibleName(tr("PTZ pad"));
    ptzControl_->setAttribute(Qt::WA_TransparentForMouseEvents);
    showPad(kIdlePad);

    for (int i = 0; i < 9; ++i) {
        auto *button = new QPushButton(QString::number(i + 1), this);
        button->setObjectName(QStringLiteral("preset%1").arg(i + 1));
        button->setAccessibleName(tr("Preset %1").arg(i + 1));
        button->setProperty("tag", i + 1);
        // The panel decides what a press means (tap or hold).
        button->setAttribute(Qt::WA_TransparentForMouseEvents);
        button->setStyleSheet(kPresetStyle);  // opacity 0.8
        presetButtons_[i] = button;
    }
    hint_ = new QLabel(tr("Hint: To save position keep button pressed"), this);
    hint_->setObjectName(QStringLiteral("hint"));
    hint_->setStyleSheet(kHintStyle);  // white at opacity 0.65
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Until the video screen gives the panel its place: the screen's width,
    // and the height of the pad at its design scale.
    const int screenWidth = mainViewController_ != nullptr ? mainViewController_->width() : kDesignWidth;
    const double designScale = tablet() ? kTabletScale : std::min(1.0, double(screenWidth) / kDesignWidth);
    resize(screenWidth, static_cast<int>(std::ceil(kDesignHeight * designScale)));
    layoutPanel();

    setOpacity(this, alpha_);
    if (alpha_ <= 0) hide();
    // Gestures begin on the video under the panel.
    if (parent != nullptr) parent->installEventFilter(this);

    ptzControlTask_ = new PTZControlTask;
    ptzControlTask_->start();
    ptzControlTask_->detach();
    setAccessibleName(tr("PTZ"));
    corvane::viewer::exposePTZPad(this);
}

PTZControlView::~PTZControlView() {
    stopTimer();
    // The worker ends after the command in progress and deletes itself.
    ptzControlTask_->clear();
    ptzControlTask_->stop();
}

void PTZControlView::layoutPanel() {
    const double w = width();
    const double h = height();
    // Tablets scale the pad; phones centre it, or shrink it to a panel
    // narrower than the pad (a desktop window in portrait), where centring
    // alone would push the presets off the screen. Either way it is made
    // smaller when the panel is lower than the scaled pad.
    double scale = tablet() ? kTabletScale : 1.0;
    scale = std::min(scale, w / kDesignWidth);
    if (h > 0) scale = std::min(scale, h / kDesignHeight);
    scale = std::max(scale, 0.1);
    if (tablet()) {
        xStep_ = 0;
    } else {
        xStep_ = std::max(0, static_cast<int>((w - kDesignWidth * scale) / 2));
    }
    auto place = [this, scale](const QRectF &r) {
        return QRectF(xStep_ + r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale);
    };
    // In place: pressedButton_ may point into the list.
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i].rect = place(designButtons_[i].rect);
    ptzControl_->setGeometry(place(kPadFrame).toRect());
    for (int i = 0; i < 9; ++i) presetButtons_[size_t(i)]->setGeometry(place(presetFrame(i)).toRect());
    hint_->setGeometry(place(kHintFrame).toRect());
}

void PTZControlView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutPanel();
}

bool PTZControlView::touchInProgress() const {
    return timer_ != nullptr || presetButtonTapped_ != 0 || pressedButton_ != nullptr ||
           !touchLocation_.isNull() || distanceBetweenTouches_ != 0;
}

void PTZControlView::cancelTouch() {
    if (touchInProgress()) stopPTZ();
}

bool PTZControlView::event(QEvent *event) {
    if (losesTouch(event->type())) cancelTouch();
    return QWidget::event(event);
}

bool PTZControlView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent() && losesTouch(event->type())) cancelTouch();
    return QWidget::eventFilter(watched, event);
}

bool PTZControlView::tablet() const {
    return mainViewController_ != nullptr && mainViewController_->gridColumns() == 3;
}

void PTZControlView::loadControlFromXML(const QString &path) {
    QFile file(path);
    std::string xml;
    if (file.open(QIODevice::ReadOnly)) xml = file.readAll().toStdString();
    PTZPadDescription pad = parsePTZPad(xml);
    if (pad.errorCode != 0) fprintf(stderr, "XML parse failed. Error: %d", pad.errorCode);
    if (pad.alpha) alpha_ = *pad.alpha;
    designButtons_ = std::move(pad.buttons);
}

void PTZControlView::showPad(const QString &picture) {
    padPicture_ = picture;
    ptzControl_->setPixmap(QPixmap(picture));
}

void PTZControlView::stopTimer() {
    if (timer_ == nullptr) return;
    timer_->stop();
    delete timer_;
    timer_ = nullptr;
}

void PTZControlView::queueCommand(const std::string &mode, const std::string &command) {
    if (!ptzControlTask_->isReady()) ptzControlTask_->clear();
    ptzControlTask_->push(new PTZControlTask::PTZControlData{camera_, mode, command});
    ++commandsQueued_;
}

void PTZControlView::doPTZ() {
    if (pressedButton_ != nullptr) queueCommand("step", pressedButton_->name);
}

void PTZControlView::doSavePTZPreset(int number) {
    queueCommand("preset", "save=" + std::to_string(number));
}

void PTZControlView::doRestorePTZPreset(int number) {
    queueCommand("preset", "goto=" + std::to_string(number));
}

void PTZControlView::performPTZCommand(const QPointF &point) {
    presetButtonTapped_ = 0;
    didSavePTZPreset_ = false;
    for (const PTZButton &b : buttons_) {
        if (!b.rect.contains(point)) continue;
        pressedButton_ = &b;
        showPad(QStringLiteral(":/images/ptz_control_%1.png").arg(QString::fromStdString(b.name)));
        doPTZ();
        stopTimer();
        timer_ = new QTimer(this);
        timer_->setInterval(kRepeatMs);
        connect(timer_, &QTimer::timeout, this, [this] { doPTZ(); });
        timer_->start();
        return;
    }
    for (int i = 0; i < 9; ++i) {
        if (!presetButtons_[i]->geometry().contains(point.toPoint())) continue;
        presetButtons_[i]->setDown(true);
        presetButtonTapped_ = i + 1;
        stopTimer();
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        timer_->setInterval(kPresetHoldMs);
        connect(timer_, &QTimer::timeout, this, [this, n = i + 1] { savePTZPreset(n); });
        timer_->start();
        return;
    }
}

void PTZControlView::savePTZPreset(int number) {
    didSavePTZPreset_ = true;
    doSavePTZPreset(number);
    stopTimer();
    timer_ = new QTimer(this);
    timer_->setInterval(kRepeatMs);
    connect(timer_, &QTimer::timeout, this, [this, number] { blinkPTZButton(number); });
    timer_->start();
}

void PTZControlView::blinkPTZButton(int number) {
    QPushButton *b = presetButtons_[number - 1];
    b->setDown(!b->isDown());
}

std::string PTZControlView::swipeCommand(double dx, double dy) {
    if (dx > kSwipeX && dy > kSwipeY) return "move=downright";
    if (dx > kSwipeX && -dy > kSwipeY) return "move=upright";
    if (dx > kSwipeX) return "move=right";
    if (-dx > kSwipeX && dy > kSwipeY) return "move=downleft";
    if (-dx > kSwipeX && -dy > kSwipeY) return "move=upleft";
    if (-dx > kSwipeX) return "move=left";
    if (dy > kSwipeY) return "move=down";
    if (-dy > kSwipeY) return "move=up";
    return {};
}

std::string PTZControlView::pinchCommand(double distanceChange) {
    if (distanceChange > kPinch) return "zoom=in";
    if (-distanceChange > kPinch) return "zoom=out";
    return {};
}

void PTZControlView::performPTZTouch(const std::vector<Touch> &touches) {
    if (touches.empty()) return;
    std::string command;
    double distance = 0;
    if (touches.size() == 1) {
        if (distanceBetweenTouches_ != 0) return;  // the gesture began with two fingers
        const Touch &t = touches[0];
        if (t.previous.x() == t.current.x() || t.previous.y() == t.current.y()) return;
        if (touchLocation_.isNull()) {
            touchLocation_ = t.current;
            return;
        }
        command = swipeCommand(t.current.x() - touchLocation_.x(), t.current.y() - touchLocation_.y());
    } else {
        const QPointF d = touches[0].current - touches[1].current;
        distance = std::hypot(d.x(), d.y());
        if (distanceBetweenTouches_ == 0) {
            distanceBetweenTouches_ = distance;
            return;
        }
        command = pinchCommand(distance - distanceBetweenTouches_);
    }
    if (command.empty()) return;
    for (const PTZButton &b : buttons_) {
        if (b.name != command) continue;
        pressedButton_ = &b;
        doPTZ();
        // The next step is measured from here.
        if (touches.size() == 1) {
            touchLocation_ = touches[0].current;
        } else {
            distanceBetweenTouches_ = distance;
        }
        return;
    }
}

void PTZControlView::stopPTZ() {
    showPad(kIdlePad);
    if (timer_ != nullptr) {
        // A held button stops at once: what is still queued goes.
        stopTimer();
        ptzControlTask_->clear();
    }
    for (QPushButton *b : presetButtons_) b->setDown(false);
    if (presetButtonTapped_ != 0 && !didSavePTZPreset_) {
        fprintf(stderr, "Restore PTZ preset for %d\n", presetButtonTapped_);
        doRestorePTZPreset(presetButtonTapped_);
    }
    presetButtonTapped_ = 0;
    distanceBetweenTouches_ = 0;
    touchLocation_ = QPointF();
    pressedButton_ = nullptr;
}

void PTZControlView::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) performPTZCommand(event->position());
}

void PTZControlView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) stopPTZ();
}

void PTZControlView::padStep(const std::string &command) {
    for (const PTZButton &b : buttons_) {
        if (b.name == command) {
            queueCommand("step", command);
            return;
        }
    }
}

void PTZControlView::recallPreset(int number) {
    if (number >= 1 && number <= 9) doRestorePTZPreset(number);
}
