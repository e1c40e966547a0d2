#include "Classes/AppSettings.h"

#include <QDebug>
#include <QObject>

#include "platform/DamagedSettings.h"

namespace platform = corvane::platform;

AppSettings::AppSettings(std::filesystem::path directory,
                         std::unique_ptr<platform::CredentialStore> credentials)
    : defaults_(std::make_unique<platform::UserDefaults>(std::move(directory))),
      credentials_(std::move(credentials)) {
    platform::Status loaded = defaults_->load();
    if (loaded.code == platform::Errc::invalidFile) {
        std::filesystem::path keptAs;
        platform::Status aside = platform::setDamagedSettingsAside(*defaults_, keptAs);
        if (!aside.ok()) {
            notices_ << QObject::tr(
                            "The settings file cannot be read and could not be moved aside: %1. "
                            "Changes will not be saved.")
                            .arg(QString::fromStdString(aside.message));
        } else if (!keptAs.empty()) {
            notices_ << QObject::tr(
                            "The settings file could not be read (%1). It was kept as %2 and the "
                            "server list starts empty.")
                            .arg(QString::fromStdString(loaded.message),
                                 QString::fromStdString(keptAs.string()));
        }
    } else if (!loaded.ok()) {
        notices_
            << QObject::tr("The settings cannot be read: %1").arg(QString::fromStdString(loaded.message));
    }
    for (const QString &n : notices_) qWarning().noquote() << n;
    if (!credentials_->isPersistent()) {
        qWarning().noquote() << "passwords in memory only:" << QString::fromStdString(credentials_->reason());
        notices_ << QString::fromUtf8(credentials_->notice().c_str());
    }
    servers_ = std::make_unique<platform::ServerSettings>(*defaults_, *credentials_);
    // Records of older versions may still carry a clear password; the
    // keyring takes it (nothing happens without a keyring).
    int moved = 0;
    if (servers_->migrateClearPasswords(&moved).ok() && moved > 0)
        qInfo() << "moved" << moved << "stored password(s) into the keyring";
}

std::unique_ptr<AppSettings> AppSettings::openDefault() {
    std::filesystem::path dir;
    platform::Status st = platform::UserDefaults::defaultDirectory(dir);
    if (!st.ok()) {
        qWarning().noquote() << QString::fromStdString(st.message);
        dir = std::filesystem::temp_directory_path() / "corvane";
    }
    return std::make_unique<AppSettings>(dir, platform::openCredentialStore());
}

platform::DeviceFacts AppSettings::deviceFacts() const {
    return platform::DeviceFacts::fromDefaults(*defaults_);
}

QString AppSettings::locationFile() const {
    const auto path = defaults_->string(kLocationFileKey);
    return path ? QString::fromStdString(*path) : QString();
}
