// The choice of a position-marking interval: one list of the seven choices,
// the current one checked.
#pragma once

#include "Classes/NavigationController.h"

class QListWidget;

class FrequencyEditViewController : public ViewController {
    Q_OBJECT
  public:
    explicit FrequencyEditViewController(int current, QWidget *parent = nullptr);
    QListWidget *list() const { return list_; }

  signals:
    void chosen(int index);

  private:
    QListWidget *list_;
};
