// Network reachability without traffic: what the routing table says about a
// target, and a watcher for the kernel's link, address and route changes.
//
// Both talk rtnetlink only. Judging a target sends nothing on the network;
// a host name that is not an address literal is judged by the default route,
// since resolving it would be network traffic (and could block).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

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

// Asks the kernel's routing table about `target`: an IPv4 or IPv6 literal,
// kDefaultRouteTarget (the default route of either family), or a host name
// (judged by the default route). Fails only when the routing socket cannot be
// used; an unroutable target gives flags 0.
Status routeFlags(const std::string &target, std::uint32_t &flags);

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
