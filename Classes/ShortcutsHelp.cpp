/*
 * Fills a read-only table from a fixed list of key descriptions and opens it as a dialog from
 * application-wide shortcuts. entries() supplies the rows, the constructor copies them into the
 * table, and installShortcuts() creates the dialog on demand and keeps track of the open one. The
 * list is plain text and binds no keys.
 */
#include "Classes/ShortcutsHelp.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>

// The order here is the row order of the table. Nothing ties a row to the code that handles its
// key, so a changed key has to be changed here by hand as well.
std::vector<ShortcutsHelp::Entry> ShortcutsHelp::entries() {
    const QString video = tr("Video screen"), cameras = tr("Cameras"), everywhere = tr("Everywhere");
    // The video screen's keys are those of VideoPlayerView::keyPressEvent.
    return {
        {video, tr("Space"), tr("Pause or resume")},
        {video, tr("Left"), tr("Step one frame back")},
        {video, tr("Right"), tr("Step one frame forward")},
        {video, tr("Escape"), tr("Stop and close the video")},
        {video, tr("F"), tr("Full screen on or off")},
        {video, tr("M"), tr("Sound on or off")},
        {video, tr("P"), tr("PTZ panel on or off")},
        {video, tr("C"), tr("Archive panel (date and interval) on or off")},
        {video, tr("Page Up"), tr("Previous recorded interval")},
        {video, tr("Page Down"), tr("Next recorded interval")},
        {cameras, tr("Tab, then Space or Enter"), tr("Open the camera that has the focus")},
        {cameras, tr("W"), tr("Switch between the grid and the live wall")},
        {everywhere, tr("F1 or ?"), tr("Show these shortcuts")},
    };
}

ShortcutsHelp::ShortcutsHelp(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("shortcutsHelp"));
    setWindowTitle(tr("Keyboard shortcuts"));
    auto *layout = new QVBoxLayout(this);
    const std::vector<Entry> list = entries();
    auto *table = new QTableWidget(static_cast<int>(list.size()), 3, this);
    table->setObjectName(QStringLiteral("shortcutsTable"));
    table->setHorizontalHeaderLabels({tr("Screen"), tr("Key"), tr("Action")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    for (int row = 0; row < static_cast<int>(list.size()); ++row) {
        const Entry &e = list[static_cast<size_t>(row)];
        table->setItem(row, 0, new QTableWidgetItem(e.screen));
        table->setItem(row, 1, new QTableWidgetItem(e.key));
        table->setItem(row, 2, new QTableWidgetItem(e.action));
    }
    // Measures the cells, so it has to follow the loop that fills them.
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(460, 320);
}

// Call this for one window only. The shortcuts are application-wide, and Qt reports two equal
// active ones as ambiguous instead of emitting activated(), so a second set would stop the keys
// from opening the panel.
void ShortcutsHelp::installShortcuts(QWidget *window) {
    auto open = [window] {
        // One panel: a second press brings the open one to the front.
        static QPointer<ShortcutsHelp> shown;
        // The QPointer turns null when the dialog is deleted, which WA_DeleteOnClose brings about
        // on closing, also through the Close button's reject(). The next press then builds a new
        // panel instead of using a dead one.
        if (!shown) {
            shown = new ShortcutsHelp(window);
            shown->setAttribute(Qt::WA_DeleteOnClose);
        }
        shown->show();
        shown->raise();
        shown->activateWindow();
    };
    // "?" is Shift+/ on most layouts; a key event may carry the shift.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_F1), QKeySequence(Qt::Key_Question),
                                     QKeySequence(Qt::SHIFT | Qt::Key_Question)}) {
        auto *shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::ApplicationShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, open);
    }
}
