// The application's icon in the desktop's tray, carrying the badge: the
// number of alarms announced since the window was last active, painted on
// the icon and written in its tooltip. Activating the icon brings the window
// back. Where the desktop has no tray when the application starts, no icon
// is made and the window title carries the count alone.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>

class QSystemTrayIcon;

class TrayBadge : public QObject {
    Q_OBJECT
  public:
    // `title` is the tooltip without a count.
    TrayBadge(const QString &title, QObject *parent = nullptr);

    // The count shown (0 shows the plain icon and title).
    void setCount(int count);
    int count() const { return count_; }
    // False where the desktop has no tray: nothing is shown.
    bool shown() const { return icon_ != nullptr; }
    QString toolTip() const;

    // The application icon with `count` in a red disc at its upper right
    // (counts over 99 read "99+"); the plain icon for 0.
    static QIcon badgeIcon(const QPixmap &base, int count);

  signals:
    // The user activated the icon (a click or the tray's default action).
    void activationRequested();

  private:
    QString title_;
    QPixmap base_;
    QSystemTrayIcon *icon_ = nullptr;  // a child of this object, or none
    int count_ = 0;
};
