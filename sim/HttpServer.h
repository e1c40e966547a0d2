// HTTP and HTTPS listeners of the simulator. Every connection is a chain of
// asynchronous operations on the one io_context, so a slow or silent peer
// only ties up its own socket. Requests are handed whole (headers and body)
// to the handler, which runs on the io_context thread.
#pragma once

#include "Http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvane::sim {

using RequestHandler = std::function<HttpReply(HttpRequest &)>;

struct HttpLimits {
    std::size_t maxBodyBytes = 1024 * 1024;  // larger bodies are answered 413
    std::size_t maxHeaderBytes = 16 * 1024;  // larger header blocks are answered 431
    unsigned idleTimeoutSeconds = 120;       // keep-alive connections idle this long are closed
};

class HttpListener {
  public:
    // tlsContext null: plain HTTP. Binds at once; throws on failure.
    HttpListener(boost::asio::io_context &io, const std::string &address, uint16_t port,
                 std::shared_ptr<boost::asio::ssl::context> tlsContext, RequestHandler handler,
                 HttpLimits limits = {});
    ~HttpListener();
    HttpListener(const HttpListener &) = delete;
    HttpListener &operator=(const HttpListener &) = delete;

    uint16_t port() const;
    void start();
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A TLS context serving the given certificate and key (PEM files).
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const std::string &certFile,
                                                                const std::string &keyFile);

}  // namespace corvane::sim
