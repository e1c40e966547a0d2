// Runs under run_with_keyring.sh: KeyringRunning.* with an unlocked
// gnome-keyring-daemon, KeyringAbsent.* on a bus without one.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/PropertyList.h"
#include "platform/ServerSettings.h"

// Checks where passwords end up: the tests write them through CredentialStore or ServerSettings,
// then count keyring items with a dbus-send child process, so the proof does not rest on the code
// under test. Tests that need a settings file keep it in a temporary directory. The KeyringRunning
// tests talk to one daemon, so they use different host names to keep their counts apart. The
// KeyringAbsent test covers the fallback, where the same interface works from memory.
extern char **environ;

namespace corvane::platform {
namespace {

// Runs a program (no shell) and returns its standard output.
std::string runProgram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    // environ hands the child the session bus address that dbus-send --session looks up. A nonzero
    // rc means there is no child, so reading and waiting are skipped and the result is empty.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep read() from reporting end
    // of file and the loop below would hang.
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return out;
}

// Asks the Secret Service itself, over D-Bus and without libsecret, how many
// items carry our schema and this server key.
int keyringItemsFor(const std::string &server) {
    // dbus-send splits the dict argument at commas into key, value, key, value, so server must not
    // contain one.
    const std::string out =
        runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                    "dict:string:string:server," + server + ",xdg:schema,org.corvane.Server"});
    // The reply lists matching items as object paths, locked and unlocked alike, so each hit of
    // the path prefix is one item; at + 1 moves the search past the last hit.
    int count = 0;
    for (size_t at = out.find("object path \"/org/freedesktop/secrets/collection/"); at != std::string::npos;
         at = out.find("object path \"/org/freedesktop/secrets/collection/", at + 1)) {
        ++count;
    }
    return count;
}

// An absent password is a successful lookup that leaves out empty. A failed lookup is recorded
// with EXPECT because ASSERT cannot be used in a function that returns a value.
std::optional<std::string> findIn(CredentialStore &store, const std::string &account) {
    std::optional<std::string> out;
    Status st = store.findPassword(account, out);
    EXPECT_TRUE(st.ok()) << st.message;
    return out;
}

TEST(KeyringRunning, PasswordsRoundTripThroughTheSecretService) {
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    ASSERT_TRUE(store->isPersistent()) << store->reason();
    EXPECT_TRUE(store->notice().empty());

    EXPECT_EQ(keyringItemsFor("kr-a.example"), 0);
    ASSERT_TRUE(store->storePassword("kr-a.example", "pw-one").ok());
    EXPECT_EQ(keyringItemsFor("kr-a.example"), 1);
    EXPECT_EQ(findIn(*store, "kr-a.example"), "pw-one");

    // Replacing keeps one item; another connection (as the next run of the
    // program) sees the new password.
    ASSERT_TRUE(store->storePassword("kr-a.example", "pw-tw\xc3\xb6").ok());
    EXPECT_EQ(keyringItemsFor("kr-a.example"), 1);
    std::unique_ptr<CredentialStore> other = openCredentialStore();
    ASSERT_TRUE(other->isPersistent());
    EXPECT_EQ(findIn(*other, "kr-a.example"), "pw-tw\xc3\xb6");
    EXPECT_FALSE(findIn(*other, "kr-b.example"));

    ASSERT_TRUE(store->deletePassword("kr-a.example").ok());
    EXPECT_EQ(keyringItemsFor("kr-a.example"), 0);
    // This connection was opened before the deletion and has already read the password, so a copy
    // cached in it would show here.
    EXPECT_FALSE(findIn(*other, "kr-a.example"));
    EXPECT_TRUE(store->deletePassword("kr-a.example").ok()) << "deleting nothing succeeds";

    // The explicit length keeps the NUL inside the value; built from the bare literal, the string
    // would end after "a".
    EXPECT_EQ(store->storePassword("kr-c.example", std::string("a\0b", 3)).code, Errc::invalidValue);
    EXPECT_EQ(store->storePassword("", "x").code, Errc::invalidValue);
}

TEST(KeyringRunning, ServerPasswordsLiveInTheKeyringOnly) {
    test::TempDir tmp;
    UserDefaults defaults(tmp.path() / "corvane");
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    ServerSettings settings(defaults, *store);
    ASSERT_TRUE(settings.storeServer(std::nullopt, {"kr-srv.example", "op", "Kr-Secret-77"}).ok());
    EXPECT_EQ(keyringItemsFor("kr-srv.example"), 1);
    EXPECT_EQ(test::readBytes(defaults.filePath()).find("Kr-Secret-77"), std::string::npos);

    {
        // Stands in for the next run: fresh settings loaded from the same directory and a new
        // store, so nothing held in memory by the first pair can supply the password.
        UserDefaults again(tmp.path() / "corvane");
        ASSERT_TRUE(again.load().ok());
        std::unique_ptr<CredentialStore> nextRun = openCredentialStore();
        ServerSettings later(again, *nextRun);
        std::optional<std::string> password;
        ASSERT_TRUE(later.password("kr-srv.example", password).ok());
        EXPECT_EQ(password, "Kr-Secret-77");
    }

    // Passing the existing key makes this a rename, where nullopt above added a new server; the
    // entry must follow the address.
    ASSERT_TRUE(settings.storeServer("kr-srv.example", {"kr-srv2.example", "op", "Kr-Secret-78"}).ok());
    EXPECT_EQ(keyringItemsFor("kr-srv.example"), 0) << "the old key's entry goes with the rename";
    EXPECT_EQ(keyringItemsFor("kr-srv2.example"), 1);
    ASSERT_TRUE(settings.deleteServer("kr-srv2.example").ok());
    EXPECT_EQ(keyringItemsFor("kr-srv2.example"), 0);
}

TEST(KeyringRunning, ClearPasswordsOfOldRecordsMoveIntoTheKeyring) {
    test::TempDir tmp;
    UserDefaults defaults(tmp.path() / "corvane");
    std::string doc;
    ASSERT_TRUE(plist::serialize({{"allServers",
                                   PropertyDictionary{
                                       {"kr-old.example", PropertyDictionary{{"address", "kr-old.example"},
                                                                             {"password", "Legacy-pw-1"}}},
                                       {"kr-both.example", PropertyDictionary{{"address", "kr-both.example"},
                                                                              {"password", "Stale-pw-2"}}},
                                       {"kr-new.example", PropertyDictionary{{"address", "kr-new.example"}}},
                                   }}},
                                 doc)
                    .ok());
    // The file is written directly because storeServer() would put the passwords in the keyring
    // and leave no old-style record to migrate.
    test::writeBytes(defaults.filePath(), doc);
    ASSERT_TRUE(defaults.load().ok());
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    ASSERT_TRUE(store->storePassword("kr-both.example", "Kept-pw-3").ok());
    ServerSettings settings(defaults, *store);

    auto passwordOf = [&](const std::string &key) {
        std::optional<std::string> out;
        EXPECT_TRUE(settings.password(key, out).ok());
        return out;
    };
    EXPECT_EQ(passwordOf("kr-old.example"), "Legacy-pw-1");
    // With a password in both places the keyring's wins, even before the migration.
    EXPECT_EQ(passwordOf("kr-both.example"), "Kept-pw-3");

    int moved = 0;
    ASSERT_TRUE(settings.migrateClearPasswords(&moved).ok());
    // kr-old and kr-both count, kr-new has no password to move. kr-both counts although its clear
    // value is dropped, since the keyring already holds Kept-pw-3.
    EXPECT_EQ(moved, 2);
    const std::string file = test::readBytes(defaults.filePath());
    EXPECT_EQ(file.find("Legacy-pw-1"), std::string::npos);
    EXPECT_EQ(file.find("Stale-pw-2"), std::string::npos);
    EXPECT_EQ(file.find("<key>password</key>"), std::string::npos);
    EXPECT_NE(file.find("kr-new.example"), std::string::npos);

    EXPECT_EQ(keyringItemsFor("kr-old.example"), 1);
    EXPECT_EQ(findIn(*store, "kr-old.example"), "Legacy-pw-1");
    EXPECT_EQ(passwordOf("kr-old.example"), "Legacy-pw-1");
    EXPECT_EQ(passwordOf("kr-both.example"), "Kept-pw-3");

    // moved still holds 2 here, so the 0 below also shows that the call resets it.
    ASSERT_TRUE(settings.migrateClearPasswords(&moved).ok());
    EXPECT_EQ(moved, 0) << "nothing left to move";
}

TEST(KeyringAbsent, ABusWithoutAnUnlockedKeyringFallsBackToMemory) {
    std::unique_ptr<CredentialStore> store = openCredentialStore();
    EXPECT_FALSE(store->isPersistent());
    EXPECT_EQ(store->notice(), kMemoryOnlyNotice);
    EXPECT_FALSE(store->reason().empty());
    std::printf("fallback reason: %s\n", store->reason().c_str());
    // Storing still succeeds without a keyring, and the value can be read back from the same store
    // object.
    ASSERT_TRUE(store->storePassword("kr-x.example", "in-memory").ok());
    EXPECT_EQ(findIn(*store, "kr-x.example"), "in-memory");
}

}  // namespace
}  // namespace corvane::platform
