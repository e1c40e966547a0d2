// The GeoClue provider against the real service on a private system bus
// (run_with_geoclue.sh): the feed asks for city accuracy, so the service
// answers from its network lookup (a stand-in whose answer this test
// writes) and never from the exact NMEA receiver this test also serves; the
// position reaches the location source and never the log; stopping updates
// stops the service's client; a bus without the service, or a service that
// refuses the application, gives one log line and no position; the
// application uses the service when no position file is set.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStringList>
#include <QTime>
#include <QTimer>
#include <atomic>
#include <cmath>


#include "Classes/GeoClueLocationFeed.h"
#include "Classes/LocationController.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;

namespace {

QString env(const char *name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

// A GPS receiver on a local socket: a fix sentence every 200 ms to every
// connected reader.
class NmeaReceiver {
  public:
    explicit NmeaReceiver(const QString &path) {
        QLocalServer::removeServer(path);
        listening = server_.listen(path);
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket *s = server_.nextPendingConnection()) readers_.append(s);
        });
        QObject::connect(&timer_, &QTimer::timeout, [this] { send(); });
        timer_.start(200);
    }
    // Degrees and minutes as the receiver gives them.
    void setPosition(const QByteArray &lat, char ns, const QByteArray &lon, char ew) {
        lat_ = lat, ns_ = ns, lon_ = lon, ew_ = ew;
    }
    bool listening = false;

  private:
    void send() {
        const QByteArray time = QTime::currentTime().toString(QStringLiteral("HHmmss.00")).toLatin1();
        const QByteArray body = "GPGGA," + time + "," + lat_ + "," + ns_ + "," + lon_ + "," + ew_ +
                                ",1,08,0.9,545.4,M,46.9,M,,";
        unsigned char sum = 0;
        for (char c : body) sum ^= static_cast<unsigned char>(c);
        const QByteArray sentence = "$" + body + "*" + QByteArray::number(sum, 16).toUpper().rightJustified(2, '0') + "\r\n";
        for (QLocalSocket *s : readers_)
            if (s->state() == QLocalSocket::ConnectedState) s->write(sentence);
    }
    QLocalServer server_;
    QTimer timer_;
    QList<QLocalSocket *> readers_;
    QByteArray lat_ = "4807.038", lon_ = "01131.000";
    char ns_ = 'N', ew_ = 'E';
};

// The answer of the service's network lookup, the source it uses at city
// accuracy. The service asks once and keeps the answer until its network
// changes, so it is one place for the whole program, written before the
// first client starts.
constexpr double kLookupLatitude = 52.52, kLookupLongitude = 13.405;
bool writeLookupAnswer() {
    QFile file(env("GEOCLUE_TEST_LOOKUP_FILE"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(QStringLiteral(R"({"location":{"lat":%1,"lng":%2},"accuracy":3000})")
                          .arg(kLookupLatitude, 0, 'f', 6)
                          .arg(kLookupLongitude, 0, 'f', 6)
                          .toUtf8()) > 0;
}

// One receiver for the program: the service keeps its connection to the
// socket while its NMEA source runs.
NmeaReceiver &theReceiver() {
    static NmeaReceiver *receiver = new NmeaReceiver(env("GEOCLUE_TEST_NMEA_SOCKET"));
    return *receiver;
}

// Counts the feed's log lines.
std::atomic<int> geolocationWarnings{0};
QString lastWarning;  // main thread only
QtMessageHandler previousHandler = nullptr;
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtWarningMsg && text.startsWith(QStringLiteral("geolocation:"))) {
        ++geolocationWarnings;
        lastWarning = text;
    }
    previousHandler(type, context, text);
}

class GeoClue : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApplication();
        if (env("GEOCLUE_TEST_BUS").isEmpty()) GTEST_SKIP() << "run through run_with_geoclue.sh";
        ASSERT_TRUE(writeLookupAnswer());
    }
};

QVariant clientProperty(QDBusConnection &bus, const QString &path, const QString &name) {
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.GeoClue2"), path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.GeoClue2.Client") << name;
    QDBusReply<QDBusVariant> reply = bus.call(get);
    return reply.isValid() ? reply.value().variant() : QVariant();
}

bool clientActive(QDBusConnection &bus, const QString &path) {
    return clientProperty(bus, path, QStringLiteral("Active")).toBool();
}

// Every message logged while it lives, whatever its level.
QStringList *loggedLines = nullptr;
QtMessageHandler handlerBeforeLog = nullptr;
void loggingHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    loggedLines->append(text);
    handlerBeforeLog(type, context, text);
}
class LogCapture {
  public:
    LogCapture() {
        loggedLines = &lines_;
        handlerBeforeLog = qInstallMessageHandler(loggingHandler);
    }
    ~LogCapture() {
        qInstallMessageHandler(handlerBeforeLog);
        loggedLines = nullptr;
    }
    // The first line that holds any of `needles`, or an empty text.
    QString lineWithAny(const QStringList &needles) const {
        for (const QString &line : lines_)
            for (const QString &n : needles)
                if (line.contains(n)) return line;
        return {};
    }

  private:
    QStringList lines_;
};

// The feed asks for city accuracy, so the service answers from its network
// lookup and leaves the satellite receiver alone: the position that reaches
// the source is the lookup's, never the receiver's exact one.
TEST_F(GeoClue, ServicePositionReachesTheSourceAndStopReleasesTheClient) {
    NmeaReceiver &receiver = theReceiver();
    ASSERT_TRUE(receiver.listening);
    QDBusConnection bus = QDBusConnection::connectToBus(env("GEOCLUE_TEST_BUS"), QStringLiteral("geoclue"));
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();

    bool present = false, answered = false;
    QObject context;
    GeoClueLocationFeed::probe(bus, &context, [&](bool p) { present = p, answered = true; });
    ASSERT_TRUE(waitFor([&] { return answered; }, 20000));
    EXPECT_TRUE(present);

    LogCapture log;
    LocationSource source;
    GeoClueLocationFeed feed(bus, source);
    QSignalSpy positions(&source, &LocationSource::positionUpdated);
    source.startUpdating();
    ASSERT_TRUE(waitFor([&] { return !positions.isEmpty(); }, 20000))
        << "state " << static_cast<int>(feed.state());
    EXPECT_NEAR(positions.first().at(0).toDouble(), kLookupLatitude, 1e-5);
    EXPECT_NEAR(positions.first().at(1).toDouble(), kLookupLongitude, 1e-5);
    EXPECT_EQ(feed.state(), GeoClueLocationFeed::State::running);
    EXPECT_TRUE(clientActive(bus, feed.clientPath()));
    // Three kilometres are enough: GeoClue's city level (4), not exact (8).
    EXPECT_EQ(clientProperty(bus, feed.clientPath(), QStringLiteral("RequestedAccuracyLevel")).toUInt(), 4u);
    EXPECT_EQ(GeoClueLocationFeed::kAccuracyCity, 4u);

    // Updates off: the service's client stops.
    source.stopUpdating();
    ASSERT_TRUE(waitFor([&] { return feed.state() == GeoClueLocationFeed::State::idle; }, 20000));
    EXPECT_FALSE(clientActive(bus, feed.clientPath()));

    // On again, the same client starts and reports again.
    positions.clear();
    source.startUpdating();
    ASSERT_TRUE(waitFor([&] { return !positions.isEmpty(); }, 20000));
    EXPECT_TRUE(clientActive(bus, feed.clientPath()));
    // Only the lookup's position came: the exact receiver stayed unused.
    for (const QList<QVariant> &p : positions) {
        EXPECT_NEAR(p.at(0).toDouble(), kLookupLatitude, 1e-5);
        EXPECT_NEAR(p.at(1).toDouble(), kLookupLongitude, 1e-5);
    }
    EXPECT_EQ(geolocationWarnings.load(), 0);
    // Where the user is never reaches the log.
    EXPECT_EQ(log.lineWithAny({QStringLiteral("52.52"), QStringLiteral("13.40")}), QString());
}

// Failures: a bus without the service, and a service that refuses this
// application. Each gives one log line, no position, and later starts (the
// background cycle restarts updates) stay quiet.
TEST_F(GeoClue, FailureLogsOnceAndFeedsNothing) {
    struct Case {
        const char *busVariable;
        bool present;  // what the probe answers
        const char *logged;
    } cases[] = {
        {"GEOCLUE_TEST_EMPTY_BUS", false, "GetClient failed"},
        {"GEOCLUE_TEST_REFUSING_BUS", true, "Start failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.busVariable);
        QDBusConnection bus = QDBusConnection::connectToBus(env(c.busVariable), QString::fromLatin1(c.busVariable));
        ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();

        bool present = !c.present, answered = false;
        QObject context;
        GeoClueLocationFeed::probe(bus, &context, [&](bool p) { present = p, answered = true; });
        ASSERT_TRUE(waitFor([&] { return answered; }, 20000));
        EXPECT_EQ(present, c.present);

        geolocationWarnings = 0;
        lastWarning.clear();
        previousHandler = qInstallMessageHandler(countingHandler);
        LocationSource source;
        GeoClueLocationFeed feed(bus, source);
        QSignalSpy positions(&source, &LocationSource::positionUpdated);
        source.startUpdating();
        const bool failed = waitFor([&] { return feed.state() == GeoClueLocationFeed::State::failed; }, 20000);
        source.stopUpdating();
        source.startUpdating();
        waitFor([] { return false; }, 500);
        qInstallMessageHandler(previousHandler);
        EXPECT_TRUE(failed) << "state " << static_cast<int>(feed.state());
        EXPECT_EQ(geolocationWarnings.load(), 1);
        EXPECT_TRUE(lastWarning.contains(QString::fromLatin1(c.logged))) << lastWarning.toStdString();
        EXPECT_TRUE(positions.isEmpty());
    }
}

// The application's choice: no position file set and the service on the
// system bus, so the delegate's feed gives the controller's source positions
// in the background and releases the service's client in the foreground.
TEST_F(GeoClue, DelegateUsesTheServiceWithoutAPositionFile) {
    // The system bus of this process is the private one (it connects on
    // first use, which is the delegate's).
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("GEOCLUE_TEST_BUS"));
    LogCapture log;
    TempDir dir;
    LaunchedViewer viewer(dir.path());
    ASSERT_TRUE(waitFor([&] { return viewer.delegate->geoClueFeed() != nullptr; }, 20000));
    GeoClueLocationFeed &feed = *viewer.delegate->geoClueFeed();
    QSignalSpy positions(viewer.delegate->locationSource(), &LocationSource::positionUpdated);

    viewer.delegate->applicationDidEnterBackground();
    ASSERT_TRUE(waitFor([&] { return !positions.isEmpty(); }, 20000))
        << "state " << static_cast<int>(feed.state());
    EXPECT_NEAR(positions.last().at(0).toDouble(), kLookupLatitude, 1e-5);
    EXPECT_NEAR(positions.last().at(1).toDouble(), kLookupLongitude, 1e-5);
    // Neither the feed nor the location controller logs the position.
    EXPECT_EQ(log.lineWithAny({QStringLiteral("52.52"), QStringLiteral("13.40")}), QString());

    viewer.delegate->applicationDidBecomeActive();
    ASSERT_TRUE(waitFor([&] { return feed.state() == GeoClueLocationFeed::State::idle; }, 20000));
    QDBusConnection bus = QDBusConnection::systemBus();
    EXPECT_FALSE(clientActive(bus, feed.clientPath()));
}

}  // namespace
