// Whether the current server and the Internet can be reached, judged from
// the routing table without sending anything, and a notification when that
// may have changed.
//
// Statuses: 0 not reachable, 1 over mobile data, 2 over another network.
// Targets are asked about lazily and remembered. A target first asked about
// while notifications are enabled is registered for change notifications:
// from then on every link, address or route change the kernel reports posts
// kNetworkReachabilityChangedNotification on the main thread, once per
// registered target (listeners ask again for the statuses).
//
// A host name (not an address literal) is judged by the routes to its
// addresses. Resolving it may ask the network, so it runs on a thread of its
// own, bounded by a main-thread timer (resolveLimit): until its first answer
// the name counts as not reachable, and a name that does not resolve stays
// so, with the resolver's reason (hostNameFailure). A finished resolution of
// a registered name whose outcome changed posts the notification too; each
// kernel change report resolves registered names again.
//
// Threads: everything runs on the main thread except the netlink watcher,
// whose change reports are queued to the main thread, and the resolver
// threads (detached; each holds only its name and queues its answer to the
// main thread through ThreadHandover). No lock: nothing is shared.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/RouteReachability.h"

inline constexpr const char *kNetworkReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";

enum NetworkStatus : std::int32_t {
    NotReachable = 0,
    ReachableViaCarrierDataNetwork = 1,
    ReachableViaWiFiNetwork = 2
};

class Reachability : public QObject {
    Q_OBJECT
  public:
    static Reachability *sharedReachability();

    void setHostName(const QString &name) { hostName_ = name; }
    QString hostName() const { return hostName_; }
    void setAddress(const QString &address) { address_ = address; }
    QString address() const { return address_; }
    void setNetworkStatusNotificationsEnabled(bool on) { networkStatusNotificationsEnabled_ = on; }
    bool networkStatusNotificationsEnabled() const { return networkStatusNotificationsEnabled_; }

    // The resolver's bound for one host name.
    static constexpr std::chrono::milliseconds kResolveLimit{10000};

    // Whether remoteHostStatus() can judge hostName() now: no name, an
    // address, or a resolution finished since the last judgement (which this
    // call takes). Otherwise it starts resolving the name, returns false and
    // calls `judged` on the main thread once an answer, a failure or the
    // time limit is in (not when `context` has gone meanwhile). Never waits.
    bool judgeHostName(QObject *context, std::function<void()> judged);
    // Why hostName() has no address (the resolver's text, or its time limit
    // ran out); empty when it has addresses, is an address, or is still
    // being resolved for the first time.
    QString hostNameFailure() const;

    NetworkStatus remoteHostStatus();
    NetworkStatus internetConnectionStatus();
    NetworkStatus localWiFiConnectionStatus();
    static bool isReachableWithoutRequiringConnection(std::uint32_t flags) {
        return corvane::platform::isReachableWithoutRequiringConnection(flags);
    }
    void stopListeningForReachabilityChanges();

    // Targets registered for change notifications.
    int registeredQueryCount() const;
    bool isRegistered(const QString &target) const;

    // Test seams: the flag lookup of an address (the routing table by
    // default), the resolver (the system's by default; it runs on a resolver
    // thread), its time limit, and the entry the netlink watcher's reports
    // arrive through on the main thread.
    using FlagsLookup = std::function<bool(const std::string &target, std::uint32_t &flags)>;
    void setFlagsLookupForTesting(FlagsLookup lookup) { lookup_ = std::move(lookup); }
    using Resolver = std::function<corvane::platform::Status(const std::string &name,
                                                             std::vector<std::string> &addresses)>;
    void setResolverForTesting(Resolver resolver) { resolver_ = std::move(resolver); }
    void setResolveLimitForTesting(std::chrono::milliseconds limit) { resolveLimit_ = limit; }
    void deliverKernelChange();
    // Forgets every target and the lookup seam (each test starts from the
    // first-use state).
    void resetForTesting();

  private:
    struct ReachabilityQuery {
        std::string hostNameOrAddress;
        bool registered = false;  // scheduled for change notifications (once)
    };

    // What the resolver said about one host name.
    struct HostResolution {
        bool answered = false;      // an answer or a failure is in
        bool inFlight = false;      // a resolver thread is asking
        bool unjudged = false;      // answered since the last judgeHostName
        std::uint64_t attempt = 0;  // the lookup whose answer counts
        std::vector<std::string> addresses;
        QString failure;  // when answered without addresses
        std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
    };

    Reachability();
    ReachabilityQuery &queryFor(const std::string &target);
    void scheduleOnRunLoop(ReachabilityQuery &query);
    bool flags(const std::string &target, std::uint32_t &out);
    std::string remoteTarget() const;
    void startResolving(const std::string &name);
    void finishResolving(const std::string &name, std::uint64_t attempt, std::vector<std::string> addresses,
                         const QString &failure);

    QString hostName_;
    QString address_;
    bool networkStatusNotificationsEnabled_ = false;
    std::map<std::string, ReachabilityQuery> reachabilityQueries_;
    FlagsLookup lookup_;
    Resolver resolver_;
    std::chrono::milliseconds resolveLimit_ = kResolveLimit;
    std::map<std::string, HostResolution> resolutions_;
    std::uint64_t nextAttempt_ = 0;
    std::unique_ptr<corvane::platform::NetlinkWatcher> watcher_;
    bool watcherFailureLogged_ = false;
};
