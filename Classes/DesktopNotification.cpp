#include "Classes/DesktopNotification.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QVariantMap>

namespace {

int gPosted = 0;
bool gFailureLogged = false;

void logFailureOnce(const QString &why) {
    if (gFailureLogged) return;
    gFailureLogged = true;
    qWarning().noquote() << "desktop notifications are not available:" << why;
}

}  // namespace

void DesktopNotification::post(const QString &text) {
    qInfo().noquote() << "notification:" << text;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logFailureOnce(bus.lastError().message());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout (-1: the server's default). The default sound is asked
    // for through the standard hint.
    QVariantMap hints;
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    call << QApplication::applicationName() << uint(0) << QString() << QApplication::applicationName() << text
         << QStringList() << hints << int(-1);
    ++gPosted;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) logFailureOnce(reply.error().message());
        w->deleteLater();
    });
}

int DesktopNotification::postedCount() {
    return gPosted;
}
