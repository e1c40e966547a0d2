#include "Classes/Reachability.h"

#include <QDebug>
#include <QMetaObject>

#include "Classes/NotificationCenter.h"

namespace platform = corvane::platform;
using namespace corvane::platform::reach_flag;

Reachability *Reachability::sharedReachability() {
    // First used on the main thread; never released.
    static Reachability *shared = new Reachability;
    return shared;
}

namespace {

// The routing table's answer; a failure to ask is logged and counts as
// "flags not readable".
bool routingTableFlags(const std::string &target, std::uint32_t &out) {
    platform::Status st = platform::routeFlags(target, out);
    if (!st.ok()) qWarning().noquote() << "reachability:" << QString::fromStdString(st.message);
    return st.ok();
}

}  // namespace

Reachability::Reachability() : lookup_(routingTableFlags) {}

Reachability::ReachabilityQuery &Reachability::queryFor(const std::string &target) {
    auto it = reachabilityQueries_.find(target);
    if (it == reachabilityQueries_.end()) {
        it = reachabilityQueries_.emplace(target, ReachabilityQuery{target, false}).first;
        scheduleOnRunLoop(it->second);
    }
    return it->second;
}

void Reachability::scheduleOnRunLoop(ReachabilityQuery &query) {
    // Only targets created while notifications are on are ever registered,
    // and each once: there is one main loop.
    if (!networkStatusNotificationsEnabled_ || query.registered) return;
    query.registered = true;
    if (!watcher_) {
        watcher_ = std::make_unique<platform::NetlinkWatcher>([this] {
            // Netlink thread: hand the report to the main thread.
            QMetaObject::invokeMethod(this, &Reachability::deliverKernelChange, Qt::QueuedConnection);
        });
    }
    if (!watcher_->running()) {
        platform::Status st = watcher_->start();
        if (!st.ok() && !watcherFailureLogged_) {
            watcherFailureLogged_ = true;
            qWarning().noquote() << "reachability: no change notifications:"
                                 << QString::fromStdString(st.message);
        }
    }
}

bool Reachability::flags(const std::string &target, std::uint32_t &out) {
    out = 0;
    return lookup_(target, out);
}

void Reachability::deliverKernelChange() {
    for (const auto &[target, query] : reachabilityQueries_) {
        if (query.registered)
            NotificationCenter::defaultCenter()->post(kNetworkReachabilityChangedNotification);
    }
}

NetworkStatus Reachability::remoteHostStatus() {
    std::string target;
    if (!hostName_.isEmpty()) {
        target = hostName_.toStdString();
    } else if (!address_.isEmpty()) {
        target = address_.toStdString();
    } else {
        qCritical()
            << "Classes/Reachability: No hostName or address specified. Cannot determine reachability.";
        return NotReachable;
    }
    queryFor(target);
    std::uint32_t f = 0;
    if (!flags(target, f) || !isReachableWithoutRequiringConnection(f)) return NotReachable;
    return (f & kTransientConnection) != 0 ? ReachableViaCarrierDataNetwork : ReachableViaWiFiNetwork;
}

NetworkStatus Reachability::internetConnectionStatus() {
    queryFor(platform::kDefaultRouteTarget);
    std::uint32_t f = 0;
    if (!flags(platform::kDefaultRouteTarget, f) || !isReachableWithoutRequiringConnection(f))
        return NotReachable;
    // Only a link-local network, no way to the Internet.
    if ((f & kIsDirect) != 0) return NotReachable;
    return (f & kTransientConnection) != 0 ? ReachableViaCarrierDataNetwork : ReachableViaWiFiNetwork;
}

NetworkStatus Reachability::localWiFiConnectionStatus() {
    queryFor(platform::kLinkLocalTarget);
    std::uint32_t f = 0;
    if (!flags(platform::kLinkLocalTarget, f)) return NotReachable;
    return isReachableWithoutRequiringConnection(f) && (f & kIsDirect) != 0 ? ReachableViaWiFiNetwork
                                                                            : NotReachable;
}

void Reachability::stopListeningForReachabilityChanges() {
    if (watcher_) watcher_->stop();
    for (auto &[target, query] : reachabilityQueries_) query.registered = false;
}

int Reachability::registeredQueryCount() const {
    int n = 0;
    for (const auto &[target, query] : reachabilityQueries_) n += query.registered ? 1 : 0;
    return n;
}

bool Reachability::isRegistered(const QString &target) const {
    auto it = reachabilityQueries_.find(target.toStdString());
    return it != reachabilityQueries_.end() && it->second.registered;
}

void Reachability::resetForTesting() {
    stopListeningForReachabilityChanges();
    reachabilityQueries_.clear();
    hostName_.clear();
    address_.clear();
    networkStatusNotificationsEnabled_ = false;
    lookup_ = routingTableFlags;
}
