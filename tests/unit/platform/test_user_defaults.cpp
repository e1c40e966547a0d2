/*
 * Exercises UserDefaults on real files in a temporary directory: loading, single writes, grouped
 * updates, unreadable files, killed writers, concurrent writers and the choice of the default
 * directory. Results are mostly checked from outside, by opening another UserDefaults on the same
 * directory, comparing the file's bytes or listing leftover temporaries. Two tests fork writers,
 * which end by a signal or by _exit, so a child never runs on into the parent's remaining checks
 * and cleanup. The directory test changes environment variables of the whole process and restores
 * them after its last case.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace corvane::platform {
namespace {

using test::readBytes;
using test::TempDir;
using test::writeBytes;

// A directory that does not exist gives an empty list, because with an error_code the iterator
// becomes the end iterator instead of throwing.
std::vector<std::string> leftoverTemporaries(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (name.rfind(".defaults.plist.", 0) == 0) names.push_back(name);
    }
    return names;
}

class UserDefaultsTest : public testing::Test {
  protected:
    TempDir tmp_;
    // Neither "config" nor "corvane" exists at the start, so the first write has to create both
    // levels. tmp_ must stay declared before this member, whose initializer reads it.
    std::filesystem::path dir_ = tmp_.path() / "config" / "corvane";
};

TEST_F(UserDefaultsTest, FirstStartIsEmptyAndTheFirstWriteCreatesAPrivateDirectory) {
    UserDefaults defaults(dir_);
    ASSERT_TRUE(defaults.load().ok());
    EXPECT_TRUE(defaults.snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_)) << "reading must not create anything";

    ASSERT_TRUE(defaults.setObject("currentServer", "10.0.0.5").ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    UserDefaults other(dir_);
    ASSERT_TRUE(other.load().ok());
    EXPECT_EQ(other.string("currentServer"), "10.0.0.5");
    ASSERT_TRUE(other.removeObject("currentServer").ok());
    // The key was removed through the other object, so synchronize() has to drop keys that left
    // the file. A merge that only added keys would fail here.
    ASSERT_TRUE(defaults.synchronize().ok());
    EXPECT_FALSE(defaults.object("currentServer"));
}

// An object that cannot read the file must refuse to write it: saving from an empty dictionary
// would wipe whatever the user could still rescue.
TEST_F(UserDefaultsTest, AnInvalidFileIsReportedAndNeverOverwritten) {
    const std::string valid =
        "<?xml version=\"1.0\"?><plist><dict><key>a</key><string>b</string></dict></plist>";
    // In turn: an empty file, text that is no XML, a document cut in half, and a well-formed one
    // whose integer value is not accepted. An empty file is an error, whereas a missing one counts
    // as a first start.
    const std::vector<std::string> contents = {
        "",
        "garbage",
        valid.substr(0, valid.size() / 2),
        "<?xml version=\"1.0\"?><plist><dict><key>port</key><integer>443</integer></dict></plist>",
    };
    for (const std::string &content : contents) {
        writeBytes(dir_ / UserDefaults::kFileName, content);
        UserDefaults defaults(dir_);
        Status st = defaults.load();
        EXPECT_EQ(st.code, Errc::invalidFile) << content;
        // The message has to carry the full path, so that the user can find the file to repair.
        EXPECT_NE(st.message.find((dir_ / UserDefaults::kFileName).string()), std::string::npos)
            << st.message;

        EXPECT_EQ(defaults.setObject("currentServer", "x").code, Errc::invalidFile);
        // The removal fails too, even though the key is in none of these files; it may not pass as
        // a change with nothing to do.
        EXPECT_EQ(defaults.removeObject("allServers").code, Errc::invalidFile);
        EXPECT_EQ(readBytes(dir_ / UserDefaults::kFileName), content);
        EXPECT_TRUE(leftoverTemporaries(dir_).empty());
    }
    // Once the file reads again, writing works again.
    writeBytes(dir_ / UserDefaults::kFileName, valid);
    // There is no load() here on purpose: setObject() has to read the file by itself before
    // writing, or "a" would be lost.
    UserDefaults defaults(dir_);
    ASSERT_TRUE(defaults.setObject("c", "d").ok());
    EXPECT_EQ(defaults.string("a"), "b");
    EXPECT_EQ(defaults.string("c"), "d");
}

TEST_F(UserDefaultsTest, AnUnusableDirectoryIsAnIoError) {
    // With a regular file at "config", nothing can exist or be created below it. Loading treats
    // that as an absent file, and only the write reports the error.
    writeBytes(tmp_.path() / "config", "a file where the directory should be");
    UserDefaults defaults(dir_);
    EXPECT_TRUE(defaults.load().ok()) << "nothing to read yet";
    Status st = defaults.setObject("currentServer", "x");
    EXPECT_EQ(st.code, Errc::io);
    EXPECT_NE(st.message.find((tmp_.path() / "config").string()), std::string::npos) << st.message;
}

// Each refused change must leave three things as they were: the file's bytes, the values in memory
// and the directory listing.
TEST_F(UserDefaultsTest, AFailedChangeWritesNothing) {
    UserDefaults defaults(dir_);
    ASSERT_TRUE(defaults.setObject("kept", "1").ok());
    const std::string before = readBytes(defaults.filePath());

    // XML 1.0 has no way to represent the character U+0001, so the value must be refused before it
    // reaches the file.
    EXPECT_EQ(defaults.setObject("bad", std::string("a\x01")).code, Errc::invalidValue);
    EXPECT_EQ(defaults.setObject("", "empty key").code, Errc::invalidValue);
    // The callback edits the dictionary first and fails afterwards, so "half" must be discarded.
    // The caller gets the callback's own error code back.
    Status refused = defaults.update([](PropertyDictionary &values) {
        values["half"] = "done";
        return Status{Errc::invalidField, "changed my mind"};
    });
    EXPECT_EQ(refused.code, Errc::invalidField);

    EXPECT_EQ(readBytes(defaults.filePath()), before);
    EXPECT_EQ(defaults.snapshot(), (PropertyDictionary{{"kept", "1"}}));
    EXPECT_TRUE(leftoverTemporaries(dir_).empty());
}

TEST_F(UserDefaultsTest, AWriterKilledMidWriteLeavesTheOldOrTheNewState) {
    // Each write replaces the whole state, A or B; a big logo makes writes
    // long enough for kills to land inside them.
    auto state = [](char tag) {
        // The tag fills the logo and also appears in the address and in currentServer, so a blend
        // of the two states equals neither of them. At 1 MiB the logo is also far above the 64 KiB
        // limit used further down.
        Bytes logo(1024 * 1024, static_cast<std::uint8_t>(tag));
        PropertyDictionary server{{"address", std::string(1, tag)}, {"logo", logo}};
        return PropertyDictionary{{"allServers", PropertyDictionary{{"srv", server}}},
                                  {"currentServer", std::string(1, tag)}};
    };
    const PropertyDictionary stateA = state('A');
    const PropertyDictionary stateB = state('B');
    auto replaceAll = [](UserDefaults &defaults, const PropertyDictionary &next) {
        return defaults.update([&](PropertyDictionary &v) {
            v = next;
            return Status{};
        });
    };
    {
        // State A is on disk before any writer starts, so there is an old state to fall back on
        // from the first kill.
        UserDefaults defaults(dir_);
        ASSERT_TRUE(replaceAll(defaults, stateA).ok());
    }
    // A vanished file would load without error as an empty dictionary, which equals neither state,
    // so the comparison catches that as well.
    auto expectOldOrNew = [&](const std::string &when) {
        UserDefaults reader(dir_);
        Status st = reader.load();
        ASSERT_TRUE(st.ok()) << when << ": " << st.message;
        const PropertyDictionary seen = reader.snapshot();
        EXPECT_TRUE(seen == stateA || seen == stateB) << when << ": a mixed or partial state";
    };
    // Forks a writer that alternates the two states, reporting each write on
    // a pipe. `limitFileSize` makes the kernel kill it (SIGXFSZ) as its first
    // write of a temporary file crosses 64 KiB: a death at a known point.
    auto startWriter = [&](bool limitFileSize, int &reportFd) {
        int fds[2];
        // The cast gives both return statements the same type, which the deduced return type of
        // the lambda requires.
        if (::pipe(fds) != 0) return pid_t(-1);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (limitFileSize) {
                // Set after the fork, so the limit binds the child alone and the test process can
                // still write large files.
                const rlimit limit{64 * 1024, 64 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                // SIGXFSZ dumps core by default; a zero limit keeps a core file from being left
                // behind.
                const rlimit noCore{0, 0};
                ::setrlimit(RLIMIT_CORE, &noCore);
            }
            UserDefaults writer(dir_);
            // The loop is bounded so that a writer nobody kills still ends. Exit code 3 means a
            // failed update and 4 a failed report.
            for (int i = 0; i < 100000; ++i) {
                if (!replaceAll(writer, i % 2 == 0 ? stateB : stateA).ok()) ::_exit(3);
                const char done = 1;
                if (::write(fds[1], &done, 1) != 1) ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its write end, so reading from the pipe returns 0 instead of
        // blocking forever once the child is dead.
        reportFd = fds[0];
        return child;
    };

    // Only printed, not asserted: whether a kill lands inside a write depends on timing.
    int interrupted = 0;
    for (int round = 0; round < 10; ++round) {
        int reports = -1;
        const pid_t child = startWriter(false, reports);
        ASSERT_GT(child, 0);
        char buf = 0;
        // Waits for one, two or three finished writes depending on the round, for instance three
        // in round 2, so the kill comes once the writer is in full swing.
        for (int n = 0; n < 1 + round % 3; ++n) ASSERT_EQ(::read(reports, &buf, 1), 1);
        if (round % 2 == 0) {
            // At a varying time...
            std::this_thread::sleep_for(std::chrono::microseconds(200 + 1731 * round));
        } else {
            // ...or as soon as a temporary file shows up (bounded wait).
            for (int polls = 0; polls < 200000 && leftoverTemporaries(dir_).empty(); ++polls) {
            }
        }
        // SIGKILL cannot be caught, so the writer gets no chance to tidy up.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(reports);
        // The kill also succeeds on a child that has exited but is not yet reaped, so only the
        // wait status shows that the writer stopped by itself.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own with " << WEXITSTATUS(status);
        if (!leftoverTemporaries(dir_).empty()) ++interrupted;
        expectOldOrNew("round " + std::to_string(round));
    }
    std::printf("SIGKILLs that landed inside a write: %d of 10\n", interrupted);

    int reports = -1;
    const pid_t child = startWriter(true, reports);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(reports);
    // No report is read in this run, because the writer dies in its first write, before it could
    // send one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    const auto partial = leftoverTemporaries(dir_);
    // Exactly one file, although the kills above may have left others: this writer must have
    // cleared those before dying on its own.
    ASSERT_EQ(partial.size(), 1u) << "the writer died inside its write";
    // Linux lets a write fill the file up to the limit and raises the signal on the next one, so
    // the size is exactly 65536 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir_ / partial[0]), 64u * 1024);
    expectOldOrNew("writer killed by the file size limit");

    // The next writer clears what the killed ones left behind.
    UserDefaults defaults(dir_);
    ASSERT_TRUE(defaults.setObject("after", "kill").ok());
    EXPECT_TRUE(leftoverTemporaries(dir_).empty());
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNoUpdates) {
    // Each writer adds its own servers to the shared "allServers" dictionary
    // by read-modify-write. Processes and threads (some sharing one object,
    // some with their own) all go through the same lock.
    constexpr int kPerWriter = 15;
    // Keys such as "thread0-14" are unique across writers, so a missing key means that another
    // writer's save overwrote it.
    auto addServers = [&](UserDefaults &defaults, const std::string &who) {
        for (int i = 0; i < kPerWriter; ++i) {
            // The read and the change sit in one update() call, so no other writer can get in
            // between. Reading first and calling setObject() afterwards would lose entries.
            Status st = defaults.update([&](PropertyDictionary &values) {
                PropertyValue &servers = values["allServers"];
                // Whichever writer comes first finds no dictionary under the key and has to create
                // it.
                if (servers.dictionary() == nullptr) servers = PropertyDictionary{};
                (*servers.dictionary())[who + "-" + std::to_string(i)] = PropertyDictionary{{"user", who}};
                return Status{};
            });
            if (!st.ok()) return false;
        }
        return true;
    };

    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // The forks come before the threads start: a child inherits only the forking thread, and a
        // lock held by another one would stay locked in it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UserDefaults defaults(dir_);
            ::_exit(addServers(defaults, "process" + std::to_string(p)) ? 0 : 1);
        }
        children.push_back(child);
    }
    UserDefaults shared(dir_);
    UserDefaults own(dir_);
    // Each thread writes its own element and the main thread reads them after the joins, so no
    // further locking is needed.
    bool ok[3] = {false, false, false};
    std::thread t0([&] { ok[0] = addServers(shared, "thread0"); });
    std::thread t1([&] { ok[1] = addServers(shared, "thread1"); });
    std::thread t2([&] { ok[2] = addServers(own, "thread2"); });
    t0.join();
    t1.join();
    t2.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(ok[0] && ok[1] && ok[2]);

    UserDefaults reader(dir_);
    ASSERT_TRUE(reader.load().ok());
    const auto servers = reader.dictionary("allServers");
    ASSERT_TRUE(servers);
    // Two processes and three threads with 15 entries each make 75.
    EXPECT_EQ(servers->size(), 5u * kPerWriter);
    for (const char *who : {"process0", "process1", "thread0", "thread1", "thread2"}) {
        for (int i = 0; i < kPerWriter; ++i) {
            EXPECT_EQ(servers->count(std::string(who) + "-" + std::to_string(i)), 1u) << who << " " << i;
        }
    }
}

TEST(UserDefaultsDirectory, FollowsTheXdgRules) {
    // Later setenv calls may invalidate these pointers, so the text is copied now and the pointers
    // serve only as a record of whether the variables were set.
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const char *savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";

    struct Case {
        const char *xdg;  // nullptr: unset
        const char *home;
        const char *expected;
    };
    // Only an absolute XDG_CONFIG_HOME counts; unset, empty and relative values all fall back to
    // .config below HOME.
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/corvane"},
        {nullptr, "/home/u", "/home/u/.config/corvane"},
        {"", "/home/u", "/home/u/.config/corvane"},
        {"relative/conf", "/home/u", "/home/u/.config/corvane"},
    };
    for (const Case &c : cases) {
        if (c.xdg != nullptr) {
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        ::setenv("HOME", c.home, 1);
        std::filesystem::path dir;
        ASSERT_TRUE(UserDefaults::defaultDirectory(dir).ok());
        EXPECT_EQ(dir, c.expected) << (c.xdg ? c.xdg : "(unset)");
    }

    // The copied string is empty both for an unset and for an empty variable, so the saved pointer
    // decides between restoring and unsetting.
    if (savedXdg) {
        ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    if (savedHome) {
        ::setenv("HOME", home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace corvane::platform
