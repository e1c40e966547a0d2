/*
 * Keeps the application's palette in step with the desktop portal's colour scheme without blocking
 * the main thread. start() subscribes to the change signal and sends a first read; each matching
 * signal sends another. A reply goes through readFinished(), which drops outdated ones, and
 * preferenceFromValue() to apply(), which sets the palette and emits changed(). A failed read
 * counts as "no preference" and so leads to the light palette.
 */
#include "Classes/ColorScheme.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>

namespace {
// A portal that stays silent this long yields an error reply, which readFinished() handles like
// any other failure.
constexpr int kReadTimeoutMs = 5000;
}

ColorScheme::ColorScheme(QDBusConnection bus, QObject *parent)
    : QObject(parent), bus_(std::move(bus)), lightPalette_(originalPalette()) {}

QPalette ColorScheme::originalPalette() {
    // Taken once, before any scheme was applied: a later object (a second
    // window in the same process) must not take the dark palette for light.
    static const QPalette original = QApplication::palette();
    return original;
}

void ColorScheme::start() {
    // Returning here leaves the palette untouched, and changed() is not emitted.
    if (!bus_.isConnected()) {
        qInfo("colour scheme: no session bus - light palette");
        return;
    }
    // No service name: a named sender would make Qt look its owner up with
    // a blocking call. The handler reads the value from the portal itself.
    if (!bus_.connect(QString(), QLatin1String(kPortalPath), QLatin1String(kSettingsInterface),
                      QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage))))
        qWarning("colour scheme: cannot listen for changes of the desktop's scheme");
    // Reading after subscribing closes a gap: a change between an earlier read and the
    // subscription would go unnoticed. It runs even if subscribing failed, so the scheme at start
    // still counts.
    read();
}

void ColorScheme::read() {
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                                       QLatin1String(kSettingsInterface), QStringLiteral("Read"));
    call.setArguments({QLatin1String(kAppearanceNamespace), QLatin1String(kColorSchemeKey)});
    // Each reply carries the number of its read. If a signal starts read 2 while read 1 is
    // pending, reply 1 no longer matches readGeneration_ and is dropped, whichever arrives first.
    const quint64 generation = ++readGeneration_;
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReadTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher *w) { readFinished(w, generation); });
}

void ColorScheme::readFinished(QDBusPendingCallWatcher *watcher, quint64 generation) {
    // Comes before the early returns so that outdated watchers are freed too. Deletion is deferred
    // because the watcher is still emitting the signal that led here.
    watcher->deleteLater();
    if (generation != readGeneration_) return;
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qInfo().noquote() << "colour scheme: no answer from the desktop portal (" << reply.errorName()
                          << ") - light palette";
        apply(Preference::none);
        return;
    }
    apply(preferenceFromValue(reply.arguments().constFirst()));
}

void ColorScheme::settingChanged(const QDBusMessage &signal) {
    const QList<QVariant> args = signal.arguments();
    // value() gives an empty QVariant for a missing argument, so a signal with too few arguments
    // fails the comparison and is ignored.
    if (args.value(0).toString() != QLatin1String(kAppearanceNamespace) ||
        args.value(1).toString() != QLatin1String(kColorSchemeKey))
        return;
    read();
}

ColorScheme::Preference ColorScheme::preferenceFromValue(const QVariant &value) {
    // The portal wraps the value in a variant, and older portals wrap it
    // once more.
    QVariant v = value;
    // A 1 wrapped twice takes two rounds and reads as dark. The limit of 4 bounds the work on
    // deeply nested input; what is still wrapped then fails toUInt() and means no preference.
    for (int depth = 0; depth < 4 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    bool ok = false;
    const uint n = v.toUInt(&ok);
    // The range check keeps the cast below within the enum's three values.
    if (!ok || n > 2) return Preference::none;
    return static_cast<Preference>(n);
}

void ColorScheme::apply(Preference preference) {
    // Must be taken before preference_ changes, since isDark() is computed from it.
    const bool wasDark = isDark();
    preference_ = preference;
    // Going from none to light keeps the palette and emits nothing, though preference_ is updated.
    // The first answer passes even when it is light, so listeners hear changed(false) once.
    if (applied_ && wasDark == isDark()) return;
    applied_ = true;
    QApplication::setPalette(isDark() ? darkPalette() : lightPalette_);
    qInfo() << "colour scheme:" << (isDark() ? "dark" : "light");
    emit changed(isDark());
}

QPalette ColorScheme::darkPalette() {
    const QColor window(53, 53, 53), base(35, 35, 35), text(230, 230, 230), disabledText(127, 127, 127);
    const QColor highlight(42, 130, 218);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabledText);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    // The bevel shades are percentages of the window colour: lighter(150) raises 53 to about 80,
    // darker(150) lowers it to about 35.
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Link, highlight.lighter(130));
    p.setColor(QPalette::LinkVisited, highlight);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    // setColor() without a group writes the active, inactive and disabled colours alike, so the
    // disabled overrides must follow the general ones.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, window.lighter(130));
    return p;
}
