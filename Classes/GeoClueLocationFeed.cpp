/*
 * Drives a GeoClue client over D-Bus as a chain of asynchronous calls, each sent from the reply to
 * the one before. The source's start and stop signals move state_, which decides whether a request
 * acts now or is picked up by a reply still under way. The first start obtains the client,
 * subscribes to its signal and sets its properties before Start; later starts reuse the client.
 * Location signals then lead to a property read, a range check and a feed to the source. An error
 * in the control calls ends in the failed state, while a failed location read is only logged.
 */
#include "Classes/GeoClueLocationFeed.h"

#include "Classes/LocationController.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>
#include <QVariantMap>
#include <cmath>

namespace {

constexpr const char *kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char *kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char *kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char *kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";

// Calls `next` with the finished call on `context`'s thread; dropped with
// `context`.
void whenFinished(const QDBusPendingCall &call, QObject *context,
                  std::function<void(const QDBusPendingCall &)> next) {
    // As a child of context the watcher is destroyed with it, so next cannot run on a context that
    // has gone.
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [next = std::move(next)](QDBusPendingCallWatcher *w) {
                         // The watcher is still emitting its own signal and next reads it below,
                         // so it is deleted later, not here.
                         w->deleteLater();
                         next(*w);
                     });
}

}  // namespace

GeoClueLocationFeed::GeoClueLocationFeed(QDBusConnection bus, LocationSource &source, QObject *parent)
    : QObject(parent), bus_(std::move(bus)), source_(source) {
    // Queued: the controller is still inside its own call when it starts
    // updates.
    connect(&source_, &LocationSource::updatesStarted, this, &GeoClueLocationFeed::start, Qt::QueuedConnection);
    connect(&source_, &LocationSource::updatesStopped, this, &GeoClueLocationFeed::stop, Qt::QueuedConnection);
    // A source that was already updating sent its signal before the connection above existed, so
    // the start is queued by hand.
    if (source_.updating()) QMetaObject::invokeMethod(this, &GeoClueLocationFeed::start, Qt::QueuedConnection);
}

// Stop is sent only in the two states where a Start has gone out and no Stop has followed. In
// both, clientPath_ is already set.
GeoClueLocationFeed::~GeoClueLocationFeed() {
    // The service drops the client with this connection anyway; a Stop that
    // nobody waits for releases the receiver sooner when the bus stays.
    if ((state_ == State::running || state_ == State::starting) && bus_.isConnected())
        bus_.asyncCall(QDBusMessage::createMethodCall(kService, clientPath_, kClientInterface, QStringLiteral("Stop")));
}

// Asks two questions in turn: does the name have an owner, and if not, can the bus start it.
// Without a usable connection done runs before this function returns; otherwise it runs from a
// reply, so callers must cope with both.
void GeoClueLocationFeed::probe(QDBusConnection bus, QObject *context, std::function<void(bool)> done) {
    if (!bus.isConnected() || !bus.interface()) {
        done(false);
        return;
    }
    const QString service = QString::fromLatin1(kService);
    whenFinished(bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), service), context,
                 [bus, context, service, done](const QDBusPendingCall &call) {
                     QDBusPendingReply<bool> owned = call;
                     // An error reply is treated like "no owner" and falls through to the second
                     // question.
                     if (owned.isValid() && owned.value()) {
                         done(true);
                         return;
                     }
                     // Not running: a system bus starts it on the first call
                     // when it is installed.
                     whenFinished(bus.interface()->asyncCall(QStringLiteral("ListActivatableNames")), context,
                                  [service, done](const QDBusPendingCall &listed) {
                                      QDBusPendingReply<QStringList> names = listed;
                                      done(names.isValid() && names.value().contains(service));
                                  });
                 });
}

// The failed state is final: start() refuses to leave it and onReply() drops the replies that come
// after, so one failure gives one line in the log.
void GeoClueLocationFeed::fail(const QString &what, const QString &error) {
    state_ = State::failed;
    qWarning().noquote() << "geolocation:" << what << "failed:" << error << "- no location source";
}

// Wraps whenFinished() for the calls the feed depends on: next runs only on a successful reply,
// and an error reply moves the feed to failed, with what naming the step in the log.
void GeoClueLocationFeed::onReply(const QDBusPendingCall &call,
                                  std::function<void(const QDBusPendingCall &)> next, const QString &what) {
    whenFinished(call, this, [this, next = std::move(next), what](const QDBusPendingCall &done) {
        if (state_ == State::failed) return;
        if (done.isError()) {
            fail(what, done.error().name() + QStringLiteral(": ") + done.error().message());
            return;
        }
        next(done);
    });
}

void GeoClueLocationFeed::setClientProperty(const char *name, const QVariant &value, std::function<void()> next) {
    // Properties.Set takes the interface name, the property name and a variant. The QDBusVariant
    // wrapper makes the last argument a variant on the wire instead of the bare value.
    QDBusMessage set = QDBusMessage::createMethodCall(kService, clientPath_, kProperties, QStringLiteral("Set"));
    set << QString::fromLatin1(kClientInterface) << QString::fromLatin1(name) << QVariant::fromValue(QDBusVariant(value));
    onReply(bus_.asyncCall(set), [next = std::move(next)](const QDBusPendingCall &) { next(); },
            QStringLiteral("setting %1").arg(QString::fromLatin1(name)));
}

void GeoClueLocationFeed::callClient(const char *method, std::function<void()> next) {
    onReply(bus_.asyncCall(QDBusMessage::createMethodCall(kService, clientPath_, kClientInterface,
                                                          QString::fromLatin1(method))),
            [next = std::move(next)](const QDBusPendingCall &) { next(); }, QString::fromLatin1(method));
}

void GeoClueLocationFeed::start() {
    // The request was queued, so updates may have stopped again before it runs; the source is
    // asked for its present state.
    if (state_ == State::failed || !source_.updating()) return;
    if (state_ == State::running || state_ == State::starting || state_ == State::gettingClient) return;
    if (state_ == State::stopping) {
        // Started again before the service answered the Stop: the answer
        // starts it again (see stop()).
        return;
    }
    if (!bus_.isConnected()) {
        fail(QStringLiteral("connecting to the bus"), bus_.lastError().message());
        return;
    }
    // Shared by both ways into Start, the reused client and the new one. It is copied into the
    // reply handlers because it must outlive this call.
    auto begin = [this] {
        // Set before the call goes out, so that a location signal arriving ahead of the Start
        // reply is accepted by locationUpdated().
        state_ = State::starting;
        callClient("Start", [this] {
            // Must come before stop(), which does nothing in any state but running.
            state_ = State::running;
            // Updates stopped while the service was starting the client.
            if (!source_.updating()) stop();
        });
    };
    // A known client is already subscribed and has its properties set, so a restart goes straight
    // to Start.
    if (!clientPath_.isEmpty()) {
        begin();
        return;
    }
    // Stays in force until begin() runs, through both property calls, so a second start()
    // meanwhile does not ask for another client. If updates stop in this time, stop() does
    // nothing; Start still goes out and its reply then sends the Stop.
    state_ = State::gettingClient;
    onReply(
        bus_.asyncCall(QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface,
                                                      QStringLiteral("GetClient"))),
        [this, begin](const QDBusPendingCall &call) {
            QDBusPendingReply<QDBusObjectPath> reply = call;
            if (!reply.isValid() || reply.value().path().isEmpty()) {
                fail(QStringLiteral("GetClient"), QStringLiteral("no client path in the reply"));
                return;
            }
            // Stored before the subscription and the property calls, which address the client by
            // this path.
            clientPath_ = reply.value().path();
            // The signal is taken from the service's owner and this client
            // object only.
            if (!bus_.connect(kService, clientPath_, kClientInterface, QStringLiteral("LocationUpdated"), this,
                              SLOT(locationUpdated(QDBusObjectPath, QDBusObjectPath)))) {
                fail(QStringLiteral("subscribing to LocationUpdated"), bus_.lastError().message());
                return;
            }
            // The order matters: each property is set in the reply to the previous call, and Start
            // goes last, when the service knows who asks and how precisely.
            setClientProperty("DesktopId", QString::fromLatin1(kDesktopId), [this, begin] {
                setClientProperty("RequestedAccuracyLevel", QVariant::fromValue(kAccuracyCity), begin);
            });
        },
        QStringLiteral("GetClient"));
}

// Acts only from running. During starting the Start reply checks the source and calls back here,
// and a source that is updating again by the time this queued call runs keeps its client.
void GeoClueLocationFeed::stop() {
    if (state_ != State::running || source_.updating()) return;
    state_ = State::stopping;
    callClient("Stop", [this] {
        // Back to idle first, since start() returns at once while the state is stopping. Updates
        // on, off and on again thus give Start, Stop, Start, each sent after the last was
        // answered.
        state_ = State::idle;
        if (source_.updating()) start();
    });
}

// Signals that arrive once a Stop has been sent are dropped. Only the new location's path is used.
void GeoClueLocationFeed::locationUpdated(const QDBusObjectPath &, const QDBusObjectPath &newLocation) {
    if (state_ != State::running && state_ != State::starting) return;
    readLocation(newLocation.path());
}

void GeoClueLocationFeed::readLocation(const QString &path) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("GetAll"));
    get << QString::fromLatin1(kLocationInterface);
    // A location object that went before its properties were read is not a
    // failure of the feed: the next update names a new one.
    whenFinished(bus_.asyncCall(get), this, [this, path](const QDBusPendingCall &call) {
        QDBusPendingReply<QVariantMap> reply = call;
        if (!reply.isValid()) {
            qWarning().noquote() << "geolocation: reading" << path << "failed:" << reply.error().message();
            return;
        }
        const QVariantMap values = reply.value();
        // A missing property converts to 0 with the flag false, so the flags keep an absent
        // latitude from passing as the equator.
        bool okLat = false, okLon = false;
        const double latitude = values.value(QStringLiteral("Latitude")).toDouble(&okLat);
        const double longitude = values.value(QStringLiteral("Longitude")).toDouble(&okLon);
        // The limits themselves are valid: 90 passes and 90.5 does not. NaN compares false with
        // any limit, hence the separate finiteness test.
        if (!okLat || !okLon || !std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
            std::fabs(longitude) > 180) {
            qWarning().noquote() << "geolocation: location without a valid latitude and longitude at" << path;
            return;
        }
        // Where the user is stays out of the log; how well it is known does not.
        bool okAccuracy = false;
        const double accuracy = values.value(QStringLiteral("Accuracy")).toDouble(&okAccuracy);
        if (okAccuracy)
            qDebug("geolocation: position received (accuracy %.0f m)", accuracy);
        else
            qDebug("geolocation: position received");
        source_.feed(latitude, longitude);
    });
}
