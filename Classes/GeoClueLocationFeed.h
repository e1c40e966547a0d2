// A location provider for desktops that run the GeoClue service: a client
// object asked of the service's manager, named "corvane-viewer", asking for
// city accuracy, started while the location source is updating, stopped
// when updates stop. Each LocationUpdated signal names a new Location
// object whose latitude and longitude are read and fed to the source; the
// coordinates themselves are never logged.
//
// Every call is asynchronous and answered on the thread that owns this
// object (the main thread in the application): nothing here waits on the
// bus. A failure (no service, access refused by the service or its agent, a
// reply that does not parse) gives one log line and leaves the feed inert.
#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <functional>

class LocationSource;
class QDBusPendingCall;

class GeoClueLocationFeed : public QObject {
    Q_OBJECT
  public:
    static constexpr const char *kService = "org.freedesktop.GeoClue2";
    static constexpr const char *kDesktopId = "corvane-viewer";
    // GeoClue's accuracy levels run from 1 (country) to 8 (exact, satellite
    // receivers included). Positions only keep the program running in the
    // background and are never shown or sent, so the feed asks for the
    // coarsest level within three kilometres: 4, a city (the next coarser
    // one is a country).
    static constexpr unsigned kAccuracyCity = 4;

    // `bus` is the system bus in the application; tests give a private one.
    GeoClueLocationFeed(QDBusConnection bus, LocationSource &source, QObject *parent = nullptr);
    ~GeoClueLocationFeed() override;

    // Calls `done` on `context`'s thread with whether the service has an
    // owner or can be started on `bus`. Nothing is called when `context`
    // goes first.
    static void probe(QDBusConnection bus, QObject *context, std::function<void(bool)> done);

    enum class State { idle, gettingClient, starting, running, stopping, failed };
    State state() const { return state_; }
    // The service's client object; empty until the manager gave one.
    const QString &clientPath() const { return clientPath_; }

  private slots:
    void locationUpdated(const QDBusObjectPath &oldLocation, const QDBusObjectPath &newLocation);

  private:
    void start();
    void stop();
    void setClientProperty(const char *name, const QVariant &value, std::function<void()> next);
    void callClient(const char *method, std::function<void()> next);
    void readLocation(const QString &path);
    void fail(const QString &what, const QString &error);
    void onReply(const QDBusPendingCall &call, std::function<void(const QDBusPendingCall &)> next,
                 const QString &what);

    QDBusConnection bus_;
    LocationSource &source_;
    QString clientPath_;  // the client object, once the manager gave one
    State state_ = State::idle;
};
