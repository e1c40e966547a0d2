// One cell of the camera grid: a title line over a picture area. A camera's
// cell shows a still picture that its own picture thread refreshes about
// once a second while the cell's centre is inside the grid's visible band
// and updates are on; a click opens the camera's live video, and so do
// Space or Enter once Tab has reached the cell, and a screen reader's press
// (Accessibility.h). The title is the server's text, shown plain. An external
// device's cell (door, sensor) shows its description and one button per
// action the server offers for it.
//
// Threads: the widget lives on the main thread. The picture thread never
// touches it: it reads a shared state (flags, the cell's centre, the grid's
// visible band) through atomics, fetches and decodes the picture, and hands
// the decoded image to the main thread with a blocking queued call, which
// installs it only if the cell still exists. Deleting the cell only sets
// `willRelease`; the thread ends by itself after the request in flight.
#pragma once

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
class ZelViewController;

// The part of the grid that is on screen, published by the main controller
// for the picture threads.
struct GridViewport {
    std::atomic<int> scrollY{0};     // the grid's vertical scroll offset
    std::atomic<int> bandHeight{0};  // height of the band below the offset
};

class SingleCameraView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool updateStillImages READ updateStillImages WRITE setUpdateStillImages)
  public:
    enum Type { kOther = -1, kCamera = 0, kExternalDevice = 1 };
    static constexpr int kTitleHeight = 16;
    static constexpr int kTouchOverlayTag = 238;

    // Builds the cell at `frame` (grid content coordinates) and starts its
    // picture thread.
    SingleCameraView(const QRect &frame, const corvane::media::MediaObject &camera,
                     ZelViewController *controller, std::shared_ptr<GridViewport> viewport, QWidget *parent);
    ~SingleCameraView() override;

    // The type rules: "otype" X with "subtype" D is a device; else "subtype"
    // S is a device; else "otype" D is a camera; anything else is other.
    static Type typeOf(const corvane::media::MediaObject &object);
    // Whether the grid shows a cell for the object: "DEVICETYPE" CAMERA, or
    // "otype" X with "subtype" D or S.
    static bool qualifies(const corvane::media::MediaObject &object);

    // Shows a decoded picture, or "no-video.jpg" for a null one, and drops
    // the activity indicator (main thread).
    void setStillImage(const QImage &picture);
    // Places the cell; the picture thread reads the new centre.
    void setFrame(const QRect &frame);
    // Sets `willRelease` (the picture thread ends) and takes the cell out.
    void removeFromSuperview();

    const corvane::media::MediaObject &camera() const { return camera_; }
    ZelViewController *controller() const { return controller_; }
    Type type() const { return type_; }
    bool willRelease() const { return state_->willRelease.load(); }
    bool updateStillImages() const { return state_->updateStillImages.load(); }
    void setUpdateStillImages(bool on);
    QLabel *pictureView() const { return picture_; }
    QWidget *activityIndicator() const { return activity_; }
    // Pictures installed so far (each fetched picture, and each failure).
    int stillImagesShown() const { return stillImagesShown_; }
    // Whether the last picture shown is the stand-in for a failure.
    bool showingNoVideo() const { return showingNoVideo_; }

    // ---- external devices: one button per action the server offers
    // The action names in button order.
    const std::vector<std::string> &functionsName() const { return functionsName_; }
    int countButtons() const { return countButtons_; }
    float coordY() const { return coordY_; }
    QList<QPushButton *> actionButtons() const;
    // The action of every method button: invokes the method at `tag`.
    void doorOpen(int tag);
    // Invokes a method of the device (off the main thread).
    void sendAction(const std::string &name);
    // Methods answers applied so far (with or without buttons).
    int methodsAnswers() const { return methodsAnswers_; }

    // Picture threads that have not ended yet, over every cell.
    static int livePictureThreads();

  protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  public:
    // What the picture thread shares with the cell; the thread keeps it
    // alive after the cell has gone.
    struct PictureThreadState {
        std::atomic<bool> willRelease{false};
        std::atomic<bool> updateStillImages{true};
        std::atomic<int> centreY{0};  // the cell's vertical centre in grid content coordinates
        std::shared_ptr<GridViewport> viewport;
        std::string objid;  // the "OBJID" attribute the snapshot asks for
        bool camera = false;
        QPointer<SingleCameraView> cell;  // dereferenced on the main thread only
        // Guards nothing but the wake-up of the thread's pauses; lock order:
        // innermost.
        std::mutex wakeMutex;
        std::condition_variable wake;
    };

  private:
    void removeTouchOverlays();
    void loadMethods();
    // Adds the buttons of a methods answer (main thread, in answer order).
    void addMethodButtons(const std::vector<std::string> &names, const std::vector<std::string> &titles);

    corvane::media::MediaObject camera_;
    ZelViewController *controller_;
    Type type_;
    QLabel *title_ = nullptr;
    QLabel *picture_ = nullptr;
    QWidget *activity_ = nullptr;  // while no picture has arrived (cameras)
    std::shared_ptr<PictureThreadState> state_;
    int stillImagesShown_ = 0;
    bool showingNoVideo_ = false;
    bool touchCancelled_ = false;
    QPoint touchStart_;
    std::vector<std::string> functionsName_;
    float coordY_ = 30;
    int countButtons_ = 0;
    int methodsAnswers_ = 0;
    // The device's SOAP exchanges, one at a time and in order; started with
    // the cell and detached (it deletes itself once stopped).
    class SoapTask;
    SoapTask *soapTask_ = nullptr;
};
