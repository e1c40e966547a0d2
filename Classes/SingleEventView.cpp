/*
 * Shows one event as a row with pictures, text fields and three buttons that appear on a click.
 * The constructor looks up the event's camera and, if it is known, build() lays out the row and
 * starts a detached thread that fetches the pictures and hands them to setStillImage() on the main
 * thread. refresh() later applies a newer copy of the event to the existing widgets. A press tells
 * the list to hold its updates until endTouch(), which also toggles the buttons. Acknowledge and
 * Clear send a request from a pool thread and get the answer in finishAction(), while Play passes
 * the event's time span to the controller.
 */
#include "Classes/SingleEventView.h"

#include <cmath>

#include <QApplication>
#include <QDebug>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "Classes/Accessibility.h"
#include "Classes/MainThreadDispatcher.h"
#include "Classes/EventsView.h"
#include "Classes/ZelViewController.h"
#include "Classes/ThreadHandover.h"
#include "client/MediaClient.h"

namespace media = corvane::media;
using namespace std::chrono_literals;

namespace {

constexpr int kLineHeight = 12;
constexpr int kCaptionWidth = 58;
constexpr int kSnapshotAttempts = 5;

std::atomic<int> gLiveSnapshotThreads{0};

// The static empty string lets a missing attribute be returned by reference. Other results point
// into the given map and last only as long as it does.
const std::string &attributeOf(const std::map<std::string, std::string> &attributes, const char *name) {
    static const std::string none;
    auto it = attributes.find(name);
    return it != attributes.end() ? it->second : none;
}

// Sleeps up to `pause`, or less when the row goes away.
void pauseUnlessStopped(SingleEventView::SnapshotState &s, std::chrono::milliseconds pause) {
    // The predicate is tested under the mutex before sleeping, so a stop that was set earlier ends
    // the pause at once, and a spurious wake-up does not.
    std::unique_lock<std::mutex> lock(s.wakeMutex);
    s.wake.wait_for(lock, pause, [&] { return s.stop.load(); });
}

// The snapshot thread of one row: the event's pictures, one per slot, each
// with up to five attempts a second apart. It holds the shared state, never
// the row.
void runSnapshotThread(std::shared_ptr<SingleEventView::SnapshotState> s) {
    long from = 0, when = 0, span = 0;
    fprintf(stderr, "event length=%s\n", s->length.c_str());
    const bool parsed = SingleEventView::parseLocalTime(s->from, &from) &&
                        SingleEventView::parseLocalTime(s->when, &when) &&
                        SingleEventView::parseLength(s->length, &span);
    // Without the three times there is nothing to ask for: the slots keep
    // their spinning indicators.
    long t = s->imageCount == 1 ? when : from;
    // A single picture is taken at `when`; several are spread from `from` onwards. If a time did
    // not parse, the loop is skipped but the counter at the end is still lowered.
    for (int slot = 0; parsed && slot < s->imageCount && !s->stop.load(); ++slot) {
        std::string bytes;
        for (int attempt = 0; attempt < kSnapshotAttempts && !s->stop.load(); ++attempt) {
            media::ResultStatus status;
            bytes.clear();
            media::MediaClient::instance()->getSnapshot(&status, s->objid, t, 0, 0, &bytes);
            if (status.code == 0 && !bytes.empty()) break;
            bytes.clear();
            pauseUnlessStopped(*s, 1000ms);
        }
        // Leaves the loop rather than the function, so the thread count is still lowered.
        if (s->stop.load()) break;
        QImage picture;
        if (!bytes.empty())
            picture.loadFromData(reinterpret_cast<const uchar *>(bytes.data()),
                                 static_cast<int>(bytes.size()));
        QPointer<SingleEventView> row = s->row;
        // Waits until the main thread has run the call. The row is tested there, where it is also
        // deleted, so it can't vanish between the test and the use.
        corvane::viewer::runCallWaiting(mainThreadDispatcher(), [row, slot, picture] {
            if (row) row->setStillImage(slot, picture);
        });
        // Steps by an equal share of the length, capped at `when`. A length of 60 seconds with
        // three slots asks for 0, 20 and 40 seconds after `from`; if `when` is 30 seconds after
        // it, the third picture is taken at 30. The count is at least one inside the loop, so the
        // division is defined.
        t = std::min(t + span / s->imageCount, when);
    }
    gLiveSnapshotThreads.fetch_sub(1);
}

QWidget *newActivityIndicator(QWidget *parent, const QRect &slot) {
    auto *activity = new QProgressBar(parent);
    activity->setObjectName(QStringLiteral("activityIndicator"));
    activity->setAccessibleName(QApplication::translate("SingleEventView", "Loading"));
    activity->setRange(0, 0);
    activity->setTextVisible(false);
    activity->setGeometry(slot.center().x() - 10, slot.center().y() - 10, 20, 20);
    return activity;
}

}  // namespace

int SingleEventView::liveSnapshotThreads() {
    return gLiveSnapshotThreads.load();
}

// The first match wins: tags with both 4 and 9 give white, because 9 and 8 are tested before 4.
// Tags with none of the three give red.
QColor SingleEventView::colorByEventTags(const std::string &tags) {
    if (contains(tags, "9") || contains(tags, "8")) return QColor::fromRgbF(1, 1, 1, 1);
    if (contains(tags, "4")) return QColor::fromRgbF(0.96f, 0.96f, 0.488f, 1);
    return QColor::fromRgbF(0.949f, 0.31f, 0.246f, 1);
}

QColor SingleEventView::textColorOn(const QColor &background) {
    // Relative luminance of sRGB (as contrast ratios are judged): black
    // text contrasts more than white above 0.179, white below.
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The red of colorByEventTags() comes out at about 0.25 and gets black text; pure blue comes
    // out at 0.0722 and gets white.
    const double luminance = 0.2126 * linear(background.redF()) + 0.7152 * linear(background.greenF()) +
                             0.0722 * linear(background.blueF());
    return luminance > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
}

QColor SingleEventView::colorByPriority(const std::string &text) {
    // "#" and three groups of up to two characters, each read as hexadecimal.
    char r[3] = {}, g[3] = {}, b[3] = {};
    // All three groups have to be present. "#FF8000" gives 255, 128 and 0, while "#F80" is read as
    // "F8" and "0" with nothing left for blue, so it falls through to the grey below.
    if (std::sscanf(text.c_str(), "#%2s%2s%2s", r, g, b) == 3) {
        auto component = [](const char *hex) { return float(std::strtoul(hex, nullptr, 16)) / 255.0f; };
        return QColor::fromRgbF(component(r), component(g), component(b), 1);
    }
    fprintf(stderr, "Unknown color: %s\n", text.c_str());
    return QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1);
}

// The limit counts bytes, not characters. If the byte at the cut continues a character, the cut
// moves back to that character's first byte and drops it whole; cutting inside it would leave
// invalid UTF-8 before the ellipsis.
QString SingleEventView::fieldText(const std::string &text) {
    if (text.size() <= size_t(kMaxFieldBytes)) return QString::fromStdString(text);
    // Cut on a character boundary: drop UTF-8 continuation bytes at the cut.
    size_t cut = kMaxFieldBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(cut)) + QChar(0x2026);
}

// Reads the text as local time of the machine the viewer runs on. On failure `seconds` is left as
// it was, so callers have to check the result.
bool SingleEventView::parseLocalTime(const std::string &text, long *seconds) {
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // strptime() stops at the first character it can't use, so trailing text such as a fraction of
    // a second has to be rejected here.
    if (end == nullptr || *end != '\0') return false;
    // Lets mktime() work out whether daylight saving applied at that time; the zero from the
    // initialiser would claim that it did not.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == time_t(-1)) return false;
    *seconds = static_cast<long>(t);
    return true;
}

// "00:01:30" gives 90. The text is parsed as a time of day, so a length of 24 hours or more is
// refused.
bool SingleEventView::parseLength(const std::string &text, long *seconds) {
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') return false;
    *seconds = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
    return true;
}

double SingleEventView::alpha(QWidget *w) {
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
    return effect != nullptr ? effect->opacity() : 1.0;
}

// For an unknown camera the constructor returns before build(): the row has no labels, buttons or
// snapshot state, and those members keep their initial values. Methods that can run on such a row
// have to check first.
SingleEventView::SingleEventView(const QRect &frame, const media::Event &event, ZelViewController *controller,
                                 EventsView *list, int imageCount, QWidget *parent)
    : QWidget(parent), event_(event), controller_(controller), list_(list), imageCount_(imageCount) {
    setObjectName(QStringLiteral("eventRow"));
    setGeometry(frame);
    const std::string &objid = attribute("objId");
    auto camera = controller_->cameras.find(objid);
    if (camera == controller_->cameras.end()) {
        fprintf(stderr, "NO such camera: %s\n", objid.c_str());
        return;
    }
    build(camera->second);
}

SingleEventView::~SingleEventView() {
    if (snapshot_) {
        snapshot_->stop.store(true);
        // The flag is set before the mutex is taken. A thread that tested it too early is asleep
        // by the time the lock is granted, so the notification reaches it. The thread is not
        // joined, since it may be waiting for this very thread.
        std::lock_guard<std::mutex> lock(snapshot_->wakeMutex);
        snapshot_->wake.notify_all();
    }
}

const std::string &SingleEventView::attribute(const char *name) const {
    return attributeOf(event_.attributes, name);
}

QLabel *SingleEventView::addField(const char *name, const QString &caption, int line) {
    const int x = imageCount_ * kImageWidth + 4;
    QFont small = font();
    small.setPixelSize(10);
    auto *captionLabel = new QLabel(caption, this);
    captionLabel->setObjectName(QStringLiteral("%1Caption").arg(QLatin1String(name)));
    captionLabel->setFont(small);
    captionLabel->setGeometry(x, line * kLineHeight, kCaptionWidth, kLineHeight);
    auto *value = new QLabel(this);
    value->setObjectName(QLatin1String(name));
    value->setFont(small);
    value->setAccessibleName(caption);
    value->setProperty("caption", caption);
    corvane::viewer::showPlain(value);  // every field is the server's text
    // At least 20 wide, so a narrow row does not produce a negative width.
    value->setGeometry(x + kCaptionWidth, line * kLineHeight, std::max(20, width() - x - kCaptionWidth - 2),
                       kLineHeight);
    return value;
}

// Elides to the label's current width and font, so both have to be set before the call, as
// addField() does.
void SingleEventView::setFieldText(QLabel *label, const std::string &text) {
    // The whole (bounded) text stays in the tool tip; the label shows what
    // fits on its line.
    const QString full = fieldText(text);
    label->setToolTip(full.size() > 80 ? corvane::viewer::plainToolTip(full.left(512)) : QString());
    // Kept because the visible text may be shortened; refresh() compares against this copy to see
    // whether a value has changed.
    label->setProperty("fullText", full);
    // Screen readers read the caption with the value, not the caption alone.
    label->setAccessibleName(label->property("caption").toString() + QLatin1Char(' ') + full);
    label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, label->width()));
}

QLabel *SingleEventView::field(const char *name) const {
    return findChild<QLabel *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
}

void SingleEventView::build(const media::MediaObject &camera) {
    setAutoFillBackground(true);
    // Pictures side by side, each with its indicator until it arrives.
    for (int i = 0; i < imageCount_; ++i) {
        Slot slot;
        const QRect r(i * kImageWidth, 0, kImageWidth, kImageHeight);
        slot.image = new QLabel(this);
        slot.image->setObjectName(QStringLiteral("image%1").arg(i));
        slot.image->setGeometry(r);
        slot.image->setAlignment(Qt::AlignCenter);
        slot.activity = newActivityIndicator(this, r);
        slots_.push_back(slot);
    }
    QLabel *priority = addField("priority", tr("Priority:"), 0);
    setFieldText(priority, attribute("priority_name"));
    priority->setAutoFillBackground(true);
    QPalette p = priority->palette();
    p.setColor(QPalette::Window, colorByPriority(attribute("bgColor")));
    // Chosen from the label's own background, which can differ from the row's.
    p.setColor(QPalette::WindowText, textColorOn(p.color(QPalette::Window)));
    priority->setPalette(p);
    setFieldText(addField("device", tr("Device:"), 1),
                 attributeOf(camera.attributes, "NAME") + " #" + attribute("objId").substr(0, 4) + "...");
    setFieldText(addField("eventId", tr("Event ID:"), 2), attribute("eventId"));
    setFieldText(addField("time", tr("Time:"), 3), attribute("when"));
    qInfo("event id=%u, when: %s", event_.id, attribute("when").c_str());
    setFieldText(addField("duration", tr("Duration:"), 4), attribute("utc_from"));
    setFieldText(addField("message", tr("Message:"), 5), attribute("message"));
    setFieldText(addField("note", tr("Note:"), 6), attribute("note"));
    setFieldText(addField("source", tr("Source:"), 7), attribute("source"));
    // Recolours the labels that exist at this moment, so it has to come after the fields and
    // pictures are made.
    applyBackground(colorByPriority(attribute("bgColor")));

    // The buttons, transparent (and so not clickable) until the row is clicked.
    auto button = [this](const QString &text, const char *name, int index) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAccessibleName(text);
        const int w = 84;
        // Counts from the right edge: in a row 400 wide the buttons start at 136, 224 and 312,
        // which leaves 4 between them and at the edge.
        b->setGeometry(width() - (3 - index) * (w + 4), kImageHeight - 26, w, 24);
        setButtonAlpha(b, 0.0);
        // Tab reaches the buttons: they show as a click on the row shows them.
        corvane::viewer::onFocusIn(b, [this] {
            if (!bClicked_) showButtons(true);
        });
        return b;
    };
    clearButton_ = button(tr("Clear"), "clearButton", 0);
    acknowlegeButton_ = button(tr("Acknowledge"), "acknowlegeButton", 1);
    playButton_ = button(tr("Play"), "playButton", 2);
    connect(clearButton_, &QPushButton::clicked, this, [this] { setCleared(); });
    connect(acknowlegeButton_, &QPushButton::clicked, this, [this] { setAcknowleged(); });
    connect(playButton_, &QPushButton::clicked, this, [this] { startPlay(); });
    // Needs the buttons to exist; before that, setAckClearButtons() returns without doing
    // anything.
    setAckClearButtons(attribute("tagList"));

    // The camera whose video Play shows: the camera itself, or the digits
    // that begin the object's "ASSOCIATE" attribute.
    if (attributeOf(camera.attributes, "subtype") == "C") {
        viewObjID_ = attribute("objId");
    } else {
        const std::string &associate = attributeOf(camera.attributes, "ASSOCIATE");
        size_t digits = 0;
        while (digits < associate.size() && associate[digits] >= '0' && associate[digits] <= '9') ++digits;
        // An attribute that starts with "1234:" gives "1234"; one that is missing or does not
        // start with a digit gives an empty ID.
        viewObjID_ = associate.substr(0, digits);
    }

    tag_ = static_cast<int>(event_.id);
    setProperty("tag", tag_);
    // The thread reads these strings without a lock, so they are filled before it starts and not
    // changed later. refresh() replaces event_ but leaves this copy alone.
    snapshot_ = std::make_shared<SnapshotState>();
    snapshot_->objid = attribute("objId");
    snapshot_->from = attribute("from");
    snapshot_->when = attribute("when");
    snapshot_->length = attribute("length");
    snapshot_->imageCount = imageCount_;
    snapshot_->row = this;
    gLiveSnapshotThreads.fetch_add(1);
    std::thread(runSnapshotThread, snapshot_).detach();
}

void SingleEventView::applyBackground(const QColor &color) {
    background_ = color;
    QPalette p = palette();
    p.setColor(QPalette::Window, color);
    setPalette(p);
    QLabel *priority = field("priority");
    for (QLabel *label : findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        // The priority label keeps its own colours, set from the priority and not from the row.
        if (label == priority) continue;
        QPalette lp = label->palette();
        lp.setColor(QPalette::Window, color);
        lp.setColor(QPalette::WindowText, textColorOn(color));
        label->setPalette(lp);
        label->setAutoFillBackground(true);
    }
}

// Creates the opacity effect on first use and reuses it afterwards; the button owns it.
void SingleEventView::setButtonAlpha(QPushButton *b, double alpha) {
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(b->graphicsEffect());
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(b);
        b->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
    // A button nobody can see takes no clicks: they go to the row.
    b->setAttribute(Qt::WA_TransparentForMouseEvents, alpha <= 0.0);
}

// Changes only whether the buttons are enabled, not how opaque they are. Where they are on show,
// showButtons() has to run again for the look to follow. For a row without buttons it does
// nothing.
void SingleEventView::setAckClearButtons(const std::string &tags) {
    if (acknowlegeButton_ == nullptr) return;
    acknowlegeButton_->setEnabled(isRequiresAcknowledgment(tags) && !isAcknowleged(tags));
    clearButton_->setEnabled(isClearable(tags) && !isCleared(tags));
}

// Disabled buttons are shown faintly at 0.2 and enabled ones at 0.8, so the enabled state has to
// be settled before the call. Raising them puts them above the text fields they overlap.
void SingleEventView::showButtons(bool shown) {
    if (shown) {
        setButtonAlpha(acknowlegeButton_, acknowlegeButton_->isEnabled() ? 0.8 : 0.2);
        setButtonAlpha(clearButton_, clearButton_->isEnabled() ? 0.8 : 0.2);
        setButtonAlpha(playButton_, 0.8);
        for (QPushButton *b : {acknowlegeButton_, clearButton_, playButton_}) b->raise();
    } else {
        for (QPushButton *b : {acknowlegeButton_, clearButton_, playButton_}) setButtonAlpha(b, 0.0);
    }
    bClicked_ = shown;
}

// Updates only what differs, so an unchanged poll leaves the widgets as they are. The pictures are
// not fetched again. An empty row just keeps the new event.
void SingleEventView::refresh(const media::Event &event) {
    if (empty()) {
        event_ = event;
        return;
    }
    const std::string &tags = attributeOf(event.attributes, "tagList");
    const QColor color = colorByEventTags(tags);
    if (color != background_) applyBackground(color);
    setAckClearButtons(tags);
    QLabel *priority = field("priority");
    const std::string &priorityName = attributeOf(event.attributes, "priority_name");
    if (priority->property("fullText").toString() != fieldText(priorityName)) {
        QPalette p = priority->palette();
        p.setColor(QPalette::Window, colorByPriority(attributeOf(event.attributes, "priority_color")));
        p.setColor(QPalette::WindowText, textColorOn(p.color(QPalette::Window)));
        priority->setPalette(p);
        setFieldText(priority, priorityName);
    }
    const std::string &length = attributeOf(event.attributes, "length");
    if (field("duration")->property("fullText").toString() != fieldText(length))
        setFieldText(field("duration"), length);
    const std::string &note = attributeOf(event.attributes, "note");
    if (field("note")->property("fullText").toString() != fieldText(note)) setFieldText(field("note"), note);
    // Stored last, and needed even if nothing visible changed, because the actions and Play read
    // their attributes from event_.
    event_ = event;
}

void SingleEventView::setStillImage(int slot, const QImage &picture) {
    // The slot number comes from the snapshot thread's loop, so it is checked before it is used as
    // an index.
    if (slot < 0 || slot >= int(slots_.size())) return;
    Slot &s = slots_[size_t(slot)];
    QPixmap shown =
        picture.isNull() ? QPixmap(QStringLiteral(":/images/no-video.jpg")) : QPixmap::fromImage(picture);
    // Scaled to fit with its proportions kept, so a picture of another shape leaves bars, and the
    // label centres it.
    s.image->setPixmap(
        shown.scaled(kImageWidth, kImageHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    s.noVideo = picture.isNull();
    // Deleting null is harmless, so a second picture for the same slot works as well.
    delete s.activity;
    s.activity = nullptr;
    ++stillImagesShown_;
}

bool SingleEventView::slotSpinning(int slot) const {
    return slot >= 0 && slot < int(slots_.size()) && slots_[size_t(slot)].activity != nullptr;
}

bool SingleEventView::slotShowsNoVideo(int slot) const {
    return slot >= 0 && slot < int(slots_.size()) && slots_[size_t(slot)].noVideo;
}

// Takes the row out of sight at once and deletes it from the event loop, so code still running in
// the row can finish.
void SingleEventView::removeFromSuperview() {
    // The list forgets the finger on a row it removes; telling it here would
    // apply a held update in the middle of the list's own change.
    delete highlight_;
    // Cleared before hide(), because the Hide event goes through event(), which would end the
    // touch and call the list if a highlight were still there.
    highlight_ = nullptr;
    hide();
    deleteLater();
    if (snapshot_) {
        snapshot_->stop.store(true);
        std::lock_guard<std::mutex> lock(snapshot_->wakeMutex);
        snapshot_->wake.notify_all();
    }
}

// ---- touches ----------------------------------------------------------------

void SingleEventView::mousePressEvent(QMouseEvent *e) {
    // A highlight means that a touch is in progress. Refusing a second press keeps each
    // beginTouch() paired with one endTouch().
    if (e->button() != Qt::LeftButton || empty() || highlight_ != nullptr) return;
    touchStart_ = e->position().toPoint();
    // The list is not updated under a finger.
    if (list_) list_->beginTouch();
    highlight_ = new QWidget(this);
    highlight_->setObjectName(QStringLiteral("highlight"));
    highlight_->setProperty("tag", kHighlightTag);
    highlight_->setAttribute(Qt::WA_StyledBackground);
    highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
    highlight_->setStyleSheet(QStringLiteral("background: rgba(178, 178, 178, 178);"));
    highlight_->setGeometry(rect());
    highlight_->show();
    highlight_->raise();
}

void SingleEventView::mouseMoveEvent(QMouseEvent *e) {
    if (highlight_ == nullptr) return;
    // A drag ends the touch as cancelled, so the release that follows finds no highlight and does
    // not toggle the buttons.
    if ((e->position().toPoint() - touchStart_).manhattanLength() >= QApplication::startDragDistance())
        endTouch(true);
}

void SingleEventView::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton || highlight_ == nullptr) return;
    endTouch(false);
}

bool SingleEventView::event(QEvent *e) {
    // A release that may never come ends the touch as cancelled: a modal
    // window took the mouse grab, the window lost focus, the pointer left
    // the row, or the row was hidden. Otherwise the list would hold every
    // update and alarm until the next click on this row.
    switch (e->type()) {
        case QEvent::WindowBlocked:
        case QEvent::WindowDeactivate:
        case QEvent::Leave:
        case QEvent::Hide:
            if (highlight_ != nullptr) endTouch(true);
            break;
        default:
            break;
    }
    return QWidget::event(e);
}

// Clears the highlight before calling the list, which may apply held updates and hide this row;
// the Hide event then finds no touch to end a second time. A completed click toggles the buttons.
void SingleEventView::endTouch(bool cancelled) {
    delete highlight_;
    highlight_ = nullptr;
    if (list_) list_->endTouch();
    if (!cancelled) showButtons(!bClicked_);
}

// ---- actions ----------------------------------------------------------------

void SingleEventView::setAcknowleged() {
    setButtonAlpha(acknowlegeButton_, 0.2);
    // Disabled at once, so a second click can't send the same action while the answer is pending.
    // finishAction() restores the state on failure.
    acknowlegeButton_->setEnabled(false);
    sendEventAction("ack");
}

void SingleEventView::setCleared() {
    setButtonAlpha(clearButton_, 0.2);
    setButtonAlpha(acknowlegeButton_, 0.2);
    clearButton_->setEnabled(false);
    // Clearing also blocks acknowledging, so no "ack" can follow while the clear request is under
    // way.
    acknowlegeButton_->setEnabled(false);
    sendEventAction("clear");
}

void SingleEventView::sendEventAction(const std::string &action) {
    // The request goes through the session (its server, its token); the
    // answer comes back to the main thread.
    QPointer<SingleEventView> row(this);
    // Copied, because the task may run after the row and its event have gone. The task carries the
    // row pointer along but does not use it on its own thread.
    const std::string eventId = attribute("eventId");
    corvane::viewer::startPoolTask([row, action, eventId] {
        media::ResultStatus status;
        media::MediaClient::instance()->submitEventAction(&status, action, eventId);
        const int code = status.code;
        const std::string message = status.message;
        corvane::viewer::queueCall(mainThreadDispatcher(), [row, action, code, message] {
            if (row) row->finishAction(action, code, message);
        });
    });
}

// Runs on the main thread for each answer whose row still exists. Success changes nothing in the
// row; a failure undoes the early disabling and shows the message.
void SingleEventView::finishAction(const std::string &action, int code, const std::string &message) {
    ++actionAnswers_;
    if (code == 0) return;  // the next poll brings the new tags and colour
    ++actionFailures_;
    // Built for the log line only; the request itself has already been made by
    // submitEventAction().
    const std::string body =
        "name=" + action + "&parameters={\"eventid\":\"" + attribute("eventId") + "\"}&properties={}";
    fprintf(stderr, "Fail to submitAction: %s (postData: %s)\n", message.c_str(), body.c_str());
    // The row stays as it was: the buttons follow the event's tags again.
    setAckClearButtons(attribute("tagList"));
    // Visible buttons need their opacity worked out again from the restored enabled state; hidden
    // ones get it when they are next shown.
    if (bClicked_) showButtons(true);
    controller_->showAlert(tr("Error"), QString::fromStdString(message));
}

// Hides the buttons first, so they go away even if the times can't be read and nothing is played.
void SingleEventView::startPlay() {
    showButtons(false);
    const std::string &from = attribute("from");
    const std::string &length = attribute("length");
    fprintf(stderr, "event length=%s\n", length.c_str());
    long start = 0, span = 0;
    if (!parseLocalTime(from, &start) || !parseLength(length, &span)) return;
    // An event from 10:00:00 with length 00:01:30 plays up to 10:01:30. The ID is the one chosen
    // in build(), which may be that of an associated camera and not of the event's own object.
    controller_->playVideo(viewObjID_, start, start + span);
}
