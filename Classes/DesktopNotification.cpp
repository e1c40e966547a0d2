#include "Classes/DesktopNotification.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QVariantMap>
#include <utility>

namespace {

int gPosted = 0;
bool gFailureLogged = false;

void logFailureOnce(const QString &why) {
    if (gFailureLogged) return;
    gFailureLogged = true;
    qWarning().noquote() << "desktop notifications are not available:" << why;
}

// Whether the service reads markup in the body: then the text, which may be
// a server's, is escaped so that it shows as it is (no link, no picture).
// Asked once, without waiting; texts posted meanwhile wait for the answer.
enum class Markup { unknown, asking, yes, no };
Markup gMarkup = Markup::unknown;
QStringList gWaiting;

void send(QDBusConnection bus, const QString &text, bool markup) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout (-1: the server's default). The default sound is asked
    // for through the standard hint.
    QVariantMap hints;
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    const QString body = markup ? text.toHtmlEscaped() : text;
    call << QApplication::applicationName() << uint(0) << QString() << QApplication::applicationName() << body
         << QStringList() << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) logFailureOnce(reply.error().message());
        w->deleteLater();
    });
}

void askCapabilities(QDBusConnection bus) {
    gMarkup = Markup::asking;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [bus](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> reply = *w;
        // A service that does not answer shows bodies as they are (or is
        // not there); the next post asks again, as a service may start.
        const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        gMarkup = reply.isError() ? Markup::unknown : markup ? Markup::yes : Markup::no;
        const QStringList waiting = std::exchange(gWaiting, {});
        for (const QString &text : waiting) send(bus, text, markup);
        w->deleteLater();
    });
}

}  // namespace

void DesktopNotification::post(const QString &text) {
    qInfo().noquote() << "notification:" << text;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logFailureOnce(bus.lastError().message());
        return;
    }
    ++gPosted;
    if (gMarkup == Markup::yes || gMarkup == Markup::no) {
        send(bus, text, gMarkup == Markup::yes);
        return;
    }
    gWaiting << text;
    if (gMarkup == Markup::unknown) askCapabilities(bus);
}

int DesktopNotification::postedCount() {
    return gPosted;
}
