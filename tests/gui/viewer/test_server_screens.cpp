// The server list and the edit screens on the settings store the corvane
// command uses: order, add, edit, delete, refused input, a damaged file.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <fstream>
#include <functional>

#include "Classes/FrequencyEditViewController.h"
#include "Classes/NavigationController.h"
#include "Classes/ServerEditViewController.h"
#include "Classes/ServersListViewController.h"
#include "Classes/SettingsEditViewController.h"
#include "ViewerTestSupport.h"
#include "platform/PropertyList.h"

using namespace viewer_test;
namespace platform = corvane::platform;

namespace {

// Reads in binary so that comparisons and searches see the exact bytes on disk. A file that cannot
// be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// directory. Tests that need existing servers call seed() first and construct the LaunchedViewer
// on the same directory afterwards, so that the viewer finds them when it starts.
class ServerScreens : public ::testing::Test {
  protected:
    // Qt widgets need an application object, so this has to run before a test body builds its
    // viewer.
    void SetUp() override { ensureApplication(); }

    // Servers stored the way `corvane servers add` stores them.
    void seed(const std::vector<std::string> &addresses, const std::string &current) {
        seedIn(dir.path(), addresses, current);
    }
    // Writes through a UserDefaults and ServerSettings of its own, which are gone on return; the
    // viewer shares no objects with this helper, just the directory. The helper returns void
    // because the ASSERT macros need that, and a failed one leaves this function, not the calling
    // test.
    void seedIn(const std::filesystem::path &at, const std::vector<std::string> &addresses,
                const std::string &current) {
        platform::UserDefaults defaults(at);
        ASSERT_TRUE(defaults.load().ok());
        // A throwaway store for this helper. Tests that need a password put it into
        // v.settings->credentials() after the launch, since nothing placed here would reach the
        // viewer.
        auto store = platform::makeMemoryCredentialStore("seed");
        platform::ServerSettings servers(defaults, *store);
        // The order of `addresses` becomes the stored order that the list tests compare against.
        for (const std::string &a : addresses) {
            platform::ServerEdit edit;
            edit.address = a;
            edit.user = "admin";
            // Deliberately different from the 443 that a newly added server ends up with, so a
            // test can tell a preserved port from a default one.
            edit.port = "8443";
            ASSERT_TRUE(servers.storeServer(std::nullopt, edit).ok());
        }
        // An empty `current` leaves the settings without a selected server.
        if (!current.empty()) {
            ASSERT_TRUE(servers.selectServer(current).ok());
        }
    }

    // Waits for the list controller to appear. EXPECT is used because ASSERT cannot be used in a
    // function that returns a value; after a timeout the result is null, so callers have to check
    // it before use.
    ServersListViewController *list(LaunchedViewer &v) {
        EXPECT_TRUE(waitFor([&] { return v.main->serversListViewController() != nullptr; }));
        return v.main->serversListViewController();
    }

    // The cast gives null when some other screen is on top, so a non-null result also proves that
    // the click before it opened the edit screen.
    ServerEditViewController *editScreen(LaunchedViewer &v) {
        return qobject_cast<ServerEditViewController *>(
            v.main->serversListNavigationController()->topViewController());
    }

    // Leaving the edit screen is what submits it: the tests press no save button, they go back and
    // then look for the stored record, the refusal or the replace question.
    void back(LaunchedViewer &v) {
        QTest::mouseClick(v.main->serversListNavigationController()->backButton(), Qt::LeftButton);
    }

    // Looks the box up by object name among the list controller's descendants. Null means that no
    // such question exists, which the tests use to check that an answer has closed it.
    static QMessageBox *question(ServersListViewController *l, const char *name) {
        return l->findChild<QMessageBox *>(QLatin1String(name));
    }
    // Matches the whole button text exactly; null when the box has no such button.
    static QAbstractButton *button(QMessageBox *box, const char *text) {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == QLatin1String(text)) return b;
        return nullptr;
    }

    static void type(QLineEdit *field, const QString &text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    // Belongs to the fixture, so it outlives the viewer that a test body creates on it.
    TempDir dir;
};

TEST_F(ServerScreens, CurrentServerFirstAndMarkedThenTheStoredOrder) {
    seed({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.2");
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->serverList(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
    EXPECT_TRUE(l->rowFor("10.0.0.2")->font(0).bold());
    EXPECT_FALSE(l->rowFor("10.0.0.1")->font(0).bold());
    EXPECT_FALSE(l->rowFor("10.0.0.2")->icon(0).isNull());
    // "About" then "Servers": the section rows are not selectable.
    EXPECT_EQ(l->table()->topLevelItem(0)->text(0), QStringLiteral("About"));
    EXPECT_FALSE(l->table()->topLevelItem(1)->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(l->table()->topLevelItem(2)->text(0), QStringLiteral("Servers"));
}

TEST_F(ServerScreens, AddingAServerStoresTheRecordAndThePasswordApart) {
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    ASSERT_TRUE(l->serverList().empty());
    QTest::mouseClick(l->addButton(), Qt::LeftButton);
    ServerEditViewController *e = editScreen(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->title(), QStringLiteral("New Server"));
    type(e->address, QStringLiteral("192.0.2.10"));
    type(e->user, QStringLiteral("operator"));
    type(e->password, QStringLiteral("s3cret-typed"));
    back(v);
    EXPECT_EQ(l->serverList(), std::vector<std::string>{"192.0.2.10"});
    platform::ServerRecord record;
    ASSERT_TRUE(v.settings->servers().record("192.0.2.10", record).ok());
    EXPECT_EQ(record.text("user"), "operator");
    // Port, SSL, Pherix and frequency were not typed, so these four values are what an untouched
    // new-server screen stores.
    EXPECT_EQ(record.text("port"), "443");
    EXPECT_EQ(record.text("SSL"), "YES");
    EXPECT_EQ(record.text("Pherix"), "NO");
    EXPECT_EQ(record.text("frequency"), "0");
    // The record must not carry the password at all; it is found in the credential store instead,
    // under the server's address.
    EXPECT_FALSE(record.text("password").has_value());
    std::optional<std::string> stored;
    ASSERT_TRUE(v.settings->credentials().findPassword("192.0.2.10", stored).ok());
    EXPECT_EQ(stored, "s3cret-typed");
    // Searching the raw text of the settings file catches the password under any key, not just in
    // this server's record.
    EXPECT_EQ(fileText(v.settings->defaults().filePath()).find("s3cret-typed"), std::string::npos);

    // Reopened, the screen shows what was stored; the frequency choice is kept.
    QTest::mouseClick(l->detailButtonFor("192.0.2.10"), Qt::LeftButton);
    // Fetched again from the navigation controller instead of reusing the pointer from the first
    // visit, which belonged to a screen that has since been left.
    e = editScreen(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->address->text(), QStringLiteral("192.0.2.10"));
    EXPECT_EQ(e->user->text(), QStringLiteral("operator"));
    EXPECT_EQ(e->password->text(), QStringLiteral("s3cret-typed"));
    QTest::mouseClick(e->frequencyButton, Qt::LeftButton);
    auto *choice = qobject_cast<FrequencyEditViewController *>(
        v.main->serversListNavigationController()->topViewController());
    ASSERT_NE(choice, nullptr);
    // The row number is the value that gets stored: choosing row 5 makes iFreq() 5 and the
    // record's frequency "5".
    QListWidgetItem *fiveMinutes = choice->list()->item(5);
    // Item views take mouse events on their viewport, and visualItemRect() is in viewport
    // coordinates, so the click has to go there and not to the list widget itself.
    QTest::mouseClick(choice->list()->viewport(), Qt::LeftButton, {},
                      choice->list()->visualItemRect(fiveMinutes).center());
    // Picking an entry closes the choice screen by itself and uncovers the same edit screen, with
    // its typed state intact.
    ASSERT_EQ(v.main->serversListNavigationController()->topViewController(), e);
    EXPECT_EQ(e->iFreq(), 5);
    back(v);
    ASSERT_TRUE(v.settings->servers().record("192.0.2.10", record).ok());
    EXPECT_EQ(record.text("frequency"), "5");
}

TEST_F(ServerScreens, ChangingTheAddressMovesTheKeyAndKeepsTheCurrentServer) {
    seed({"10.0.0.1", "10.0.0.2"}, "10.0.0.1");
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    // Stored after the launch because the seeded records come without passwords; the rename below
    // has to carry this entry along.
    ASSERT_TRUE(v.settings->credentials().storePassword("10.0.0.1", "pw1").ok());
    QTest::mouseClick(l->detailButtonFor("10.0.0.1"), Qt::LeftButton);
    ServerEditViewController *e = editScreen(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->port->text(), QStringLiteral("8443"));  // the stored port is shown, not replaced
    type(e->address, QStringLiteral("10.0.0.9"));
    back(v);
    EXPECT_EQ(l->serverList(), (std::vector<std::string>{"10.0.0.9", "10.0.0.2"}));
    EXPECT_EQ(v.settings->servers().currentServerKey(), "10.0.0.9");
    platform::ServerRecord moved;
    ASSERT_TRUE(v.settings->servers().record("10.0.0.9", moved).ok());
    EXPECT_EQ(moved.text("port"), "8443");
    std::optional<std::string> pw;
    ASSERT_TRUE(v.settings->credentials().findPassword("10.0.0.9", pw).ok());
    EXPECT_EQ(pw, "pw1");
    // A missing password is a successful lookup with an empty result. `pw` still holds "pw1" from
    // the previous call, so the check below also relies on findPassword clearing it.
    ASSERT_TRUE(v.settings->credentials().findPassword("10.0.0.1", pw).ok());
    EXPECT_FALSE(pw.has_value());
}

// Delete asks first; Cancel is the default, Escape and closing the question
// answer it too, and only "Delete" deletes.
TEST_F(ServerScreens, DeletingTheCurrentServerAsksThenRemovesItsKeyAndKeyringEntry) {
    seed({"10.0.0.1", "10.0.0.2"}, "10.0.0.2");
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    ASSERT_TRUE(v.settings->credentials().storePassword("10.0.0.2", "pw2").ok());
    // Four ways of declining. Each must leave the list, the current server and the question's
    // absence afterwards exactly alike.
    const struct {
        const char *name;
        std::function<void(QMessageBox *)> answer;
    } keeps[] = {
        {"Cancel", [](QMessageBox *q) { QTest::mouseClick(button(q, "Cancel"), Qt::LeftButton); }},
        {"Enter", [](QMessageBox *q) { QTest::keyClick(q, Qt::Key_Return); }},
        {"Escape", [](QMessageBox *q) { QTest::keyClick(q, Qt::Key_Escape); }},
        {"closed", [](QMessageBox *q) { q->close(); }},
    };
    for (const auto &k : keeps) {
        SCOPED_TRACE(k.name);
        // The Delete key acts on the table's current row, so the row is chosen anew before each
        // press.
        l->table()->setCurrentItem(l->rowFor("10.0.0.2"));
        QTest::keyClick(l, Qt::Key_Delete);
        QMessageBox *q = question(l, "deleteServerQuestion");
        ASSERT_NE(q, nullptr);
        // This default is what makes the "Enter" case above keep the server.
        EXPECT_EQ(q->defaultButton(), button(q, "Cancel"));
        EXPECT_TRUE(q->text().contains(QStringLiteral("10.0.0.2")));
        // Nothing is gone while the question is open.
        EXPECT_EQ(l->serverList(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
        k.answer(q);
        // Handles events still queued by the answer before the test looks for the box again.
        QApplication::processEvents();
        EXPECT_EQ(question(l, "deleteServerQuestion"), nullptr);
        EXPECT_EQ(l->serverList(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
        EXPECT_EQ(v.settings->servers().currentServerKey(), "10.0.0.2");
    }
    l->table()->setCurrentItem(l->rowFor("10.0.0.2"));
    QTest::keyClick(l, Qt::Key_Delete);
    QMessageBox *q = question(l, "deleteServerQuestion");
    ASSERT_NE(q, nullptr);
    QTest::mouseClick(button(q, "Delete"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(l->serverList(), std::vector<std::string>{"10.0.0.1"});
    // Deleting the current server does not promote the remaining one: no server is current
    // afterwards, hence the row that is not bold below.
    EXPECT_FALSE(v.settings->servers().currentServerKey().has_value());
    std::optional<std::string> pw;
    ASSERT_TRUE(v.settings->credentials().findPassword("10.0.0.2", pw).ok());
    EXPECT_FALSE(pw.has_value());
    EXPECT_FALSE(l->rowFor("10.0.0.1")->font(0).bold());
}

// A new server, or a renamed one, typed with the address of a server in the
// list asks before it replaces that record. Kept: both records as they
// were. Replaced: the record takes the typed settings and keeps what the
// screen does not show (its logo), as `corvane servers add` does; a renamed
// server leaves its old key.
TEST_F(ServerScreens, AnAddressAlreadyInTheListAsksBeforeReplacingItsServer) {
    const struct {
        const char *name;
        bool rename;   // edit 10.0.0.1 to the address, else add a new server
        bool replace;  // the answer
    } cases[] = {
        {"new, kept", false, false},
        {"new, replaced", false, true},
        {"renamed, kept", true, false},
        {"renamed, replaced", true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A directory for each case, because a replaced or removed record would otherwise carry
        // over into the next one.
        TempDir caseDir;
        seedIn(caseDir.path(), {"10.0.0.1", "10.0.0.2"}, "10.0.0.2");
        LaunchedViewer v(caseDir.path());
        ServersListViewController *l = list(v);
        ASSERT_TRUE(v.settings->credentials().storePassword("10.0.0.1", "pw1").ok());
        ASSERT_TRUE(v.settings->credentials().storePassword("10.0.0.2", "pw2").ok());
        ASSERT_TRUE(v.settings->servers().setLogo("10.0.0.2", platform::Bytes{1, 2, 3}).ok());
        if (k.rename) {
            QTest::mouseClick(l->detailButtonFor("10.0.0.1"), Qt::LeftButton);
        } else {
            QTest::mouseClick(l->addButton(), Qt::LeftButton);
        }
        ServerEditViewController *e = editScreen(v);
        ASSERT_NE(e, nullptr);
        type(e->address, QStringLiteral("10.0.0.2"));
        type(e->user, QStringLiteral("typed"));
        type(e->password, QStringLiteral("typed-pw"));
        back(v);
        QMessageBox *q = question(l, "replaceServerQuestion");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->defaultButton(), button(q, "Cancel"));
        platform::ServerRecord record;
        ASSERT_TRUE(v.settings->servers().record("10.0.0.2", record).ok());
        EXPECT_EQ(record.text("user"), "admin");  // nothing replaced while it asks
        if (k.replace) {
            QTest::mouseClick(button(q, "Replace"), Qt::LeftButton);
        } else {
            QTest::keyClick(q, Qt::Key_Escape);
        }
        QApplication::processEvents();
        EXPECT_EQ(question(l, "replaceServerQuestion"), nullptr);
        ASSERT_TRUE(v.settings->servers().record("10.0.0.2", record).ok());
        std::optional<std::string> pw;
        ASSERT_TRUE(v.settings->credentials().findPassword("10.0.0.2", pw).ok());
        EXPECT_EQ(record.text("user"), k.replace ? "typed" : "admin");
        EXPECT_EQ(pw, k.replace ? "typed-pw" : "pw2");
        EXPECT_EQ(record.text("port"), k.replace && !k.rename ? "443" : "8443");
        // The logo stays with a replaced new server; a renamed one brings
        // its own record (without a logo).
        EXPECT_EQ(record.logo().has_value(), !(k.replace && k.rename));
        const std::vector<std::string> expected = k.replace && k.rename
                                                      ? std::vector<std::string>{"10.0.0.2"}
                                                      : std::vector<std::string>{"10.0.0.2", "10.0.0.1"};
        EXPECT_EQ(l->serverList(), expected);
        EXPECT_EQ(v.settings->servers().currentServerKey(), "10.0.0.2");
    }
}

TEST_F(ServerScreens, InvalidAddressOrPortIsRefusedWithAMessageAndNothingStored) {
    struct Case {
        const char *address, *port;
    };
    // The first three cases pair a bad address with a valid port, the last three a valid address
    // with a bad port: 70000 is above the highest port, 65535, "http" is not a number and -1 is
    // negative.
    const Case cases[] = {
        {"10.0.0.1/evil", "443"}, {"user@10.0.0.1", "443"}, {"bad host", "443"},
        {"10.0.0.1", "70000"},    {"10.0.0.1", "http"},     {"10.0.0.1", "-1"},
    };
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + c.port);
        int refused = 0;
        // The lambda refers to this pass's `refused`, so the connection has to be cut before the
        // pass ends; otherwise a later signal would write to a dead variable and be counted twice.
        auto conn = QObject::connect(l, &ServersListViewController::storeRefused, [&refused] { ++refused; });
        QTest::mouseClick(l->addButton(), Qt::LeftButton);
        ServerEditViewController *e = editScreen(v);
        ASSERT_NE(e, nullptr);
        type(e->address, QString::fromUtf8(c.address));
        type(e->port, QString::fromUtf8(c.port));
        type(e->user, QStringLiteral("admin"));
        back(v);
        QObject::disconnect(conn);
        EXPECT_EQ(refused, 1);
        EXPECT_TRUE(l->serverList().empty());
        // Closes the refusal message so that the next case starts without an open alert.
        closeAllAlerts();
    }
    // Empty address or user: silently nothing (the user left without typing).
    QTest::mouseClick(l->addButton(), Qt::LeftButton);
    type(editScreen(v)->user, QStringLiteral("admin"));
    back(v);
    EXPECT_TRUE(l->serverList().empty());
}

TEST_F(ServerScreens, ADamagedSettingsFileIsKeptAsideAndTheListStartsEmpty) {
    // An ofstream does not create missing directories, so the directory has to exist before the
    // file is written.
    std::filesystem::create_directories(dir.path());
    // Valid up to its end, but the dictionaries and the plist element are never closed, as in a
    // file that was cut off while being written.
    const std::string damaged =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>allServers</key><dict>";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the viewer starts.
    std::ofstream(dir.path() / "defaults.plist") << damaged;
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    EXPECT_TRUE(l->serverList().empty());
    ASSERT_EQ(v.settings->notices().size(), 2);  // the file kept aside, passwords in memory
    EXPECT_TRUE(v.settings->notices().front().contains(QStringLiteral(".damaged-")));
    int kept = 0;
    // The end of the kept file's name is not fixed, so the directory is scanned for the prefix;
    // rfind with position 0 matches only at the start of a name.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("defaults.plist.damaged-", 0) == 0) {
            ++kept;
            // The copy must be byte for byte what was there, so that its contents can still be
            // recovered by hand.
            EXPECT_EQ(fileText(entry.path()), damaged);
        }
    }
    EXPECT_EQ(kept, 1);
    // The notices are also shown to the user, as a message box below the main window.
    EXPECT_NE(v.delegate->window()->findChild<QMessageBox *>(QStringLiteral("noticeAlert")), nullptr);
    // Writing works again.
    QTest::mouseClick(l->addButton(), Qt::LeftButton);
    type(editScreen(v)->address, QStringLiteral("10.0.0.5"));
    type(editScreen(v)->user, QStringLiteral("admin"));
    back(v);
    EXPECT_EQ(l->serverList(), std::vector<std::string>{"10.0.0.5"});
}

TEST_F(ServerScreens, GeneralSettingsAreStoredWhenTheListReappears) {
    LaunchedViewer v(dir.path());
    ServersListViewController *l = list(v);
    QTest::mouseClick(l->settingsButton(), Qt::LeftButton);
    auto *s = qobject_cast<SettingsEditViewController *>(
        v.main->serversListNavigationController()->topViewController());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->title(), QStringLiteral("General Settings"));
    // Types without clearing first, unlike type(), so the comparison below also relies on both
    // fields starting empty in a fresh directory.
    QTest::keyClicks(s->phonename, QStringLiteral("Gate phone"));
    QTest::keyClicks(s->phonenumber, QStringLiteral("+15550100"));
    back(v);
    // Read after going back, since the return to the list is the step that stores these fields.
    const platform::GeneralSettings g = v.settings->servers().generalSettings();
    EXPECT_EQ(g.phoneName, "Gate phone");
    EXPECT_EQ(g.phoneNumber, "+15550100");
}

// A server the corvane command adds appears in the list, and one the viewer
// stores is listed by the command.
TEST_F(ServerScreens, SharedWithTheCommandLine) {
#ifndef CORVANE_CLI_BINARY
    GTEST_SKIP() << "corvane is not built";
#else
    // Sends the command's configuration into the scratch directory, and points it at a session bus
    // socket that does not exist, so it cannot reach the desktop's own bus.
    const std::string env =
        "XDG_CONFIG_HOME=" + dir.path().string() + " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ";
    // The command keeps its settings in a "corvane" directory below XDG_CONFIG_HOME, while the
    // viewer is given that directory itself.
    const std::filesystem::path config = dir.path() / "corvane";
    // The inner sh makes the variables hold for the whole pipeline; placed directly before `printf
    // pw | ...` they would apply to printf alone. The password goes in through standard input.
    ASSERT_EQ(
        std::system((env + "sh -c 'printf pw | " CORVANE_CLI_BINARY
                           " servers add 10.1.2.3 --user cli --password-stdin --port 9443 >/dev/null 2>&1'")
                        .c_str()),
        0);
    LaunchedViewer v(config);
    ServersListViewController *l = list(v);
    EXPECT_EQ(l->serverList(), std::vector<std::string>{"10.1.2.3"});
    QTest::mouseClick(l->addButton(), Qt::LeftButton);
    type(editScreen(v)->address, QStringLiteral("10.1.2.4"));
    type(editScreen(v)->user, QStringLiteral("viewer"));
    back(v);
    const std::string out = dir.path().string() + "/list.txt";
    // Runs while the viewer is still open, so the new server must already be in the settings file
    // once the edit screen has been left, not just when the viewer exits.
    ASSERT_EQ(std::system((env + CORVANE_CLI_BINARY " servers list >" + out + " 2>/dev/null").c_str()), 0);
    const std::string listed = fileText(out);
    EXPECT_NE(listed.find("10.1.2.3"), std::string::npos) << listed;
    EXPECT_NE(listed.find("10.1.2.4"), std::string::npos) << listed;
#endif
}

}  // namespace
