/*
 * Supplies Qt with accessible interfaces for buttons, pressable widgets and list cells, and gives
 * pressable widgets a matching keyboard path. One factory, viewerInterface, picks the interface by
 * class name and, for a list, by whether a CellPress child is present. What a press runs is kept
 * in a QObject child of the widget, found by object name, so it goes when the widget goes.
 * Separately, CoverWatch objects share one list, from which recheckCovered decides whether a
 * covered widget is hidden, and PadButtons lays real buttons over the PTZ panel's areas.
 */
#include "Classes/Accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <map>

#include "Classes/LiveTile.h"
#include "Classes/PTZControlView.h"

namespace corvane::viewer {

namespace {

// ---- buttons ----------------------------------------------------------------------

// Qt's own button interface toggles a checkable button without clicking it:
// the state flips but nothing connected to the click runs (a segment that
// does not switch the view, a wall button that shows no wall). Here press
// and toggle both click.
class ButtonAccessible : public QAccessibleWidget {
  public:
    explicit ButtonAccessible(QAbstractButton *b) : QAccessibleWidget(b, QAccessible::Button) {}

    QAbstractButton *button() const { return static_cast<QAbstractButton *>(object()); }

    // A name found by the base class, such as an explicit accessible name, wins; the fallbacks
    // below serve only a button that has none.
    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty()) {
            // The visible text without its mnemonic marks, else the tool tip.
            s = button()->text();
            // A doubled ampersand stands for a literal one, so it is parked as \x01 while the
            // single marks are removed: "Save && E&xit" ends as "Save & Exit". Removing the marks
            // first would lose the literal one too.
            s.replace(QLatin1String("&&"), QLatin1String("\x01"));
            s.remove(QLatin1Char('&'));
            s.replace(QLatin1Char('\x01'), QLatin1Char('&'));
            if (s.isEmpty()) s = button()->toolTip();
        }
        return s;
    }

    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        QAbstractButton *b = button();
        if (b->isCheckable()) {
            st.checkable = true;
            st.checked = b->isChecked();
        }
        if (b->isDown()) st.pressed = true;
        if (auto *push = qobject_cast<QPushButton *>(b); push && push->isDefault()) st.defaultButton = true;
        return st;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (button()->isEnabled()) {
            names << pressAction();
            if (button()->isCheckable()) names << toggleAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    // Both actions go through click(), which flips a checkable button and emits clicked. A press
    // on a disabled button is taken and ignored, not handed on to the base class.
    void doAction(const QString &name) override {
        if (name == pressAction() || name == toggleAction()) {
            if (button()->isEnabled()) button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

    QStringList keyBindingsForAction(const QString &name) const override {
        // Space reaches a button only if it can hold the focus, so one with NoFocus promises no
        // key.
        if (name == pressAction() && button()->focusPolicy() != Qt::NoFocus) return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }
};

// ---- pressable widgets ------------------------------------------------------------------

// The keyboard path of a pressable widget and what its actions run. Lives as
// the widget's child; the accessible interface finds it there.
class PressFilter : public QObject {
  public:
    PressFilter(QWidget *target, std::function<void()> press, std::vector<AccessibleAction> more)
        : QObject(target), target_(target), press_(std::move(press)), more_(std::move(more)) {
        setObjectName(QStringLiteral("corvanePress"));
        // Tab reaches the target, but a mouse click does not move the focus to it, so clicking
        // brings up no focus frame.
        target->setFocusPolicy(Qt::TabFocus);
        target->installEventFilter(this);
    }

    void press() const {
        if (press_) press_();
    }
    const std::vector<AccessibleAction> &more() const { return more_; }

  protected:
    // Only the handled keys return true and stop there; the focus and resize events are merely
    // observed and still reach the target.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != target_) return false;
        switch (event->type()) {
            case QEvent::KeyPress: {
                auto *key = static_cast<QKeyEvent *>(event);
                // A held key presses once, because its repeats are passed over. The keypad flag is
                // masked out since the keypad's Enter carries it; with Shift, Ctrl or another
                // modifier the key goes on to the widget.
                if (key->isAutoRepeat() || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) break;
                if (key->key() == Qt::Key_Space) {
                    press();
                    return true;
                }
                if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                    // Enter runs the first extra action and falls back on the press only when
                    // there are no extras. If that first action has no function, the key is still
                    // consumed and nothing runs.
                    if (more_.empty()) {
                        press();
                    } else if (more_.front().run) {
                        more_.front().run();
                    }
                    return true;
                }
                break;
            }
            case QEvent::FocusIn:
                showFrame(true);
                break;
            case QEvent::FocusOut:
                showFrame(false);
                break;
            case QEvent::Resize:
                // The target already has its new size when this event arrives, so the frame can
                // follow it at once.
                if (frame_) frame_->setGeometry(target_->rect());
                break;
            default:
                break;
        }
        return false;
    }

  private:
    // The frame is made on the first focus and then reused. It is a child of the target, so it
    // goes with it, and the QPointer turns null if it is deleted sooner.
    void showFrame(bool shown) {
        if (!shown) {
            if (frame_) frame_->hide();
            return;
        }
        if (!frame_) {
            frame_ = new QWidget(target_);
            frame_->setObjectName(QStringLiteral("focusFrame"));
            // The frame lies over the whole target, so without this it would swallow the clicks
            // meant for what is beneath.
            frame_->setAttribute(Qt::WA_TransparentForMouseEvents);
            frame_->setAttribute(Qt::WA_StyledBackground);
            // The selector is the object name set above; the two must stay the same or the border
            // vanishes.
            frame_->setStyleSheet(QStringLiteral("#focusFrame { border: 3px solid rgb(61, 174, 233); }"));
        }
        frame_->setGeometry(target_->rect());
        frame_->show();
        // Children added to the target since the last focus would otherwise lie on top of the
        // frame.
        frame_->raise();
    }

    QWidget *target_;
    std::function<void()> press_;
    std::vector<AccessibleAction> more_;
    QPointer<QWidget> frame_;
};

// Calls a function when the target gains the focus. It lives as the target's child and returns
// false throughout, so the target still handles the event itself and several of these can watch
// one widget.
class FocusInFilter : public QObject {
  public:
    FocusInFilter(QWidget *target, std::function<void()> shown) : QObject(target), shown_(std::move(shown)) {
        target->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FocusIn && shown_) shown_();
        return false;
    }

  private:
    std::function<void()> shown_;
};

// PressFilter has no Q_OBJECT, so the type given to findChild does not tell it from other
// QObjects: the object name does. It must match the one set in the constructor, and no other
// direct child may use it.
PressFilter *pressFilterOf(QObject *o) {
    return o->findChild<PressFilter *>(QStringLiteral("corvanePress"), Qt::FindDirectChildrenOnly);
}

// A grid cell or wall tile: a button while it has a press (a camera), a
// group otherwise (an external device's cell, whose own buttons act).
class PressableAccessible : public QAccessibleWidget {
  public:
    explicit PressableAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Button) {}

    // Looked up on each call because the interface outlives a single query: a widget made
    // pressable later turns from a group into a button without a new interface.
    QAccessible::Role role() const override {
        return pressFilterOf(object()) != nullptr ? QAccessible::Button : QAccessible::Grouping;
    }

    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (auto *tile = qobject_cast<LiveTile *>(object())) {
            st.selectable = true;
            st.selected = tile->selected();
        }
        return st;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (const PressFilter *f = pressFilterOf(object()); f != nullptr && widget()->isEnabled()) {
            names << pressAction();
            for (const AccessibleAction &a : f->more()) names << a.name;
        }
        return names + QAccessibleWidget::actionNames();
    }

    // Accepts the names that actionNames lists, under the same enabled check; others go to the
    // base class. An extra action without a function is accepted and does nothing.
    void doAction(const QString &name) override {
        const PressFilter *f = pressFilterOf(object());
        if (f != nullptr && widget()->isEnabled()) {
            if (name == pressAction()) {
                f->press();
                return;
            }
            for (const AccessibleAction &a : f->more()) {
                if (a.name == name) {
                    // The action may delete the widget, and with it the filter and the vector
                    // being walked, so the loop is left at once.
                    if (a.run) a.run();
                    return;
                }
            }
        }
        QAccessibleWidget::doAction(name);
    }

    // Mirrors the keys PressFilter::eventFilter acts on: Space for the press, Return for the first
    // extra action. Change the two together.
    QStringList keyBindingsForAction(const QString &name) const override {
        const PressFilter *f = pressFilterOf(object());
        if (f != nullptr && name == pressAction()) return {QStringLiteral("Space")};
        if (f != nullptr && !f->more().empty() && name == f->more().front().name)
            return {QStringLiteral("Return")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }
};

// ---- pressable list cells ---------------------------------------------------------------

// What a press on one of the list's cells runs. Lives as the list's child;
// the factory and the cells find it there.
class CellPress : public QObject {
  public:
    CellPress(QTreeWidget *list, std::function<void(QTreeWidgetItem *, int)> press)
        : QObject(list), press_(std::move(press)) {
        setObjectName(QStringLiteral("corvaneCellPress"));
    }
    void press(QTreeWidgetItem *item, int column) const {
        if (press_) press_(item, column);
    }

  private:
    std::function<void(QTreeWidgetItem *, int)> press_;
};

// As with pressFilterOf, the object name does the matching. The factory also uses this as its test
// for a pressable list.
CellPress *cellPressOf(QObject *o) {
    return o->findChild<CellPress *>(QStringLiteral("corvaneCellPress"), Qt::FindDirectChildrenOnly);
}

// One cell of a pressable list, by place: row -1 is the header's. It reads
// the list as it is now, so a reloaded list needs no new cells.
class ListCellAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    // Holds a place, not an item: after a reload the same object speaks for whatever row is now
    // there. The list is held by a QPointer, so a cell that outlives it becomes invalid instead of
    // dangling.
    ListCellAccessible(QTreeWidget *list, int row, int column) : list_(list), row_(row), column_(column) {}

    int row() const { return row_; }
    int column() const { return column_; }
    QTreeWidget *list() const { return list_; }

    bool isValid() const override {
        // Row -1 passes the row test even in an empty list, so header cells remain valid. If a
        // list shrinks from five rows to three, the cells of rows 3 and 4 become invalid.
        return list_ && column_ < list_->columnCount() && row_ < list_->topLevelItemCount();
    }
    // A cell has no QObject behind it, so Qt knows it by its registered id alone and does not
    // delete it along with any object; PressableListAccessible does that.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override {
        return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override {
        return row_ < 0 ? QAccessible::ColumnHeader : QAccessible::TreeItem;
    }

    QString text(QAccessible::Text t) const override {
        if (!list_) return {};
        if (row_ < 0) return t == QAccessible::Name ? list_->headerItem()->text(column_) : QString();
        QTreeWidgetItem *it = item();
        if (it == nullptr) return {};
        if (t == QAccessible::Name) {
            // The accessible text set on the item comes before the displayed text, which lets a
            // cell showing no text of its own still have a name.
            const QString named = it->data(column_, Qt::AccessibleTextRole).toString();
            return named.isEmpty() ? it->text(column_) : named;
        }
        if (t == QAccessible::Description) return it->data(column_, Qt::AccessibleDescriptionRole).toString();
        return {};
    }

    QRect rect() const override {
        const QRect local = localRect();
        if (local.isNull() || !list_) return {};
        // localRect is relative to the header's viewport for header cells and to the list's for
        // the others, so the mapping has to start from the same widget.
        QWidget *on = row_ < 0 ? list_->header()->viewport() : list_->viewport();
        return {on->mapToGlobal(local.topLeft()), local.size()};
    }

    QAccessible::State state() const override {
        QAccessible::State st;
        // Must come first: past this point a row of 0 or more is known to have an item, so the
        // lines below use it without a null check.
        if (!isValid()) {
            st.invalid = true;
            return st;
        }
        if (row_ < 0) {
            st.invisible = list_->isHeaderHidden() || !list_->isVisible();
            return st;
        }
        QTreeWidgetItem *it = item();
        if (!list_->isVisible() || it->isHidden()) st.invisible = true;
        // An item with no visible rectangle yields a null one, which intersects nothing, so it
        // counts as offscreen too.
        if (!list_->viewport()->rect().intersects(localRect())) st.offscreen = true;
        const Qt::ItemFlags flags = it->flags();
        if (!(flags & Qt::ItemIsEnabled) || !list_->isEnabled()) st.disabled = true;
        if ((flags & Qt::ItemIsSelectable) && list_->selectionMode() != QAbstractItemView::NoSelection) {
            st.selectable = true;
            st.selected = it->isSelected();
        }
        st.focusable = list_->focusPolicy() != Qt::NoFocus;
        // At most one cell of the list is focused: the current item's cell in the current column,
        // and only while the list itself has the focus.
        st.focused = list_->hasFocus() && list_->currentItem() == it && list_->currentColumn() == column_;
        return st;
    }

    void *interface_cast(QAccessible::InterfaceType t) override {
        // The cast moves the pointer to the second base class. A plain this, turned into void *,
        // would point at the QAccessibleInterface part and the caller would use the wrong table of
        // functions.
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override {
        if (row_ < 0 || !isValid() || state().disabled) return {};
        return {pressAction()};
    }

    void doAction(const QString &name) override {
        // Checked again here and not left to actionNames, since the list may have been reloaded or
        // disabled after a client read the names.
        if (name != pressAction() || row_ < 0 || !isValid() || state().disabled) return;
        QTreeWidgetItem *it = item();
        // As a click: the cell becomes the current one (and the selection
        // when it can be selected), then the cell's own action runs. The
        // action may reload or close the list: nothing is touched after it.
        list_->setCurrentItem(it, column_);
        if (const CellPress *press = cellPressOf(list_)) press->press(it, column_);
    }

    QStringList keyBindingsForAction(const QString &name) const override {
        if (name == pressAction() && row_ >= 0) return {QStringLiteral("Return")};
        return {};
    }

  private:
    // Null for a header cell, for a row past the end and once the list is gone.
    QTreeWidgetItem *item() const { return list_ && row_ >= 0 ? list_->topLevelItem(row_) : nullptr; }

    // In the list's viewport (the header's for the header's cells).
    QRect localRect() const {
        if (!isValid()) return {};
        QHeaderView *header = list_->header();
        if (row_ < 0)
            return {header->sectionViewportPosition(column_), 0, header->sectionSize(column_),
                    header->height()};
        QTreeWidgetItem *it = item();
        QRect r = list_->visualItemRect(it);
        if (r.isNull()) return {};
        // visualItemRect spans the row, so its sides are narrowed to the column's section; a
        // spanned first column keeps the full width. setLeft must precede setWidth: a row from 0
        // to 199 with a section at 120, 50 wide, becomes 120 to 199, then 120 to 169. The other
        // way round, the right edge would be 49, left of the new left edge.
        if (!(column_ == 0 && it->isFirstColumnSpanned())) {
            r.setLeft(header->sectionViewportPosition(column_));
            r.setWidth(header->sectionSize(column_));
        }
        return r;
    }

    QPointer<QTreeWidget> list_;
    int row_;
    int column_;
};

// A flat list whose children are its cells, numbered as Qt numbers them (the
// header's cells, then row by row), so that the list's own focus reports
// name the right cell.
class PressableListAccessible : public QAccessibleWidget {
  public:
    explicit PressableListAccessible(QTreeWidget *list) : QAccessibleWidget(list, QAccessible::Tree) {}
    ~PressableListAccessible() override {
        // The cells were registered by hand in cell(), so they have to be deleted by hand through
        // their ids.
        for (const auto &[place, id] : cells_) QAccessible::deleteAccessibleInterface(id);
    }

    QTreeWidget *list() const { return static_cast<QTreeWidget *>(object()); }

    // The extra row is the header's: three rows of two columns give (3 + 1) * 2 = 8 children.
    int childCount() const override { return (list()->topLevelItemCount() + 1) * list()->columnCount(); }

    QAccessibleInterface *child(int index) const override {
        const int columns = list()->columnCount();
        if (index < 0 || index >= childCount() || columns <= 0) return nullptr;
        // With two columns, indexes 0 and 1 are the header's cells (row -1), and index 5 is 5 / 2
        // - 1 = row 1, column 5 % 2 = 1. indexOfChild must remain the exact inverse: (1 + 1) * 2 +
        // 1 = 5.
        return cell(index / columns - 1, index % columns);
    }

    int indexOfChild(const QAccessibleInterface *child) const override {
        // The cast turns away null and interfaces that are not cells; the next test turns away the
        // cells of another list.
        auto *c = dynamic_cast<const ListCellAccessible *>(child);
        if (c == nullptr || c->list() != list()) return -1;
        return (c->row() + 1) * list()->columnCount() + c->column();
    }

    // Takes screen coordinates. A point on no item, on a nested item or beyond the last column's
    // section gives null.
    QAccessibleInterface *childAt(int x, int y) const override {
        QTreeWidget *l = list();
        const QPoint at = l->viewport()->mapFromGlobal(QPoint(x, y));
        QTreeWidgetItem *it = l->itemAt(at);
        if (it == nullptr || l->indexOfTopLevelItem(it) < 0) return nullptr;
        // In a spanned row the whole width belongs to cell 0, whatever section lies under the
        // point. Otherwise the header gives the logical column, which holds even when sections
        // have been moved.
        const int column = it->isFirstColumnSpanned() ? 0 : l->header()->logicalIndexAt(at.x());
        return column < 0 ? nullptr : cell(l->indexOfTopLevelItem(it), column);
    }

    QAccessibleInterface *focusChild() const override {
        QTreeWidget *l = list();
        if (!l->hasFocus() || l->currentItem() == nullptr) return nullptr;
        const int row = l->indexOfTopLevelItem(l->currentItem());
        // The current column can be -1 while an item is current; column 0 then stands for the row.
        return row < 0 ? nullptr : cell(row, std::max(0, l->currentColumn()));
    }

  private:
    // Hands out one interface per place, so that a client asking twice gets the same object and
    // id. If the registered interface has been deleted meanwhile, the lookup by id gives null and
    // a new one replaces the entry. Entries for vanished rows stay, reporting themselves invalid,
    // and serve again when the list grows.
    QAccessibleInterface *cell(int row, int column) const {
        const std::pair<int, int> place(row, column);
        if (auto found = cells_.find(place); found != cells_.end()) {
            if (QAccessibleInterface *iface = QAccessible::accessibleInterface(found->second)) return iface;
        }
        auto *iface = new ListCellAccessible(list(), row, column);
        cells_[place] = QAccessible::registerAccessibleInterface(iface);
        return iface;
    }

    mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
};

// Qt calls this with the object's own class name and then those of its base classes until an
// interface comes back, so subclasses are served too. Null means "not ours" and leaves the object
// to the other factories.
QAccessibleInterface *viewerInterface(const QString &className, QObject *object) {
    if (object == nullptr || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("QPushButton") || className == QLatin1String("QToolButton")) {
        // A button with a menu keeps Qt's interface: its action opens the menu.
        if (auto *push = qobject_cast<QPushButton *>(object); push != nullptr && push->menu() != nullptr)
            return nullptr;
        if (auto *tool = qobject_cast<QToolButton *>(object); tool != nullptr && tool->menu() != nullptr)
            return nullptr;
        return new ButtonAccessible(static_cast<QAbstractButton *>(object));
    }
    if (className == QLatin1String("SingleCameraView") || className == QLatin1String("LiveTile"))
        return new PressableAccessible(static_cast<QWidget *>(object));
    // A list without a CellPress keeps Qt's interface, so the CellPress has to exist before the
    // interface is first asked for.
    if (className == QLatin1String("QTreeWidget") && cellPressOf(object) != nullptr)
        return new PressableListAccessible(static_cast<QTreeWidget *>(object));
    return nullptr;
}

// ---- covers -----------------------------------------------------------------------------

constexpr const char *kHiddenByCover = "corvaneHiddenByCover";

class CoverWatch;
// Never destroyed: a watch may go with its cover after static destruction.
std::vector<CoverWatch *> &coverWatches() {
    static auto *all = new std::vector<CoverWatch *>;
    return *all;
}

void recheckCovered(QWidget *covered);

// Ties one cover to one covered widget. It lives as the cover's child, so deleting the cover ends
// the watch; the covered widget may go first, which the QPointer notices.
class CoverWatch : public QObject {
  public:
    CoverWatch(QWidget *covered, QWidget *cover) : QObject(cover), covered_(covered), cover_(cover) {
        cover->installEventFilter(this);
        // Only an effect already set on the cover is connected, so a cover that fades must have
        // its effect before hideWhileCovered is called.
        if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(cover->graphicsEffect()))
            connect(effect, &QGraphicsOpacityEffect::opacityChanged, this, [this] { recheck(); });
        // Listed before the first check, because recheckCovered asks only the watches in the list.
        coverWatches().push_back(this);
        recheck();
    }
    ~CoverWatch() override {
        auto &all = coverWatches();
        // Taken out before the check, so that only the remaining covers count; if none of them
        // covers the widget, it is shown again.
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
        if (covered_) recheckCovered(covered_);
    }

    QWidget *covered() const { return covered_; }

    bool covering() const {
        if (!cover_ || !covered_ || !cover_->isVisible()) return false;
        QWidget *top = cover_->window();
        if (covered_->window() != top) return false;
        // Walks from the cover up to, but not including, the window: a parent at opacity 0.9 makes
        // the cover see-through just as its own effect would.
        for (QWidget *w = cover_; w != nullptr && w != top; w = w->parentWidget()) {
            auto *effect = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
            if (effect != nullptr && effect->isEnabled() && effect->opacity() < 1.0) return false;
        }
        // Both rectangles are put into the window's coordinates, as the two widgets may have
        // different parents. Equal rectangles count as covered; a cover over x 0 to 104 does not
        // hide a widget over x 10 to 109.
        const QRect over(cover_->mapTo(top, QPoint(0, 0)), cover_->size());
        const QRect under(covered_->mapTo(top, QPoint(0, 0)), covered_->size());
        return over.contains(under);
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == cover_) {
            switch (event->type()) {
                case QEvent::Show:
                case QEvent::Hide:
                case QEvent::Move:
                case QEvent::Resize:
                    recheck();
                    break;
                default:
                    break;
            }
        }
        return false;
    }

  private:
    void recheck() {
        if (covered_) recheckCovered(covered_);
    }

    QPointer<QWidget> covered_;
    QPointer<QWidget> cover_;
};

// Looks at all watches of the widget, not just the one that changed, so it stays hidden until the
// last cover is gone.
void recheckCovered(QWidget *covered) {
    bool covering = false;
    for (const CoverWatch *w : coverWatches())
        covering = covering || (w->covered() == covered && w->covering());
    // A widget someone else has hidden is not marked, so it is not brought up when the cover goes.
    // Only the mark set here leads to show(), and it is written before hide() and show() so that a
    // nested check finds it up to date.
    if (covering && !covered->isHidden()) {
        covered->setProperty(kHiddenByCover, true);
        covered->hide();
    } else if (!covering && covered->property(kHiddenByCover).toBool()) {
        covered->setProperty(kHiddenByCover, false);
        covered->show();
    }
}

// ---- the PTZ pad ------------------------------------------------------------------------

// Keeps the pad's buttons on their areas when the panel is laid out anew.
class PadButtons : public QObject {
  public:
    explicit PadButtons(PTZControlView *panel) : QObject(panel), panel_(panel) {
        setObjectName(QStringLiteral("corvanePadButtons"));
        for (const PTZButton &area : panel->buttons()) {
            auto *b = new QToolButton(panel);
            b->setObjectName(QStringLiteral("pad:") + QString::fromStdString(area.name));
            b->setAccessibleName(padCommandName(area.name));
            b->setToolTip(b->accessibleName());
            b->setFocusPolicy(Qt::TabFocus);
            b->setAutoRaise(true);
            // The panel takes the mouse itself (press and hold repeats).
            b->setAttribute(Qt::WA_TransparentForMouseEvents);
            b->setStyleSheet(
                QStringLiteral("QToolButton { background: transparent; border: none; }"
                               "QToolButton:focus { border: 3px solid rgb(61, 174, 233); }"));
            // The command is copied into the click handler and into buttons_, so neither depends
            // on the panel's area list staying as it is.
            const std::string command = area.name;
            QPointer<PTZControlView> target(panel);
            connect(b, &QToolButton::clicked, panel, [target, command] {
                if (target) target->padStep(command);
            });
            buttons_.push_back({b, command});
        }
        // The presets take no mouse (the panel tells a tap from a hold): their
        // clicks come from the keyboard and screen readers and recall.
        for (int n = 1; n <= 9; ++n) {
            QPointer<PTZControlView> target(panel);
            connect(panel->presetButton(n), &QPushButton::clicked, panel, [target, n] {
                if (target) target->recallPreset(n);
            });
        }
        place();
        panel->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == panel_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
        return false;
    }

  private:
    void place() {
        for (auto &[button, command] : buttons_) {
            for (const PTZButton &area : panel_->buttons()) {
                // Matched by command name, not position, so the panel may rebuild or reorder its
                // areas. A button whose area is no longer there keeps its last place.
                if (area.name == command) button->setGeometry(area.rect.toRect());
            }
            button->raise();
        }
    }

    PTZControlView *panel_;
    std::vector<std::pair<QPointer<QToolButton>, std::string>> buttons_;
};

}  // namespace

// The functions below that rely on the factory call this themselves. Qt caches interfaces per
// object, so one made before the factory was installed stays as it is.
void installAccessibility() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(viewerInterface);
}

void showPlain(QLabel *label) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
}

void showPlain(QMessageBox *box) {
    box->setTextFormat(Qt::PlainText);
    // The box's own labels open links by default; plain text has none, and
    // none is followed should a text be set another way.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setOpenExternalLinks(false);
        // The informative text has a label of its own that the box's text format does not reach.
        // It exists only once such a text is set, so call showPlain after setInformativeText.
        if (label->objectName() == QLatin1String("qt_msgbox_informativelabel"))
            label->setTextFormat(Qt::PlainText);
    }
}

QString plainToolTip(const QString &text) {
    // Converting an empty text would still give an empty paragraph, which is not an empty string
    // and so would count as a tool tip.
    if (text.isEmpty()) return {};
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// The filter belongs to the target and is not returned. Call this once per widget: each call adds
// a filter without looking for an earlier one.
void makePressable(QWidget *target, std::function<void()> press, std::vector<AccessibleAction> more) {
    installAccessibility();
    new PressFilter(target, std::move(press), std::move(more));
}

void makeCellsPressable(QTreeWidget *list, std::function<void(QTreeWidgetItem *, int)> press) {
    installAccessibility();
    // A second call changes nothing: the first press function stays in force.
    if (cellPressOf(list) != nullptr) return;
    new CellPress(list, std::move(press));
    // An interface made before (a change report asks for one) is Qt's:
    // dropped, so that the next request reaches the factory.
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(list);
    // The query above makes an interface if there is none. As the CellPress is already in place,
    // that one comes from the factory and is kept; only an older one fails the cast.
    if (made != nullptr && dynamic_cast<PressableListAccessible *>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void onFocusIn(QWidget *target, std::function<void()> shown) {
    new FocusInFilter(target, std::move(shown));
}

void hideWhileCovered(QWidget *covered, QWidget *cover) {
    // A widget covering itself would be hidden by its own presence, so that pair is refused along
    // with null.
    if (covered == nullptr || cover == nullptr || covered == cover) return;
    new CoverWatch(covered, cover);
}

void exposePTZPad(PTZControlView *panel) {
    installAccessibility();
    // A second PadButtons would connect the preset buttons again, and one click would recall the
    // preset twice.
    if (panel->findChild<QObject *>(QStringLiteral("corvanePadButtons"), Qt::FindDirectChildrenOnly) !=
        nullptr)
        return;
    new PadButtons(panel);
}

QString padCommandName(const std::string &command) {
    static const std::pair<const char *, const char *> names[] = {
        {"move=up", QT_TRANSLATE_NOOP("PTZControlView", "Up")},
        {"move=down", QT_TRANSLATE_NOOP("PTZControlView", "Down")},
        {"move=left", QT_TRANSLATE_NOOP("PTZControlView", "Left")},
        {"move=right", QT_TRANSLATE_NOOP("PTZControlView", "Right")},
        {"move=upleft", QT_TRANSLATE_NOOP("PTZControlView", "Up left")},
        {"move=upright", QT_TRANSLATE_NOOP("PTZControlView", "Up right")},
        {"move=downleft", QT_TRANSLATE_NOOP("PTZControlView", "Down left")},
        {"move=downright", QT_TRANSLATE_NOOP("PTZControlView", "Down right")},
        {"zoom=in", QT_TRANSLATE_NOOP("PTZControlView", "Zoom in")},
        {"zoom=out", QT_TRANSLATE_NOOP("PTZControlView", "Zoom out")},
    };
    for (const auto &[cmd, name] : names) {
        // The table only marks its strings for translation; the lookup happens here, on each call,
        // so the name follows the translators installed at that time. The context must match the
        // one in the table.
        if (command == cmd) return QCoreApplication::translate("PTZControlView", name);
    }
    return QString::fromStdString(command);
}

}  // namespace corvane::viewer
