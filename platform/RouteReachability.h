// Network reachability without traffic: what the routing table says about a
// target, and a watcher for the kernel's link, address and route changes.
//
// Both talk rtnetlink only. Judging an address sends nothing on the network.
// A host name is judged by the routes to its addresses: resolveHostName()
// finds them with the system's resolver, which may ask the network and
// block, so callers run it off any thread that must not wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Status.h"

namespace corvane::platform {

// Bits of the reachability flag word.
namespace reach_flag {
inline constexpr std::uint32_t kTransientConnection = 0x1;
inline constexpr std::uint32_t kReachable = 0x2;
inline constexpr std::uint32_t kConnectionRequired = 0x4;
// The target lies on a directly attached link-local network (169.254/16,
// fe80::/10) and no gateway leads further.
inline constexpr std::uint32_t kIsDirect = 0x20000;
// The route leaves through a mobile-data interface (wwan*, rmnet*, ppp*).
inline constexpr std::uint32_t kIsWwan = 0x40000;
}  // namespace reach_flag

// The target that stands for the Internet: the default route.
inline constexpr const char *kDefaultRouteTarget = "0.0.0.0";
// The link-local network.
inline constexpr const char *kLinkLocalTarget = "169.254.0.0";

// Reachable, and either over mobile data or without a connection first
// having to be set up.
constexpr bool isReachableWithoutRequiringConnection(std::uint32_t flags) {
    return (flags & reach_flag::kReachable) != 0 &&
           ((flags & reach_flag::kIsWwan) != 0 || (flags & reach_flag::kConnectionRequired) == 0);
}

// Asks the kernel's routing table about `target`: an IPv4 or IPv6 literal
// or kDefaultRouteTarget (the default route of either family). An unroutable
// target gives flags 0. Fails when the routing socket cannot be used, and
// with Errc::invalidValue for a host name (resolve it first).
Status routeFlags(const std::string &target, std::uint32_t &flags);

// An IPv4 or IPv6 address written as numbers (IPv6 may be in brackets).
bool isAddressLiteral(const std::string &target);

// Every address of `name` as numeric text, in the order the system's
// resolver gives them (hosts file, DNS, ... as configured): the addresses a
// connection to the name will try. Blocks as long as the resolver takes.
// Fails with Errc::unknownServer and the resolver's text when the name has
// no address.
Status resolveHostName(const std::string &name, std::vector<std::string> &addresses);

// The flags of the first of `addresses` that is reachable without a
// connection first being set up, else of the first one (0 for none).
Status addressesFlags(const std::vector<std::string> &addresses, std::uint32_t &flags);

// Watches rtnetlink for link, address and route changes of both families and
// calls `onChange` on its own thread once per batch of kernel messages.
// Start and stop from one thread; the destructor stops it.
class NetlinkWatcher {
  public:
    explicit NetlinkWatcher(std::function<void()> onChange);
    ~NetlinkWatcher();
    NetlinkWatcher(const NetlinkWatcher &) = delete;
    NetlinkWatcher &operator=(const NetlinkWatcher &) = delete;

    // Opens the socket and starts the thread; fails when rtnetlink cannot
    // be subscribed to.
    Status start();
    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    void run();

    std::function<void()> onChange_;
    int socket_ = -1;
    int wake_ = -1;  // eventfd that ends run()
    std::thread thread_;
};

}  // namespace corvane::platform
