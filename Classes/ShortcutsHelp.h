// The keyboard shortcuts panel: a dialog listing every key the viewer
// answers, by screen. F1 or "?" opens it from any window of the viewer.
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

class QWidget;

class ShortcutsHelp : public QDialog {
    Q_OBJECT
  public:
    struct Entry {
        QString screen;  // where the key works
        QString key;     // as printed on the keyboard
        QString action;
    };
    // The keys listed, in order.
    static std::vector<Entry> entries();

    explicit ShortcutsHelp(QWidget *parent = nullptr);

    // Installs F1 and "?" on `window` (for every window of the viewer) to
    // open the panel over it; one panel at a time.
    static void installShortcuts(QWidget *window);
};
