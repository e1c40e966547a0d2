/*
 * Creates the player view as the window's only laid-out content and keeps the camera and times
 * until the event loop makes the deferred start.
 */
#include "Classes/MediaPlayerViewController.h"

#include <QTimer>
#include <QVBoxLayout>

MediaPlayerViewController::MediaPlayerViewController(const corvane::media::MediaObject &camera,
                                                     ZelViewController *mainViewController, long startTime,
                                                     long endTime, QWidget *window)
    : QObject(window), camera_(camera), startTime_(startTime), endTime_(endTime) {
    playerView_ = new VideoPlayerView(mainViewController, window);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(playerView_);
    // The window is shown before the stream starts.
    QTimer::singleShot(0, this, [this] { startPlaying(); });
}

void MediaPlayerViewController::startPlaying() {
    // The QPointer turns null when the view is deleted, so a call that comes later does nothing.
    if (playerView_) playerView_->startPlaying(camera_, startTime_, endTime_);
}
