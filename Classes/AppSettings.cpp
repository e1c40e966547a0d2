/*
 * Loads the user defaults, builds the server settings over them and the credential store, and
 * gives typed access to single values. Window, view and wall values are stored as text: the
 * setters go through setText(), and the getters parse the text again and fall back to "missing" or
 * a default when it makes no sense. Problems met while loading do not stop construction; they are
 * collected as notices for the user and also logged.
 */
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
    // Only a file with invalid content is moved aside. Any other load error leaves the file where
    // it is and just adds a notice.
    if (loaded.code == platform::Errc::invalidFile) {
        std::filesystem::path keptAs;
        // Three outcomes: a failure is reported with its reason, a move is reported with the new
        // path, and success with an empty `keptAs` adds no notice.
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
    // Runs before the credential notice is added, because that one is logged separately with
    // reason(), while the user gets the text of notice().
    for (const QString &n : notices_) qWarning().noquote() << n;
    if (!credentials_->isPersistent()) {
        qWarning().noquote() << "passwords in memory only:" << QString::fromStdString(credentials_->reason());
        notices_ << QString::fromUtf8(credentials_->notice().c_str());
    }
    // Must come after the load and the moving aside, so that the server settings start from the
    // final state of the defaults. The members' declaration order also matters: servers_ is
    // destroyed first, while the two objects it was built on still exist.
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

bool AppSettings::setText(const char *key, const QString &value) {
    // Stored as a string even for numbers, since the getters read these keys back with string().
    // The warning names the key but not the value.
    const platform::Status st = defaults_->setObject(key, platform::PropertyValue(value.toStdString()));
    if (!st.ok()) qWarning().noquote() << "cannot store" << key << ":" << QString::fromStdString(st.message);
    return st.ok();
}

namespace {
// Two integers separated by `separator` ("12,-3", "800x600"), or nothing.
std::optional<std::pair<int, int>> intPair(const std::optional<std::string> &text, QChar separator) {
    if (!text) return std::nullopt;
    const QStringList parts = QString::fromStdString(*text).split(separator);
    // Exactly one separator is accepted: "12,-3" gives two parts, while "12" gives one and "1,2,3"
    // three, and both are rejected.
    if (parts.size() != 2) return std::nullopt;
    bool okA = false, okB = false;
    // Blanks around a number are tolerated; an empty part or a number outside the range of int
    // clears its flag and discards the pair.
    const int a = parts[0].trimmed().toInt(&okA), b = parts[1].trimmed().toInt(&okB);
    if (!okA || !okB) return std::nullopt;
    return std::make_pair(a, b);
}
}  // namespace

std::optional<QPoint> AppSettings::windowPosition() const {
    const auto xy = intPair(defaults_->string(kWindowPositionKey), QLatin1Char(','));
    // Negative coordinates are valid, as a screen can lie left of or above the primary one, so
    // there is no range check here.
    if (!xy) return std::nullopt;
    return QPoint(xy->first, xy->second);
}

bool AppSettings::setWindowPosition(QPoint position) {
    // Plain %1 and %2 write digits without the locale's group separators, which toInt() in
    // intPair() could not read back.
    return setText(kWindowPositionKey, QStringLiteral("%1,%2").arg(position.x()).arg(position.y()));
}

std::optional<QSize> AppSettings::windowSize() const {
    const auto wh = intPair(defaults_->string(kWindowSizeKey), QLatin1Char('x'));
    // "0x600" parses but is no usable size, so it counts as missing.
    if (!wh || wh->first <= 0 || wh->second <= 0) return std::nullopt;
    return QSize(wh->first, wh->second);
}

bool AppSettings::setWindowSize(QSize size) {
    // QSize::isEmpty() is true when either side is zero or less, the same sizes that windowSize()
    // would discard.
    if (size.isEmpty()) return false;
    return setText(kWindowSizeKey, QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
}

QString AppSettings::mainView() const {
    // The text is not checked against the kMainView constants, so callers must cope with an
    // unknown name.
    const auto view = defaults_->string(kMainViewKey);
    return view ? QString::fromStdString(*view) : QString();
}

bool AppSettings::setMainView(const QString &view) {
    return setText(kMainViewKey, view);
}

int AppSettings::wallLayout() const {
    const auto text = defaults_->string(kWallLayoutKey);
    if (!text) return kDefaultWallLayout;
    bool ok = false;
    const int tiles = QString::fromStdString(*text).trimmed().toInt(&ok);
    // The condition is (ok && isWallLayout(tiles)): "4" gives 4, while "5" and "abc" both give the
    // default 9.
    return ok && isWallLayout(tiles) ? tiles : kDefaultWallLayout;
}

bool AppSettings::setWallLayout(int tiles) {
    if (!isWallLayout(tiles)) return false;
    return setText(kWallLayoutKey, QString::number(tiles));
}
