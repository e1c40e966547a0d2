// The application's settings: the user defaults, the credential store and
// the server settings over them, shared with the corvane command (same file,
// same keyring entries).
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>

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

    // What the user must be told once at start (a damaged file kept aside,
    // passwords kept in memory only), in order.
    QStringList notices() const { return notices_; }

  private:
    std::unique_ptr<corvane::platform::UserDefaults> defaults_;
    std::unique_ptr<corvane::platform::CredentialStore> credentials_;
    std::unique_ptr<corvane::platform::ServerSettings> servers_;
    QStringList notices_;
};
