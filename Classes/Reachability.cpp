#include "Classes/Reachability.h"

#include <QDebug>
#include <QMetaObject>
#include <QTimer>
#include <thread>

#include "Classes/NotificationCenter.h"
#include "Classes/ThreadHandover.h"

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

Reachability::Reachability() : lookup_(routingTableFlags), resolver_(platform::resolveHostName) {}

std::string Reachability::remoteTarget() const {
    if (!hostName_.isEmpty()) return hostName_.toStdString();
    return address_.toStdString();
}

bool Reachability::judgeHostName(QObject *context, std::function<void()> judged) {
    const std::string name = remoteTarget();
    if (name.empty() || platform::isAddressLiteral(name)) return true;
    HostResolution &r = resolutions_[name];
    if (r.unjudged && !r.inFlight) {
        r.unjudged = false;
        return true;
    }
    r.waiters.emplace_back(context, std::move(judged));
    if (!r.inFlight) startResolving(name);
    return false;
}

QString Reachability::hostNameFailure() const {
    const std::string name = remoteTarget();
    if (name.empty() || platform::isAddressLiteral(name)) return {};
    auto it = resolutions_.find(name);
    return it != resolutions_.end() && it->second.answered ? it->second.failure : QString();
}

void Reachability::startResolving(const std::string &name) {
    HostResolution &r = resolutions_[name];
    r.inFlight = true;
    const std::uint64_t attempt = r.attempt = ++nextAttempt_;
    // The resolver may wait on the network for as long as its own settings
    // say: its thread holds nothing but the name and queues the answer; the
    // main thread stops waiting for it at the limit.
    std::thread([this, name, attempt, resolver = resolver_] {
        std::vector<std::string> addresses;
        const platform::Status st = resolver(name, addresses);
        if (!st.ok()) addresses.clear();
        const QString failure = st.ok() ? QString() : QString::fromStdString(st.message);
        corvane::viewer::queueCall(this, [this, name, attempt, addresses, failure]() mutable {
            finishResolving(name, attempt, std::move(addresses), failure);
        });
    }).detach();
    QTimer::singleShot(resolveLimit_, this, [this, name, attempt] {
        auto it = resolutions_.find(name);
        if (it == resolutions_.end() || it->second.attempt != attempt || !it->second.inFlight) return;
        finishResolving(name, attempt, {},
                        tr("cannot resolve %1: no answer within %2 s")
                            .arg(QString::fromStdString(name))
                            .arg(resolveLimit_.count() / 1000.0));
    });
}

void Reachability::finishResolving(const std::string &name, std::uint64_t attempt,
                                   std::vector<std::string> addresses, const QString &failure) {
    auto it = resolutions_.find(name);
    // An answer to an earlier lookup, or for a forgotten name.
    if (it == resolutions_.end() || it->second.attempt != attempt) return;
    HostResolution &r = it->second;
    // An answer after the time limit still says what the name is; the
    // judgement it missed was made without it.
    const bool late = !r.inFlight;
    const bool changed = !r.answered || addresses != r.addresses || failure != r.failure;
    if (late && !changed) return;
    r.answered = true;
    r.inFlight = false;
    r.unjudged = !late;
    r.addresses = std::move(addresses);
    r.failure = failure;
    if (changed && !r.failure.isEmpty()) qInfo().noquote() << "reachability:" << r.failure;
    auto waiters = std::move(r.waiters);
    r.waiters.clear();
    // Listeners ask again, as after a kernel report.
    auto q = reachabilityQueries_.find(name);
    if (changed && q != reachabilityQueries_.end() && q->second.registered)
        NotificationCenter::defaultCenter()->post(kNetworkReachabilityChangedNotification);
    for (auto &[context, judged] : waiters) {
        if (context && judged) judged();
    }
}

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
    std::vector<std::string> names;
    for (const auto &[target, query] : reachabilityQueries_) {
        if (!query.registered) continue;
        NotificationCenter::defaultCenter()->post(kNetworkReachabilityChangedNotification);
        if (!platform::isAddressLiteral(target) && target != platform::kDefaultRouteTarget &&
            target != platform::kLinkLocalTarget)
            names.push_back(target);
    }
    // A changed network may change what a name resolves to (a DNS server
    // reachable again): ask again; a changed answer posts once more.
    for (const std::string &name : names) {
        auto it = resolutions_.find(name);
        if (it != resolutions_.end() && it->second.answered && !it->second.inFlight) startResolving(name);
    }
}

NetworkStatus Reachability::remoteHostStatus() {
    const std::string target = remoteTarget();
    if (target.empty()) {
        qCritical()
            << "Classes/Reachability: No hostName or address specified. Cannot determine reachability.";
        return NotReachable;
    }
    queryFor(target);
    std::uint32_t f = 0;
    if (platform::isAddressLiteral(target)) {
        if (!flags(target, f)) return NotReachable;
    } else {
        // A name: the route to the first of its addresses that is reachable.
        auto it = resolutions_.find(target);
        if (it == resolutions_.end()) {
            startResolving(target);
            return NotReachable;
        }
        bool readable = false;
        for (const std::string &address : it->second.addresses) {
            std::uint32_t af = 0;
            if (!flags(address, af)) continue;
            if (!readable) f = af;
            readable = true;
            if (isReachableWithoutRequiringConnection(af)) {
                f = af;
                break;
            }
        }
        if (!readable) return NotReachable;
    }
    if (!isReachableWithoutRequiringConnection(f)) return NotReachable;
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
    // Answers of lookups still under way find no entry and are dropped.
    resolutions_.clear();
    resolver_ = platform::resolveHostName;
    resolveLimit_ = kResolveLimit;
}
