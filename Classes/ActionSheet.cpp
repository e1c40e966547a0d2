/*
 * Shows a titled column of choice buttons, with Cancel last, along the bottom of a parent widget.
 * It appears on construction, and a click reports the index and disposes of the sheet, so create
 * it with new.
 */
#include "Classes/ActionSheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Classes/Accessibility.h"

// Cancel follows the choices: with three, its index is 3.
ActionSheet::ActionSheet(const QString &title, const QStringList &choices, QWidget *over)
    : QFrame(over), cancelIndex_(static_cast<int>(choices.size())) {
    setObjectName(QStringLiteral("actionSheet"));
    setAccessibleName(title);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto *box = new QVBoxLayout(this);
    auto *heading = new QLabel(title, this);
    heading->setAlignment(Qt::AlignCenter);
    corvane::viewer::showPlain(heading);
    box->addWidget(heading);
    QStringList all = choices;
    all << tr("Cancel");
    for (int i = 0; i < all.size(); ++i) {
        auto *b = new QPushButton(all[i], this);
        b->setObjectName(QStringLiteral("sheetButton%1").arg(i));
        b->setAccessibleName(all[i]);
        box->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, i] {
            // Hidden first, so slots find it gone; deleteLater keeps it alive during the signal.
            hide();
            emit clickedButtonAtIndex(i);
            deleteLater();
        });
    }
    // Anchored to the bottom of the view it covers, full width.
    adjustSize();
    // Capped at the view's height, so the top never goes negative.
    const int h = std::min(sizeHint().height(), over->height());
    setGeometry(0, over->height() - h, over->width(), h);
    raise();
    show();
}

QPushButton *ActionSheet::button(int index) const {
    return findChild<QPushButton *>(QStringLiteral("sheetButton%1").arg(index));
}
