// One tile of the live wall: plays one camera live, video only unless the
// tile is the selected one, at a reduced picture size asked of the server.
// A picture that is not followed by another within 3 s is marked
// "Stalled". A stream that ends by itself (network loss, server gone or
// silent for 10 s, end of stream, refused stream) leaves the last picture
// up with "Reconnecting…" and the reason over it, and is tried again by the reconnect policy with a fresh
// media URL each time; pictures come back without the user doing anything.
//
// Threads. The widget and its player live on the main thread. The media URL
// request (network I/O) runs on a short-lived thread and comes back through
// a queued call; an answer that comes back after the tile moved on (a newer
// request, stop(), the tile gone) is dropped. The media player calls in on
// the main thread; audioOutputEnabled() is read by the audio thread.
//
// Ownership. The tile owns its MediaPlayer and ends it with teardown() and
// delete; a player that reaches STOPPED deletes itself right after
// stateChanged, where the tile forgets it.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>

#include "Classes/MediaPlayer.h"
#include "Classes/ReconnectPolicy.h"
#include "client/MediaRecords.h"

class QTimer;

class LiveTile : public QWidget, public corvane::media::iphone::MediaPlayerView {
    Q_OBJECT
  public:
    // `policyTimer`: the reconnect policy's timer (a QTimer without one).
    LiveTile(const corvane::media::MediaObject &camera, QWidget *parent,
             std::unique_ptr<ReconnectPolicy::Timer> policyTimer = nullptr);
    ~LiveTile() override;

    // The "dimensions" argument asked for a tile of `size`: "W,H" with a
    // picture of about 4:3 that fits the tile, the width a multiple of 16 and
    // the height one of 8 (sizes every camera's stream can carry, Motion
    // JPEG's included), at least 64x48.
    static std::string dimensionsFor(const QSize &size);

    // Starts the stream (asks for a media URL at the tile's present size).
    void start();
    // Ends the stream for good, as the user does: no reconnection follows.
    void stop();
    // The selected tile plays the camera's sound; changing it restarts the
    // stream so that the sound is asked for or left out.
    void setSelected(bool selected);
    bool selected() const { return selected_; }

    // ---- the media player's calls
    void displayFrame(const corvane::media::iphone::CallBackCommonParams &params) override;
    void stateChanged(const corvane::media::iphone::CallBackCommonParams &params) override;
    void enableAudioIcon() override {}
    bool audioOutputEnabled() const override { return audioEnabled_.load(); }

    // ---- what the wall, tests and the demo look at
    const corvane::media::MediaObject &camera() const { return camera_; }
    bool hasPlayer() const { return player_ != nullptr; }
    // Whether the stream's sound goes to an audio output (selected tiles
    // of cameras with sound only).
    bool playsSound() const { return player_ != nullptr && player_->hasAudioOutput(); }
    bool reconnecting() const { return reconnecting_; }
    // No picture for 3 s while the stream is still open.
    bool stalled() const { return stalled_; }
    // The line over the picture: "Stalled" while pictures have stopped
    // coming, "Reconnecting…" and, on a second line, the reason while
    // reconnecting.
    QString statusText() const;
    const QString &reason() const { return reason_; }
    const std::string &askedDimensions() const { return dimensions_; }
    // Pictures drawn so far, and the last one as the stream delivered it.
    int picturesShown() const { return picturesShown_; }
    const QImage &lastPicture() const { return lastPicture_; }
    // Players started so far (first start and every retry).
    int playersStarted() const { return playersStarted_; }
    ReconnectPolicy &reconnectPolicy() { return policy_; }

    // Media URL requests still running on their threads (process-wide).
    static int urlRequestsInFlight();

  signals:
    void pictureShown();
    // A click, or Space, or a screen reader's press.
    void clicked(LiveTile *tile);
    // A double click, or Enter, or a screen reader's "Open".
    void doubleClicked(LiveTile *tile);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

  private:
    void requestMediaUrl();
    void mediaUrlArrived(unsigned serial, int code, const QString &message, const std::string &url);
    void endPlayer();
    void endPlayerLater();
    void lost(const QString &reason);

    corvane::media::MediaObject camera_;
    ReconnectPolicy policy_;
    corvane::media::iphone::MediaPlayer *player_ = nullptr;  // owned; see the class comment
    bool running_ = false;                                   // started and not stopped by the user
    bool selected_ = false;
    std::atomic<bool> audioEnabled_{false};
    bool reconnecting_ = false;
    bool stalled_ = false;
    QTimer *stallTimer_ = nullptr;  // child; restarted by every picture
    bool recovered_ = true;         // no loss since the last picture
    QString reason_;
    std::string dimensions_;
    QImage lastPicture_;
    int picturesShown_ = 0;
    int playersStarted_ = 0;
    unsigned urlSerial_ = 0;  // the current media URL request; older answers are dropped
};
