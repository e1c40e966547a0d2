// The tray icon carries the alarm badge. The test plays the desktop's tray
// host: it owns org.kde.StatusNotifierWatcher on a private session bus (the
// test runs under dbus-run-session, on an X server, since Qt's offscreen
// platform has no tray), takes the viewer's item when it registers, and
// reads the item's tooltip and icon over the bus as a tray would.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTest>
#include <QThread>
#include <mutex>
#include <utility>
#include <vector>

#include "Classes/TrayBadge.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");

// The watcher: records the items that register and answers the property
// reads a client makes before it registers. Messages are handled on the
// object's thread, which must not be the viewer's: the viewer asks the
// watcher with blocking calls from its main thread.
class TrayHost : public QDBusVirtualObject {
  public:
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QList<QVariant> args = message.arguments();
        if (message.member() == QLatin1String("Introspect")) {
            connection.send(message.createReply(QStringLiteral("<node>") + introspect(message.path()) +
                                                QStringLiteral("</node>")));
            return true;
        }
        if (message.interface() == kWatcher && message.member() == QLatin1String("RegisterStatusNotifierItem")) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Items register by path or by service name; a path belongs
                // to the sender's connection.
                QString item = args.value(0).toString();
                items_ << (item.startsWith(QLatin1Char('/')) ? message.service() : item);
            }
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == kWatcher && message.member() == QLatin1String("RegisterStatusNotifierHost")) {
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get") && args.value(0).toString() == kWatcher) {
            const QString name = args.value(1).toString();
            QVariant value;
            if (name == QLatin1String("IsStatusNotifierHostRegistered")) value = true;
            if (name == QLatin1String("ProtocolVersion")) value = 0;
            if (name == QLatin1String("RegisteredStatusNotifierItems")) value = items();
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        return false;
    }
    QString introspect(const QString &) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }
    QStringList items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

  private:
    mutable std::mutex mutex_;  // guards items_; innermost
    QStringList items_;
};

// A call to the viewer's item, answered by the viewer's main thread: the
// event loop runs while the answer is awaited.
QDBusMessage callItem(QDBusConnection &bus, const QString &service, const QString &interface,
                      const QString &member, const QList<QVariant> &args) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"), interface, member);
    call.setArguments(args);
    QDBusPendingCall pending = bus.asyncCall(call, 10000);
    waitFor([&] { return pending.isFinished(); }, 15000);
    return pending.reply();
}

QDBusArgument itemProperty(QDBusConnection &bus, const QString &service, const QString &name) {
    QDBusMessage reply = callItem(bus, service, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {kItem, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(reply.arguments().first()).variant());
}

// An array of icon pixmaps, (width, height, ARGB bytes) each: width and bytes.
std::vector<std::pair<int, QByteArray>> readPixmaps(const QDBusArgument &arg) {
    std::vector<std::pair<int, QByteArray>> pixmaps;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
        pixmaps.emplace_back(w, data);
    }
    arg.endArray();
    return pixmaps;
}

// The tooltip's title (the ToolTip property is (icon name, pixmaps, title,
// text)).
QString toolTipTitle(QDBusConnection &bus, const QString &service) {
    const QDBusArgument arg = itemProperty(bus, service, QStringLiteral("ToolTip"));
    if (arg.currentType() != QDBusArgument::StructureType) return QStringLiteral("<no tooltip>");
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    readPixmaps(arg);
    arg >> title >> text;
    arg.endStructure();
    return title;
}

// The pixels of the item's largest icon.
QByteArray iconPixels(QDBusConnection &bus, const QString &service) {
    const QDBusArgument arg = itemProperty(bus, service, QStringLiteral("IconPixmap"));
    if (arg.currentType() != QDBusArgument::ArrayType) return {};
    QByteArray largest;
    int largestWidth = 0;
    for (const auto &[width, data] : readPixmaps(arg)) {
        if (width > largestWidth) {
            largestWidth = width;
            largest = data;
        }
    }
    return largest;
}

TEST(TrayBadge, TheTrayIconCarriesTheCountAndBringsTheWindowBack) {
    ensureApplication();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-host"));
    ASSERT_TRUE(bus.isConnected()) << "no session bus: run under dbus-run-session";
    TrayHost host;
    QThread hostThread;
    hostThread.start();
    host.moveToThread(&hostThread);
    struct Stop {
        QThread &thread;
        ~Stop() {
            thread.quit();
            thread.wait();
        }
    } stop{hostThread};
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &host));
    ASSERT_TRUE(bus.registerService(kWatcher));

    TempDir dir;
    LaunchedViewer v(dir.path());
    TrayBadge *tray = v.delegate->trayBadge();
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(tray->shown()) << "the tray host was not seen";
    ASSERT_TRUE(waitFor([&] { return !host.items().isEmpty(); })) << "the icon never registered";
    const QString item = host.items().first();
    const QString title = QApplication::applicationName();

    EXPECT_EQ(toolTipTitle(bus, item), title);
    const QByteArray plain = iconPixels(bus, item);
    ASSERT_FALSE(plain.isEmpty());

    // Counts from the badge reach the tray: in the tooltip and on the icon.
    v.delegate->setApplicationIconBadgeNumber(3);
    EXPECT_TRUE(waitFor([&] { return toolTipTitle(bus, item) == title + QStringLiteral(" (3)"); }))
        << toolTipTitle(bus, item).toStdString();
    const QByteArray three = iconPixels(bus, item);
    EXPECT_NE(three, plain) << "no count painted on the icon";
    v.delegate->setApplicationIconBadgeNumber(0);
    EXPECT_TRUE(waitFor([&] { return toolTipTitle(bus, item) == title; }));
    EXPECT_EQ(iconPixels(bus, item), plain);

    // Activating the icon brings a hidden window back.
    QWidget *window = v.delegate->window();
    window->hide();
    ASSERT_FALSE(window->isVisible());
    QDBusMessage reply = callItem(bus, item, kItem, QStringLiteral("Activate"), {0, 0});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(waitFor([&] { return window->isVisible(); }));

    bus.unregisterService(kWatcher);
    bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
}

}  // namespace
