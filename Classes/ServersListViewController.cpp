/*
 * Rebuilds the server table from the settings and turns gestures on its rows into a login, an edit
 * or a deletion. reload() puts each server's key on its row, and clicks, activation, the context
 * menu and the Delete key read it back from there. Edit screens are pushed and remembered; when
 * the list is about to show again, navigationControllerWillShow() stores what they hold, which
 * works only after attachTo() has installed it as the handler. Questions are asked without
 * blocking, so their actions run later from copied data. Once leaving_ is set by a selection or a
 * cancel it stays set, so one list object leaves once.
 */
#include "Classes/ServersListViewController.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Classes/Accessibility.h"
#include "Classes/AppSettings.h"
#include "Classes/ServerEditViewController.h"
#include "Classes/SettingsEditViewController.h"
#include "Classes/ZelViewController.h"

namespace platform = corvane::platform;

namespace {

// Holds the server's key, in column 0 of server rows only. Section titles and the About row lack
// it, so an empty string read from this role means "not a server".
constexpr int kKeyRole = Qt::UserRole + 1;

// Rows whose text has a colour of its own (section titles, the current
// server) keep it readable on the list's base: the light-palette colour on a
// light base, a lighter one on a dark base, picked again when the palette
// changes.
constexpr int kTextColourRole = Qt::UserRole + 2;
// Values start at 1 because a row without the role reads as 0, which changeEvent() takes as "no
// colour of its own".
enum TextColour { sectionTitle = 1, currentServer = 2 };

// Lightness runs from 0 to 255 and the split is at 128: a base of (30, 30, 30) has lightness 30
// and counts as dark, so a section title becomes the lighter grey 170; on a white base, 255, it
// becomes 90.
QColor textColour(int kind, const QPalette &palette) {
    const bool darkBase = palette.color(QPalette::Base).lightness() < 128;
    switch (kind) {
        case sectionTitle:
            return darkBase ? QColor(170, 170, 170) : QColor(90, 90, 90);
        case currentServer:
            return darkBase ? QColor(110, 170, 235)
                            : QColor::fromRgbF(0.0390625f, 0.2734375f, 0.5078125f, 1.0f);
        default:
            return palette.color(QPalette::Text);
    }
}

// Keeps the kind next to the colour made from it, so that changeEvent() can work the colour out
// again for a new palette without rebuilding the rows.
void setTextColour(QTreeWidgetItem *item, TextColour kind, const QPalette &palette) {
    item->setData(0, kTextColourRole, int(kind));
    item->setForeground(0, textColour(kind, palette));
}

// Gives a null pixmap when there are no bytes, when they are empty and when they cannot be decoded
// as an image; callers test isNull() for all three.
QPixmap logoPixmap(const std::optional<platform::Bytes> &bytes) {
    QPixmap p;
    if (bytes && !bytes->empty())
        p.loadFromData(reinterpret_cast<const uchar *>(bytes->data()), static_cast<uint>(bytes->size()));
    return p;
}

}  // namespace

ServersListViewController::ServersListViewController(AppSettings &settings,
                                                     ZelViewController *mainViewController,
                                                     bool allowCancellations, QWidget *parent)
    : ViewController(parent),
      appSettings_(settings),
      mainViewController_(mainViewController),
      table_(new QTreeWidget(this)),
      add_(new QPushButton(QStringLiteral("+"), this)),
      settings_(new QPushButton(tr("Settings"), this)) {
    setObjectName(QStringLiteral("serversListViewController"));
    setTitle(tr("Servers"));
    table_->setObjectName(QStringLiteral("serversTable"));
    table_->setAccessibleName(tr("Servers"));
    table_->setColumnCount(2);
    table_->setHeaderHidden(true);
    table_->setRootIsDecorated(false);
    table_->setIndentation(0);
    table_->setIconSize(QSize(32, 32));
    // A tree's last column stretches by default, which would override the fixed 100 pixels given
    // to the edit column below.
    table_->header()->setStretchLastSection(false);
    table_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    table_->header()->resizeSection(1, 100);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(table_);

    add_->setObjectName(QStringLiteral("addButton"));
    add_->setAccessibleName(tr("Add server"));
    add_->setToolTip(tr("Add server"));
    settings_->setObjectName(QStringLiteral("settingsButton"));
    settings_->setAccessibleName(tr("Settings"));
    // cancel() works through the main controller, so without one there is no button and cancel_
    // stays null; cancel() tests for that before disabling it.
    if (allowCancellations && mainViewController_) {
        cancel_ = new QPushButton(tr("Cancel"), this);
        cancel_->setObjectName(QStringLiteral("cancelButton"));
        cancel_->setAccessibleName(tr("Cancel"));
        leftBarItems << cancel_;
        connect(cancel_, &QPushButton::clicked, this, &ServersListViewController::cancel);
    }
    leftBarItems << settings_;
    rightBarItems << add_;
    connect(add_, &QPushButton::clicked, this, &ServersListViewController::createNewServer);
    connect(settings_, &QPushButton::clicked, this, &ServersListViewController::editGeneralSettings);
    // Enter on a cell, and a screen reader's press of it, do what a click
    // there does: the server's cell picks it and logs in, the edit button's
    // cell edits.
    auto activate = [this](QTreeWidgetItem *item, int col) {
        // The key is read from column 0 whichever cell was activated, since column 1 carries none.
        const QString key = item->data(0, kKeyRole).toString();
        if (key.isEmpty()) return;
        if (col == 1) {
            editServer(key.toStdString());
        } else {
            selectServer(key.toStdString());
        }
    };
    connect(table_, &QTreeWidget::itemActivated, this, activate);
    corvane::viewer::makeCellsPressable(table_, activate);
    // Clicks in column 1 are left alone here: the detail button sitting in that cell has its own
    // connection to editServer().
    connect(table_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int col) {
        const QString key = item->data(0, kKeyRole).toString();
        if (!key.isEmpty() && col == 0) selectServer(key.toStdString());
    });
    connect(table_, &QTreeWidget::customContextMenuRequested, this,
            &ServersListViewController::showContextMenu);
    reload();
}

// The handler refers to this list, so the list has to live for as long as the navigation
// controller may report to it.
void ServersListViewController::attachTo(NavigationController *navigation) {
    navigation->willShowViewController = [this](ViewController *shown) {
        navigationControllerWillShow(shown);
    };
}

// Builds every row anew. Items obtained earlier from rowFor() are deleted by this and must be
// looked up again.
void ServersListViewController::reload() {
    // Pick up what the corvane command (or another window) wrote meanwhile.
    appSettings_.defaults().synchronize();
    serverList_.clear();
    // A failed read is logged and the rebuild goes on with whatever serverList_ then holds, so the
    // About section appears in any case.
    if (platform::Status st = appSettings_.servers().serverList(serverList_); !st.ok())
        qWarning().noquote() << "server list:" << QString::fromStdString(st.message);
    const std::optional<std::string> current = appSettings_.servers().currentServerKey();

    table_->clear();
    QFont headerFont = table_->font();
    headerFont.setBold(true);
    auto section = [&](const QString &title) {
        auto *item = new QTreeWidgetItem(table_, QStringList{title});
        // Enabled but not selectable. Such a row can still be activated, and its missing key is
        // what makes the handlers ignore it.
        item->setFlags(Qt::ItemIsEnabled);
        item->setFont(0, headerFont);
        setTextColour(item, sectionTitle, palette());
        // Spanning takes effect only on an item that is already in a tree, which passing table_ to
        // its constructor ensures.
        item->setFirstColumnSpanned(true);
        // Screen readers still list the spanned row's second cell: same name.
        item->setData(1, Qt::AccessibleTextRole, title);
        return item;
    };
    section(tr("About"));
    auto *about = new QTreeWidgetItem(table_);
    about->setFlags(Qt::ItemIsEnabled);  // not selectable
    about->setText(
        0, tr("%1 v%2").arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    platform::ServerRecord currentRecord;
    QPixmap logo;
    // The bundled picture below is used when there is no current server, when its record cannot be
    // read and when its logo is missing or undecodable.
    if (current && appSettings_.servers().record(*current, currentRecord).ok())
        logo = logoPixmap(currentRecord.logo());
    if (logo.isNull()) logo = QPixmap(QStringLiteral(":/images/logo.png"));
    about->setIcon(0, QIcon(logo));
    about->setBackground(0, QColor(0xd3, 0xd3, 0xd3));
    about->setForeground(0, QColor(Qt::black));  // the grey stays light on a dark palette
    about->setSizeHint(0, QSize(0, 56));
    about->setData(0, Qt::AccessibleTextRole, about->text(0));
    about->setData(1, Qt::AccessibleTextRole, about->text(0));
    about->setFirstColumnSpanned(true);

    section(tr("Servers"));
    QFont plain = table_->font();
    plain.setPointSizeF(14.5);
    QFont bold = table_->font();
    bold.setPointSizeF(14);
    bold.setBold(true);
    for (size_t i = 0; i < serverList_.size(); ++i) {
        const std::string &key = serverList_[i];
        const QString title = QString::fromStdString(key);
        auto *row = new QTreeWidgetItem(table_, QStringList{title});
        row->setData(0, kKeyRole, title);
        row->setData(0, Qt::AccessibleTextRole, title);
        // The cell under the edit button is named by it; activating it edits.
        row->setData(1, Qt::AccessibleTextRole, tr("Edit %1").arg(title));
        row->setSizeHint(0, QSize(0, 38));
        // The mark goes by position, not by comparing keys, and so relies on serverList() putting
        // the current server first. With a current server, row 0 is bold and has the icon; with
        // none, every row is plain.
        const bool isCurrent = i == 0 && current.has_value();
        row->setFont(0, isCurrent ? bold : plain);
        if (isCurrent) {
            row->setIcon(0, QIcon(QStringLiteral(":/images/selected.png")));
            setTextColour(row, currentServer, palette());
        }
        // Logo (when the record has one) and the detail button at the row's end.
        auto *end = new QWidget(table_);
        auto *endRow = new QHBoxLayout(end);
        endRow->setContentsMargins(0, 0, 4, 0);
        platform::ServerRecord record;
        // Starts null for each row, and a record that cannot be read leaves it so: the row is
        // still listed, without a logo.
        QPixmap rowLogo;
        if (appSettings_.servers().record(key, record).ok()) rowLogo = logoPixmap(record.logo());
        auto *logoLabel = new QLabel(end);
        // Qt warns when a null pixmap is scaled, hence the test. Scaling keeps the proportions: a
        // logo of 120 by 60 becomes 60 by 30, which fits the row height of 38.
        if (!rowLogo.isNull()) {
            logoLabel->setPixmap(rowLogo.scaledToHeight(30, Qt::SmoothTransformation));
            logoLabel->setStyleSheet(QStringLiteral("background: lightgray"));
        }
        // Added even without a logo: its stretch of 1 takes up the spare width and keeps the
        // button at the right end.
        endRow->addWidget(logoLabel, 1);
        auto *detail = new QPushButton(QStringLiteral("\u2139"), end);
        // detailButtonFor() finds the button by this name, so the prefix must be the same in both
        // places.
        detail->setObjectName(QStringLiteral("detail:") + title);
        detail->setAccessibleName(tr("Edit %1").arg(title));
        detail->setToolTip(tr("Edit %1").arg(title));
        detail->setFixedWidth(40);
        endRow->addWidget(detail);
        // The key is captured as a copy. The loop's reference points into serverList_, which the
        // next reload() clears.
        connect(detail, &QPushButton::clicked, this, [this, key] { editServer(key); });
        // The table takes ownership of the widget. The row has to be in the table already, as it
        // is here.
        table_->setItemWidget(row, 1, end);
    }
    table_->expandAll();
}

// The key must not be empty: rows without a key read as an empty string, so the first section
// title would match.
QTreeWidgetItem *ServersListViewController::rowFor(const std::string &key) const {
    for (int i = 0; i < table_->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = table_->topLevelItem(i);
        if (item->data(0, kKeyRole).toString().toStdString() == key) return item;
    }
    return nullptr;
}

QPushButton *ServersListViewController::detailButtonFor(const std::string &key) const {
    return table_->findChild<QPushButton *>(QStringLiteral("detail:") + QString::fromStdString(key));
}

// Slides the list out and then tells the main controller. Does nothing once a selection or an
// earlier cancel has begun.
void ServersListViewController::cancel() {
    if (!mainViewController_ || leaving_) return;
    leaving_ = true;
    // Disabled at once, so that neither bar button can push a screen while the list is sliding
    // out.
    add_->setEnabled(false);
    settings_->setEnabled(false);
    if (cancel_ != nullptr) cancel_->setEnabled(false);
    mainViewController_->slideServerListOut();
    QPointer<ZelViewController> main = mainViewController_;
    // The main controller is the timer's context, not this list: the call still comes if the list
    // has been destroyed within the 250 ms, and is dropped if the controller has.
    QTimer::singleShot(250, main, [main] {
        if (main) main->cancelServerList();
    });
}

// Makes the server the current one, then slides the list out and starts the login 350 ms later.
// Without a main controller it ends with a reload that moves the mark to the new current server.
void ServersListViewController::selectServer(const std::string &key) {
    // A double click can report both a click and an activation; once the first has set leaving_,
    // the second starts no further login.
    if (leaving_) return;
    // loginFromServerList() is passed no key, so the choice has to be stored before it runs. On
    // failure leaving_ is still false and another server can be picked.
    if (platform::Status st = appSettings_.servers().selectServer(key); !st.ok()) {
        qWarning().noquote() << "cannot select the server:" << QString::fromStdString(st.message);
        reload();
        return;
    }
    if (!mainViewController_) {
        reload();
        return;
    }
    leaving_ = true;
    mainViewController_->slideServerListOut();
    QPointer<ZelViewController> main = mainViewController_;
    QTimer::singleShot(350, main, [main] {
        if (main) main->loginFromServerList();
    });
}

// Deletes without asking; requestDelete() is the way in that asks. The reload follows a failure
// too, so the table shows what is really stored.
void ServersListViewController::deleteServer(const std::string &key) {
    platform::Status st = appSettings_.servers().deleteServer(key);
    if (!st.ok()) qWarning().noquote() << "delete:" << QString::fromStdString(st.message);
    reload();
}

void ServersListViewController::createNewServer() {
    // Remembered so that navigationControllerWillShow() can read its fields when the list returns.
    // The QPointer does not own the screen and turns null if it is destroyed first.
    serverEditViewController_ = new ServerEditViewController(appSettings_, std::nullopt);
    navigationController()->pushViewController(serverEditViewController_);
}

void ServersListViewController::editServer(const std::string &key) {
    qDebug().noquote() << "editServer:" << QString::fromStdString(key);
    serverEditViewController_ = new ServerEditViewController(appSettings_, key);
    navigationController()->pushViewController(serverEditViewController_);
}

void ServersListViewController::editGeneralSettings() {
    settingsEditViewController_ = new SettingsEditViewController(appSettings_);
    navigationController()->pushViewController(settingsEditViewController_);
}

// Runs for each screen about to be shown. Pushing an edit screen reports that screen, not this
// list, so nothing is stored until the user comes back.
void ServersListViewController::navigationControllerWillShow(ViewController *shown) {
    if (shown != this) return;
    if (serverEditViewController_) {
        // The screen goes once it is popped: what it holds is stored from a
        // copy, after the question when there is one.
        std::shared_ptr<ServerEditViewController::PendingStore> pending =
            serverEditViewController_->pendingStore();
        // Cleared before anything is stored or asked, so that a later report cannot store the same
        // screen twice.
        serverEditViewController_ = nullptr;
        if (pending) {
            // Example: with servers a and b listed, editing a and retyping its address as b asks
            // first, while retyping it as c, which is not listed, stores at once.
            if (const auto replaced = ServerEditViewController::replacedServer(appSettings_, *pending)) {
                const QString address = QString::fromStdString(*replaced);
                confirm(QStringLiteral("replaceServerQuestion"), tr("Replace Server"),
                        tr("A server with the address %1 is already in the list. Replace its settings with "
                           "these?")
                            .arg(address),
                        tr("Replace"), [this, pending] { finishStore(*pending, true); });
            } else {
                finishStore(*pending, false);
            }
        }
        // Comes after a direct store and so shows its result. When a question is open it shows the
        // list as it was, and finishStore() reloads after the answer.
        reload();
    }
    if (settingsEditViewController_) {
        settingsEditViewController_->storeSettings();
        settingsEditViewController_ = nullptr;
    }
}

// Stores the copy and reports a refusal both in an alert and by signal. Other outcomes pass
// without a message.
void ServersListViewController::finishStore(ServerEditViewController::PendingStore &pending,
                                            bool replaceConfirmed) {
    QString message;
    const ServerEditViewController::StoreOutcome outcome =
        ServerEditViewController::store(appSettings_, pending, replaceConfirmed, &message);
    if (outcome == ServerEditViewController::StoreOutcome::refused) {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Server not saved"),
                                    tr("The server was not saved: %1").arg(message), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("storeRefusedAlert"));
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the signal below is emitted while the alert is still on
        // screen.
        box->open();
        emit storeRefused(message);
    }
    // A confirmed store happens after navigationControllerWillShow() has already reloaded; an
    // unconfirmed one is followed by that caller's own reload.
    if (replaceConfirmed) reload();
}

// Returns while the question is still open. Whatever `confirmed` needs must be captured by value
// or outlive the box.
void ServersListViewController::confirm(const QString &objectName, const QString &title, const QString &text,
                                        const QString &confirmText, std::function<void()> confirmed) {
    auto *box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
    box->setObjectName(objectName);
    // The text contains a server address; as plain text, characters such as < appear as typed
    // instead of being read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yes = box->addButton(confirmText, QMessageBox::DestructiveRole);
    yes->setAccessibleName(confirmText);
    QPushButton *no = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    no->setAccessibleName(tr("Cancel"));
    // Enter, Escape and closing the question all keep things as they are.
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    connect(box, &QMessageBox::buttonClicked, this,
            [yes, confirmed = std::move(confirmed)](QAbstractButton *b) {
                // The answer is told by the button itself, so a press of Cancel ends here without
                // effect.
                if (b == yes) confirmed();
            });
    box->open();
}

void ServersListViewController::requestDelete(const std::string &key) {
    confirm(QStringLiteral("deleteServerQuestion"), tr("Delete Server"),
            tr("Delete the server %1 and its stored password?").arg(QString::fromStdString(key)),
            tr("Delete"), [this, key] { deleteServer(key); });
}

void ServersListViewController::showContextMenu(const QPoint &at) {
    QTreeWidgetItem *item = table_->itemAt(at);
    if (item == nullptr) return;
    // Copied before the menu opens: exec() runs an event loop, and a reload during it would delete
    // the item.
    const std::string key = item->data(0, kKeyRole).toString().toStdString();
    if (key.empty()) return;
    QMenu menu(this);
    QAction *edit = menu.addAction(tr("Edit"));
    QAction *remove = menu.addAction(tr("Delete"));
    // `at` is in viewport coordinates, as itemAt() expects, so the viewport does the mapping. A
    // dismissed menu gives null, which matches neither action.
    QAction *picked = menu.exec(table_->viewport()->mapToGlobal(at));
    if (picked == edit) editServer(key);
    if (picked == remove) requestDelete(key);
}

void ServersListViewController::changeEvent(QEvent *event) {
    ViewController::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    // This widget's palette is new here; the list's own follows after this
    // event, from the same application palette.
    for (int i = 0; i < table_->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = table_->topLevelItem(i);
        // The About row and servers that are not current read 0 here and keep the colours they
        // have.
        const int kind = item->data(0, kTextColourRole).toInt();
        if (kind != 0) item->setForeground(0, textColour(kind, palette()));
    }
}

void ServersListViewController::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Delete && table_->currentItem() != nullptr) {
        const std::string key = table_->currentItem()->data(0, kKeyRole).toString().toStdString();
        // On a section title or the About row there is no key, and Delete goes on to the base
        // class like other keys.
        if (!key.empty()) {
            requestDelete(key);
            return;
        }
    }
    ViewController::keyPressEvent(event);
}
