// The application's palette follows the desktop's colour scheme: dark when
// the desktop prefers dark, else the style's own (light) palette.
//
// The preference is read from the desktop portal's settings on the session
// bus (namespace "org.freedesktop.appearance", key "color-scheme": 0 no
// preference, 1 prefer dark, 2 prefer light), without waiting: the answer
// arrives as a reply, and the portal's SettingChanged signal asks again.
// The signal only triggers a new read from the portal's own name: a value
// another program sends under the portal's path is never taken. No portal,
// no bus or an error: the palette stays light.
//
// Lives on the main thread (it sets the application's palette).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPalette>

class QDBusPendingCallWatcher;

class ColorScheme : public QObject {
    Q_OBJECT
  public:
    enum class Preference { none = 0, dark = 1, light = 2 };

    static constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kSettingsInterface = "org.freedesktop.portal.Settings";
    static constexpr const char *kAppearanceNamespace = "org.freedesktop.appearance";
    static constexpr const char *kColorSchemeKey = "color-scheme";

    // The light palette is the application's palette as the first object
    // of this class found it.
    explicit ColorScheme(QDBusConnection bus, QObject *parent = nullptr);

    // Listens for changes and asks for the current preference.
    void start();

    Preference preference() const { return preference_; }
    bool isDark() const { return preference_ == Preference::dark; }

    // The palette used when the desktop prefers dark.
    static QPalette darkPalette();
    // The preference a portal value carries (nested variants unwrapped);
    // anything else is "no preference".
    static Preference preferenceFromValue(const QVariant &value);

  signals:
    // The palette was applied for a new preference.
    void changed(bool dark);

  private slots:
    // SettingChanged(namespace, key, value): the value is not taken.
    void settingChanged(const QDBusMessage &signal);

  private:
    static QPalette originalPalette();
    void read();
    void readFinished(QDBusPendingCallWatcher *watcher, quint64 generation);
    void apply(Preference preference);

    QDBusConnection bus_;
    QPalette lightPalette_;
    Preference preference_ = Preference::none;
    quint64 readGeneration_ = 0;  // a reply older than the newest read is dropped
    bool applied_ = false;
};
