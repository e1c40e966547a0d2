// Hosts the video screen in the main controller's second window: builds the
// VideoPlayerView over the window and starts playing from the event loop
// (a zero-interval one-shot timer), so that the window is up first.
#pragma once

#include <QObject>
#include <QPointer>

#include "Classes/VideoPlayerView.h"
#include "client/MediaRecords.h"

class ZelViewController;

class MediaPlayerViewController : public QObject {
    Q_OBJECT
  public:
    // The view is made at once, as a child of `window` that fills it.
    MediaPlayerViewController(const corvane::media::MediaObject &camera,
                              ZelViewController *mainViewController, long startTime, long endTime,
                              QWidget *window);

    // Starts the view's stream with the stored camera and times.
    void startPlaying();

    VideoPlayerView *playerView() const { return playerView_; }

  private:
    corvane::media::MediaObject camera_;
    long startTime_;
    long endTime_;
    QPointer<VideoPlayerView> playerView_;
};
