// Reachability: the flag test, the statuses, the registration rules, and the
// routing-table backend against the kernel (in a network namespace of its
// own where the machine allows one).
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Classes/NotificationCenter.h"
#include "Classes/Reachability.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;
using namespace corvane::platform::reach_flag;

namespace {

TEST(ReachabilityFlags, FlagTestAndStatuses) {
    ensureApplication();
    struct Case {
        const char *name;
        std::uint32_t flags;
        bool reachable;
        int remote, internet;
    };
    const Case cases[] = {
        {"nothing", 0, false, 0, 0},
        {"reachable", kReachable, true, 2, 2},
        {"connection required, no carrier", kReachable | kConnectionRequired, false, 0, 0},
        {"connection required over carrier", kReachable | kConnectionRequired | kIsWwan, true, 2, 2},
        {"transient over carrier", kReachable | kIsWwan | kTransientConnection, true, 1, 1},
        {"direct default route", kReachable | kIsDirect, true, 2, 0},
    };
    Reachability *r = Reachability::sharedReachability();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r->resetForTesting();
        r->setFlagsLookupForTesting([&c](const std::string &, std::uint32_t &f) {
            f = c.flags;
            return true;
        });
        r->setHostName(QStringLiteral("server.example"));
        EXPECT_EQ(Reachability::isReachableWithoutRequiringConnection(c.flags), c.reachable);
        EXPECT_EQ(r->remoteHostStatus(), c.remote);
        EXPECT_EQ(r->internetConnectionStatus(), c.internet);
    }
    // Unreadable flags count as not reachable.
    r->resetForTesting();
    r->setFlagsLookupForTesting([](const std::string &, std::uint32_t &f) {
        f = kReachable;
        return false;
    });
    r->setHostName(QStringLiteral("server.example"));
    EXPECT_EQ(r->remoteHostStatus(), 0);
    // Neither host name nor address: a programming error, status 0.
    r->resetForTesting();
    EXPECT_EQ(r->remoteHostStatus(), 0);
}

TEST(ReachabilityRegistration, OnlyTargetsCreatedWhileNotificationsAreOnAndOnce) {
    ensureApplication();
    Reachability *r = Reachability::sharedReachability();
    r->resetForTesting();
    r->setFlagsLookupForTesting([](const std::string &, std::uint32_t &f) {
        f = kReachable;
        return true;
    });
    r->setHostName(QStringLiteral("early.example"));
    r->remoteHostStatus();  // created while notifications are off
    r->setNetworkStatusNotificationsEnabled(true);
    r->remoteHostStatus();
    EXPECT_FALSE(r->isRegistered(QStringLiteral("early.example")));

    r->setHostName(QStringLiteral("late.example"));
    r->remoteHostStatus();
    r->remoteHostStatus();
    r->internetConnectionStatus();
    EXPECT_TRUE(r->isRegistered(QStringLiteral("late.example")));
    EXPECT_TRUE(r->isRegistered(QStringLiteral("0.0.0.0")));
    EXPECT_EQ(r->registeredQueryCount(), 2);

    // One post per registered target for each kernel report.
    int posts = 0;
    QObject context;
    NotificationCenter::defaultCenter()->addObserver(kNetworkReachabilityChangedNotification, &context,
                                                     [&posts] { ++posts; });
    r->deliverKernelChange();
    EXPECT_EQ(posts, 2);
    r->resetForTesting();
}

TEST(RouteLookup, LoopbackIsReachableAndAnUnroutableAddressIsNot) {
    std::uint32_t flags = 0;
    ASSERT_TRUE(corvane::platform::routeFlags("127.0.0.1", flags).ok());
    EXPECT_TRUE(corvane::platform::isReachableWithoutRequiringConnection(flags));
    // Whether some other address routes depends on the machine; the bare
    // namespace below has none.
    ASSERT_TRUE(corvane::platform::routeFlags("", flags).code == corvane::platform::Errc::invalidValue);
}

// Sets the loopback interface of the current namespace up.
bool loopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
    ::close(s);
    return ok;
}

constexpr char kNamespaceChildVariable[] = "CORVANE_TEST_ROUTE_NAMESPACE_CHILD";

// The namespace side of the test below: the exit status of the child.
int namespaceChecks() {
    if (::unshare(CLONE_NEWNET) != 0) return 77;  // not allowed here
    std::uint32_t before = 0xffffffff;
    if (!corvane::platform::routeFlags("127.0.0.1", before).ok()) return 10;
    if (corvane::platform::isReachableWithoutRequiringConnection(before)) return 11;
    std::uint32_t internet = 0xffffffff;
    if (!corvane::platform::routeFlags("0.0.0.0", internet).ok() || internet != 0) return 12;
    std::atomic<int> reports{0};
    corvane::platform::NetlinkWatcher watcher([&reports] { ++reports; });
    if (!watcher.start().ok()) return 13;
    if (!loopbackUp()) return 14;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reports.load() == 0) return 15;
    std::uint32_t after = 0;
    if (!corvane::platform::routeFlags("127.0.0.1", after).ok()) return 16;
    if (!corvane::platform::isReachableWithoutRequiringConnection(after)) return 17;
    watcher.stop();
    return 0;
}

// In a fresh network namespace the loopback interface is down and nothing
// routes; setting it up must raise a change report and make 127.0.0.1
// reachable. Runs in a child process so the test's own namespace is kept;
// the child is this test program started afresh for this test alone, since
// the checks start a thread, which a forked copy of a multi-threaded
// process must not do.
TEST(RouteLookup, NamespaceLoopbackComingUpIsReportedAndReachable) {
    if (std::getenv(kNamespaceChildVariable) != nullptr) ::_exit(namespaceChecks());
    // Everything the child needs is made before the fork.
    std::vector<std::string> environment{std::string(kNamespaceChildVariable) + "=1"};
    for (char **e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=RouteLookup.NamespaceLoopbackComingUpIsReportedAndReachable";
    char *argv[] = {program.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(20);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to create a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at check " << WEXITSTATUS(status);
}

}  // namespace
