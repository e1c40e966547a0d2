// The server list: an "About" section with the program's name, version and
// the current server's logo, and a "Servers" section with the current server
// first and marked. Picking a server starts a login through the main
// controller; the detail button opens the edit screen; "add" opens it for a
// new server; "Delete" (context menu or the Delete key) asks, then removes
// the server and its keyring entry. Leaving the edit screen stores the
// server, asking first when that would replace another one. Main thread
// only.
#pragma once

#include <QPointer>
#include <QStringList>
#include <functional>
#include <vector>
#include <string>

#include "Classes/NavigationController.h"
#include "Classes/ServerEditViewController.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class AppSettings;
class ZelViewController;
class ServerEditViewController;
class SettingsEditViewController;

class ServersListViewController : public ViewController {
    Q_OBJECT
  public:
    // Without a main controller nothing is called back (and nothing can be
    // cancelled).
    ServersListViewController(AppSettings &settings, ZelViewController *mainViewController,
                              bool allowCancellations, QWidget *parent = nullptr);

    // Takes over the navigation controller's "will show" report.
    void attachTo(NavigationController *navigation);

    const std::vector<std::string> &serverList() const { return serverList_; }
    QTreeWidget *table() const { return table_; }
    // The row item of a server, and its detail button.
    QTreeWidgetItem *rowFor(const std::string &key) const;
    QPushButton *detailButtonFor(const std::string &key) const;
    QPushButton *addButton() const { return add_; }
    QPushButton *settingsButton() const { return settings_; }
    QPushButton *cancelButton() const { return cancel_; }

    void reload();
    void cancel();
    void createNewServer();
    void editServer(const std::string &key);
    void editGeneralSettings();
    void selectServer(const std::string &key);
    // Asks first ("Delete Server", Cancel by default and on Escape), then
    // deletes.
    void requestDelete(const std::string &key);
    void deleteServer(const std::string &key);

  signals:
    // A store of an edited server was refused; the message says why.
    void storeRefused(const QString &message);

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A new palette recolours the rows with text colours of their own.
    void changeEvent(QEvent *event) override;

  private:
    void navigationControllerWillShow(ViewController *shown);
    void finishStore(ServerEditViewController::PendingStore &pending, bool replaceConfirmed);
    // A question whose default and Escape answer is "Cancel"; `confirmed`
    // runs only when `confirmText` is pressed.
    void confirm(const QString &objectName, const QString &title, const QString &text,
                 const QString &confirmText, std::function<void()> confirmed);
    void showContextMenu(const QPoint &at);

    AppSettings &appSettings_;
    QPointer<ZelViewController> mainViewController_;
    std::vector<std::string> serverList_;
    QTreeWidget *table_;
    QPushButton *add_;
    QPushButton *settings_;
    QPushButton *cancel_ = nullptr;
    QPointer<ServerEditViewController> serverEditViewController_;
    QPointer<SettingsEditViewController> settingsEditViewController_;
    bool leaving_ = false;  // a selection or cancel is sliding the list away
};
