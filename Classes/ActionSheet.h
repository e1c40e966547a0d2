// A choice sheet over a view: a title, one button per choice and "Cancel"
// last. The pressed button's index is reported once (the cancel button's
// index equals the number of choices), then the sheet closes itself.
#pragma once

#include <QFrame>
#include <QStringList>

class ActionSheet : public QFrame {
    Q_OBJECT
  public:
    ActionSheet(const QString &title, const QStringList &choices, QWidget *over);

    int cancelButtonIndex() const { return cancelIndex_; }
    // The button at `index` (for tests and accessibility tools).
    class QPushButton *button(int index) const;

  signals:
    void clickedButtonAtIndex(int index);

  private:
    int cancelIndex_;
};
