// The general settings screen: the name and number the machine registers
// under, and the program's version.
#pragma once

#include "Classes/NavigationController.h"

class QLineEdit;
class AppSettings;

class SettingsEditViewController : public ViewController {
    Q_OBJECT
  public:
    explicit SettingsEditViewController(AppSettings &settings, QWidget *parent = nullptr);
    void storeSettings();

    QLineEdit *phonename = nullptr;
    QLineEdit *phonenumber = nullptr;

  private:
    AppSettings &settings_;
};
