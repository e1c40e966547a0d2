/*
 * Turns a wanted on/off setting into Inhibit and UnInhibit calls on the session bus. The service
 * answers Inhibit with a cookie that UnInhibit must hand back, so wanted_ records the latest
 * request while pending_ and cookie_ track what the service has been asked and has granted.
 */
#include "Classes/IdleInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>

namespace {
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
}  // namespace

void IdleInhibitor::setIdleTimerDisabled(bool disabled) {
    if (disabled == wanted_) return;
    wanted_ = disabled;
    if (!disabled) {
        release();
        return;
    }
    // With a call under way its reply settles the matter, so no second inhibition is taken whose
    // cookie would overwrite the first.
    if (pending_ || cookie_ != 0) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (!failureLogged_) qInfo() << "the screen may blank while streaming: no session bus";
        failureLogged_ = true;
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    call << QStringLiteral("corvane-viewer") << QStringLiteral("Streaming video");
    pending_ = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        pending_ = false;
        QDBusPendingReply<quint32> reply = *w;
        if (reply.isError()) {
            if (!failureLogged_)
                qInfo().noquote() << "the screen may blank while streaming:" << reply.error().message();
            failureLogged_ = true;
            return;
        }
        // For example, on then off before the reply: release() found cookie_ at 0 and sent
        // nothing, so the cookie arriving now is given back here.
        cookie_ = reply.value();
        // Stream mode may have ended while the call was under way.
        if (!wanted_) release();
    });
}

void IdleInhibitor::release() {
    if (cookie_ == 0) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
    call << cookie_;
    QDBusConnection::sessionBus().asyncCall(call);
    // Cleared so that a repeated release sends nothing and the next request inhibits afresh.
    cookie_ = 0;
}
