// The application's settings: the user defaults, the credential store and
// the server settings over them, shared with the corvane command (same file,
// same keyring entries).
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/CredentialStore.h"
#include "platform/DeviceFacts.h"
#include "platform/ServerSettings.h"
#include "platform/UserDefaults.h"

class AppSettings {
  public:
    // Opens the settings in `directory` with `credentials`. A settings file
    // that cannot be read is moved aside (and named in notices()) so that
    // the program starts with an empty list instead of refusing every write.
    AppSettings(std::filesystem::path directory,
                std::unique_ptr<corvane::platform::CredentialStore> credentials);

    // The default directory ($XDG_CONFIG_HOME/corvane) and the Secret
    // Service, or memory when no keyring runs.
    static std::unique_ptr<AppSettings> openDefault();

    corvane::platform::ServerSettings &servers() { return *servers_; }
    corvane::platform::UserDefaults &defaults() { return *defaults_; }
    corvane::platform::CredentialStore &credentials() { return *credentials_; }
    corvane::platform::DeviceFacts deviceFacts() const;
    // The file of positions the location controller follows (setting
    // "locationFile"); empty: no location source.
    static constexpr const char *kLocationFileKey = "locationFile";
    QString locationFile() const;

    // ---- the window as the user left it (text values; a value that does
    // not parse reads as missing)
    // The main window's position, "x,y".
    static constexpr const char *kWindowPositionKey = "windowPosition";
    std::optional<QPoint> windowPosition() const;
    bool setWindowPosition(QPoint position);
    // The main window's size, "WxH" (kept only for a resizable window).
    static constexpr const char *kWindowSizeKey = "windowSize";
    std::optional<QSize> windowSize() const;
    bool setWindowSize(QSize size);
    // The main view in front: "grid", "events" or "wall"; empty when unset.
    static constexpr const char *kMainViewKey = "mainView";
    static constexpr const char *kMainViewGrid = "grid";
    static constexpr const char *kMainViewEvents = "events";
    static constexpr const char *kMainViewWall = "wall";
    QString mainView() const;
    bool setMainView(const QString &view);
    // The live wall's tiles: 1, 4, 9 or 16 (default 9, the 3x3 wall).
    static constexpr const char *kWallLayoutKey = "wallLayout";
    static constexpr int kDefaultWallLayout = 9;
    static bool isWallLayout(int tiles) { return tiles == 1 || tiles == 4 || tiles == 9 || tiles == 16; }
    int wallLayout() const;
    // False (nothing stored) for a count that is not a layout.
    bool setWallLayout(int tiles);

    // What the user must be told once at start (a damaged file kept aside,
    // passwords kept in memory only), in order.
    QStringList notices() const { return notices_; }

  private:
    // Stores `value` under `key`; false (and a warning) when it cannot.
    bool setText(const char *key, const QString &value);

    std::unique_ptr<corvane::platform::UserDefaults> defaults_;
    std::unique_ptr<corvane::platform::CredentialStore> credentials_;
    std::unique_ptr<corvane::platform::ServerSettings> servers_;
    QStringList notices_;
};
