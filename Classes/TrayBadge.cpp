/*
 * Paints a count onto a copy of the logo and keeps the tray icon and its tooltip in step with it.
 * The constructor scales the logo once, and setCount() redraws from that unmarked base, so no old
 * disc shows under a new one.
 */
#include "Classes/TrayBadge.h"

#include <QFont>
#include <QPainter>
#include <QSystemTrayIcon>
#include <algorithm>

namespace {
constexpr int kIconSize = 64;
}

TrayBadge::TrayBadge(const QString &title, QObject *parent)
    : QObject(parent),
      title_(title),
      base_(QPixmap(QStringLiteral(":/images/logo.png"))
                .scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)) {
    // icon_ then stays null for good; setCount() still stores the count but draws nothing.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_ = new QSystemTrayIcon(badgeIcon(base_, 0), this);
    icon_->setObjectName(QStringLiteral("trayIcon"));
    icon_->setToolTip(toolTip());
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activationRequested();
    });
    icon_->show();
}

QString TrayBadge::toolTip() const {
    return count_ > 0 ? QStringLiteral("%1 (%2)").arg(title_).arg(count_) : title_;
}

void TrayBadge::setCount(int count) {
    // Clamped before the comparison, so -3 while 0 is shown changes nothing.
    count = std::max(0, count);
    if (count == count_) return;
    count_ = count;
    if (icon_ == nullptr) return;
    icon_->setIcon(badgeIcon(base_, count_));
    icon_->setToolTip(toolTip());
}

QIcon TrayBadge::badgeIcon(const QPixmap &base, int count) {
    QPixmap canvas(kIconSize, kIconSize);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    // The kept aspect ratio can leave one side short: a 64 by 32 base is drawn at y = 16.
    if (!base.isNull())
        p.drawPixmap((kIconSize - base.width()) / 2, (kIconSize - base.height()) / 2, base);
    if (count > 0) {
        const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
        // 64 * 5 / 8 gives a disc 40 wide, starting at x = 24.
        const int disc = kIconSize * 5 / 8;
        const QRect r(kIconSize - disc, 0, disc, disc);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd0, 0x10, 0x10));
        p.drawEllipse(r);
        QFont font = p.font();
        font.setBold(true);
        // 20 pixels for one or two digits, 13 for "99+".
        font.setPixelSize(text.size() > 2 ? disc / 3 : disc / 2);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, text);
    }
    p.end();
    return QIcon(canvas);
}
