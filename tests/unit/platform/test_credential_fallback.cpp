// Runs with DBUS_SESSION_BUS_ADDRESS pointing at a socket that does not
// exist (see CMakeLists.txt): the situation of a machine with no desktop
// session, where no keyring can be reached.
#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "platform/ServerSettings.h"

namespace corvane::platform {
namespace {

TEST(CredentialFallback, WithoutAKeyringPasswordsStayInMemoryAndTheUserIsTold) {
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->isPersistent());
    EXPECT_EQ(store->notice(), kMemoryOnlyNotice);
    EXPECT_NE(store->reason().find("Secret Service"), std::string::npos) << store->reason();

    std::optional<std::string> found;
    ASSERT_TRUE(store->storePassword("a.example", "first").ok());
    ASSERT_TRUE(store->storePassword("a.example", "second").ok());
    ASSERT_TRUE(store->findPassword("a.example", found).ok());
    EXPECT_EQ(found, "second");
    ASSERT_TRUE(store->findPassword("b.example", found).ok());
    EXPECT_FALSE(found);
    ASSERT_TRUE(store->deletePassword("a.example").ok());
    ASSERT_TRUE(store->deletePassword("a.example").ok());
    ASSERT_TRUE(store->findPassword("a.example", found).ok());
    EXPECT_FALSE(found);
}

TEST(CredentialFallback, TheProgramWorksForTheSessionAndWritesNoPasswordToDisk) {
    test::TempDir tmp;
    UserDefaults defaults(tmp.path() / "corvane");
    ASSERT_TRUE(defaults.load().ok());
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    ServerSettings settings(defaults, *store);
    ASSERT_TRUE(settings.storeServer(std::nullopt, {"10.3.3.3", "op", "mem-only-Secret"}).ok());

    std::optional<std::string> password;
    ASSERT_TRUE(settings.password("10.3.3.3", password).ok());
    EXPECT_EQ(password, "mem-only-Secret");
    EXPECT_EQ(test::readBytes(defaults.filePath()).find("mem-only-Secret"), std::string::npos);

    // The next run of the program starts with a new store: the password is gone.
    std::unique_ptr<CredentialStore> nextRun = openCredentialStore();
    ServerSettings later(defaults, *nextRun);
    ASSERT_TRUE(later.password("10.3.3.3", password).ok());
    EXPECT_FALSE(password);
}

}  // namespace
}  // namespace corvane::platform
