// With a real keyring (run inside a private D-Bus session with an unlocked
// gnome-keyring-daemon): a password typed in the edit screen is in the
// keyring and nowhere in the settings file.
#include <QLineEdit>
#include <QPushButton>
#include <fstream>

#include "Classes/NavigationController.h"
#include "Classes/ServerEditViewController.h"
#include "Classes/ServersListViewController.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;

TEST(Keyring, TypedPasswordGoesToTheKeyringOnly) {
    ensureApplication();
    std::string why;
    auto keyring = corvane::platform::openSecretServiceStore(why);
    ASSERT_NE(keyring, nullptr) << "no keyring: " << why;
    TempDir dir;
    LaunchedViewer v(dir.path(), {}, std::move(keyring));
    ASSERT_TRUE(v.settings->credentials().isPersistent());
    ASSERT_TRUE(waitFor([&] { return v.main->serversListViewController() != nullptr; }));
    ServersListViewController *l = v.main->serversListViewController();
    QTest::mouseClick(l->addButton(), Qt::LeftButton);
    auto *e = qobject_cast<ServerEditViewController *>(
        v.main->serversListNavigationController()->topViewController());
    ASSERT_NE(e, nullptr);
    QTest::keyClicks(e->address, QStringLiteral("127.0.0.77"));
    QTest::keyClicks(e->user, QStringLiteral("admin"));
    QTest::keyClicks(e->password, QStringLiteral("typed-Pa55word"));
    QTest::mouseClick(v.main->serversListNavigationController()->backButton(), Qt::LeftButton);
    ASSERT_EQ(l->serverList(), std::vector<std::string>{"127.0.0.77"});

    // A second, independent connection to the keyring finds it.
    auto other = corvane::platform::openSecretServiceStore(why);
    ASSERT_NE(other, nullptr) << why;
    std::optional<std::string> found;
    ASSERT_TRUE(other->findPassword("127.0.0.77", found).ok());
    EXPECT_EQ(found, "typed-Pa55word");
    std::ifstream in(v.settings->defaults().filePath(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("127.0.0.77"), std::string::npos);
    EXPECT_EQ(file.find("typed-Pa55word"), std::string::npos);
    EXPECT_TRUE(other->deletePassword("127.0.0.77").ok());
}
