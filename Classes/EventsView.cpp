/*
 * Polls the alert log on a thread of its own and keeps a scrolling list of event rows in step with
 * each answer. A cycle copies its inputs on the main thread, makes the request without holding a
 * lock, parks the answer in the shared PollState and has the main thread merge it into the rows,
 * then pauses. The merge drops events of unknown cameras, refreshes the rows already there and
 * treats the remainder as new, which may sound an alarm. Refreshing, uncovering the list or
 * changing the pauses raises a kick counter that cuts the pause short.
 */
#include "Classes/EventsView.h"

#include <QApplication>
#include <QDebug>
#include <QProgressBar>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "Classes/MainThreadDispatcher.h"
#include "Classes/ThreadHandover.h"
#include "Classes/AlertSound.h"
#include "Classes/DesktopNotification.h"
#include "Classes/SingleEventView.h"
#include "Classes/ZelViewController.h"
#include "client/EventFilter.h"
#include "client/MediaClient.h"

namespace media = corvane::media;
using namespace std::chrono;

// Held by shared_ptr from both the list and its detached thread, so it outlives whichever ends
// first. The thread keeps this object and not the widget.
struct EventsView::PollState {
    // Guards the members below down to `kicks`. Held only for a few
    // instructions by either thread, never while waiting for the other
    // (the condition wait releases it); lock order: innermost.
    std::mutex mutex;
    // Serves several waits: a finished main-thread step, the end of the list and a kick during the
    // pause. Each waiter therefore needs a predicate, since a wake-up alone does not say which of
    // them happened.
    std::condition_variable wake;
    bool stop = false;                        // the list is gone: the thread ends
    bool updateEvents = false;                // polling switched on
    uint64_t kicks = 0;                       // the pause ends early when this changes
    std::map<unsigned, media::Event> events;  // this cycle's answer, on its way to the main thread

    // The members from here on are read without the mutex, hence the atomics.
    std::atomic<int64_t> clockOffsetMs{0};
    // Indexed by the choice made at the end of a cycle: few, some, many rows, then hidden or
    // covered. setPauses() fills the same order.
    std::atomic<int64_t> pauseMs[4] = {{1200}, {1800}, {2500}, {10000}};
    std::atomic<int> polls{0};
    std::atomic<int> failedPolls{0};
    QPointer<EventsView> view;  // dereferenced on the main thread only

    // Wall-clock seconds plus the test offset: after advanceClock(31 s) the offset is 31000 ms and
    // the result is 31.0 higher.
    double now() const {
        return duration<double>(system_clock::now().time_since_epoch()).count() +
               double(clockOffsetMs.load()) / 1000.0;
    }
};

namespace {

std::atomic<int> gLivePollingThreads{0};

using Done = std::function<void()>;

// Runs `step` on the main thread and waits until it calls its `done` (it
// may do so later, after the event loop has run again) or the list goes
// away. False when the list is gone.
bool runOnMain(const std::shared_ptr<EventsView::PollState> &s,
               std::function<void(EventsView &, Done)> step) {
    // Shared, because `done` can outlive this call: when the list goes away the wait below ends
    // while a copy of `done` may still sit in the queue or in pendingDone_.
    auto finished = std::make_shared<bool>(false);  // guarded by s->mutex
    Done done = [s, finished] {
        std::lock_guard<std::mutex> lock(s->mutex);
        *finished = true;
        // `done` takes the state's mutex, which is not recursive, so a step must call it with that
        // mutex released.
        s->wake.notify_all();
    };
    corvane::viewer::queueCall(mainThreadDispatcher(), [s, step, done] {
        if (!s->view) {
            done();
            return;
        }
        step(*s->view, done);
    });
    // The call may already have run by now. Nothing is lost then, because the predicate is tested
    // before the first sleep and finds `finished` set.
    std::unique_lock<std::mutex> lock(s->mutex);
    s->wake.wait(lock, [&] { return *finished || s->stop; });
    return !s->stop;
}

// What a cycle needs from the main thread.
struct Inputs {
    // These are copies, so the request can be built and sent while the main thread goes on
    // changing the controller.
    bool bEvents = false;
    std::vector<std::string> objects;
    unsigned maxEventsCount = 5;
    bool hidden = true;
    int refreshes = 0;  // the list's refreshCount() when the cycle began
};

// One pass of the loop is one poll. A false result from runOnMain() means the list is gone, and
// each such exit leads to the counter at the bottom.
void runPollingThread(std::shared_ptr<EventsView::PollState> s) {
    double lastAlertTime = 0;  // this thread only
    size_t rowsCount = 0;
    while (true) {
        Inputs in;
        // `in` is captured by reference although it lives on this thread's stack. The wait is
        // given up only once the destructor has set `stop` on the main thread, and a step that
        // comes up there later finds `view` null and is not run.
        if (!runOnMain(s, [&in](EventsView &v, Done done) {
                ZelViewController *c = v.controller();
                in.bEvents = c->bEvents;
                auto set = c->sets.find(c->currentObjectsSet);
                // If the current set is not found, `objects` stays empty and the filter is built
                // from an empty list.
                if (set != c->sets.end())
                    in.objects.assign(set->second.objects.begin(), set->second.objects.end());
                in.maxEventsCount = static_cast<unsigned>(v.maxEventsCount());
                in.hidden = !v.isVisible();
                in.refreshes = v.refreshCount();
                done();
            }))
            break;
        uint64_t kicks = 0;
        bool updating = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stop) break;
            // Remembered before the request goes out, so a kick that arrives during the request or
            // the update makes the pause at the end of this cycle return at once.
            kicks = s->kicks;
            updating = s->updateEvents;
        }
        media::ResultStatus status;
        std::map<unsigned, media::Event> events;
        if (in.bEvents) {
            std::string filter = EventsView::eventFilter(in.objects, in.maxEventsCount);
            std::string role = media::MediaClient::instance()->getUserRole();
            const size_t before = events.size();
            // Blocks this thread alone. No lock is held here, so the main thread can still scroll,
            // refresh or destroy the list meanwhile.
            media::MediaClient::instance()->getEvents(&status, &events, role, filter);
            qInfo("%d ==> %lu events", int(before), static_cast<unsigned long>(events.size()));
            s->polls.fetch_add(1);
            if (status.code != 0) {
                s->failedPolls.fetch_add(1);
                fprintf(stderr, "getEvents() failed: %s\n", status.message.c_str());
            } else {
                fprintf(stderr, "Got %d events\n", int(events.size()));
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    s->events = std::move(events);
                }
                // Starts with the previous count. It is shared rather than a local reference
                // because the callback given to handOver() may be stored beyond this thread's
                // wait.
                auto shownRows = std::make_shared<size_t>(rowsCount);  // written before done()
                if (!runOnMain(s, [s, shownRows, refreshes = in.refreshes](EventsView &v, Done done) {
                        std::map<unsigned, media::Event> answer;
                        {
                            std::lock_guard<std::mutex> lock(s->mutex);
                            // The swap empties the shared map and keeps the locked section short.
                            // The lock's scope ends before the steps below, which call done() and
                            // would otherwise deadlock.
                            answer.swap(s->events);
                        }
                        // Asked before a refresh (another session, role,
                        // set or page size): not what the list shows now.
                        if (v.refreshCount() != refreshes) {
                            *shownRows = static_cast<size_t>(v.rows().size());
                            done();
                            return;
                        }
                        // The update may wait for a finger to lift; the
                        // row count is read when it has been applied.
                        QPointer<EventsView> list(&v);
                        // The callback may run much later, from endTouch() or refresh(), so it
                        // goes through a QPointer instead of `v`.
                        v.handOver(std::move(answer), [list, shownRows, done] {
                            if (list) *shownRows = static_cast<size_t>(list->rows().size());
                            qInfo("events subviews count=%lu", static_cast<unsigned long>(*shownRows));
                            done();
                        });
                    }))
                    break;
                rowsCount = *shownRows;
            }
        }
        if (status.code != 0) {
            const double now = s->now();
            // At most one failure alert per 30 s. With failures at 1000, 1020 and 1031 s, the
            // first and the last are signalled. As the start value is 0 and the clock counts from
            // the epoch, the first failure is signalled immediately.
            if (now - lastAlertTime > 30) {
                lastAlertTime = now;
                const QString message =
                    QStringLiteral("Slow or N/A internet connection, try to reconnect (error: %1)")
                        .arg(QString::fromStdString(status.message));
                if (!runOnMain(s, [message](EventsView &v, Done done) {
                        v.doAlertOnConnectionFailure(message);
                        done();
                    }))
                    break;
            }
        } else if (lastAlertTime != 0) {
            // A nonzero time also serves as the mark that a failure was signalled, so the restored
            // message comes once. Back at 0, the next failure is signalled without waiting out the
            // 30 s.
            lastAlertTime = 0;
            if (!runOnMain(s, [](EventsView &v, Done done) {
                    v.doAlertOnConnectionFailure(QString());
                    done();
                }))
                break;
        }
        fprintf(stderr, "Done...\n");
        // Hidden, or covered (updates off: another screen in front, the
        // window in the background): the slow pace, so that alarms are still
        // announced.
        const int which = in.hidden || !updating ? 3 : rowsCount <= 5 ? 0 : rowsCount <= 10 ? 1 : 2;
        std::unique_lock<std::mutex> lock(s->mutex);
        // The row count picks the pause for a list in front: 5 rows give index 0, 10 give 1 and 11
        // give 2. A changed kick count or `stop` ends the wait early.
        s->wake.wait_for(lock, milliseconds(s->pauseMs[which].load()),
                         [&] { return s->stop || s->kicks != kicks; });
        if (s->stop) break;
    }
    gLivePollingThreads.fetch_sub(1);
}

}  // namespace

int EventsView::livePollingThreads() {
    return gLivePollingThreads.load();
}

std::string EventsView::eventFilter(const std::vector<std::string> &objects, unsigned pageSize) {
    return media::eventListFilter(objects, pageSize);
}

EventsView::EventsView(const QRect &frame, ZelViewController *viewController, QWidget *parent)
    : QScrollArea(parent), controller_(viewController), state_(std::make_shared<PollState>()) {
    setObjectName(QStringLiteral("eventsView"));
    setAccessibleName(tr("Events"));
    setGeometry(frame);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("eventsContent"));
    // Opaque: the camera grid lies under the list.
    content->setAutoFillBackground(true);
    viewport()->setAutoFillBackground(true);
    setWidget(content);
    // Needs the content widget set above, as it resizes widget().
    layoutRows();
    // Counts as an announcement just made, so new events in the first 5 s of the list's life stay
    // silent.
    lastEventTime_ = state_->now();
    state_->view = this;
    // Raised before the thread starts, so that the thread's own decrement cannot come first and a
    // reader sees the thread as soon as the list exists.
    gLivePollingThreads.fetch_add(1);
    // Detached, so the destructor does not have to wait for a request in flight. `view` is set
    // before this because the first step uses it.
    std::thread(runPollingThread, state_).detach();
}

EventsView::~EventsView() {
    {
        // `stop` changes under the mutex: otherwise the thread could test its predicate, miss the
        // notification and then go to sleep.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        state_->wake.notify_all();
    }
    pendingDone_ = nullptr;  // the thread sees `stop` and waits no more
    // The overlay is a child of the controller's main view, not of this list, so Qt would not
    // delete it together with the list. If that view went first, the QPointer is null and the
    // delete does nothing.
    delete disableGUIView_;
}

void EventsView::setUpdateEvents(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Only the change from off to on kicks, so the list is brought up to date when it comes to the
    // front. Switching off lets the running pause end by itself.
    if (on && !state_->updateEvents) ++state_->kicks;
    state_->updateEvents = on;
    state_->wake.notify_all();
}

bool EventsView::updateEvents() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->updateEvents;
}

void EventsView::setMaxEventsCount(int count) {
    // Takes effect with the next cycle's request. Surplus rows stay until a later answer brings
    // new events to a filled list, or until refresh().
    maxEventsCount_ = count;
}

void EventsView::setPauses(const Pauses &p) {
    state_->pauseMs[0].store(p.few.count());
    state_->pauseMs[1].store(p.some.count());
    state_->pauseMs[2].store(p.many.count());
    state_->pauseMs[3].store(p.hidden.count());
    // The new values are stored before the kick, so the thread that it wakes already finds them
    // when it chooses its next pause.
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->kicks;
    state_->wake.notify_all();
}

void EventsView::advanceClock(milliseconds by) {
    // Shifts the times compared for the 5 s and 30 s limits. The pause itself is measured in real
    // time and is not shortened.
    state_->clockOffsetMs.fetch_add(by.count());
}

double EventsView::now() const {
    return state_->now();
}

int EventsView::polls() const {
    return state_->polls.load();
}

int EventsView::failedPolls() const {
    return state_->failedPolls.load();
}

SingleEventView *EventsView::rowForEvent(unsigned eventId) const {
    for (SingleEventView *row : rows_)
        if (row->tag() == int(eventId)) return row;
    return nullptr;
}

void EventsView::refresh() {
    // The polling thread compares this with the count it read at the start of its cycle and so
    // recognises an answer asked for earlier.
    ++refreshCount_;
    if (isVisible() && disableGUIView_ == nullptr && controller_->mainContentView != nullptr) {
        QWidget *host = controller_->mainContentView;
        auto *overlay = new QWidget(host);
        overlay->setObjectName(QStringLiteral("eventsLoadingView"));
        overlay->setAttribute(Qt::WA_StyledBackground);
        overlay->setStyleSheet(QStringLiteral("#eventsLoadingView { background: rgba(0, 0, 0, 128); }"));
        // The overlay's parent is the host, so the list's corner is converted to the host's
        // coordinates. This requires the list to lie inside that host.
        overlay->setGeometry(QRect(mapTo(host, QPoint(0, 0)), size()));
        auto *activity = new QProgressBar(overlay);
        activity->setAccessibleName(tr("Loading"));
        // An equal minimum and maximum makes Qt show a busy indicator without a percentage.
        activity->setRange(0, 0);
        activity->setTextVisible(false);
        activity->setGeometry(width() / 2 - 16, height() / 2 - 16, 32, 32);
        overlay->show();
        overlay->raise();
        disableGUIView_ = overlay;
    }
    for (SingleEventView *row : rows_) row->removeFromSuperview();
    rows_.clear();
    // A row under a finger is gone: nothing holds the updates any more.
    touches_ = 0;
    // Must come before the lock below: the pending callback locks the same mutex.
    finishPendingUpdate();
    layoutRows();
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->kicks;
    state_->wake.notify_all();
}

void EventsView::beginTouch() {
    ++touches_;
}

void EventsView::endTouch() {
    // refresh() sets the count to 0 even with a finger still down, so that finger's lift arrives
    // here at 0. Going to -1 would make the next touch count as none and let updates through under
    // it.
    if (touches_ > 0) --touches_;
    if (touches_ == 0) finishPendingUpdate();
}

void EventsView::finishPendingUpdate() {
    if (!updatePending_) return;
    updatePending_ = false;
    // The pending state is taken out before the update runs. A moved-from std::function has an
    // unspecified value, hence the explicit reset. The callback comes last because it reads the
    // new row count and lets the polling thread go on.
    Done done = std::move(pendingDone_);
    pendingDone_ = nullptr;
    doUpdateEvents(std::move(pendingEvents_));
    pendingEvents_.clear();
    if (done) done();
}

bool EventsView::inBackground() const {
    const QWidget *w = window();
    return !w->isVisible() || w->isMinimized() || !w->isActiveWindow();
}

void EventsView::handOver(std::map<unsigned, media::Event> events, std::function<void()> done) {
    if (touches_ > 0) {
        // Applied when the finger lifts; the polling thread waits until then.
        updatePending_ = true;
        // One slot is enough: the polling thread waits for `done` before it starts another cycle.
        pendingEvents_ = std::move(events);
        pendingDone_ = std::move(done);
        return;
    }
    doUpdateEvents(std::move(events));
    done();
}

// Works by elimination on its own copy of the answer: what is left after the unknown cameras and
// the existing rows have been taken out is new. A list without rows, at the start or after
// refresh(), is filled without announcements.
void EventsView::doUpdateEvents(std::map<unsigned, media::Event> events) {
    ++updates_;
    fprintf(stderr, "[%d] checking events\n", updates_);
    for (auto it = events.begin(); it != events.end();) {
        auto objid = it->second.attributes.find("objId");
        const std::string camera = objid != it->second.attributes.end() ? objid->second : std::string();
        if (controller_->cameras.count(camera) == 0) {
            fprintf(stderr, "NO such camera: %s (event id: %d)\n", camera.c_str(), int(it->first));
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    const int imageCount = controller_->idiom() == ZelViewController::Idiom::tablet ? 4 : 1;
    // Leaves 4 pixels on either side: a viewport of 328 gives rows of 320 at x = 4.
    const int rowWidth = viewport()->width() - 8;
    if (!rows_.isEmpty()) {
        for (SingleEventView *row : rows_) {
            auto found = events.find(unsigned(row->tag()));
            qInfo("Searching subview with tag=%ld... Found=%d", long(row->tag()), int(found != events.end()));
            if (found == events.end()) continue;
            row->refresh(found->second);
            qInfo("Erasing event with it=%d", row->tag());
            events.erase(found);
        }
        if (!events.empty()) {
            const double now = state_->now();
            fprintf(stderr, "timeInterval=%ld\n", long(now - lastEventTime_));
            fprintf(stderr, "Found %d new events:\n", int(events.size()));
            const bool bEvents = controller_->bEvents;
            QList<SingleEventView *> fresh;
            int y = 4;
            for (const auto &[id, event] : events) {
                // Limits announcements across answers and within one. With the last at 100 s and
                // three alarms arriving at 106 s, the first is announced and sets the time to 106,
                // so the other two see a difference of 0.
                if (now - lastEventTime_ > 5) {
                    for (const auto &[name, value] : event.attributes)
                        fprintf(stderr, "%s=%s\t", name.c_str(), value.c_str());
                    fprintf(stderr, "\n");
                    auto tags = event.attributes.find("tagList");
                    // An event without a tagList gets an empty text, contains none of the digits
                    // tested below and so counts as an alarm.
                    const std::string tagText = tags != event.attributes.end() ? tags->second : std::string();
                    // The next announcement waits 5 s after one that was
                    // made; an event that is no alarm holds none back.
                    if (tagText.find('9') == std::string::npos && tagText.find('8') == std::string::npos &&
                        tagText.find('4') == std::string::npos) {
                        announceAlarm();
                        lastEventTime_ = now;
                    }
                }
                fprintf(stderr, "New event: %d!\n", int(id));
                // Announcing does not depend on this flag: with events switched off an alarm is
                // still signalled, but gets no row.
                if (bEvents) {
                    auto *row = new SingleEventView(QRect(4, y, rowWidth, kRowHeight), event, controller_,
                                                    this, imageCount, widget());
                    row->show();
                    qInfo("Inserting new event with id=%d at index 0", int(id));
                    fresh << row;
                    y += kRowPitch;
                }
            }
            if (bEvents) {
                qInfo("Moving down events...");
                // The map runs by ascending id, so the batch goes on top with its lowest id first.
                // Rows 7, 6 with new events 8, 9 become 8, 9, 7, 6; with a limit of 3, event 6 is
                // then removed.
                rows_ = fresh + rows_;
                // Too many rows: the rows of the oldest events go. (Taking
                // rows off the bottom would drop the newest event of a first
                // fill, which the next answer still holds and would bring
                // back as new, with an alarm.)
                while (rows_.size() > maxEventsCount_) {
                    auto oldest = std::min_element(rows_.begin(), rows_.end(),
                                                   [](const SingleEventView *a, const SingleEventView *b) {
                                                       // Tags are ints, ids unsigned. Compared as ints, id
                                                       // 3000000000 would be -1294967296 and wrongly pass
                                                       // for the oldest.
                                                       return unsigned(a->tag()) < unsigned(b->tag());
                                                   });
                    SingleEventView *gone = *oldest;
                    rows_.erase(oldest);
                    // The row has already left the list, so 1 is added to log the count before the
                    // removal.
                    qInfo("Removing event: %d, subviews count=%lu", gone->tag(),
                          static_cast<unsigned long>(rows_.size() + 1));
                    gone->removeFromSuperview();
                }
            }
        }
    } else {
        for (const auto &[id, event] : events) {
            qInfo("Processing new event: %d", int(id));
            auto *row = new SingleEventView(QRect(4, 4 + int(rows_.size()) * kRowPitch, rowWidth, kRowHeight),
                                            event, controller_, this, imageCount, widget());
            row->show();
            rows_ << row;
        }
    }
    // Done for every applied answer, even one without events, so an empty set does not stay
    // covered.
    removeLoadingOverlay();
    layoutRows();
}

// Places rows by their index alone, at y = 4, 104, 204 and so on; their width stays as created.
// The spare row height makes up for the 4-pixel gaps: five rows end at 500 in a content height of
// 576, and the height suffices for up to 24 rows.
void EventsView::layoutRows() {
    const int w = viewport()->width();
    for (int i = 0; i < rows_.size(); ++i) rows_[i]->move(4, 4 + i * kRowPitch);
    widget()->resize(w, int(rows_.size()) * kRowHeight + kRowHeight);
}

void EventsView::removeLoadingOverlay() {
    delete disableGUIView_;
    disableGUIView_ = nullptr;
}

void EventsView::announceAlarm() {
    ++announcements_;
    if (inBackground()) {
        // The notification and the badge come in addition to the sound here, whereas a connection
        // alert uses either a sound or a notification.
        DesktopNotification::post(tr("New ALERT event!"));
        emit controller_->applicationBadgeRaised();
    }
    AlertSound::shared().play(AlertSound::kAlarm);
}

void EventsView::doAlertOnConnectionFailure(const QString &message) {
    // An empty message stands for a restored connection, so a failure must be passed with a text.
    if (!message.isEmpty()) {
        ++failureAlerts_;
        if (!inBackground()) {
            AlertSound::shared().play(AlertSound::kConnectionFailed);
        } else {
            DesktopNotification::post(message);
        }
    } else {
        ++recoveryAlerts_;
        if (!inBackground()) {
            AlertSound::shared().play(AlertSound::kConnectionRestored);
        } else {
            DesktopNotification::post(tr("The connection is restored!"));
        }
    }
}
