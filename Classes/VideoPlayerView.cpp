#include "Classes/VideoPlayerView.h"

#include <QApplication>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "Classes/Accessibility.h"
#include "Classes/OpacityEffect.h"
#include "Classes/PTZControlView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/ZelViewController.h"
#include "Classes/ThreadHandover.h"
#include "client/MediaClient.h"
#include "media/ResultStatus.h"

namespace media = corvane::media;
using corvane::media::iphone::CallBackCommonParams;
using corvane::media::iphone::isServerMediaUrl;
using corvane::media::iphone::MediaPlayer;

namespace {

constexpr int kToolbarHeight = 44;
constexpr double kBarOpacity = 0.8;
constexpr double kPTZPanelBackgroundAlpha = 0.15;
// The PTZ panel lies over the picture below the upper toolbar, so that the
// pad's top row is never under the toolbar's buttons.
QRect ptzPanelGeometry(const QRect &picture) {
    return picture.adjusted(0, kToolbarHeight, 0, 0);
}
constexpr double kArchivePanelOpacity = 0.8;

std::atomic<int> liveUrlRequestCount{0};

// Main thread only (tests set it before they open the screen).
VideoPlayerView::ReconnectTimerFactory &reconnectTimerFactory() {
    static VideoPlayerView::ReconnectTimerFactory factory;
    return factory;
}

QToolButton *toolButton(QWidget *parent, const QString &name, const QString &text, const QString &icon = {}) {
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    b->setToolTip(text);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    if (icon.isEmpty()) {
        b->setText(text);
    } else {
        b->setIcon(QIcon(icon));
        b->setIconSize(QSize(28, 28));
    }
    return b;
}

bool contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The reason of a failed RTSP request ("DESCRIBE <url> (CSeq 1) failed: 500
// Streamer Busy" gives "500 Streamer Busy"): short enough to read over a
// picture; other texts stay whole.
std::string shortReason(const std::string &message) {
    static const std::string marker = " failed: ";
    const std::size_t at = message.rfind(marker);
    if (at == std::string::npos || at + marker.size() >= message.size()) return message;
    return message.substr(at + marker.size());
}

}  // namespace

// ---- the picture -------------------------------------------------------------

VideoPictureView::VideoPictureView(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("contentView"));
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoPictureView::showPicture(const QImage &picture, double aspect) {
    const QSize area = size();
    if (area.isEmpty() || picture.isNull()) return;
    deliveredSize_ = picture.size();
    bool barsChanged = false;
    if (rendering_.size() != area) {
        rendering_ = QImage(area, QImage::Format_RGB32);
        barsChanged = true;
    }
    // The stream's display aspect decides the shape; the picture's own
    // pixel shape when the stream gives none.
    const double shape = aspect > 0 ? aspect : double(picture.width()) / double(picture.height());
    QSize fitted(area.width(), int(area.width() / shape + 0.5));
    if (fitted.height() > area.height()) fitted = QSize(int(area.height() * shape + 0.5), area.height());
    // The player delivers pictures at the view's size (setOutputSize): one
    // within a pixel of the fitted size is drawn as it is, not scaled.
    const bool asDelivered =
        std::abs(picture.width() - fitted.width()) <= 1 && std::abs(picture.height() - fitted.height()) <= 1;
    if (asDelivered) fitted = picture.size();
    const QRect placed(QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
                       fitted);
    if (placed != pictureRect_) barsChanged = true;
    pictureRect_ = placed;
    // The black bars beside the picture are drawn again only when they move.
    if (barsChanged) rendering_.fill(Qt::black);
    {
        // The decoder's memory is valid only now: draw it into the view's
        // own rendering, which later repaints show.
        QPainter p(&rendering_);
        if (asDelivered) {
            p.drawImage(pictureRect_.topLeft(), picture);
        } else {
            // Sizes between deliveries (a resize until the next picture
            // arrives at the new size) or beyond the decoded size.
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(pictureRect_, picture);
        }
    }
    if (barsChanged) {
        update();
    } else {
        update(pictureRect_);
    }
}

void VideoPictureView::clearPicture() {
    rendering_ = QImage();
    pictureRect_ = QRect();
    deliveredSize_ = QSize();
    update();
}

void VideoPictureView::paintEvent(QPaintEvent *event) {
    QPainter p(this);
    if (rendering_.isNull()) {
        p.fillRect(rect(), QColor(211, 211, 211));  // light grey until pictures arrive
        return;
    }
    if (rendering_.size() == size()) {
        // The rendering covers the view, bars included: only the part
        // asked for is drawn.
        p.drawImage(event->rect(), rendering_, event->rect());
    } else {
        p.drawImage(rect(), rendering_);  // resized since: the next picture fits again
    }
}

// ---- set-up --------------------------------------------------------------------

VideoPlayerView::VideoPlayerView(ZelViewController *mainController, QWidget *parent)
    : QWidget(parent), main_(mainController) {
    setObjectName(QStringLiteral("videoPlayerView"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#videoPlayerView { background: white; }"));
    setFocusPolicy(Qt::StrongFocus);

    contentView_ = new VideoPictureView(this);

    auto bar = [this](const char *name) {
        auto *w = new QWidget(this);
        w->setObjectName(QString::fromLatin1(name));
        w->setAttribute(Qt::WA_StyledBackground);
        w->setStyleSheet(
            QStringLiteral("#%1 { background: rgba(0, 0, 0, %2); } QToolButton { color: white; }")
                .arg(QString::fromLatin1(name))
                .arg(int(kBarOpacity * 255)));
        return w;
    };
    upperToolbar_ = bar("upperToolbar");
    auto *upper = new QHBoxLayout(upperToolbar_);
    upper->setContentsMargins(6, 2, 6, 2);
    // Narrow gaps: on a phone-wide window the four buttons and the whole
    // time text only just fit.
    upper->setSpacing(2);
    stopButton_ = toolButton(upperToolbar_, QStringLiteral("stopButton"), tr("Stop"));
    ptzButton_ =
        toolButton(upperToolbar_, QStringLiteral("ptzButton"), tr("PTZ"), QStringLiteral(":/images/ptz.png"));
    calendarButton_ = toolButton(upperToolbar_, QStringLiteral("calendarButton"), tr("Calendar"),
                                 QStringLiteral(":/images/calendar.png"));
    speakerButton_ = toolButton(upperToolbar_, QStringLiteral("speakerButton"), tr("Sound"),
                                QStringLiteral(":/images/speaker_disabled.png"));
    speakerButton_->setCheckable(true);  // checked: sound on
    timeLabel_ = new QLabel(upperToolbar_);
    timeLabel_->setObjectName(QStringLiteral("timeLabel"));
    timeLabel_->setAlignment(Qt::AlignCenter);
    timeLabel_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    QFont f = timeLabel_->font();
    f.setPointSizeF(main_ != nullptr && main_->gridColumns() == 3 ? 18 : 12.5);
    timeLabel_->setFont(f);
    upper->addWidget(stopButton_);
    upper->addWidget(ptzButton_);
    upper->addWidget(calendarButton_);
    upper->addWidget(speakerButton_);
    upper->addStretch(1);
    upper->addWidget(timeLabel_, 2);
    connect(stopButton_, &QToolButton::clicked, this, [this] { stopPlaying(); });
    connect(ptzButton_, &QToolButton::clicked, this, [this] { switchPTZControl(); });
    connect(calendarButton_, &QToolButton::clicked, this, [this] { switchCalendar(); });
    connect(speakerButton_, &QToolButton::clicked, this, [this] { switchAudioOutputEnabled(); });

    bottomToolbar_ = bar("bottomToolbar");
    auto *bottom = new QHBoxLayout(bottomToolbar_);
    bottom->setContentsMargins(6, 2, 6, 2);
    backButton_ = toolButton(bottomToolbar_, QStringLiteral("backButton"), tr("Back"));
    backButton_->setArrowType(Qt::LeftArrow);
    backButton_->setProperty("tag", 0);
    forwardButton_ = toolButton(bottomToolbar_, QStringLiteral("forwardButton"), tr("Forward"));
    forwardButton_->setArrowType(Qt::RightArrow);
    forwardButton_->setProperty("tag", 1);
    // Pause and play (also Space), beside the recording's navigation. Live
    // video shows this bar with the pause button alone (the upper bar has no
    // room left on a phone-wide window), at the same place as for a
    // recording. Checked while paused.
    pauseButton_ = toolButton(bottomToolbar_, QStringLiteral("pauseButton"), tr("Pause"));
    pauseButton_->setCheckable(true);
    // The glyph tells the state; no pressed-in look under the white glyph.
    pauseButton_->setStyleSheet(
        QStringLiteral("QToolButton { color: white; background: transparent; border: none; }"));
    showPaused();
    progressSlider_ = new QSlider(Qt::Horizontal, bottomToolbar_);
    progressSlider_->setObjectName(QStringLiteral("progressSlider"));
    progressSlider_->setAccessibleName(tr("Position"));
    progressSlider_->setFocusPolicy(Qt::NoFocus);
    progressSlider_->setRange(0, kSliderSteps);
    progressSlider_->setTracking(true);  // reports continuously
    progressSlider_->hide();
    bottom->addWidget(backButton_);
    bottom->addWidget(pauseButton_);
    bottom->addWidget(progressSlider_, 1);
    bottom->addWidget(forwardButton_);
    connect(backButton_, &QToolButton::clicked, this, [this] { nextArchiveChunk(0); });
    connect(forwardButton_, &QToolButton::clicked, this, [this] { nextArchiveChunk(1); });
    connect(pauseButton_, &QToolButton::clicked, this, [this] { togglePause(); });
    connect(progressSlider_, &QSlider::valueChanged, this, [this](int v) {
        if (progressSlider_->isSliderDown()) moveSlider(v);
    });
    connect(progressSlider_, &QSlider::sliderPressed, this, [this] { disableUpdateProgess(); });
    connect(progressSlider_, &QSlider::sliderReleased, this, [this] { moveToAnotherTimestamp(); });

    buildArchivePanel();
    restartTimer_ = new QTimer(this);
    restartTimer_->setSingleShot(true);
    restartTimer_->setInterval(kRestartDelayMs);
    connect(restartTimer_, &QTimer::timeout, this, [this] { reconnectLive(); });
    const ReconnectTimerFactory &timers = reconnectTimerFactory();
    policy_ = std::make_unique<ReconnectPolicy>([this] { reconnectLive(); }, timers ? timers() : nullptr);
    stallTimer_ = new QTimer(this);
    stallTimer_->setSingleShot(true);
    stallTimer_->setInterval(kStallMs);
    connect(stallTimer_, &QTimer::timeout, this, [this] { stallCheck(); });

    // Over the picture, under the toolbars; clicks go through to the view.
    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName(QStringLiteral("streamStatus"));
    statusLabel_->setTextFormat(Qt::PlainText);  // reasons are the server's text
    statusLabel_->setAlignment(Qt::AlignCenter);
    statusLabel_->setWordWrap(true);
    statusLabel_->setAttribute(Qt::WA_StyledBackground);
    statusLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    statusLabel_->setStyleSheet(QStringLiteral(
        "#streamStatus { color: white; background: rgba(0, 0, 0, 160); padding: 8px; border-radius: 4px; }"));
    statusLabel_->hide();

    showActivityIndicator();
    layoutBars();
    if (window() != nullptr) originalTitle_ = window()->windowTitle();
}

VideoPlayerView::~VideoPlayerView() {
    ++urlSerial_;  // a media URL still on its way finds no one
    endPlayer();
    if (window() != nullptr && window() != this) {
        window()->setWindowTitle(originalTitle_);
        if (fullScreen_) window()->showNormal();
    }
}

void VideoPlayerView::buildArchivePanel() {
    archiveSelectTimeView_ = new QWidget(this);
    archiveSelectTimeView_->setObjectName(QStringLiteral("archiveSelectTimeView"));
    archiveSelectTimeView_->setAttribute(Qt::WA_StyledBackground);
    archiveSelectTimeView_->setStyleSheet(
        QStringLiteral("#archiveSelectTimeView { background: lightgray; }"));
    auto *column = new QVBoxLayout(archiveSelectTimeView_);
    archiveDatePicker_ = new QDateTimeEdit(archiveSelectTimeView_);
    archiveDatePicker_->setObjectName(QStringLiteral("archiveDatePicker"));
    archiveDatePicker_->setAccessibleName(tr("Archive start"));
    archiveDatePicker_->setCalendarPopup(true);
    archiveDatePicker_->setDisplayFormat(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    archiveDatePicker_->setTimeSpec(Qt::LocalTime);
    archiveDatePicker_->setDateTime(QDateTime::currentDateTime().addSecs(-3600));
    intervalControl_ = new SegmentedControl(archiveSelectTimeView_);
    intervalControl_->setObjectName(QStringLiteral("intervalControl"));
    const char *titles[] = {"1m", "5m", "10m", "30m"};
    for (int i = 0; i < 4; ++i) intervalControl_->insertSegment(QString::fromLatin1(titles[i]), i);
    connect(intervalControl_, &SegmentedControl::valueChanged, this,
            [this](int index) { didChangeArchiveChunkInterval(index); });
    auto *buttons = new QHBoxLayout;
    goButton_ = new QPushButton(tr("Go!"), archiveSelectTimeView_);
    goButton_->setObjectName(QStringLiteral("goButton"));
    goButton_->setAccessibleName(tr("Go!"));
    liveButton_ = new QPushButton(tr("Live"), archiveSelectTimeView_);
    liveButton_->setObjectName(QStringLiteral("liveButton"));
    liveButton_->setAccessibleName(tr("Live"));
    buttons->addWidget(goButton_);
    buttons->addWidget(liveButton_);
    column->addWidget(archiveDatePicker_);
    column->addWidget(intervalControl_);
    column->addLayout(buttons);
    connect(goButton_, &QPushButton::clicked, this, [this] { playArchiveInterval(); });
    connect(liveButton_, &QPushButton::clicked, this, [this] { backToLive(); });
    opacityOf(archiveSelectTimeView_)->setOpacity(0.0);
    archiveSelectTimeView_->hide();
}

void VideoPlayerView::sendOutputSize() {
    if (player_ != nullptr) player_->setOutputSize(contentView_->width(), contentView_->height());
}

void VideoPlayerView::resizeEvent(QResizeEvent *) {
    contentView_->setGeometry(rect());
    sendOutputSize();
    if (ptzControlView_) ptzControlView_->setGeometry(ptzPanelGeometry(contentView_->geometry()));
    if (activityIndicator_ != nullptr) activityIndicator_->setGeometry(rect());
    if (statusLabel_->isVisible()) updateStatus();
    const QSize panel(std::min(width(), 360), 150);
    archiveSelectTimeView_->setGeometry((width() - panel.width()) / 2, (height() - panel.height()) / 2,
                                        panel.width(), panel.height());
    layoutBars();
}

void VideoPlayerView::layoutBars() {
    upperToolbar_->setGeometry(0, toolbarsShown_ ? 0 : -kToolbarHeight, width(), kToolbarHeight);
    bottomToolbar_->setGeometry(0, toolbarsShown_ ? height() - kToolbarHeight : height(), width(),
                                kToolbarHeight);
    upperToolbar_->raise();
    bottomToolbar_->raise();
}

bool VideoPlayerView::ptzQualifies() const {
    auto attr = [this](const char *name) {
        auto it = camera_.attributes.find(name);
        return it == camera_.attributes.end() ? std::string() : it->second;
    };
    const std::string ptz = attr("POSITIONCTL");
    return isLive() && !ptz.empty() && ptz != "none" && attr("ARCHSTATE") == "on";
}

void VideoPlayerView::setUpperToolbar() {
    const bool ptz = ptzQualifies();
    if (!ptz) dropPTZPanel();  // a recording, or a camera without PTZ: no pad, no gestures
    ptzButton_->setHidden(!ptz);
    ptzButton_->setEnabled(false);
    audioAvailable_ = false;
    speakerButton_->setEnabled(false);
    setSpeakerPicture();
}

void VideoPlayerView::setBottomToolbar() {
    updateProgress_ = !isLive();
    progressSlider_->setHidden(true);  // until the archive plays from the server
    layoutBars();
}

void VideoPlayerView::dropPTZPanel() {
    if (ptzControlView_) ptzControlView_->deleteLater();
    ptzControlView_ = nullptr;
    ptzPanelShown_ = false;
}

void VideoPlayerView::createPTZPanel() {
    dropPTZPanel();
    if (!ptzQualifies()) return;
    ptzControlView_ = new PTZControlView(camera_, main_, this);
    ptzControlView_->setObjectName(QStringLiteral("ptzControlView"));
    ptzControlView_->setAttribute(Qt::WA_StyledBackground);
    ptzControlView_->setStyleSheet(QStringLiteral("#ptzControlView { background: rgba(0, 0, 0, %1); }")
                                       .arg(int(kPTZPanelBackgroundAlpha * 255)));
    ptzControlView_->setGeometry(ptzPanelGeometry(contentView_->geometry()));
    opacityOf(ptzControlView_)->setOpacity(0.0);
    ptzControlView_->hide();
    ptzPanelShown_ = false;
    layoutBars();
}

// ---- starting and ending streams ----------------------------------------------

QString VideoPlayerView::timeText(long seconds) {
    const time_t t = seconds;
    struct tm local {};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, kTimeFormat, &local);
    return QString::fromLatin1(text);
}

int VideoPlayerView::liveUrlRequests() {
    return liveUrlRequestCount.load();
}

void VideoPlayerView::setReconnectTimerFactory(ReconnectTimerFactory factory) {
    reconnectTimerFactory() = std::move(factory);
}

void VideoPlayerView::startPlaying(const media::MediaObject &camera, long startTime, long endTime) {
    camera_ = camera;
    startTime_ = startTime;
    endTime_ = endTime;
    clearLiveRecovery();
    paused_ = false;
    lastTimeDisplayed_ = -1;
    setUpperToolbar();
    // Live video has no interval to step through: its bottom bar holds the
    // pause button alone.
    backButton_->setHidden(isLive());
    forwardButton_->setHidden(isLive());
    if (!isLive()) archiveDatePicker_->setDateTime(QDateTime::fromSecsSinceEpoch(startTime_));
    intervalControl_->setSelectedSegmentIndex(
        int(std::find(std::begin(kChunkIntervals), std::end(kChunkIntervals), archiveChunkInterval_) -
            std::begin(kChunkIntervals)));
    updateWindowTitle();
    requestMediaUrl(false);
}

void VideoPlayerView::requestMediaUrl(bool reconnect) {
    const unsigned serial = ++urlSerial_;
    auto it = camera_.attributes.find("AUDIO_DEVID");
    const std::string audio = it == camera_.attributes.end() ? std::string() : it->second;
    QPointer<VideoPlayerView> self(this);
    liveUrlRequestCount.fetch_add(1);
    // The facade waits on the network: never on the main thread.
    std::thread([self, serial, reconnect, objid = camera_.objid, audio, start = startTime_, end = endTime_] {
        media::ResultStatus status;
        std::string url;
        media::MediaClient::instance()->getMediaURL(&status, &url, objid, audio, start, end, "", "");
        corvane::viewer::queueCall(qApp, [self, serial, reconnect, code = status.code,
                                          message = QString::fromStdString(status.message), url] {
            if (self) self->mediaUrlArrived(serial, reconnect, code, message, url);
        });
        liveUrlRequestCount.fetch_sub(1);
    }).detach();
}

void VideoPlayerView::mediaUrlArrived(unsigned serial, bool reconnect, int code, const QString &message,
                                      const std::string &url) {
    if (serial != urlSerial_ || (reconnect && stopped_)) return;  // the screen moved on meanwhile
    // Only a stream from the server's streamer: never a local file or
    // another scheme, whatever the answer says.
    QString failure = code != 0                ? message
                      : !isServerMediaUrl(url) ? tr("The server gave no usable media URL.")
                                               : QString();
    if (code != 0 && failure.isEmpty()) failure = tr("No media URL (%1)").arg(code);
    if (failure.isEmpty()) {
        if (!reconnect) stopped_ = false;
        updateImages_ = true;
        if (!startPlayer(url)) failure = tr("The stream could not be opened.");
    }
    if (!failure.isEmpty()) {
        // A live stream being tried again keeps trying: the server may be
        // back (and the session with it) by the next attempt.
        if (reconnect && isLive()) {
            liveLost(failure);
            return;
        }
        hideActivityIndicator();
        showToolBar();
        showError(failure);
        return;
    }
    if (!reconnect) {
        setBottomToolbar();
        createPTZPanel();
    }
}

bool VideoPlayerView::startPlayer(const std::string &url) {
    endPlayer();
    auto *started = new MediaPlayer(url, this);
    player_ = started;
    sendOutputSize();
    ++playersStarted_;
    // It starts playing by itself once the stream is open.
    if (started->open() != 0) return true;
    // A stream that failed at once has said so in stateChanged (and the
    // player has gone); otherwise nothing will report it.
    if (player_ != started) return true;
    endPlayer();
    return false;
}

void VideoPlayerView::endPlayerLater() {
    // The player is reporting its end from inside one of its own calls:
    // it is torn down once that call has returned.
    QPointer<VideoPlayerView> self(this);
    const int ending = playersStarted_;  // the player started last is the one ending
    QTimer::singleShot(0, this, [self, ending] {
        if (self && self->playersStarted_ == ending) self->endPlayer();
    });
}

void VideoPlayerView::liveLost(const QString &reason, bool notReady) {
    if (stopped_ || !isLive()) return;
    reconnecting_ = true;
    recovered_ = false;
    paused_ = false;  // the next stream plays
    stalled_ = false;
    stallTimer_->stop();
    lostReason_ = reason;
    if (!contentView_->hasPicture() && activityIndicator_ == nullptr) showActivityIndicator();
    ptzButton_->setEnabled(false);
    if (ptzPanelShown_) fadePanel(ptzControlView_, false);
    ptzPanelShown_ = false;
    updateStatus();
    if (notReady) {
        std::fprintf(stderr, "Restart player\n");
        restartTimer_->start();
    } else {
        std::fprintf(stderr, "Reconnecting live stream: %s\n", reason.toUtf8().constData());
        policy_->streamLost();
    }
}

void VideoPlayerView::clearLiveRecovery() {
    restartTimer_->stop();
    stallTimer_->stop();
    policy_->cancel();
    reconnecting_ = false;
    recovered_ = true;
    stalled_ = false;
    lostReason_.clear();
    updateStatus();
}

QString VideoPlayerView::statusText() const {
    if (reconnecting_)
        return lostReason_.isEmpty() ? tr("Reconnecting…") : tr("Reconnecting…\n%1").arg(lostReason_);
    if (stalled_) return tr("Stalled");
    return {};
}

void VideoPlayerView::updateStatus() {
    const QString text = statusText();
    if (text.isEmpty()) {
        statusLabel_->hide();
        statusLabel_->clear();
        statusLabel_->setAccessibleName(QString());
        return;
    }
    if (statusLabel_->text() != text) {
        statusLabel_->setText(text);
        statusLabel_->setAccessibleName(text);
    }
    const int width = std::min(std::max(this->width() - 40, 80), 420);
    statusLabel_->setFixedWidth(width);
    statusLabel_->adjustSize();
    statusLabel_->move((this->width() - statusLabel_->width()) / 2,
                       (this->height() - statusLabel_->height()) / 2);
    statusLabel_->show();
    statusLabel_->raise();
    upperToolbar_->raise();
    bottomToolbar_->raise();
}

void VideoPlayerView::stallCheck() {
    // A picture held on purpose (paused) or while the screen changes streams
    // is not a stalled one.
    if (!isLive() || reconnecting_ || paused_ || player_ == nullptr || !updateImages_ ||
        !contentView_->hasPicture())
        return;
    stalled_ = true;
    updateStatus();
}

void VideoPlayerView::endPlayer() {
    if (player_ == nullptr) return;
    MediaPlayer *p = player_;
    player_ = nullptr;
    p->teardown();
    delete p;
}

void VideoPlayerView::reconnectLive() {
    if (stopped_ || !isLive()) return;
    requestMediaUrl(true);
}

void VideoPlayerView::retryLiveNow() {
    // Only a stream waiting for its next retry: one that plays, or whose
    // retry is already asking for its URL, is left alone.
    if (stopped_ || !isLive() || !reconnecting_ || player_ != nullptr) return;
    if (!policy_->retryPending() && !restartTimer_->isActive()) return;
    policy_->cancel();
    restartTimer_->stop();
    reconnectLive();
}

void VideoPlayerView::stopPlaying() {
    endPlayer();
    ++urlSerial_;
    clearLiveRecovery();
    stopped_ = true;
    emit finished();
    if (main_ != nullptr) main_->donePlaying();
}

void VideoPlayerView::showError(const QString &message) {
    if (main_ != nullptr) {
        main_->showAlert(tr("Error"), message);
    } else {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Error"), message, QMessageBox::Ok, this);
        corvane::viewer::showPlain(box);  // the server's or the stream's text
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

// ---- the media player's calls --------------------------------------------------

void VideoPlayerView::displayFrame(const CallBackCommonParams &params) {
    if (ptzButton_->isHidden() == false && !ptzButton_->isEnabled()) ptzButton_->setEnabled(true);
    if (!calendarButton_->isEnabled()) calendarButton_->setEnabled(true);
    if (pauseButton_->isChecked() != paused_) showPaused();  // a new stream plays
    if (!updateImages_) return;
    hideActivityIndicator();
    if (params.frame == nullptr) {
        std::fprintf(stderr, "frame==0\n");
        return;
    }
    const qn_player_frame_t &frame = *params.frame;
    if (frame.data[0] == nullptr || frame.width == 0 || frame.height == 0) return;
    const int w = int(frame.width);
    const int h = int(frame.height);
    const qsizetype stride = frame.linesize[0] >= frame.width * 4 ? frame.linesize[0] : qsizetype(w) * 4;
    // Over the decoder's RGBA memory, without a copy: valid during this call.
    const QImage picture(frame.data[0], w, h, stride, QImage::Format_RGBA8888);
    contentView_->showPicture(picture, frame.aspect);
    if (isLive()) {
        stallTimer_->start();  // the picture is fresh again
        if (!recovered_) {
            recovered_ = true;
            policy_->streamRecovered();
        }
        if (reconnecting_ || stalled_) {
            reconnecting_ = false;
            stalled_ = false;
            lostReason_.clear();
            updateStatus();
        }
    }

    const long second = frame.ts != nullptr ? long(frame.ts->tv_sec) : 0;
    if (second != lastTimeDisplayed_) {
        timeLabel_->setText(timeText(second));
        lastTimeDisplayed_ = second;
        // The title follows the archive time; it is set again every second
        // because the main window's badge count may have replaced it.
        updateWindowTitle();
    }
    if (!isLive()) {
        if (!progressSlider_->isEnabled()) progressSlider_->setEnabled(true);
        if (!updateProgress_) enableUpdateProgess();
        const double span = double(endTime_ - startTime_);
        if (span > 0 && !progressSlider_->isSliderDown()) {
            const double value = (double(second - startTime_) / span) + 1.0 / span;
            progressSlider_->setValue(int(std::clamp(value, 0.0, 1.0) * kSliderSteps + 0.5));
        }
    }
    emit pictureShown();
}

void VideoPlayerView::stateChanged(const CallBackCommonParams &params) {
    if (params.state == nullptr || params.status == nullptr) return;
    const int state = *params.state;
    const int code = params.status->code;
    std::string message = params.status->message != nullptr ? params.status->message : "";
    if (state == QN_PLAYER_STOPPED) {
        // The player deletes itself right after this call.
        player_ = nullptr;
        paused_ = false;
        if (isLive() && !stopped_) {
            // Whatever ended it (the server, the network, a refusal), the
            // live stream is tried again; the reason says why meanwhile.
            std::fprintf(stderr, "Stopped: %s\n", message.c_str());
            calendarButton_->setEnabled(true);
            if (contains(message, "404") || contains(message, "Unknown error"))
                message = "Camera LIVE stream is not accessible.";
            const bool notReady = contains(message, "Not Ready");
            // The BYE after an end or a silence already being retried adds
            // nothing: the retry and its reason stand.
            const bool handled = policy_->retryPending() || restartTimer_->isActive();
            if (!message.empty() || !handled)
                liveLost(
                    message.empty() ? tr("Connection lost") : QString::fromStdString(shortReason(message)),
                    notReady);
        } else if (code != 0 || !message.empty()) {
            hideActivityIndicator();
            std::fprintf(stderr, "Stopped: %s\n", message.c_str());
            ptzButton_->setEnabled(false);
            calendarButton_->setEnabled(true);
            if (ptzPanelShown_) fadePanel(ptzControlView_, false);
            ptzPanelShown_ = false;
            showToolBar();
            if (contains(message, "404") || contains(message, "Unknown error"))
                message = "Video archive is not accessible for the time requested.";
            if (!stopped_) {
                if (message.empty()) message = "Server closed connection unexpected.";
                showError(QString::fromStdString(message));
            }
        }
    } else if (state == QN_PLAYER_IDLE && isLive() &&
               (code == media::kResultServerSilent || code == media::kResultEndOfStream)) {
        // The session is still open but nothing more will come on it: end
        // it and start over.
        std::fprintf(stderr, "%s\n", code == media::kResultServerSilent ? "Server silent" : "EOS");
        endPlayerLater();
        liveLost(code == media::kResultServerSilent ? tr("No data from the server for 10 seconds")
                                                    : tr("The server ended the stream"));
    } else if (state == QN_PLAYER_IDLE && !isLive() && code == media::kResultEndOfStream) {
        std::fprintf(stderr, "EOS\n");
        progressSlider_->setValue(kSliderSteps);
    }
    streamState_ = state;
    if (state == QN_PLAYER_PLAY_FROM_SERVER && !isLive()) progressSlider_->show();
}

void VideoPlayerView::enableAudioIcon() {
    audioAvailable_ = true;
    speakerButton_->setEnabled(true);
}

// ---- controls ---------------------------------------------------------------------

void VideoPlayerView::switchCalendar() {
    updateImages_ = false;
    clearLiveRecovery();
    ++urlSerial_;  // a start under way is given up: the calendar takes over
    endPlayer();
    paused_ = false;
    hideActivityIndicator();
    switchToolBar();
    if (ptzPanelShown_) fadePanel(ptzControlView_, false);
    ptzPanelShown_ = false;
    archivePanelShown_ = !archivePanelShown_;
    fadePanel(archiveSelectTimeView_, archivePanelShown_);
    updateWindowTitle();
}

void VideoPlayerView::didChangeArchiveChunkInterval(int segment) {
    if (segment >= 0 && segment < 4) archiveChunkInterval_ = kChunkIntervals[segment];
}

void VideoPlayerView::playArchiveInterval() {
    const long start = long(archiveDatePicker_->dateTime().toSecsSinceEpoch());
    switchCalendar();
    showActivityIndicator();
    startPlaying(camera_, start, start + archiveChunkInterval_);
    toolbarsShown_ = true;
    layoutBars();
    progressSlider_->setEnabled(false);
}

void VideoPlayerView::backToLive() {
    switchCalendar();
    if (activityIndicator_ == nullptr) showActivityIndicator();
    startPlaying(camera_, 0, 0);
    layoutBars();  // live: the bottom toolbar goes out of sight
}

void VideoPlayerView::nextArchiveChunk(int tag) {
    // A change already under way (its pictures may be about to come) is
    // left alone.
    if (activityIndicator_ != nullptr) return;
    updateImages_ = false;
    showActivityIndicator();
    if (ptzControlView_) {
        ptzControlView_->deleteLater();
        ptzControlView_ = nullptr;
        ptzPanelShown_ = false;
    }
    if (archivePanelShown_) {
        archivePanelShown_ = false;
        opacityOf(archiveSelectTimeView_)->setOpacity(0.0);
        archiveSelectTimeView_->hide();
    }
    endPlayer();
    paused_ = false;
    startTime_ += tag == 1 ? archiveChunkInterval_ : -archiveChunkInterval_;
    QTimer::singleShot(0, this, [this] { playArchiveChunk(); });
}

void VideoPlayerView::playArchiveChunk() {
    progressSlider_->setEnabled(false);
    startPlaying(camera_, startTime_, startTime_ + archiveChunkInterval_);
}

void VideoPlayerView::switchAudioOutputEnabled() {
    audioOutputEnabled_ = !audioOutputEnabled_.load();
    setSpeakerPicture();
}

void VideoPlayerView::setSpeakerPicture() {
    speakerPicture_ = audioOutputEnabled_.load() ? QStringLiteral(":/images/speaker.png")
                                                 : QStringLiteral(":/images/speaker_disabled.png");
    speakerButton_->setIcon(QIcon(speakerPicture_));
    speakerButton_->setChecked(audioOutputEnabled_.load());
}

void VideoPlayerView::switchPTZControl() {
    if (!ptzControlView_) return;
    ptzPanelShown_ = !ptzPanelShown_;
    fadePanel(ptzControlView_, ptzPanelShown_);
}

void VideoPlayerView::fadePanel(QWidget *panel, bool show) {
    if (panel == nullptr) return;
    QGraphicsOpacityEffect *effect = opacityOf(panel);
    const double target = show ? (panel == archiveSelectTimeView_ ? kArchivePanelOpacity : 1.0) : 0.0;
    if (show) {
        panel->show();
        panel->raise();
        layoutBars();
    }
    auto *a = new QPropertyAnimation(effect, "opacity", panel);
    a->setDuration(kPanelFadeMs);
    a->setEndValue(target);
    // A hidden panel takes no clicks.
    if (!show)
        connect(a, &QPropertyAnimation::finished, panel, [panel, effect] {
            if (effect->opacity() == 0.0) panel->hide();
        });
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

void VideoPlayerView::moveSlider(int value) {
    const double span = double(endTime_ - startTime_);
    const float product = float(span) * (float(value) / float(kSliderSteps));
    timeLabel_->setText(timeText(startTime_ + long(product)));
}

void VideoPlayerView::disableUpdateProgess() {
    updateProgress_ = false;
    updateImages_ = false;
    if (player_ != nullptr) player_->pause();
}

void VideoPlayerView::moveToAnotherTimestamp() {
    if (updateImages_) return;
    const double value = double(progressSlider_->value()) / kSliderSteps;
    const long target = startTime_ + long(float(endTime_ - startTime_) * float(value));
    if (player_ != nullptr) {
        player_->moveToTimestamp(target);
        player_->resume(1);
    }
    paused_ = false;
    updateImages_ = true;
    progressSlider_->setEnabled(false);  // the next picture enables it again
}

void VideoPlayerView::enableUpdateProgess() {
    updateProgress_ = true;
    progressSlider_->setEnabled(true);
}

void VideoPlayerView::showToolBar() {
    toolbarsShown_ = true;
    layoutBars();
}

void VideoPlayerView::switchToolBar() {
    toolbarsShown_ = !toolbarsShown_;
    auto slideTo = [this](QWidget *w, int y) {
        auto *a = new QPropertyAnimation(w, "pos", this);
        a->setDuration(kToolbarSlideMs);
        a->setEndValue(QPoint(0, y));
        a->start(QAbstractAnimation::DeleteWhenStopped);
    };
    upperToolbar_->raise();
    bottomToolbar_->raise();
    slideTo(upperToolbar_, toolbarsShown_ ? 0 : -kToolbarHeight);
    slideTo(bottomToolbar_, toolbarsShown_ ? height() - kToolbarHeight : height());
}

void VideoPlayerView::showActivityIndicator() {
    ptzButton_->setEnabled(false);
    calendarButton_->setEnabled(false);
    if (activityIndicator_ != nullptr) return;
    activityIndicator_ = new QWidget(this);
    activityIndicator_->setObjectName(QStringLiteral("activityIndicator"));
    activityIndicator_->setAttribute(Qt::WA_StyledBackground);
    activityIndicator_->setStyleSheet(
        QStringLiteral("#activityIndicator { background: rgba(0, 0, 0, 128); }"));
    activityIndicator_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QVBoxLayout(activityIndicator_);
    auto *spinner = new QProgressBar(activityIndicator_);
    spinner->setRange(0, 0);  // busy: it spins
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    spinner->setAccessibleName(tr("Loading"));
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    activityIndicator_->setGeometry(rect());
    activityIndicator_->show();
    activityIndicator_->raise();
    upperToolbar_->raise();
    bottomToolbar_->raise();
}

void VideoPlayerView::hideActivityIndicator() {
    calendarButton_->setEnabled(true);
    if (activityIndicator_ == nullptr) return;
    activityIndicator_->hide();
    activityIndicator_->deleteLater();
    activityIndicator_ = nullptr;
}

// ---- desktop keys -------------------------------------------------------------------

void VideoPlayerView::togglePause() {
    if (player_ == nullptr) return showPaused();  // a click on the button checked it
    if (paused_) {
        player_->resume(1);
        paused_ = false;
        if (isLive()) stallTimer_->start();
    } else {
        player_->pause();
        paused_ = true;
    }
    showPaused();
}

void VideoPlayerView::showPaused() {
    pauseButton_->setChecked(paused_);
    // Drawn in white like the bar's other glyphs: the style's icons are dark.
    pauseButton_->setText(paused_ ? QStringLiteral("\u25B6") : QStringLiteral("\u275A\u275A"));
}

void VideoPlayerView::stepFrame(int direction) {
    if (player_ == nullptr || !paused_) return;
    // Stepping notes. The engine steps exactly one picture in presentation
    // order while paused: it decodes from the key picture before the wanted
    // one in its frame cache and hands over only that picture, here and
    // now on the main thread (displayFrame runs inside this call), so the
    // stream stays paused and no other picture comes. Forward it takes the
    // frames the paused jitter buffer still holds (about two seconds); past
    // them (an archive whose server is paused, a camera that sends no
    // more) and back past the cache's oldest key picture the step does
    // nothing and the picture on screen stays. Space plays on from the
    // picture shown.
    const int result = player_->step(direction);
    if (result != QN_PLAYER_STEP_SHOWN)
        std::fprintf(stderr, "Step %s: %d\n", direction >= 0 ? "forward" : "back", result);
}

void VideoPlayerView::toggleFullScreen() {
    QWidget *w = window();
    if (w == nullptr) return;
    fullScreen_ = !fullScreen_;
    if (fullScreen_) {
        w->showFullScreen();
    } else {
        w->showNormal();
    }
}

QString VideoPlayerView::titleText() const {
    auto it = camera_.attributes.find("NAME");
    const QString name = QString::fromStdString(it != camera_.attributes.end() ? it->second : camera_.objid);
    if (isLive()) return tr("%1 - Live").arg(name);
    const long shown = lastTimeDisplayed_ >= 0 ? lastTimeDisplayed_ : startTime_;
    return tr("%1 - %2").arg(name, timeText(shown));
}

void VideoPlayerView::updateWindowTitle() {
    QWidget *w = window();
    const QString title = titleText();
    if (w != nullptr && w != this && w->windowTitle() != title) w->setWindowTitle(title);
}

void VideoPlayerView::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
        case Qt::Key_Space:
            togglePause();
            break;
        case Qt::Key_Right:
            stepFrame(1);
            break;
        case Qt::Key_Left:
            stepFrame(-1);
            break;
        case Qt::Key_Escape:
            stopPlaying();
            break;
        case Qt::Key_F:
            toggleFullScreen();
            break;
        case Qt::Key_M:
            if (speakerButton_->isEnabled()) switchAudioOutputEnabled();
            break;
        // The keyboard's way to the buttons the toolbars give the mouse.
        case Qt::Key_P:
            if (!ptzButton_->isHidden()) ptzButton_->click();  // nothing while disabled
            break;
        case Qt::Key_C:
            calendarButton_->click();
            break;
        case Qt::Key_PageUp:
            if (!isLive()) backButton_->click();
            break;
        case Qt::Key_PageDown:
            if (!isLive()) forwardButton_->click();
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

// ---- touches, as mouse input ----------------------------------------------------------

void VideoPlayerView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (upperToolbar_->geometry().contains(event->position().toPoint())) return;
    if (!ptzPanelShown_ && !archivePanelShown_) {
        switchToolBar();
        return;
    }
    mousePressEvent(event);
}

void VideoPlayerView::mousePressEvent(QMouseEvent *event) {
    const QPointF p = event->position();
    if (upperToolbar_->geometry().contains(p.toPoint())) return;
    lastMouse_ = p;
    if (ptzPanelShown_ && ptzControlView_) {
        ptzControlView_->performPTZCommand(ptzControlView_->mapFrom(this, p));
        return;
    }
    // Otherwise a touch that begins counts as a move.
    if (ptzControlView_) ptzControlView_->performPTZTouch({{p, p}});
}

void VideoPlayerView::mouseMoveEvent(QMouseEvent *event) {
    const QPointF p = event->position();
    if (!ptzPanelShown_ && ptzControlView_ && (event->buttons() & Qt::LeftButton))
        ptzControlView_->performPTZTouch({{lastMouse_, p}});
    lastMouse_ = p;
}

void VideoPlayerView::mouseReleaseEvent(QMouseEvent *) {
    if (ptzControlView_) ptzControlView_->stopPTZ();
}
