#include "Classes/LiveTile.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Classes/Accessibility.h"
#include "Classes/MainThreadDispatcher.h"
#include "Classes/ThreadHandover.h"
#include "client/MediaClient.h"
#include "media/ResultStatus.h"

namespace media = corvane::media;
using media::iphone::CallBackCommonParams;
using media::iphone::MediaPlayer;

namespace {

std::atomic<int> urlRequests{0};

constexpr int kTitleHeight = 16;
// Stream widths asked for are multiples of this (the encoder's block size).
constexpr int kEncoderGrid = 16;
// Heights asked for are multiples of this (RTP/JPEG's unit of picture size).
constexpr int kJpegUnit = 8;
// A live picture older than this is marked as stalled.
constexpr int kStallMs = 3000;

QString nameOf(const media::MediaObject &camera) {
    auto it = camera.attributes.find("NAME");
    return QString::fromStdString(it != camera.attributes.end() ? it->second : camera.objid);
}

}  // namespace

LiveTile::LiveTile(const media::MediaObject &camera, QWidget *parent,
                   std::unique_ptr<ReconnectPolicy::Timer> policyTimer)
    : QWidget(parent), camera_(camera), policy_([this] { requestMediaUrl(); }, std::move(policyTimer)) {
    setObjectName(QStringLiteral("liveTile"));
    // Keyboards and screen readers: Space (the press) selects the tile as a
    // click does, Enter ("Open") opens its video as a double click does.
    corvane::viewer::makePressable(this, [this] { emit clicked(this); },
                                   {{tr("Open"), [this] { emit doubleClicked(this); }}});
    setAccessibleName(nameOf(camera_));
    setAttribute(Qt::WA_OpaquePaintEvent);
    stallTimer_ = new QTimer(this);
    stallTimer_->setSingleShot(true);
    stallTimer_->setInterval(kStallMs);
    connect(stallTimer_, &QTimer::timeout, this, [this] {
        if (!running_ || reconnecting_ || lastPicture_.isNull()) return;
        stalled_ = true;
        update();
    });
}

LiveTile::~LiveTile() {
    stop();
}

int LiveTile::urlRequestsInFlight() {
    return urlRequests.load();
}

std::string LiveTile::dimensionsFor(const QSize &size) {
    const int pictureHeight = std::max(0, size.height() - kTitleHeight);
    int width = std::min(size.width(), pictureHeight * 4 / 3);
    width = std::max(64, width / kEncoderGrid * kEncoderGrid);
    // RTP/JPEG carries the height in units of 8 pixels: a Motion-JPEG camera
    // cannot send 84 or 60 lines, so ask for the nearest height below.
    const int height = std::max(48, (width * 3 / 4) / kJpegUnit * kJpegUnit);
    return std::to_string(width) + "," + std::to_string(height);
}

void LiveTile::start() {
    if (running_) return;
    running_ = true;
    recovered_ = true;
    requestMediaUrl();
}

void LiveTile::stop() {
    running_ = false;
    ++urlSerial_;
    policy_.cancel();
    endPlayer();
    stallTimer_->stop();
    if (reconnecting_ || stalled_) {
        reconnecting_ = false;
        stalled_ = false;
        update();
    }
}

void LiveTile::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    audioEnabled_.store(selected);
    update();
    if (!running_) return;
    // The sound is asked for (or left out) when the stream opens.
    stop();
    start();
}

void LiveTile::requestMediaUrl() {
    if (!running_) return;
    const unsigned serial = ++urlSerial_;
    dimensions_ = dimensionsFor(size());
    std::string audio;
    if (selected_) {
        auto it = camera_.attributes.find("AUDIO_DEVID");
        if (it != camera_.attributes.end()) audio = it->second;
    }
    QPointer<LiveTile> self(this);
    urlRequests.fetch_add(1);
    // The facade waits on the network: never on the main thread. A fresh
    // URL each time, since the grant in the last one may have expired.
    std::thread([self, serial, objid = camera_.objid, audio, dimensions = dimensions_] {
        media::ResultStatus status;
        std::string url;
        media::MediaClient::instance()->getMediaURL(&status, &url, objid, audio, 0, 0, "", dimensions);
        corvane::viewer::queueCall(
            mainThreadDispatcher(),
            [self, serial, code = status.code, message = QString::fromStdString(status.message), url] {
                if (self) self->mediaUrlArrived(serial, code, message, url);
            });
        urlRequests.fetch_sub(1);
    }).detach();
}

void LiveTile::mediaUrlArrived(unsigned serial, int code, const QString &message, const std::string &url) {
    if (serial != urlSerial_ || !running_) return;  // the tile moved on meanwhile
    if (code != 0) {
        lost(message.isEmpty() ? tr("No media URL (%1)").arg(code) : message);
        return;
    }
    if (!media::iphone::isServerMediaUrl(url)) {
        lost(tr("The server gave no usable media URL."));
        return;
    }
    endPlayer();
    // BGRA: the pictures are copied as they are into a 32-bit RGB image,
    // which the window draws without converting them.
    player_ = new MediaPlayer(url, this, QN_PLAYER_PIXEL_FORMAT_BGRA);
    player_->setAudioWanted(selected_);
    ++playersStarted_;
    // It starts playing by itself once the stream is open.
    player_->open();
}

void LiveTile::endPlayer() {
    if (player_ == nullptr) return;
    MediaPlayer *p = player_;
    player_ = nullptr;
    p->teardown();
    delete p;
}

void LiveTile::endPlayerLater() {
    // The player is reporting from inside one of its own calls: it is torn
    // down once that call has returned, unless a newer one replaced it.
    QPointer<LiveTile> self(this);
    const int ending = playersStarted_;
    QTimer::singleShot(0, this, [self, ending] {
        if (self && self->playersStarted_ == ending) self->endPlayer();
    });
}

void LiveTile::lost(const QString &reason) {
    reason_ = reason;
    stalled_ = false;
    stallTimer_->stop();
    reconnecting_ = true;
    recovered_ = false;
    update();
    policy_.streamLost();
}

QString LiveTile::statusText() const {
    if (stalled_) return tr("Stalled");
    if (!reconnecting_) return {};
    return reason_.isEmpty() ? tr("Reconnecting…") : tr("Reconnecting…\n%1").arg(reason_);
}

// ---- the media player's calls ------------------------------------------------

void LiveTile::displayFrame(const CallBackCommonParams &params) {
    if (params.frame == nullptr) return;
    const qn_player_frame_t &frame = *params.frame;
    if (frame.data[0] == nullptr || frame.width == 0 || frame.height == 0) return;
    const int w = int(frame.width);
    const int h = int(frame.height);
    const qsizetype stride = frame.linesize[0] >= frame.width * 4 ? frame.linesize[0] : qsizetype(w) * 4;
    // The decoder's memory is valid only during this call: keep a copy,
    // which stays up while the tile reconnects. The pictures come as BGRA
    // with opaque alpha, byte for byte a 32-bit RGB image, which the window
    // draws by copying; the image's memory is reused while the size stays.
    if (lastPicture_.size() != QSize(w, h) || lastPicture_.format() != QImage::Format_RGB32)
        lastPicture_ = QImage(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        std::memcpy(lastPicture_.scanLine(y), frame.data[0] + y * stride, std::size_t(w) * 4);
    ++picturesShown_;
    stallTimer_->start();  // the picture is fresh again
    stalled_ = false;
    if (!recovered_) {
        recovered_ = true;
        policy_.streamRecovered();
    }
    if (reconnecting_) {
        reconnecting_ = false;
        reason_.clear();
    }
    update();
    emit pictureShown();
}

void LiveTile::stateChanged(const CallBackCommonParams &params) {
    if (params.state == nullptr) return;
    const int code = params.status != nullptr ? params.status->code : 0;
    if (*params.state == QN_PLAYER_IDLE && running_ && player_ != nullptr &&
        (code == media::kResultServerSilent || code == media::kResultEndOfStream)) {
        // The session is still open but nothing more will come on it: end
        // it and start over. The BYE that may follow finds no player.
        std::fprintf(stderr, "Live tile %s: %s\n", camera_.objid.c_str(),
                     code == media::kResultServerSilent ? "server silent" : "EOS");
        endPlayerLater();
        lost(code == media::kResultServerSilent ? tr("No data from the server for 10 seconds")
                                                : tr("The server ended the stream"));
        return;
    }
    if (*params.state != QN_PLAYER_STOPPED) return;
    // The player deletes itself right after this call.
    player_ = nullptr;
    if (!running_) return;
    const std::string message =
        params.status != nullptr && params.status->message != nullptr ? params.status->message : "";
    std::fprintf(stderr, "Live tile %s stopped: %s\n", camera_.objid.c_str(), message.c_str());
    // The BYE after an end or a silence already being retried adds nothing.
    if (reconnecting_ && policy_.retryPending() && message.empty()) return;
    lost(message.empty() ? tr("Connection lost") : QString::fromStdString(message));
}

// ---- drawing and input ---------------------------------------------------------

void LiveTile::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect pictureArea(0, 0, width(), height() - kTitleHeight);
    painter.fillRect(rect(), QColor(24, 24, 24));
    if (!lastPicture_.isNull()) {
        const QSize size = lastPicture_.size();
        QSize fitted = size.scaled(pictureArea.size(), Qt::KeepAspectRatio);
        // The stream was asked for at this tile's size, rounded down to the
        // encoder's grid: a picture that fits and falls short of filling the
        // tile by less than that grid is shown pixel for pixel, which is a
        // plain copy, instead of being resampled at every paint.
        if (size.width() <= fitted.width() && size.height() <= fitted.height() &&
            fitted.width() - size.width() < kEncoderGrid && fitted.height() - size.height() < kEncoderGrid)
            fitted = size;
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(pictureArea.center());
        if (fitted == size) {
            painter.drawImage(target.topLeft(), lastPicture_);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, lastPicture_);
        }
    }
    painter.setPen(Qt::white);
    painter.drawText(QRect(4, height() - kTitleHeight, width() - 8, kTitleHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, nameOf(camera_));
    const QString status = reconnecting_ || stalled_           ? statusText()
                           : lastPicture_.isNull() && running_ ? tr("Connecting…")
                                                               : QString();
    if (!status.isEmpty()) {
        painter.fillRect(pictureArea, QColor(0, 0, 0, 128));
        painter.drawText(pictureArea.adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, status);
    }
    if (selected_) {
        painter.setPen(QPen(QColor(80, 160, 255), 2));
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void LiveTile::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) emit clicked(this);
    QWidget::mousePressEvent(event);
}

void LiveTile::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) emit doubleClicked(this);
    QWidget::mouseDoubleClickEvent(event);
}
