// The palette follows the desktop's colour scheme. The test plays the
// desktop portal: it owns org.freedesktop.portal.Desktop on a private
// session bus (the test runs under dbus-run-session), answers the settings
// reads with the scheme it is told, and announces changes as the portal
// does. The portal object answers on its own thread, as a separate process
// would.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QTreeWidget>
#include <atomic>

#include "Classes/ColorScheme.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;

namespace {

const QString kPortal = QLatin1String(ColorScheme::kPortalService);
const QString kPath = QLatin1String(ColorScheme::kPortalPath);
const QString kSettings = QLatin1String(ColorScheme::kSettingsInterface);

class Portal : public QDBusVirtualObject {
  public:
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() == QLatin1String("Introspect")) {
            connection.send(message.createReply(QStringLiteral("<node>") + introspect(message.path()) +
                                                QStringLiteral("</node>")));
            return true;
        }
        if (message.interface() != kSettings || message.member() != QLatin1String("Read")) return false;
        reads.fetch_add(1);
        const QList<QVariant> args = message.arguments();
        if (args.value(0).toString() != QLatin1String("org.freedesktop.appearance") ||
            args.value(1).toString() != QLatin1String("color-scheme")) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // Read answers a variant holding a variant (ReadOne drops the outer
        // one).
        const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load())));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
        return true;
    }
    QString introspect(const QString &) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.portal.Settings\">"
            "<method name=\"Read\"><arg name=\"namespace\" type=\"s\" direction=\"in\"/>"
            "<arg name=\"key\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/>"
            "</method><signal name=\"SettingChanged\"><arg name=\"namespace\" type=\"s\"/>"
            "<arg name=\"key\" type=\"s\"/><arg name=\"value\" type=\"v\"/></signal></interface>");
    }

    std::atomic<uint> scheme{0};  // what Read answers
    std::atomic<int> reads{0};    // Read calls answered
};

QDBusMessage settingChanged(uint scheme) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kSettings, QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
    return signal;
}

bool paletteIsDark() {
    return QApplication::palette().color(QPalette::Window).lightness() < 100 &&
           QApplication::palette().color(QPalette::WindowText).lightness() > 155;
}

bool windowIsDark(QWidget *window) {
    return window->palette().color(QPalette::Window).lightness() < 100;
}

// One stored server, the current one, so that the list shows a row in the
// current server's colour. Nothing listens on its port: nothing logs in.
void storeCurrentServer(const std::filesystem::path &dir) {
    namespace platform = corvane::platform;
    platform::UserDefaults defaults(dir);
    ASSERT_TRUE(defaults.load().ok());
    auto store = platform::makeMemoryCredentialStore("seed");
    platform::ServerSettings servers(defaults, *store);
    platform::ServerEdit edit;
    edit.address = "127.0.0.1";
    edit.user = "admin";
    edit.port = "9";
    ASSERT_TRUE(servers.storeServer(std::nullopt, edit).ok());
    ASSERT_TRUE(servers.selectServer("127.0.0.1").ok());
}

// Every row of the servers list reads on its background: the section
// titles and the current server (colours of their own) on the list's base,
// the About row on its fixed light grey.
void expectServersListReadable(QWidget *window, const char *palette) {
    auto *list = window->findChild<QTreeWidget *>(QStringLiteral("serversTable"));
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->topLevelItemCount(), 2);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        const QBrush back = item->background(0), text = item->foreground(0);
        const QColor backColour = back.style() == Qt::NoBrush ? list->palette().color(QPalette::Base) : back.color();
        const QColor textColour = text.style() == Qt::NoBrush ? list->palette().color(QPalette::Text) : text.color();
        EXPECT_GE(contrast(textColour, backColour), 4.5)
            << palette << " palette, row " << i << " \"" << item->text(0).toStdString() << "\": "
            << textColour.name().toStdString() << " on " << backColour.name().toStdString();
    }
}

// No portal on the bus: the viewer starts, nothing waits, the palette stays
// light. Runs first, before the portal owns its name.
TEST(ColorScheme, WithoutPortalThePaletteStaysLight) {
    ensureApplication();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus: run under dbus-run-session";
    const QColor lightWindow = QApplication::palette().color(QPalette::Window);
    TempDir dir;
    LaunchedViewer v(dir.path());
    QTest::qWait(500);
    EXPECT_FALSE(v.delegate->colorScheme()->isDark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), lightWindow);
    EXPECT_FALSE(paletteIsDark());
}

TEST(ColorScheme, ThePaletteFollowsThePortal) {
    ensureApplication();
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal"));
    ASSERT_TRUE(bus.isConnected()) << "no session bus: run under dbus-run-session";
    Portal portal;
    portal.scheme = 1;
    QThread portalThread;
    portalThread.start();
    portal.moveToThread(&portalThread);
    struct Stop {
        QThread &thread;
        ~Stop() {
            thread.quit();
            thread.wait();
        }
    } stop{portalThread};
    ASSERT_TRUE(bus.registerVirtualObject(kPath, &portal));
    ASSERT_TRUE(bus.registerService(kPortal));

    TempDir dir;
    storeCurrentServer(dir.path());
    LaunchedViewer v(dir.path());
    QWidget *window = v.delegate->window();
    // Prefer dark at start: the whole application turns dark.
    EXPECT_TRUE(waitFor([&] { return v.delegate->colorScheme()->isDark() && paletteIsDark(); }));
    EXPECT_TRUE(waitFor([&] { return windowIsDark(window); })) << window->palette().color(QPalette::Window).name().toStdString();
    expectServersListReadable(window, "dark");

    // A SettingChanged from another program is only a reason to ask the
    // portal again; the portal still prefers dark, so dark it stays.
    {
        QDBusConnection other =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other-program"));
        ASSERT_TRUE(other.isConnected());
        const int readsBefore = portal.reads.load();
        ASSERT_TRUE(other.send(settingChanged(2)));
        EXPECT_TRUE(waitFor([&] { return portal.reads.load() > readsBefore; }));
        QTest::qWait(300);  // the reply has come back
        EXPECT_TRUE(paletteIsDark());
        QDBusConnection::disconnectFromBus(QStringLiteral("other-program"));
    }

    // The portal announces light: the palette turns light again, live.
    portal.scheme = 2;
    ASSERT_TRUE(bus.send(settingChanged(2)));
    EXPECT_TRUE(waitFor([&] { return !v.delegate->colorScheme()->isDark() && !paletteIsDark(); }));
    EXPECT_TRUE(waitFor([&] { return !windowIsDark(window); }));
    expectServersListReadable(window, "light");

    // Dark again, then "no preference" is light.
    portal.scheme = 1;
    ASSERT_TRUE(bus.send(settingChanged(1)));
    EXPECT_TRUE(waitFor([&] { return paletteIsDark(); }));
    portal.scheme = 0;
    ASSERT_TRUE(bus.send(settingChanged(0)));
    EXPECT_TRUE(waitFor([&] { return !paletteIsDark(); }));

    bus.unregisterService(kPortal);
}

}  // namespace
