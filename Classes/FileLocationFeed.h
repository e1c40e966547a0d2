// A location provider for desktops without location hardware: a text file
// of positions, one per line, "latitude,longitude[,accuracy]" in decimal
// degrees (accuracy in metres). The last valid line is the current position.
// Whatever writes the file (a script, a GPS daemon's logger, a test) moves
// the position; the file may be rewritten in place or replaced by rename.
#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTimer>
#include <optional>
#include <utility>
#include <vector>

class LocationSource;

struct GeoPosition {
    double latitude_deg = 0;
    double longitude_deg = 0;
    std::optional<double> accuracy_m;
};

enum class LocationLineError { none, blank, malformed, outOfRange };

// Parses one line (surrounding blanks and a trailing CR allowed). Fields are
// plain decimals: no exponents, no "nan" or "inf". Latitude in [-90, 90],
// longitude in [-180, 180], accuracy finite and not negative.
LocationLineError parseLocationLine(QStringView line, GeoPosition &out);

struct LocationTextScan {
    std::optional<GeoPosition> position;  // the last valid line's
    // The non-blank lines after it that were skipped, in file order.
    std::vector<std::pair<QString, LocationLineError>> skipped;
};

// Finds the last valid line of `text`, reading from the end.
LocationTextScan scanLocationText(QStringView text);

// Watches the file and feeds its position to `source` on the thread that
// owns this object (the main thread in the application): after each change
// of the file (coalesced over a short delay) when the position text changed,
// and whenever the source starts updating (a fresh fix, as location hardware
// gives one). Only the file's last 64 KiB are read; something that is not a
// regular file is not read at all.
class FileLocationFeed : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kTailBytes = 64 * 1024;
    static constexpr int kSettleMs = 100;

    FileLocationFeed(QString path, LocationSource &source, QObject *parent = nullptr);
    const QString &path() const { return path_; }

  private:
    void scheduleRead();
    void readAndFeed(bool always);
    void watch();

    QString path_;
    LocationSource &source_;
    QFileSystemWatcher watcher_;
    QTimer settle_;        // coalesces the bursts of one write
    QByteArray lastTail_;  // what the last read saw; an unchanged file feeds nothing
    bool haveRead_ = false;
};
