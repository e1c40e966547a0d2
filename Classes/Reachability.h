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
// Threads: everything runs on the main thread except the netlink watcher,
// whose change reports are queued to the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

    // Test seams: the flag lookup (the routing table by default), and the
    // entry the netlink watcher's reports arrive through on the main thread.
    using FlagsLookup = std::function<bool(const std::string &target, std::uint32_t &flags)>;
    void setFlagsLookupForTesting(FlagsLookup lookup) { lookup_ = std::move(lookup); }
    void deliverKernelChange();
    // Forgets every target and the lookup seam (each test starts from the
    // first-use state).
    void resetForTesting();

  private:
    struct ReachabilityQuery {
        std::string hostNameOrAddress;
        bool registered = false;  // scheduled for change notifications (once)
    };

    Reachability();
    ReachabilityQuery &queryFor(const std::string &target);
    void scheduleOnRunLoop(ReachabilityQuery &query);
    bool flags(const std::string &target, std::uint32_t &out);

    QString hostName_;
    QString address_;
    bool networkStatusNotificationsEnabled_ = false;
    std::map<std::string, ReachabilityQuery> reachabilityQueries_;
    FlagsLookup lookup_;
    std::unique_ptr<corvane::platform::NetlinkWatcher> watcher_;
    bool watcherFailureLogged_ = false;
};
