// Alarm notifications over D-Bus: the test owns org.freedesktop.Notifications
// on a private session bus (the test runs under dbus-run-session) and sees
// an alarm's notification only while the viewer's window is not active;
// the badge (the count in the window title) goes up with it.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <atomic>
#include <mutex>

#include "Classes/DesktopNotification.h"
#include "Classes/ZelAppDelegate.h"
#include "EventsTestSupport.h"

using namespace viewer_test;
using namespace std::chrono_literals;

namespace {

// The notification service: records each Notify call and answers it.
// handleMessage runs on the D-Bus connection's own thread.
class NotificationListener : public QDBusVirtualObject {
  public:
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.Notifications") ||
            message.member() != QLatin1String("Notify"))
            return false;
        const QList<QVariant> args = message.arguments();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (args.size() == 8) bodies_ << args[4].toString();
        }
        count_.fetch_add(1);
        connection.send(message.createReply(QVariant::fromValue(uint(count_.load()))));
        return true;
    }
    QString introspect(const QString &) const override { return {}; }
    int count() const { return count_.load(); }
    QStringList bodies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

  private:
    std::atomic<int> count_{0};
    mutable std::mutex mutex_;  // guards bodies_; innermost
    QStringList bodies_;
};

class EventNotifications : public EventsTest {};

TEST_F(EventNotifications, AnAlarmIsPostedOnlyWhileTheWindowIsNotActive) {
    ensureApplication();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("listener"));
    ASSERT_TRUE(bus.isConnected()) << "no session bus: run under dbus-run-session";
    NotificationListener listener;
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &listener));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    addEvent(R"({"objid":"101","tags":[3,4]})");  // the first fill announces nothing
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    // Polling goes on at the covered pace while another window is in front.
    list->setPauses({kPause, kPause, kPause, kPause});
    QWidget *window = viewer().delegate->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(waitPolls(list, 1));

    // Active window: the alarm is announced (sound) but not posted.
    list->advanceClock(6s);
    addEvent(R"({"objid":"101","tags":[3]})");
    ASSERT_TRUE(waitFor([&] { return list->announcements() == 1; }));
    QTest::qWait(500);
    EXPECT_EQ(listener.count(), 0);
    EXPECT_EQ(viewer().delegate->applicationIconBadgeNumber(), 0);

    // Another window in front: the next alarm reaches the bus.
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(window->isActiveWindow());
    list->advanceClock(6s);
    addEvent(R"({"objid":"102","tags":[3,7]})");
    ASSERT_TRUE(waitFor([&] { return list->announcements() == 2; }));
    ASSERT_TRUE(waitFor([&] { return listener.count() == 1; }));
    EXPECT_EQ(listener.bodies(), QStringList{QStringLiteral("New ALERT event!")});
    EXPECT_EQ(viewer().delegate->applicationIconBadgeNumber(), 1);
    EXPECT_TRUE(window->windowTitle().endsWith(QStringLiteral("(1)"))) << window->windowTitle().toStdString();

    // Back in front: the badge is cleared.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_TRUE(waitFor([&] { return viewer().delegate->applicationIconBadgeNumber() == 0; }));
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

// A service that reads markup gets the text escaped: a server's text shows
// as it is, with no link or picture.
TEST(NotificationText, MarkupIsEscapedForAServiceThatReadsIt) {
    ensureApplication();
    class MarkupListener : public NotificationListener {
      public:
        bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
            if (message.member() == QLatin1String("GetCapabilities")) {
                connection.send(message.createReply(
                    QVariant::fromValue(QStringList{QStringLiteral("body"), QStringLiteral("body-markup")})));
                return true;
            }
            return NotificationListener::handleMessage(message, connection);
        }
    };
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("markup"));
    ASSERT_TRUE(bus.isConnected()) << "no session bus: run under dbus-run-session";
    MarkupListener listener;
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &listener));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    const QString texts[] = {QStringLiteral("<b>down</b> & <a href=\"http://127.0.0.1/\">why</a>"),
                             QStringLiteral("<img src=\"/etc/hostname\">")};
    for (const QString &text : texts) DesktopNotification::post(text);
    ASSERT_TRUE(waitFor([&] { return listener.count() == 2; }, 10000));
    EXPECT_EQ(listener.bodies(), (QStringList{texts[0].toHtmlEscaped(), texts[1].toHtmlEscaped()}));
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

}  // namespace
