// The server edit screen: address, port, TLS, user name and password of one
// server, and its position-marking interval. Nothing is stored while the
// screen is open; the server list stores what it holds when it reappears,
// asking first when that would replace another server. Main thread only.
#pragma once

#include <QPointer>
#include <memory>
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

    enum class StoreOutcome { stored, nothingToStore, refused, replaceUnconfirmed };

    // What leaving the screen stores, copied from its fields so that it
    // can wait for a question after the screen has gone. The password is
    // wiped with the last copy.
    struct PendingStore {
        std::optional<std::string> editedKey;  // empty for a new server
        corvane::platform::ServerEdit edit;
        PendingStore() = default;
        PendingStore(const PendingStore &) = delete;
        PendingStore &operator=(const PendingStore &) = delete;
        ~PendingStore();
    };
    // Nothing when the address or the user name is empty.
    std::shared_ptr<PendingStore> pendingStore() const;
    // The other stored server that storing `pending` would overwrite: a new
    // server, or one whose address changed, typed with the address (the
    // key) of a server already in the list.
    static std::optional<std::string> replacedServer(AppSettings &settings, const PendingStore &pending);
    // Stores the record (password to the keyring only). Refused, with
    // `message`, when the address or port cannot be valid. Overwriting
    // another server needs `replaceConfirmed` (replaceUnconfirmed and
    // nothing stored otherwise); confirmed, a new server typed with an
    // existing address updates that record and keeps the fields this
    // screen does not show (logo, certificate authority, version texts),
    // as `corvane servers add` does.
    static StoreOutcome store(AppSettings &settings, PendingStore &pending, bool replaceConfirmed,
                              QString *message = nullptr);
    // pendingStore() then store() without replacing another server:
    // nothingToStore when the address or the user name is empty.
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
