// Shared pieces of the video screen's tests: opening the screen on a grid
// session against corvane-sim, reading the time that the simulated picture
// on screen carries in its stripe, the process's thread count, and
// reconnect retries the test fires itself.
#pragma once

#include <dirent.h>

#include <QImage>
#include <QSlider>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Classes/ReconnectPolicy.h"
#include "Classes/VideoPlayerView.h"
#include "SteppedTimer.h"
#include "GridTestSupport.h"
#include "Scene.h"

namespace viewer_test {

// The simulated picture's time (ms since the epoch) as the picture view
// shows it, read from the stripe of a grab of the view; nullopt when no
// picture or no readable stripe is shown.
inline std::optional<int64_t> shownStripeTimeMs(VideoPlayerView &view) {
    VideoPictureView *content = view.contentView();
    if (!content->hasPicture() || content->pictureRect().isEmpty()) return std::nullopt;
    const QImage shot =
        content->grab(content->pictureRect()).toImage().convertToFormat(QImage::Format_Grayscale8);
    auto info = corvane::sim::decodeStripe(shot.constBits(), unsigned(shot.width()), unsigned(shot.height()),
                                           std::size_t(shot.bytesPerLine()));
    if (!info) return std::nullopt;
    return info->timeMs;
}

// Records the stripe time of every picture the view draws, read during the
// draw itself (so no picture is missed between two polls).
class PictureLog {
  public:
    explicit PictureLog(VideoPlayerView &view) {
        connection_ = QObject::connect(&view, &VideoPlayerView::pictureShown, [this, &view] {
            times_.push_back(shownStripeTimeMs(view).value_or(-1));
        });
    }
    ~PictureLog() { QObject::disconnect(connection_); }
    PictureLog(const PictureLog &) = delete;
    PictureLog &operator=(const PictureLog &) = delete;
    const std::vector<int64_t> &times() const { return times_; }
    size_t size() const { return times_.size(); }
    // The first readable time from index `from` on.
    std::optional<int64_t> firstFrom(size_t from) const {
        for (size_t i = from; i < times_.size(); ++i)
            if (times_[i] >= 0) return times_[i];
        return std::nullopt;
    }
    std::optional<int64_t> last() const {
        for (size_t i = times_.size(); i-- > 0;)
            if (times_[i] >= 0) return times_[i];
        return std::nullopt;
    }

  private:
    QMetaObject::Connection connection_;
    std::vector<int64_t> times_;
};

// Threads of this process now.
inline int threadCount() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

// The retries of the video screens opened while this exists wait for the
// test to fire them, instead of a timer: the screen's state between a loss
// and its retry can be looked at for as long as needed.
class ManualReconnects {
  public:
    ManualReconnects() {
        VideoPlayerView::setReconnectTimerFactory(
            [state = state_]() -> std::unique_ptr<ReconnectPolicy::Timer> {
                return std::make_unique<SteppedTimer>(state);
            });
    }
    ~ManualReconnects() { VideoPlayerView::setReconnectTimerFactory(nullptr); }
    ManualReconnects(const ManualReconnects &) = delete;
    ManualReconnects &operator=(const ManualReconnects &) = delete;

    bool pending() const { return static_cast<bool>(state_->pending); }
    // The waits asked for so far, in ms.
    const std::vector<int> &delays() const { return state_->delays; }
    // Runs the retry that waits; false when none does.
    bool fire() {
        if (!state_->pending) return false;
        auto call = std::move(state_->pending);
        state_->pending = nullptr;
        call();
        return true;
    }

  private:
    std::shared_ptr<SteppedTimer::State> state_ = std::make_shared<SteppedTimer::State>();
};

inline long nowSeconds() {
    return long(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class VideoTest : public GridTest {
  protected:
    // Camera `id` of the simulated server with these attributes.
    static corvane::media::MediaObject videoCamera(const std::string &id,
                                                   const std::string &positionCtl = "none",
                                                   const std::string &archState = "on") {
        return object(id, {{"DEVICETYPE", "CAMERA"},
                           {"otype", "D"},
                           {"subtype", "C"},
                           {"OBJID", id},
                           {"NAME", "Camera " + id},
                           {"POSITIONCTL", positionCtl},
                           {"ARCHSTATE", archState}});
    }

    // The main screen with `camera` in its set, then its video screen
    // opened for [start, end]; null when it did not open.
    VideoPlayerView *openVideo(LaunchedViewer &v, const corvane::media::MediaObject &camera, long start = 0,
                               long end = 0) {
        showGrid(v, {camera.objid}, {{camera.objid, camera}});
        v.main->playVideo(camera.objid, start, end);
        VideoPlayerView *view = v.main->videoPlayerView();
        if (view == nullptr) return nullptr;
        // The start runs from the event loop once the window is up.
        if (!waitFor([&] { return view->camera().objid == camera.objid; }, 5000)) return nullptr;
        return view;
    }

    // Waits for a readable picture from log index `from` on.
    static bool waitForPicture(PictureLog &log, size_t from = 0, int timeoutMs = 30000) {
        return waitFor([&] { return log.firstFrom(from).has_value(); }, timeoutMs);
    }

    // A slider drag as the user makes it: press, move to `value` (0..1), release.
    static void dragSlider(VideoPlayerView &view, double value) {
        QSlider *s = view.progressSlider();
        s->setSliderDown(true);
        s->setValue(int(value * VideoPlayerView::kSliderSteps));
        s->setSliderDown(false);
    }

    // Requests for media URLs since the last reset of the request log.
    int mediaUrlRequests() {
        return countOf(sim.control("GET", "/_control/requests"), "authorizationManager");
    }
};

}  // namespace viewer_test
