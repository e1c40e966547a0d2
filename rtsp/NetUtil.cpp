/*
 * Opens, sizes and inspects UDP sockets, and handles IPv4 and IPv6 addresses held in one storage
 * type. The address helpers choose their cast by the stored family, and ports are converted
 * between host and network byte order here. Creating a socket and reading its buffer size report
 * failure through the environment's result message, while boundPort() just returns 0.
 */
#include "rtsp/NetUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace corvane::rtsp {

int setupDatagramSocket(UsageEnvironment &env, const std::string &localAddress, uint16_t port, int family) {
    int s = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        env.setResultErrMsg("unable to create datagram socket: ");
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        // An empty address keeps the wildcard set above. inet_pton() takes numeric text only, so a
        // host name fails here.
        if (!localAddress.empty() && ::inet_pton(AF_INET6, localAddress.c_str(), &a->sin6_addr) != 1) {
            env.setResultMsg("bad local address \"", localAddress.c_str(), "\"");
            ::close(s);
            return -1;
        }
        // bind() gets the size of the family's own structure, not that of the larger storage.
        len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!localAddress.empty() && ::inet_pton(AF_INET, localAddress.c_str(), &a->sin_addr) != 1) {
            env.setResultMsg("bad local address \"", localAddress.c_str(), "\"");
            ::close(s);
            return -1;
        }
        len = sizeof(sockaddr_in);
    }
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        // The message is set before close(), which could overwrite errno.
        env.setResultErrMsg("bind() error: ");
        ::close(s);
        return -1;
    }
    return s;
}

uint16_t boundPort(int socket) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

unsigned getReceiveBufferSize(UsageEnvironment &env, int socket) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        env.setResultErrMsg("getsockopt(SO_RCVBUF) error: ");
        return 0;
    }
    // Linux reports twice the size that was set, to count its own bookkeeping, so the result can
    // exceed the request.
    return static_cast<unsigned>(size);
}

unsigned increaseReceiveBufferTo(UsageEnvironment &env, int socket, unsigned requestedSize) {
    unsigned current = getReceiveBufferSize(env, socket);
    // The privileged option passes the system's maximum when we may.
    int want = static_cast<int>(requestedSize);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) {
        return getReceiveBufferSize(env, socket);
    }
    unsigned request = requestedSize;
    // Each refusal moves the request halfway towards the current size: with 200000 in effect and
    // 1000000 asked, 600000 comes next, then 400000. The division rounds down, so after enough
    // refusals the request equals the current size and the loop ends.
    while (request > current) {
        int v = static_cast<int>(request);
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0) break;
        request = (request + current) / 2;
    }
    return getReceiveBufferSize(env, socket);
}

std::string addressText(const sockaddr_storage &addr) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr, buf, sizeof buf);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr, buf, sizeof buf);
    }
    // An address of any other family gives an empty text.
    return buf;
}

bool sameHost(const sockaddr_storage &a, const sockaddr_storage &b) {
    // An IPv4 address and its IPv4-mapped IPv6 form count as different hosts, because the families
    // must agree first.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(&b)->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

void setPort(sockaddr_storage &addr, uint16_t port) {
    // The port is passed in host byte order; an address of another family is left unchanged.
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(port);
    else if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(port);
}

}  // namespace corvane::rtsp
