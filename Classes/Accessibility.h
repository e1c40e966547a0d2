// What keyboard and screen-reader users get from the viewer's own widgets,
// and how server text reaches the screen:
// - the accessible interfaces of the widgets where Qt's defaults do not
//   serve (buttons whose press and toggle actions must do what a click does,
//   grid cells and wall tiles with a press action), made by one factory;
// - a keyboard path for custom widgets (Tab reaches them, Enter or Space
//   presses them, a frame shows the focus);
// - the PTZ pad's areas as real (transparent) buttons that Tab reaches and
//   screen readers can press;
// - a list (a flat QTreeWidget) whose cells a screen reader presses as a
//   click on them works, widgets placed in a cell included;
// - covered screens hidden while a cover lies over them, so neither Tab nor
//   the accessibility tree reaches what the user cannot see;
// - server text shown as plain text: labels and message boxes in plain-text
//   mode with no link opened, tool tips escaped.
//
// Threads: main thread only (it touches widgets). Locks: none. The list of
// covers is main-thread state.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QMessageBox;
class QTreeWidget;
class QTreeWidgetItem;
class PTZControlView;

namespace corvane::viewer {

// Installs the interface factory; later calls do nothing. Call it once the
// QApplication exists: Qt consults the factory installed last first, and
// the application installs Qt's own widget factory. Widgets whose interface
// is asked for afterwards get the viewer's.
void installAccessibility();

// Text that came from a server is shown as it is: no markup, no link, no
// picture loaded. The message box's text and informative text are plain.
void showPlain(QLabel *label);
void showPlain(QMessageBox *box);
// A tool tip that shows `text` literally (Qt takes tool tips that look like
// markup for rich text); empty for an empty text.
QString plainToolTip(const QString &text);

// A named action a screen reader can invoke besides the press.
struct AccessibleAction {
    QString name;
    std::function<void()> run;
};

// Gives `target` a keyboard path (Tab reaches it; Space presses it; Enter
// and Return run the first of `more`, or press when there is none) and a
// press action for screen readers, both calling `press`, plus the actions
// in `more`. A frame shows where the keyboard focus is. The widget's class
// must be one the factory serves (SingleCameraView, LiveTile).
void makePressable(QWidget *target, std::function<void()> press, std::vector<AccessibleAction> more = {});

// Gives the flat list `list` (top-level rows only) cells whose press runs
// `press` with the cell's row and column, after making the cell current as
// a click does. Qt's own cells only select themselves on any action, and
// the widgets set into cells (setItemWidget) are not in the tree at all:
// `press` does what a click on the cell, or on the widget in it, does. The
// cells keep Qt's numbering (the header's cells first, then row by row), so
// the list's focus reports point at the right cell.
void makeCellsPressable(QTreeWidget *list, std::function<void(QTreeWidgetItem *, int)> press);

// Runs `shown` whenever `target` takes the keyboard focus (to show a control
// that is drawn only on demand, e.g. an event row's buttons).
void onFocusIn(QWidget *target, std::function<void()> shown);

// Hides `covered` while `cover` is visible, fully opaque and lies over all
// of it, and shows it again when the cover moves away, hides, fades or goes.
// Both must be in the same window. Several covers of one widget are fine.
void hideWhileCovered(QWidget *covered, QWidget *cover);

// One transparent button over each area of the PTZ pad, named by what it
// does ("Up", "Zoom in", ...): Tab reaches it, Space or a screen reader's
// press sends one step of its command; a preset button's click recalls the
// preset. The mouse still goes to the panel.
void exposePTZPad(PTZControlView *panel);
// The spoken name of a pad command ("move=upleft" is "Up left"); the
// command itself for one it does not know.
QString padCommandName(const std::string &command);

}  // namespace corvane::viewer
