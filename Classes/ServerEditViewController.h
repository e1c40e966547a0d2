// The server edit screen: address, port, TLS, user name and password of one
// server, and its position-marking interval. Nothing is stored while the
// screen is open; the server list calls storeSettings() when it reappears.
#pragma once

#include <QPointer>
#include <optional>
#include <string>

#include "Classes/NavigationController.h"
#include "platform/ServerSettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class AppSettings;

class ServerEditViewController : public ViewController {
    Q_OBJECT
  public:
    // `server` is the key of the record to edit, or nullopt for a new one.
    ServerEditViewController(AppSettings &settings, std::optional<std::string> server,
                             QWidget *parent = nullptr);

    enum class StoreOutcome { stored, nothingToStore, refused };
    // Stores the record (password to the keyring only). Nothing is stored
    // when the address or the user name is empty (nothingToStore), or when
    // the address or port cannot be valid (refused, with `message`).
    StoreOutcome storeSettings(QString *message = nullptr);

    const std::optional<std::string> &server() const { return server_; }
    int iFreq() const { return iFreq_; }
    void setIFreq(int index);

    QLineEdit *address = nullptr;
    QLineEdit *port = nullptr;
    QCheckBox *ssl = nullptr;
    QLineEdit *user = nullptr;
    QLineEdit *password = nullptr;
    QPushButton *frequencyButton = nullptr;

  private:
    void editFrequency();

    AppSettings &settings_;
    std::optional<std::string> server_;
    corvane::platform::PropertyDictionary serverParameters_;
    int iFreq_ = 0;
};
