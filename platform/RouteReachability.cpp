/*
 * Judges from the kernel's routing table whether an address has a usable route, or whether a
 * default route exists, without sending anything to the target. routeFlags() picks one of two
 * lookups, which build a netlink request; exchange() sends it and collects RouteInfo records, and
 * flagsOf() turns a chosen record into flags, where 0 means unreachable. resolveHostName() turns a
 * name into a list of addresses of the kind addressesFlags() can judge. NetlinkWatcher works apart
 * from these: its thread reports that something changed, not what, so a listener has to query
 * again.
 */
#include "platform/RouteReachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::platform {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// What one route answer says.
struct RouteInfo {
    unsigned char type = RTN_UNSPEC;
    unsigned char dstLen = 0;
    unsigned char family = AF_UNSPEC;
    unsigned char table = RT_TABLE_UNSPEC;
    bool hasGateway = false;
    int oif = 0;
};

// `h` must be a route message that has passed NLMSG_OK. The attributes follow the rtmsg as a
// chain: RTA_NEXT shortens `len` as it steps, and RTA_OK stops at the end or at an attribute that
// does not fit.
RouteInfo parseRoute(const nlmsghdr *h) {
    RouteInfo info;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    info.type = rt->rtm_type;
    info.dstLen = rt->rtm_dst_len;
    info.family = rt->rtm_family;
    info.table = rt->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_GATEWAY) info.hasGateway = true;
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
            std::memcpy(&info.oif, RTA_DATA(a), sizeof(int));
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
            std::uint32_t t = 0;
            std::memcpy(&t, RTA_DATA(a), sizeof t);
            // The rtmsg field has only eight bits, so larger table numbers come in this attribute.
            // Plain truncation would turn 510 into 254, which is RT_TABLE_MAIN; numbers above 255
            // become RT_TABLE_UNSPEC instead.
            info.table = static_cast<unsigned char>(t > 255 ? RT_TABLE_UNSPEC : t);
        }
    }
    return info;
}

bool isWwanInterface(int index) {
    char name[IF_NAMESIZE] = {};
    // No interface (index 0), or one that has disappeared since the answer, gives false, not an
    // error.
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return false;
    for (const char *prefix : {"wwan", "rmnet", "ppp"})
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// Other types, such as RTN_UNREACHABLE or RTN_BLACKHOLE, are entries that refuse or drop traffic,
// so finding one does not make a target reachable.
bool routeUsable(const RouteInfo &r) {
    return r.type == RTN_UNICAST || r.type == RTN_LOCAL;
}

// A link-local target reached straight over an interface gives reachable plus direct; if the route
// goes through a gateway, direct is left out. For other targets direct is not set, even on the
// local subnet.
std::uint32_t flagsOf(const RouteInfo &r, bool linkLocalTarget) {
    if (!routeUsable(r)) return 0;
    std::uint32_t flags = reach_flag::kReachable;
    if (isWwanInterface(r.oif)) flags |= reach_flag::kIsWwan | reach_flag::kTransientConnection;
    if (linkLocalTarget && !r.hasGateway) flags |= reach_flag::kIsDirect;
    return flags;
}

// Sends one request and collects the answers up to NLMSG_DONE (dumps) or the
// first answer (single requests). A kernel error answer ends the exchange
// with its errno in `kernelError`.
Status exchange(const void *request, size_t size, bool dump, std::vector<RouteInfo> &routes,
                int &kernelError) {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return {Errc::io, std::string("cannot open a routing socket: ") + std::strerror(errno)};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return {Errc::io, std::string("cannot ask the routing table: ") + std::strerror(errno)};
    kernelError = 0;
    std::vector<char> buf(32768);
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // The kernel answers at once; the bound only guards against a stuck socket.
        const int ready = ::poll(&p, 1, 2000);
        if (ready <= 0) return {Errc::io, "the routing table did not answer"};
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Errc::io, std::string("cannot read the routing table: ") + std::strerror(errno)};
        }
        int len = static_cast<int>(n);
        // One datagram can carry several messages and a dump can span several datagrams, so the
        // outer loop returns to poll() until NLMSG_DONE. The two-second bound applies to each
        // wait, not to the whole dump.
        for (const auto *h = reinterpret_cast<const nlmsghdr *>(buf.data()); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // The kernel sends a negative errno, so -101 is stored as 101 (ENETUNREACH). The
                // Status stays ok because the exchange itself worked; callers must look at
                // `kernelError` as well.
                kernelError = -e->error;
                return {};
            }
            if (h->nlmsg_type == RTM_NEWROUTE) {
                routes.push_back(parseRoute(h));
                if (!dump) return {};
            }
        }
    }
}

Status lookupAddress(const std::string &target, std::uint32_t &flags) {
    struct {
        nlmsghdr h;
        rtmsg r;
        char attrs[64];
    } req{};
    unsigned char addr[16] = {};
    int family = AF_INET;
    size_t addrLen = 4;
    if (::inet_pton(AF_INET, target.c_str(), addr) != 1) {
        family = AF_INET6;
        addrLen = 16;
        std::string literal = target;
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        if (::inet_pton(AF_INET6, literal.c_str(), addr) != 1) return {Errc::invalidValue, "not an address"};
    }
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.rtm_family = static_cast<unsigned char>(family);
    req.r.rtm_dst_len = static_cast<unsigned char>(addrLen * 8);
    // The attribute starts where the message ends so far, at 16 + 12 = 28 bytes, so this has to
    // run before the length is raised below. An IPv4 address adds 4 + 4 for a total of 36, an IPv6
    // address 4 + 16 for 48, which fits in `attrs`.
    auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    a->rta_type = RTA_DST;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(addrLen));
    std::memcpy(RTA_DATA(a), addr, addrLen);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);

    std::vector<RouteInfo> routes;
    int kernelError = 0;
    if (Status st = exchange(&req, req.h.nlmsg_len, false, routes, kernelError); !st.ok()) return st;
    flags = 0;
    if (kernelError != 0 || routes.empty()) return {};  // ENETUNREACH and friends: no route
    // The IPv6 test covers fe80::/10: for febf:: the second byte gives 0xbf & 0xc0 = 0x80 and
    // matches, for fec0:: it gives 0xc0 and does not.
    const bool linkLocal = family == AF_INET ? (addr[0] == 169 && addr[1] == 254)
                                             : (addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80);
    flags = flagsOf(routes.front(), linkLocal);
    return {};
}

// The default route of either family in the main table; without one, a
// link-local route alone gives "reachable, direct" (no way to the Internet).
Status lookupDefaultRoute(std::uint32_t &flags) {
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.rtm_family = AF_UNSPEC;
    std::vector<RouteInfo> routes;
    int kernelError = 0;
    if (Status st = exchange(&req, req.h.nlmsg_len, true, routes, kernelError); !st.ok()) return st;
    flags = 0;
    bool linkLocalOnly = false;
    for (const RouteInfo &r : routes) {
        if (r.table != RT_TABLE_MAIN || !routeUsable(r)) continue;
        // The first usable route with a zero-length prefix, in the kernel's order, decides and
        // ends the search.
        if (r.dstLen == 0) {
            flags = flagsOf(r, false);
            return {};
        }
        if (r.family == AF_INET && r.dstLen == 16) linkLocalOnly = true;  // candidate 169.254/16
    }
    if (linkLocalOnly) {
        std::uint32_t ll = 0;
        if (lookupAddress(kLinkLocalTarget, ll).ok() && (ll & reach_flag::kIsDirect) != 0) flags = ll;
    }
    return {};
}

}  // namespace

Status routeFlags(const std::string &target, std::uint32_t &flags) {
    flags = 0;
    if (target.empty()) return {Errc::invalidValue, "no target to judge"};
    if (target == kDefaultRouteTarget) return lookupDefaultRoute(flags);
    Status st = lookupAddress(target, flags);
    if (st.code == Errc::invalidValue) return {Errc::invalidValue, "not an address: " + target};
    return st;
}

bool isAddressLiteral(const std::string &target) {
    unsigned char addr[16];
    std::string literal = target;
    // Same bracket rule as in lookupAddress(), so both accept the same texts; a change to one has
    // to be made in the other.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    return ::inet_pton(AF_INET, target.c_str(), addr) == 1 ||
           ::inet_pton(AF_INET6, literal.c_str(), addr) == 1;
}

Status resolveHostName(const std::string &name, std::vector<std::string> &addresses) {
    addresses.clear();
    if (name.empty()) return {Errc::invalidValue, "no host name to resolve"};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return {Errc::unknownServer, "cannot resolve " + name + ": " + why};
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *raw = nullptr;
        if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
        if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr;
        if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        return {Errc::unknownServer, "cannot resolve " + name + ": no IPv4 or IPv6 address"};
    return {};
}

// One usable address is enough. If the first has no route (0) and the second qualifies, the
// second's flags are returned; if none qualifies, the first address's flags stand. An empty list
// gives 0 and an ok Status.
Status addressesFlags(const std::vector<std::string> &addresses, std::uint32_t &flags) {
    flags = 0;
    bool first = true;
    for (const std::string &address : addresses) {
        std::uint32_t f = 0;
        if (Status st = routeFlags(address, f); !st.ok()) return st;
        if (isReachableWithoutRequiringConnection(f)) {
            flags = f;
            return {};
        }
        if (first) flags = f;
        first = false;
    }
    return {};
}

NetlinkWatcher::NetlinkWatcher(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

NetlinkWatcher::~NetlinkWatcher() {
    stop();
}

Status NetlinkWatcher::start() {
    if (running()) return {};
    // Non-blocking because run() reads until recv() finds nothing more; a blocking socket would
    // hold the thread there, deaf to `wake_`.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return {Errc::io, std::string("cannot open a routing socket: ") + std::strerror(errno)};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // These groups and the message types listed in run() belong together: a new kind of event
    // needs both.
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return {Errc::io, std::string("cannot watch the routing table: ") + std::strerror(err)};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return {Errc::io, std::string("cannot create an eventfd: ") + std::strerror(err)};
    }
    // Both members must be set before the thread starts, since run() reads them. The socket is
    // already bound, so changes from then on are queued even before the first poll().
    socket_ = fd;
    wake_ = wake;
    thread_ = std::thread([this] { run(); });
    return {};
}

void NetlinkWatcher::stop() {
    // The thread stays joinable even if run() ended by itself after a poll() error, so the
    // descriptors are closed here in that case too. Without a started thread, or on a second call,
    // nothing happens. Must not be called from `onChange_`, which runs on the very thread being
    // joined.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Closing has to wait for the join: while run() still polls, a closed descriptor's number
    // could be reused for something else.
    thread_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
}

void NetlinkWatcher::run() {
    std::vector<char> buf(65536);
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        bool changed = false;
        // Drain everything queued so that a burst (an interface going down
        // drops its addresses and routes) is reported once.
        for (;;) {
            const ssize_t n = ::recv(socket_, buf.data(), buf.size(), 0);
            if (n < 0) {
                // ENOBUFS: the kernel dropped messages; something changed anyway.
                if (errno == ENOBUFS) changed = true;
                if (errno == EINTR || errno == ENOBUFS) continue;
                break;
            }
            int len = static_cast<int>(n);
            for (const auto *h = reinterpret_cast<const nlmsghdr *>(buf.data()); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                switch (h->nlmsg_type) {
                    case RTM_NEWLINK:
                    case RTM_DELLINK:
                    case RTM_NEWADDR:
                    case RTM_DELADDR:
                    case RTM_NEWROUTE:
                    case RTM_DELROUTE:
                        changed = true;
                        break;
                    default:
                        break;
                }
            }
        }
        // Runs on the watcher thread after the queue has been drained, so changes that arrive
        // during the callback are queued and picked up in the next round.
        if (changed && onChange_) onChange_();
    }
}

}  // namespace corvane::platform
