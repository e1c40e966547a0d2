/*
 * Draws one grid cell and keeps it up to date from background threads. The constructor sorts the
 * object into a type, builds the title and picture area, fills a shared state and starts a
 * detached picture thread. For a camera, that thread loops over fetch, decode and a waiting call
 * to setStillImage() on the main thread. For an external device, a SoapTask asks for the methods,
 * addMethodButtons() turns the answer into buttons, and a click goes through doorOpen() and
 * sendAction() back into the same task. Both background paths reach the cell through a QPointer
 * that is tested on the main thread, so the cell can be deleted at any time there.
 */
#include "Classes/SingleCameraView.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Classes/Accessibility.h"
#include "Classes/MainThreadDispatcher.h"
#include "Classes/ThreadHandover.h"
#include "Classes/ObjectManagementService.h"
#include "Classes/Task.h"
#include "Classes/ZelViewController.h"
#include "client/MediaClient.h"

namespace media = corvane::media;
using namespace std::chrono_literals;

namespace {

// Raised by the constructor before the thread starts and lowered as the thread's last step, so a
// thread still finishing a request after its cell has gone is counted.
std::atomic<int> gLivePictureThreads{0};

// Returns a reference, so a missing attribute needs a string that outlives the call; the static
// empty one serves. A caller can't tell a missing attribute from an empty one.
const std::string &attribute(const media::MediaObject &o, const char *name) {
    static const std::string none;
    auto it = o.attributes.find(name);
    return it != o.attributes.end() ? it->second : none;
}

// Waits up to `pause`, or less when the cell is released.
void pauseUnlessReleased(SingleCameraView::PictureThreadState &s, std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(s.wakeMutex);
    s.wake.wait_for(lock, pause, [&] { return s.willRelease.load(); });
}

// Both ends count as inside: with scrollY 300 and bandHeight 600, centres from 300 to 900 qualify.
// The three values are loaded one by one and may mix an old and a new layout; the next round reads
// them afresh.
bool centreInBand(const SingleCameraView::PictureThreadState &s) {
    const int top = s.viewport->scrollY.load();
    const int band = s.viewport->bandHeight.load();
    const int centre = s.centreY.load();
    return centre >= top && centre <= top + band;
}

// The picture thread of one cell. It holds the shared state, never the cell.
void runPictureThread(std::shared_ptr<SingleCameraView::PictureThreadState> s) {
    // Cells that are no cameras run this loop too, but go straight to the one-second pause.
    while (!s->willRelease.load()) {
        if (s->camera && s->updateStillImages.load()) {
            // Outside the band the thread looks again after 100 ms rather than a second, so a cell
            // scrolled into view gets its picture soon, and no request is made for one that is out
            // of sight.
            if (!centreInBand(*s)) {
                pauseUnlessReleased(*s, 100ms);
                continue;
            }
            media::ResultStatus status;
            std::string bytes;
            // The current picture, reduced size, no metadata.
            media::MediaClient::instance()->getSnapshot(&status, s->objid, 0, 0, 0, &bytes);
            // Decoded here, not on the main thread; a failure or bytes that
            // are no picture install the stand-in.
            QImage picture;
            if (status.code == 0 && !bytes.empty())
                picture.loadFromData(reinterpret_cast<const uchar *>(bytes.data()),
                                     static_cast<int>(bytes.size()));
            // Installed on the main thread, waiting, so a cell never gets
            // two pictures at once; a cell that went away meanwhile gets none.
            QPointer<SingleCameraView> cell = s->cell;
            corvane::viewer::runCallWaiting(mainThreadDispatcher(), [cell, picture] {
                if (cell) cell->setStillImage(picture);
            });
        }
        pauseUnlessReleased(*s, 1000ms);
    }
    gLivePictureThreads.fetch_sub(1);
}

}  // namespace

// Sends a device's SOAP requests one at a time, in order, and hands the
// methods answer to the main thread (queued calls keep their order).
class SingleCameraView::SoapTask : public corvane::Task {
  public:
    struct Item {
        bool methods = false;  // a methods request; else an invocation
        std::string envelope;
    };
    SoapTask(soap::Endpoint endpoint, QPointer<SingleCameraView> cell)
        : corvane::Task("SoapTask"), endpoint_(std::move(endpoint)), cell_(std::move(cell)) {}
    ~SoapTask() override {
        for (void *item : queue_) delete static_cast<Item *>(item);
    }

  protected:
    // Takes ownership of the item, so each return path frees it. An invocation ends after the
    // request, with a log line on failure; a methods request goes on to parse the answer and
    // report to the cell.
    void process(void *raw, int *result) override {
        *result = 0;
        std::unique_ptr<Item> item(static_cast<Item *>(raw));
        media::ResultStatus status;
        std::string answer;
        soap::postEnvelope(&status, endpoint_, item->envelope, &answer);
        if (!item->methods) {
            if (status.code != 0)
                fprintf(stderr, "Request %s failed: %s\n", soap::kServicePath, status.message.c_str());
            return;
        }
        // Filled in step, so index i means the same method in both. They stay empty on a failed
        // request or an unreadable answer, and the cell is still told, which lets methodsAnswers()
        // count failures too.
        std::vector<std::string> names, titles;
        if (status.code != 0) {
            fprintf(stderr, "Request %s\n%s\n failed: %s\n%s\n", soap::kServicePath, item->envelope.c_str(),
                    status.message.c_str(), answer.c_str());
        } else {
            fprintf(stderr, "Request result: %s\n", answer.c_str());
            std::string why;
            std::vector<std::string> log;
            auto methods = soap::parseMethods(answer, &why, &log);
            for (const std::string &line : log) fprintf(stderr, "%s\n", line.c_str());
            if (!methods) {
                fprintf(stderr, "no actions for object: %s\n", why.c_str());
            } else {
                for (const soap::Method &m : *methods) {
                    names.push_back(m.name);
                    // The button shows the display name, or the plain name when there is none;
                    // invocations use the plain name from the other list.
                    titles.push_back(m.displayName.empty() ? m.name : m.displayName);
                }
            }
        }
        QPointer<SingleCameraView> cell = cell_;
        corvane::viewer::queueCall(mainThreadDispatcher(), [cell, names, titles] {
            if (cell) cell->addMethodButtons(names, titles);
        });
    }

  private:
    const soap::Endpoint endpoint_;
    const QPointer<SingleCameraView> cell_;  // dereferenced on the main thread only
};

// The order of the tests decides: an object with otype D and subtype S is an external device,
// because subtype S is tested before otype D.
SingleCameraView::Type SingleCameraView::typeOf(const media::MediaObject &object) {
    const std::string &otype = attribute(object, "otype");
    const std::string &subtype = attribute(object, "subtype");
    if (otype == "X" && subtype == "D") return kExternalDevice;
    if (subtype == "S") return kExternalDevice;
    if (otype == "D") return kCamera;
    return kOther;
}

// Reads DEVICETYPE where typeOf() reads otype, so an object can qualify here and still be kOther.
// Such a cell has a title but no pictures, buttons or click.
bool SingleCameraView::qualifies(const media::MediaObject &object) {
    if (attribute(object, "DEVICETYPE") == "CAMERA") return true;
    const std::string &subtype = attribute(object, "subtype");
    return attribute(object, "otype") == "X" && (subtype == "D" || subtype == "S");
}

int SingleCameraView::livePictureThreads() {
    return gLivePictureThreads.load();
}

SingleCameraView::SingleCameraView(const QRect &frame, const media::MediaObject &camera,
                                   ZelViewController *controller, std::shared_ptr<GridViewport> viewport,
                                   QWidget *parent)
    : QWidget(parent),
      camera_(camera),
      controller_(controller),
      type_(typeOf(camera)),
      state_(std::make_shared<PictureThreadState>()) {
    mainThreadDispatcher();  // made on the main thread, before any picture thread needs it
    setObjectName(QStringLiteral("SingleCameraView"));
    setGeometry(frame);

    title_ =
        new QLabel(QString::fromStdString(attribute(camera_, type_ == kCamera ? "NAME" : "DESCR")), this);
    title_->setObjectName(QStringLiteral("title"));
    corvane::viewer::showPlain(title_);  // the server's name for the object
    title_->setAlignment(Qt::AlignCenter);
    title_->setGeometry(0, 0, frame.width(), kTitleHeight);
    QFont font = title_->font();
    font.setPixelSize(13);
    title_->setFont(font);
    title_->setAutoFillBackground(true);
    title_->setStyleSheet(QStringLiteral("background: rgba(211, 211, 211, 179); color: black;"));

    picture_ = new QLabel(this);
    picture_->setObjectName(QStringLiteral("picture"));
    picture_->setGeometry(0, kTitleHeight, frame.width(), frame.height() - kTitleHeight);
    picture_->setScaledContents(true);
    picture_->setAccessibleName(title_->text());
    setAccessibleName(title_->text());

    if (type_ == kCamera) {
        // The third subview, until the first picture.
        auto *activity = new QProgressBar(this);
        activity->setObjectName(QStringLiteral("activityIndicator"));
        activity->setAccessibleName(tr("Loading"));
        activity->setRange(0, 0);  // spins without a value
        activity->setTextVisible(false);
        activity->setGeometry(frame.width() / 2 - 16, kTitleHeight + (frame.height() - kTitleHeight) / 2 - 8,
                              32, 16);
        activity_ = activity;
        setCursor(Qt::PointingHandCursor);
        // Tab, then Space or Enter, and a screen reader's press open the
        // camera as a click does.
        corvane::viewer::makePressable(this, [this] {
            if (controller_ != nullptr) controller_->playVideo(camera_.objid, 0, 0);
        });
    }

    if (type_ == kExternalDevice) loadMethods();

    // The viewport, objid, camera flag and cell pointer are not atomic. They are filled before the
    // thread starts and left alone by this class afterwards; anything that has to change later
    // needs an atomic, as centreY has.
    state_->viewport = std::move(viewport);
    state_->objid = attribute(camera_, "OBJID");
    state_->camera = type_ == kCamera;
    state_->cell = this;
    state_->centreY.store(frame.y() + frame.height() / 2);
    state_->willRelease.store(false);
    state_->updateStillImages.store(true);
    gLivePictureThreads.fetch_add(1);
    // Detached, not joined: the thread may be waiting for the main thread to install a picture,
    // and a join from the destructor on that same thread would deadlock. The shared pointer keeps
    // the state alive for it.
    std::thread(runPictureThread, state_).detach();
}

SingleCameraView::~SingleCameraView() {
    if (soapTask_ != nullptr) soapTask_->stop();  // ends after the exchange in progress
    // A cell deleted with its grid (not through removeFromSuperview) lets
    // its thread go too.
    {
        // The flag is set under the mutex so that it can't slip in between the thread's test of it
        // and its going to sleep. Without the lock the wake-up could be lost and the thread would
        // sleep out its pause.
        std::lock_guard<std::mutex> g(state_->wakeMutex);
        state_->willRelease.store(true);
    }
    state_->wake.notify_all();
}

// Releases the thread at once, while deletion waits for the event loop, so this may be called from
// one of the cell's own handlers. The destructor sets the flag again, which does no harm.
void SingleCameraView::removeFromSuperview() {
    {
        std::lock_guard<std::mutex> g(state_->wakeMutex);
        state_->willRelease.store(true);
    }
    state_->wake.notify_all();
    setParent(nullptr);
    deleteLater();
}

void SingleCameraView::setUpdateStillImages(bool on) {
    state_->updateStillImages.store(on);
}

// Repeats the constructor's layout, so a change to one has to be made in both. For a frame at y
// 200 with height 120 the published centre is 260.
void SingleCameraView::setFrame(const QRect &frame) {
    setGeometry(frame);
    title_->setGeometry(0, 0, frame.width(), kTitleHeight);
    picture_->setGeometry(0, kTitleHeight, frame.width(), frame.height() - kTitleHeight);
    if (activity_ != nullptr)
        activity_->move(frame.width() / 2 - 16, kTitleHeight + (frame.height() - kTitleHeight) / 2 - 8);
    state_->centreY.store(frame.y() + frame.height() / 2);
}

void SingleCameraView::setStillImage(const QImage &picture) {
    showingNoVideo_ = picture.isNull();
    const QImage shown = showingNoVideo_ ? QImage(QStringLiteral(":/images/no-video.jpg")) : picture;
    picture_->setPixmap(QPixmap::fromImage(shown));
    ++stillImagesShown_;
    if (activity_ != nullptr) {
        delete activity_;
        activity_ = nullptr;
    }
}

// The "tag" property also numbers the action buttons, but overlays appear in camera cells and
// buttons in external device cells, so the two don't meet. findChildren() returns its own list, so
// deleting children inside the loop is fine.
void SingleCameraView::removeTouchOverlays() {
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->property("tag").toInt() == kTouchOverlayTag) delete child;
    }
}

void SingleCameraView::mousePressEvent(QMouseEvent *event) {
    if (type_ != kCamera || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    touchCancelled_ = false;
    touchStart_ = event->position().toPoint();
    auto *overlay = new QWidget(this);
    overlay->setProperty("tag", kTouchOverlayTag);
    overlay->setGeometry(picture_->geometry());
    overlay->setAttribute(Qt::WA_StyledBackground);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setStyleSheet(QStringLiteral("background: rgba(128, 128, 128, 128);"));
    overlay->show();
}

void SingleCameraView::mouseMoveEvent(QMouseEvent *event) {
    if (type_ != kCamera) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // A mouse never holds perfectly still: only a drag cancels the click.
    if ((event->position().toPoint() - touchStart_).manhattanLength() >= QApplication::startDragDistance()) {
        touchCancelled_ = true;
        removeTouchOverlays();
    }
}

void SingleCameraView::mouseReleaseEvent(QMouseEvent *event) {
    if (type_ != kCamera || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    removeTouchOverlays();
    // A release outside the cell opens nothing, even if no drag was noticed. The overlay has been
    // removed by then in either case.
    if (touchCancelled_ || !rect().contains(event->position().toPoint())) return;
    if (controller_ != nullptr) controller_->playVideo(camera_.objid, 0, 0);
}

// Each early return leaves soapTask_ null, which sendAction() and the destructor test for. The
// cell then simply has no buttons.
void SingleCameraView::loadMethods() {
    coordY_ = 30;
    countButtons_ = 0;
    functionsName_.clear();
    const auto number = soap::objectNumber(camera_.objid);
    if (!number) {
        fprintf(stderr, "object %s: not a decimal object number, no actions asked for\n",
                camera_.objid.c_str());
        return;
    }
    soap::Endpoint endpoint;
    if (controller_ == nullptr || !controller_->objectManagementEndpoint(&endpoint)) {
        fprintf(stderr, "object %s: no current server, no actions asked for\n", camera_.objid.c_str());
        return;
    }
    soapTask_ = new SoapTask(endpoint, this);
    soapTask_->start();
    soapTask_->detach();
    // The task owns the item from here: process() frees it, or the task's destructor does if it is
    // still queued.
    soapTask_->push(new SoapTask::Item{true, soap::methodsRequest(*number)});
}

// Expects as many titles as names. Buttons are added below the existing ones, 28 high at a step of
// 30, so the first three sit at y 30, 60 and 90.
void SingleCameraView::addMethodButtons(const std::vector<std::string> &names,
                                        const std::vector<std::string> &titles) {
    ++methodsAnswers_;
    for (size_t i = 0; i < names.size(); ++i) {
        auto *button = new QPushButton(QString::fromStdString(titles[i]), this);
        button->setObjectName(QStringLiteral("actionButton"));
        button->setAccessibleName(button->text());
        button->setGeometry(0, static_cast<int>(coordY_), 128, 28);
        auto *effect = new QGraphicsOpacityEffect(button);
        effect->setOpacity(0.8);
        button->setGraphicsEffect(effect);
        // Copied into the click handler, since countButtons_ moves on. The tag equals the index of
        // the name in functionsName_, so the counter and that list have to grow together.
        const int tag = countButtons_;
        button->setProperty("tag", tag);
        connect(button, &QPushButton::clicked, this, [this, tag] { doorOpen(tag); });
        // A child added to a parent that is already visible stays hidden until it is shown.
        button->show();
        ++countButtons_;
        functionsName_.push_back(names[i]);
        coordY_ += 30;
    }
}

QList<QPushButton *> SingleCameraView::actionButtons() const {
    QList<QPushButton *> out;
    for (QPushButton *b :
         findChildren<QPushButton *>(QStringLiteral("actionButton"), Qt::FindDirectChildrenOnly))
        out << b;
    std::sort(out.begin(), out.end(), [](QPushButton *a, QPushButton *b) {
        return a->property("tag").toInt() < b->property("tag").toInt();
    });
    return out;
}

// The bounds test makes a tag without a button do nothing.
void SingleCameraView::doorOpen(int tag) {
    if (tag >= 0 && static_cast<size_t>(tag) < functionsName_.size()) sendAction(functionsName_[tag]);
}

// Uses the same queue as the methods request, so actions go out one after another in the order of
// the clicks. The outcome is not shown in the cell; a failure is logged by process().
void SingleCameraView::sendAction(const std::string &name) {
    const auto number = soap::objectNumber(camera_.objid);
    if (!number || soapTask_ == nullptr) return;
    soapTask_->push(new SoapTask::Item{false, soap::invokeRequest(*number, name)});
}
