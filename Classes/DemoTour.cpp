#include "Classes/DemoTour.h"

#include <QApplication>
#include <QDateTime>
#include <QSlider>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QProgressBar>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Classes/EventsView.h"
#include "Classes/LiveTile.h"
#include "Classes/LiveWallView.h"
#include "Classes/NavigationController.h"
#include "Classes/ServersListViewController.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/PTZControlView.h"
#include "Classes/VideoPlayerView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SingleCameraView.h"
#include "Classes/SingleEventView.h"
#include "Classes/ZelViewController.h"

namespace {

// Long enough for the 0.25 s slides and a repaint, even on a loaded machine.
constexpr int kSettleMs = 800;

// Polls of a waiting step: 60 s at most.
constexpr int kPollMs = 100;
constexpr int kMaxPolls = 600;

// The open banner question, if any.
QMessageBox *bannerQuestion() {
    for (QWidget *w : QApplication::topLevelWidgets())
        for (QMessageBox *box : w->findChildren<QMessageBox *>(QStringLiteral("modalAlert")))
            if (box->isVisible()) return box;
    return nullptr;
}

std::function<int()> waitUntil(std::function<bool()> condition) {
    return [condition] { return condition() ? 1 : 2; };
}

// Writes a screenshot and prints its path for the demo script to list.
bool writeShot(const QPixmap &shot, const QString &path) {
    if (!shot.save(path)) {
        std::fprintf(stderr, "tour: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(QDir(path).absolutePath()));
    std::fflush(stdout);
    return true;
}

bool save(QWidget *window, const QString &path) {
    // On a real display (Xvfb included) the screen's pixels; elsewhere the
    // widgets rendered offscreen.
    QPixmap shot;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window->screen() != nullptr)
        shot = window->screen()->grabWindow(window->winId());
    if (shot.isNull()) shot = window->grab();
    return writeShot(shot, path);
}

// The window with the open question drawn over it. The demo's X server has
// no window manager, so the question would show neither frame nor title: the
// shot draws them as a desktop would (a title bar with the question's title).
bool saveWithQuestion(QWidget *window, QMessageBox *box, const QString &path) {
    QPixmap shot = window->grab();
    const QPixmap face = box->grab();
    const QFontMetrics metrics(box->font());
    const int titleHeight = metrics.height() + 8;
    QPoint at = window->mapFromGlobal(box->mapToGlobal(QPoint(0, 0)));
    at.setX(std::clamp(at.x(), 1, std::max(1, shot.width() - face.width() - 1)));
    at.setY(
        std::clamp(at.y(), titleHeight + 1, std::max(titleHeight + 1, shot.height() - face.height() - 1)));
    {
        QPainter painter(&shot);
        const QPalette palette = box->palette();
        const QRect bar(at.x(), at.y() - titleHeight, face.width(), titleHeight);
        painter.fillRect(bar, palette.color(QPalette::Highlight));
        painter.setPen(palette.color(QPalette::HighlightedText));
        painter.drawText(bar.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(box->windowTitle(), Qt::ElideRight, bar.width() - 16));
        painter.drawPixmap(at, face);
        painter.setPen(palette.color(QPalette::Dark));
        painter.drawRect(QRect(at.x() - 1, bar.top() - 1, face.width() + 1, titleHeight + face.height() + 1));
    }
    return writeShot(shot, path);
}

// The event list: two alarms added through the simulated server's control
// endpoint ($CORVANE_DEMO_CONTROL, e.g. "http://127.0.0.42:8080"), one of
// them acknowledged from its row, then "events.png". Without the variable
// the step is skipped.
void addEventListSteps(std::vector<std::function<int()>> &steps, ZelViewController *main, QWidget *window,
                       const QString &directory) {
    const QString control = QString::fromLocal8Bit(qgetenv("CORVANE_DEMO_CONTROL"));
    if (control.isEmpty()) {
        std::fprintf(stderr, "tour: CORVANE_DEMO_CONTROL is not set: no event list shot\n");
        return;
    }
    struct State {
        QNetworkAccessManager network;
        std::vector<unsigned> ids;
        int pending = 0;
        bool failed = false;
    };
    auto state = std::make_shared<State>();
    steps.push_back([=] {
        const char *bodies[] = {R"({"objid":"101","tags":[3,7],"message":"Motion at the entrance"})",
                                R"({"objid":"102","tags":[3,7],"message":"Door forced open"})"};
        for (const char *body : bodies) {
            QNetworkRequest request(QUrl(control + QStringLiteral("/_control/events")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            QNetworkReply *reply = state->network.post(request, QByteArray(body));
            ++state->pending;
            QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply] {
                const QByteArray answer = reply->readAll();
                const qsizetype at = answer.indexOf("\"eventId\":\"");
                if (reply->error() != QNetworkReply::NoError || at < 0) {
                    std::fprintf(stderr, "tour: adding an event failed: %s\n", answer.constData());
                    state->failed = true;
                } else {
                    state->ids.push_back(answer.mid(at + 11).split('"').front().toUInt());
                }
                --state->pending;
                reply->deleteLater();
            });
        }
        return 1;
    });
    steps.push_back([state] { return state->failed ? 0 : state->pending == 0 ? 1 : 2; });
    steps.push_back([main] {
        main->actionItemsControl->setSelectedSegmentIndex(1);
        main->didChangeMainContentView();
        return main->eventsView != nullptr;
    });
    auto rowOf = [main, state](size_t i) -> SingleEventView * {
        return main->eventsView != nullptr && i < state->ids.size()
                   ? main->eventsView->rowForEvent(state->ids[i])
                   : nullptr;
    };
    // Both rows with their pictures, then the first one acknowledged from
    // its buttons; the shot once the server's new tags have come back.
    steps.push_back([rowOf] {
        SingleEventView *a = rowOf(0), *b = rowOf(1);
        return a != nullptr && b != nullptr && a->stillImagesShown() > 0 && b->stillImagesShown() > 0 ? 1 : 2;
    });
    steps.push_back([rowOf] {
        SingleEventView *row = rowOf(0);
        if (row == nullptr) return 0;
        // A click on the row shows its buttons; then "Acknowledge".
        const QPointF at = QRectF(row->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, row->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          {});
        QApplication::sendEvent(row, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, row->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, {});
        QApplication::sendEvent(row, &release);
        if (!row->clicked()) return 0;
        row->acknowlegeButton()->click();
        return 1;
    });
    steps.push_back([rowOf] {
        SingleEventView *row = rowOf(0);
        return row != nullptr && SingleEventView::isAcknowleged(row->event().attributes.count("tagList")
                                                                    ? row->event().attributes.at("tagList")
                                                                    : std::string())
                   ? 1
                   : 2;
    });
    // Rendered from the widgets: the X server's copy of the window can keep
    // pixels of the camera grid under the faded-in list.
    steps.push_back([=] { return writeShot(window->grab(), directory + "/events.png") ? 1 : 0; });
}

}  // namespace

void startDemoTour(ZelAppDelegate &delegate, const QString &directory) {
    QDir().mkpath(directory);
    QWidget *window = delegate.window();
    ZelViewController *main = delegate.viewController();
    // A step answers 1 (done), 0 (failed) or 2 (not yet: asked again).
    auto steps = std::make_shared<std::vector<std::function<int()>>>();
    auto list = [main] { return main->serversListViewController(); };
    steps->push_back([=] { return list() != nullptr && save(window, directory + "/server-list.png"); });
    steps->push_back([=] {
        ServersListViewController *l = list();
        if (l == nullptr || l->serverList().empty()) {
            std::fprintf(stderr, "tour: the server list is empty\n");
            return false;
        }
        QPushButton *detail = l->detailButtonFor(l->serverList().front());
        if (detail == nullptr) return false;
        detail->click();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/server-edit.png"); });
    steps->push_back([=] {
        NavigationController *nav = main->serversListNavigationController();
        if (nav == nullptr) return false;
        nav->backButton()->click();
        list()->settingsButton()->click();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/general-settings.png"); });
    steps->push_back([=] {
        main->serversListNavigationController()->backButton()->click();
        return true;
    });
    // The login: pick the current server, answer the banner, and wait for
    // the main screen.
    steps->push_back([=] {
        if (list() == nullptr) return false;
        main->loginFromServerList();
        return true;
    });
    steps->push_back(waitUntil([] { return bannerQuestion() != nullptr; }));
    steps->push_back([=] {
        QMessageBox *box = bannerQuestion();
        return box != nullptr && saveWithQuestion(window, box, directory + "/banner-question.png");
    });
    steps->push_back([=] {
        QMessageBox *box = bannerQuestion();
        if (box == nullptr) return false;
        for (QAbstractButton *b : box->buttons())
            if (b->text() == QLatin1String("Accept")) b->click();
        // The login view at once, rendered from the widgets (the question's
        // window may still be on the screen): the session login is under way.
        QPixmap shot = window->grab();
        const QString path = directory + "/login-progress.png";
        if (!shot.save(path)) return false;
        std::printf("%s\n", qPrintable(QDir(path).absolutePath()));
        std::fflush(stdout);
        return true;
    });
    steps->push_back(waitUntil([main] { return !main->mainContentView->isHidden(); }));
    steps->push_back([=] { return save(window, directory + "/main-screen.png"); });
    // The grid once every camera shows a picture and every device its
    // action buttons.
    steps->push_back(waitUntil([main] {
        const QList<SingleCameraView *> cells = main->cameraCells();
        if (cells.isEmpty()) return false;
        for (SingleCameraView *cell : cells) {
            if (cell->type() == SingleCameraView::kCamera && cell->stillImagesShown() == 0) return false;
            if (cell->type() == SingleCameraView::kExternalDevice && cell->methodsAnswers() == 0)
                return false;
        }
        return true;
    }));
    steps->push_back([=] { return save(window, directory + "/camera-grid.png"); });
    // The live wall of the set in the 3x3 layout, once every tile plays.
    steps->push_back([=] {
        main->showWall(true);
        if (main->liveWall() == nullptr) return false;
        main->liveWall()->setTileCount(9);
        return true;
    });
    steps->push_back(waitUntil([main] {
        LiveWallView *wall = main->liveWall();
        if (wall == nullptr || wall->tiles().empty()) return false;
        for (LiveTile *tile : wall->tiles())
            if (tile->picturesShown() < 5) return false;
        return true;
    }));
    steps->push_back([=] { return save(window, directory + "/wall.png"); });
    steps->push_back([=] {
        main->showWall(false);
        return true;
    });
    // The PTZ panel over the grid for the PTZ camera: "move=right" held
    // until the head has moved, then the cell's next pictures.
    auto panel = std::make_shared<QPointer<PTZControlView>>();
    auto picturesBefore = std::make_shared<int>(0);
    auto ptzCell = [main]() -> SingleCameraView * {
        for (SingleCameraView *cell : main->cameraCells())
            if (cell->camera().attributes.count("POSITIONCTL") &&
                cell->camera().attributes.at("POSITIONCTL") == "ptz")
                return cell;
        return nullptr;
    };
    steps->push_back([=] {
        SingleCameraView *cell = ptzCell();
        if (cell == nullptr) {
            std::fprintf(stderr, "tour: no PTZ camera in the grid\n");
            return false;
        }
        auto *view = new PTZControlView(cell->camera(), main, main);
        view->move(0, main->height() - view->height() - 60);
        view->show();
        view->raise();
        *panel = view;
        for (const PTZButton &b : view->buttons())
            if (b.name == "move=right") view->performPTZCommand(b.rect.center());
        return true;
    });
    steps->push_back(waitUntil([panel] { return *panel && (*panel)->commandsQueued() >= 6; }));
    steps->push_back([=] {
        if (!*panel) return false;
        (*panel)->stopPTZ();
        if (SingleCameraView *cell = ptzCell()) *picturesBefore = cell->stillImagesShown();
        return true;
    });
    steps->push_back(waitUntil([=] {
        SingleCameraView *cell = ptzCell();
        return cell != nullptr && cell->stillImagesShown() >= *picturesBefore + 2;
    }));
    steps->push_back([=] { return save(window, directory + "/ptz-panel.png"); });
    // The PTZ camera's live video, toolbars shown, once pictures play.
    auto pictures = std::make_shared<int>(0);
    steps->push_back([=] {
        if (*panel) (*panel)->deleteLater();
        SingleCameraView *cell = ptzCell();
        if (cell == nullptr) return false;
        main->playVideo(cell->camera().objid, 0, 0);
        VideoPlayerView *video = main->videoPlayerView();
        if (video == nullptr) return false;
        QObject::connect(video, &VideoPlayerView::pictureShown, video, [pictures] { ++*pictures; });
        return true;
    });
    steps->push_back(waitUntil([=] { return main->videoPlayerView() != nullptr && *pictures >= 10; }));
    steps->push_back([=] {
        main->videoPlayerView()->showToolBar();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/video-live.png"); });
    // The same camera's recording of an hour ago, with the archive navigation.
    steps->push_back([=] {
        VideoPlayerView *video = main->videoPlayerView();
        if (video == nullptr) return false;
        const long start = long(QDateTime::currentSecsSinceEpoch()) - 3600;
        *pictures = 0;
        video->startPlaying(video->camera(), start, start + 600);
        return true;
    });
    steps->push_back(waitUntil([=] {
        VideoPlayerView *video = main->videoPlayerView();
        return video != nullptr && *pictures >= 10 && video->progressSlider()->isVisible();
    }));
    steps->push_back([=] {
        main->videoPlayerView()->showToolBar();
        return true;
    });
    steps->push_back([=] { return save(window, directory + "/video-archive.png"); });
    steps->push_back([=] {
        if (VideoPlayerView *video = main->videoPlayerView()) video->stopPlaying();
        return true;
    });
    steps->push_back(waitUntil([=] { return main->videoPlayerView() == nullptr; }));
    addEventListSteps(*steps, main, window, directory);
    auto next = std::make_shared<std::function<void(size_t, int)>>();
    *next = [steps, next](size_t i, int tries) {
        const int result = i == steps->size() ? 1 : (*steps)[i]();
        if (i == steps->size() || result == 0 || (result == 2 && tries >= kMaxPolls)) {
            if (i != steps->size()) std::fprintf(stderr, "tour: step %zu failed\n", i + 1);
            QApplication::exit(i == steps->size() ? 0 : 1);
            return;
        }
        if (result == 2) {
            QTimer::singleShot(kPollMs, qApp, [next, i, tries] { (*next)(i, tries + 1); });
            return;
        }
        QTimer::singleShot(kSettleMs, qApp, [next, i] { (*next)(i + 1, 0); });
    };
    QTimer::singleShot(kSettleMs, qApp, [next] { (*next)(0, 0); });
}
