// The server a GET without a port goes to and the session identifier a GET
// without one sends: set by the session facade at login, read by the socket
// helpers (media/NetIO.h). Header-only, so that the facade sets them
// without linking the media engine.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace corvane::media {

// The logged-in server as the socket helpers see it: where a GET with port
// 0 goes. The session facade installs a provider of it; without one (or
// while no one is logged in) the port is 0.
struct HttpServerDefaults {
    unsigned port = 0;  // its request port; 0 when unknown
    bool tls = false;   // that port speaks TLS
};

namespace netio_detail {
struct DefaultServer {
    std::mutex mutex;
    std::function<HttpServerDefaults()> provider;
};
// One instance in the program. Defined in this header so that the session
// facade can install its provider without linking the media engine.
inline DefaultServer &defaultServer() {
    static DefaultServer d;
    return d;
}
}  // namespace netio_detail

inline void setDefaultHttpServer(std::function<HttpServerDefaults()> provider) {
    netio_detail::DefaultServer &d = netio_detail::defaultServer();
    std::lock_guard<std::mutex> g(d.mutex);
    d.provider = std::move(provider);
}

// The provider's answer, asked without the lock held (it takes the
// facade's own lock).
inline HttpServerDefaults defaultHttpServer() {
    netio_detail::DefaultServer &d = netio_detail::defaultServer();
    std::function<HttpServerDefaults()> p;
    {
        std::lock_guard<std::mutex> g(d.mutex);
        p = d.provider;
    }
    return p ? p() : HttpServerDefaults{};
}

// What a null session identifier stands for: the one kept for the logged-in
// session (the PHPSESSID cookie). The session facade clears it at every
// login; a GET that read it before the clear never writes its answer's
// identifier over the cleared one, so a new session never sends the old one.
// Defined here, like the server provider, so that the facade can clear it
// without linking the media engine.
namespace netio_detail {
struct DefaultSession {
    // Guards both fields. Innermost lock: nothing else is taken while it is
    // held (the facade may hold its own lock when it clears).
    std::mutex mutex;
    std::string id;
    uint64_t generation = 0;  // counts the clears
};
inline DefaultSession &defaultSession() {
    static DefaultSession d;
    return d;
}
}  // namespace netio_detail

inline std::string defaultHttpSessionId() {
    netio_detail::DefaultSession &d = netio_detail::defaultSession();
    std::lock_guard<std::mutex> g(d.mutex);
    return d.id;
}
inline void setDefaultHttpSessionId(const std::string &id) {
    netio_detail::DefaultSession &d = netio_detail::defaultSession();
    std::lock_guard<std::mutex> g(d.mutex);
    d.id = id;
}
inline void clearDefaultHttpSessionId() {
    netio_detail::DefaultSession &d = netio_detail::defaultSession();
    std::lock_guard<std::mutex> g(d.mutex);
    d.id.clear();
    ++d.generation;
}

}  // namespace corvane::media
