#include "Classes/FileLocationFeed.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "Classes/LocationController.h"

namespace {

// A plain decimal: digits with an optional fraction, or a bare fraction.
bool parseDecimal(QStringView field, double &out) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)$"));
    const QString text = field.trimmed().toString();
    if (!decimal.match(text).hasMatch()) return false;
    bool ok = false;
    out = text.toDouble(&ok);
    return ok && std::isfinite(out);
}

const char *errorText(LocationLineError e) {
    switch (e) {
        case LocationLineError::malformed:
            return "malformed";
        case LocationLineError::outOfRange:
            return "out of range";
        default:
            return "";
    }
}

}  // namespace

LocationLineError parseLocationLine(QStringView line, GeoPosition &out) {
    const QStringView trimmed = line.trimmed();
    if (trimmed.isEmpty()) return LocationLineError::blank;
    const auto fields = trimmed.split(QLatin1Char(','));
    if (fields.size() < 2 || fields.size() > 3) return LocationLineError::malformed;
    GeoPosition p;
    if (!parseDecimal(fields[0], p.latitude_deg) || !parseDecimal(fields[1], p.longitude_deg))
        return LocationLineError::malformed;
    if (fields.size() == 3) {
        double accuracy = 0;
        if (!parseDecimal(fields[2], accuracy)) return LocationLineError::malformed;
        if (accuracy < 0) return LocationLineError::outOfRange;
        p.accuracy_m = accuracy;
    }
    if (std::fabs(p.latitude_deg) > 90 || std::fabs(p.longitude_deg) > 180)
        return LocationLineError::outOfRange;
    out = p;
    return LocationLineError::none;
}

LocationTextScan scanLocationText(QStringView text) {
    LocationTextScan scan;
    const auto lines = text.split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        GeoPosition p;
        const LocationLineError e = parseLocationLine(*it, p);
        if (e == LocationLineError::none) {
            scan.position = p;
            break;
        }
        if (e != LocationLineError::blank) scan.skipped.emplace_back(it->toString(), e);
    }
    std::reverse(scan.skipped.begin(), scan.skipped.end());
    return scan;
}

FileLocationFeed::FileLocationFeed(QString path, LocationSource &source, QObject *parent)
    : QObject(parent), path_(QFileInfo(path).absoluteFilePath()), source_(source) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, [this] { readAndFeed(false); });
    // The file itself for writes in place; its folder for a replacement by
    // rename or a file that does not exist yet.
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &FileLocationFeed::scheduleRead);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &FileLocationFeed::scheduleRead);
    // Queued: the controller is still inside its own call when it starts
    // updates, and a position belongs after that call.
    connect(
        &source_, &LocationSource::updatesStarted, this, [this] { readAndFeed(true); }, Qt::QueuedConnection);
    watch();
    qInfo().noquote() << "location file:" << path_;
}

void FileLocationFeed::watch() {
    const QString folder = QFileInfo(path_).absolutePath();
    if (!watcher_.directories().contains(folder) && !watcher_.addPath(folder))
        qWarning().noquote() << "location file: cannot watch" << folder;
    // A replaced file is a new inode: the watch on the old one is gone.
    if (!watcher_.files().contains(path_) && QFileInfo::exists(path_)) watcher_.addPath(path_);
}

void FileLocationFeed::scheduleRead() {
    watch();
    settle_.start();
}

void FileLocationFeed::readAndFeed(bool always) {
    watch();
    const QFileInfo info(path_);
    QByteArray tail;
    if (info.isFile()) {
        QFile file(path_);
        if (file.open(QIODevice::ReadOnly)) {
            const qint64 size = file.size();
            const qint64 from = size > kTailBytes ? size - kTailBytes : 0;
            if (file.seek(from)) tail = file.read(kTailBytes);
            // Reading from the middle: the first line may be cut.
            if (from > 0) tail.remove(0, tail.indexOf('\n') + 1);
        } else {
            qWarning().noquote() << "location file: cannot read" << path_ << file.errorString();
        }
    } else if (info.exists()) {
        qWarning().noquote() << "location file: not a regular file:" << path_;
    }
    if (!always && haveRead_ && tail == lastTail_) return;
    const bool changed = !haveRead_ || tail != lastTail_;
    haveRead_ = true;
    lastTail_ = tail;
    const LocationTextScan scan = scanLocationText(QString::fromUtf8(tail));
    if (changed) {
        // A skipped line is told by its fault, not its text: it may be a
        // position with one bad field.
        for (const auto &[line, error] : scan.skipped)
            qWarning().noquote() << "location file: skipped a line:" << errorText(error);
    }
    if (!scan.position) return;
    const GeoPosition &p = *scan.position;
    // Where the user is stays out of the log.
    if (p.accuracy_m) qDebug("location file: position read (accuracy %.0f m)", *p.accuracy_m);
    source_.feed(p.latitude_deg, p.longitude_deg);
}
