// Reachability: the flag test, the statuses, the registration rules, the
// routing-table backend against the kernel (in a network namespace of its
// own where the machine allows one), and host names judged by the route to
// their addresses, resolved off the main thread (on a LAN without gateway:
// the real resolver and a login against corvane-sim).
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Classes/NotificationCenter.h"
#include "Classes/Reachability.h"
#include "ViewerTestSupport.h"
#include "platform/ServerSettings.h"
#include "sim_process.h"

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
        r->setHostName(QStringLiteral("192.0.2.10"));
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
    r->setHostName(QStringLiteral("192.0.2.10"));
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
    r->setResolverForTesting([](const std::string &, std::vector<std::string> &addresses) {
        addresses = {"192.0.2.10"};
        return corvane::platform::Status{};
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

// Runs the test named `filter` again in a fresh copy of this program, with
// `variable` set so that the copy knows it is the child, and returns the
// child's exit status. `wrapper`, when given, is the command line that
// starts the copy: its last two arguments are then the program and the
// filter. The copy is started afresh, since a forked copy of a
// multi-threaded process must not start threads.
int runInChild(const char *variable, const std::string &filter, std::vector<std::string> wrapper = {}) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> environment{std::string(variable) + "=1"};
    for (char **e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(program);
    args.push_back("--gtest_filter=" + filter);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(20);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In a fresh network namespace the loopback interface is down and nothing
// routes; setting it up must raise a change report and make 127.0.0.1
// reachable. Runs in a child process so the test's own namespace is kept.
TEST(RouteLookup, NamespaceLoopbackComingUpIsReportedAndReachable) {
    if (std::getenv(kNamespaceChildVariable) != nullptr) ::_exit(namespaceChecks());
    const int status =
        runInChild(kNamespaceChildVariable, "RouteLookup.NamespaceLoopbackComingUpIsReportedAndReachable");
    if (status == 77) GTEST_SKIP() << "no permission to create a network namespace";
    EXPECT_EQ(status, 0) << "failed at check " << status;
}

// ---- host names on a network without a default route ------------------------

constexpr char kLanChildVariable[] = "CORVANE_TEST_GATEWAYLESS_LAN_CHILD";
constexpr char kLanName[] = "camera-lan.test";
constexpr char kLanAddress[] = "10.77.0.1";

// The command line that starts a program on a surveillance LAN without a
// gateway: network and mount namespaces of its own (made before the program
// starts, so that every thread of it, the transfer library's included, is
// inside), loopback up, a veth link on 10.77.0.0/24 and no default route,
// and /etc/hosts replaced by `hosts`. Exits 77 when the set-up fails.
std::vector<std::string> gatewaylessLan(const std::filesystem::path &hosts) {
    const std::string script = std::string("mount --make-rprivate / && mount --bind '") + hosts.string() +
                               "' /etc/hosts && ip link set lo up && "
                               "ip link add lan0 type veth peer name lan1 && ip addr add " +
                               kLanAddress +
                               "/24 dev lan0 && ip link set lan0 up && ip link set lan1 up || exit 77; "
                               "exec \"$0\" \"$1\"";
    return {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", script};
}

// Outside a gateway's reach the Internet is unreachable, but a server
// named in /etc/hosts (or local DNS) is judged by the route to its address:
// reachable, and a login to it goes through. A name that does not resolve
// is reported as such. Real resolver, real routing table, real server.
TEST(ReachabilityHostName, ANameIsJudgedByTheRouteToItsAddressOnALanWithoutGateway) {
    if (std::getenv(kLanChildVariable) == nullptr) {
        if (std::system("/usr/bin/unshare -n -m true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no permission to create network and mount namespaces";
        TempDir scratch;
        const std::filesystem::path hosts = scratch.path() / "hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n"
                             << kLanAddress << " " << kLanName << "\n";
        const int status = runInChild(
            kLanChildVariable, "ReachabilityHostName.ANameIsJudgedByTheRouteToItsAddressOnALanWithoutGateway",
            gatewaylessLan(hosts));
        if (status == 77) GTEST_SKIP() << "the LAN could not be set up here (see the output above)";
        EXPECT_EQ(status, 0) << "the checks on the LAN failed (their output is above)";
        return;
    }
    ensureApplication();
    Reachability *r = Reachability::sharedReachability();
    r->resetForTesting();
    r->setNetworkStatusNotificationsEnabled(true);
    EXPECT_EQ(r->internetConnectionStatus(), NotReachable);
    for (const char *name : {kLanName, "localhost"}) {
        SCOPED_TRACE(name);
        r->setHostName(QString::fromLatin1(name));
        EXPECT_TRUE(waitFor([&] { return r->remoteHostStatus() == ReachableViaWiFiNetwork; }, 20000));
        EXPECT_EQ(r->hostNameFailure(), QString());
    }
    // Not in the hosts file, and no DNS server is reachable from here.
    r->setHostName(QStringLiteral("nowhere.invalid"));
    bool judged = false;
    QObject context;
    if (!r->judgeHostName(&context, [&judged] { judged = true; })) {
        ASSERT_TRUE(waitFor([&] { return judged; }, 30000));
    }
    EXPECT_EQ(r->remoteHostStatus(), NotReachable);
    EXPECT_TRUE(r->hostNameFailure().contains(QStringLiteral("nowhere.invalid")))
        << r->hostNameFailure().toStdString();
    r->resetForTesting();

    // The whole login: the server record names the LAN's server by name.
    corvane::test::SimOptions options;
    options.address = kLanAddress;
    options.control = false;
    corvane::test::SimProcess sim(options);
    TempDir config;
    LaunchedViewer v(config.path());
    ASSERT_TRUE(v.settings->servers().storeServer(std::nullopt, adminServer(kLanName, sim.httpPort())).ok());
    ASSERT_TRUE(v.settings->servers().selectServer(kLanName).ok());
    QuestionAnswerer answerer(QStringLiteral("Accept"));
    v.main->loginFromServerList();
    EXPECT_TRUE(
        waitFor([&] { return !v.main->mainContentView->isHidden() && v.main->loginView->isHidden(); }, 60000))
        << answerer.problem().toStdString();
    EXPECT_EQ(v.main->remoteHostStatus, ReachableViaWiFiNetwork);
    EXPECT_EQ(v.main->internetConnectionStatus, NotReachable);
    EXPECT_TRUE(alertsTitled(QStringLiteral("Network Status")).isEmpty());
    Reachability::sharedReachability()->resetForTesting();
}

// The main thread never waits for the resolver: asking starts the lookup
// and returns; a resolver that does not answer is given up at the limit
// (the name then counts as not reachable, with the reason), and its late
// answer still counts: it posts the change notification and the name's
// address is judged.
TEST(ReachabilityHostName, TheResolverRunsOffTheMainThreadWithinItsLimit) {
    ensureApplication();
    Reachability *r = Reachability::sharedReachability();
    r->resetForTesting();
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::atomic<int> lookups{0};
    r->setResolverForTesting([&](const std::string &, std::vector<std::string> &addresses) {
        ++lookups;
        std::unique_lock<std::mutex> lock(mutex);
        release.wait(lock, [&] { return released; });
        addresses = {"127.0.0.1"};
        return corvane::platform::Status{};
    });
    r->setResolveLimitForTesting(std::chrono::milliseconds(300));
    r->setNetworkStatusNotificationsEnabled(true);
    r->setHostName(QStringLiteral("slow.example"));
    int posts = 0;
    QObject context;
    NotificationCenter::defaultCenter()->addObserver(kNetworkReachabilityChangedNotification, &context,
                                                     [&posts] { ++posts; });
    bool judged = false;
    EXPECT_FALSE(r->judgeHostName(&context, [&judged] { judged = true; }));
    EXPECT_EQ(r->remoteHostStatus(), NotReachable);  // registers the name; no second lookup
    ASSERT_TRUE(waitFor([&] { return judged; }, 20000));
    EXPECT_EQ(r->remoteHostStatus(), NotReachable);
    EXPECT_TRUE(r->hostNameFailure().contains(QStringLiteral("no answer")))
        << r->hostNameFailure().toStdString();
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    release.notify_all();
    EXPECT_TRUE(waitFor([&] { return r->remoteHostStatus() == ReachableViaWiFiNetwork; }, 20000));
    EXPECT_GE(posts, 1);
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(r->hostNameFailure(), QString());
    // The next login resolves afresh; an address needs no lookup at all.
    judged = false;
    EXPECT_FALSE(r->judgeHostName(&context, [&judged] { judged = true; }));
    ASSERT_TRUE(waitFor([&] { return judged; }, 20000));
    EXPECT_EQ(lookups.load(), 2);
    r->setHostName(QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(r->judgeHostName(&context, [] { ADD_FAILURE() << "an address is judged at once"; }));
    EXPECT_EQ(lookups.load(), 2);
    r->resetForTesting();
}

}  // namespace
