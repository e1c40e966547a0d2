/*
 * Accepts TCP connections, optionally wrapped in TLS, and serves HTTP requests on them one after
 * another. The accept chain creates a session per socket; the session goes from header to body to
 * handler to answer, then back to reading or on to closing. A step starts the next from its
 * completion callback, so the steps of one session do not overlap. The callbacks hold shared
 * pointers, which keep a session or the listener's inner part alive while an operation is pending
 * and release it when the chain ends.
 */
#include "HttpServer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace corvane::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// What every connection of one listener shares; held by each session so
// that closing the listener never leaves a session with a dangling handler.
struct ListenerShared {
    RequestHandler handler;
    HttpLimits limits;
};

// One connection, plain or TLS depending on the Stream type. It must be owned by a shared_ptr
// before start() runs, because the callbacks are built with shared_from_this().
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    // Initialisation follows the order of the field declarations: handler_ and limits_ refer into
    // *shared_, and timer_ takes its executor from stream_, so those two fields must stay declared
    // first.
    Session(Stream stream, std::shared_ptr<const ListenerShared> shared)
        : stream_(std::move(stream)),
          shared_(std::move(shared)),
          handler_(shared_->handler),
          limits_(shared_->limits),
          timer_(stream_.get_executor()) {}

    void start() {
        beast::error_code ec;
        auto endpoint = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec) peer_ = endpoint.address().to_string();
        if constexpr (kTls) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (error) return self->closeNow();
                                        self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

  private:
    void readRequest() {
        // A Beast parser handles a single message, so every request gets a fresh one. buffer_ is
        // kept, since it may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->body_limit(limits_.maxBodyBytes);
        parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
        // This deadline covers header and body together, because readBody() does not renew it.
        // With the default limits a request must have arrived in full 120 seconds after the wait
        // for it began.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(limits_.idleTimeoutSeconds));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // Clients that announce a body with "Expect: 100-continue" wait for the
    // interim answer before sending it; an announced body that is too large
    // is refused before it travels.
    void onHeader(beast::error_code ec) {
        if (ec) return onRead(ec);
        const auto &message = parser_->get();
        // The comparison is strict, so with the default limit a body of exactly 1048576 bytes
        // passes. A chunked body announces no length; there the parser's body_limit decides during
        // the read.
        if (auto length = parser_->content_length(); length && *length > limits_.maxBodyBytes) {
            return sendError(413, "request body too large");
        }
        auto expect = message.find(http::field::expect);
        if (expect != message.end() && beast::iequals(expect->value(), "100-continue") &&
            !parser_->is_done()) {
            // async_write does not copy the bytes behind the buffer; the captured pointer keeps
            // the string alive until the write has ended.
            auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            asio::async_write(
                stream_, asio::buffer(*interim),
                [self = this->shared_from_this(), interim](beast::error_code error, std::size_t) {
                    if (error) return self->closeNow();
                    self->readBody();
                });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // With these errors the peer has gone or fallen silent, or the operation was cancelled, so
        // no answer is tried. Header errors arrive here too, passed on by onHeader().
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            return closeNow();
        }
        if (ec == http::error::body_limit) return sendError(413, "request body too large");
        if (ec == http::error::header_limit) return sendError(431, "request header fields too large");
        if (ec) return sendError(400, "malformed request");

        auto &message = parser_->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // The first '?' splits the target: "/a?b=1?c" gives path "/a" and query "b=1?c". Without
        // one, substr(0, npos) makes the whole target the path.
        size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (const auto &field : message) {
            auto name = field.name_string();
            request.headers.emplace_back(lowerCase(std::string_view(name.data(), name.size())),
                                         std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.tls = kTls;
        request.version = message.version();
        request.peer = peer_;
        keepAlive_ = message.keep_alive();

        HttpReply reply;
        try {
            reply = handler_(request);
        } catch (const std::exception &error) {
            // A handler fault answers this request only; the server goes on.
            std::cerr << "corvane-sim: handler failed for " << request.target << ": " << error.what() << "\n";
            reply = HttpReply::json(500, R"({"code":500,"error":"internal error"})");
        }
        // The hold comes before answer() looks at the reply, so a drop or a stream is delayed as
        // well. No read is started meanwhile; further requests on this connection wait.
        if (reply.holdMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(reply.holdMs));
            timer_.async_wait([self = this->shared_from_this(), reply = std::move(reply)](
                                  beast::error_code) mutable { self->answer(std::move(reply)); });
            return;
        }
        answer(std::move(reply));
    }

    // drop wins over stream, and stream over an ordinary reply. For a stream the status,
    // contentType and headers go unused, as head() supplies the opening bytes.
    void answer(HttpReply reply) {
        if (reply.drop) return closeNow();
        if (reply.stream) return startStream(std::move(reply.stream));
        auto response = std::make_shared<http::response<http::string_body>>();
        response->result(reply.status);
        response->version(version());
        response->set(http::field::server, "corvane-sim");
        if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
        // insert() adds a line even if the name is already present, so several Set-Cookie headers
        // survive; set() would keep just the last.
        for (const auto &[name, value] : reply.headers) response->insert(name, value);
        response->body() = std::move(reply.body);
        bool keep = keepAlive_ && !reply.closeAfter;
        response->keep_alive(keep);
        response->prepare_payload();
        write(response, keep);
    }

    unsigned version() const { return parser_ && parser_->get().version() == 10 ? 10 : 11; }

    // Closes after the answer, because unread or malformed bytes may still follow on the
    // connection. The text enters the JSON unescaped, so it must hold no quotes or backslashes.
    void sendError(unsigned status, const char *text) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->result(status);
        response->version(11);
        response->set(http::field::content_type, "application/json");
        response->body() =
            std::string(R"({"code":)") + std::to_string(status) + R"(,"error":")" + text + "\"}";
        response->keep_alive(false);
        response->prepare_payload();
        write(response, false);
    }

    // async_write refers to the message without owning it, so the callback shares ownership of
    // response. The 30 seconds replace the deadline left over from reading.
    void write(std::shared_ptr<http::response<http::string_body>> response, bool keep) {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), response, keep](beast::error_code ec, std::size_t) {
                if (ec) return self->closeNow();
                if (keep) return self->readRequest();
                self->closeGracefully();
            });
    }

    void startStream(std::shared_ptr<StreamSource> source) {
        source_ = std::move(source);
        pending_ = source_->head() + source_->nextPart();
        writeStreamChunk();
    }

    // pending_ must stay unchanged while the write reads from it, so the next part is fetched in
    // the timer callback, after the write has completed. The interval counts from the end of a
    // write; a slow peer therefore gets parts less often instead of building up a queue.
    void writeStreamChunk() {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        asio::async_write(stream_, asio::buffer(pending_),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->timer_.expires_after(self->source_->interval());
                              self->timer_.async_wait([self](beast::error_code error) {
                                  if (error) return self->closeNow();
                                  self->pending_ = self->source_->nextPart();
                                  self->writeStreamChunk();
                              });
                          });
    }

    // TLS first exchanges its closing notice, with 5 seconds for the peer to respond. Plain TCP
    // ends the sending side and closes at once.
    void closeGracefully() {
        if constexpr (kTls) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
        } else {
            beast::error_code ec;
            beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
            closeNow();
        }
    }

    void closeNow() {
        beast::error_code ec;
        timer_.cancel();
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    std::shared_ptr<const ListenerShared> shared_;
    const RequestHandler &handler_;
    const HttpLimits &limits_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = false;
    std::string peer_;
    std::shared_ptr<StreamSource> source_;
    std::string pending_;
};

}  // namespace

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
    Impl(asio::io_context &io, std::shared_ptr<asio::ssl::context> tls, RequestHandler h, HttpLimits l)
        : io(io),
          acceptor(io),
          tls(std::move(tls)),
          shared(std::make_shared<ListenerShared>(ListenerShared{std::move(h), l})) {}

    void accept() {
        // A failed accept is passed over and the next one started; the chain ends once stop() has
        // closed the acceptor.
        acceptor.async_accept(io, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (!ec) self->startSession(std::move(socket));
            self->accept();
        });
    }

    void startSession(tcp::socket socket) {
        if (tls) {
            std::make_shared<Session<TlsStream>>(TlsStream(PlainStream(std::move(socket)), *tls), shared)
                ->start();
        } else {
            std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared)->start();
        }
    }

    asio::io_context &io;
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<const ListenerShared> shared;
};

// reuse_address has to be set before bind() to have an effect on it. Listening begins here, so
// clients that connect before start() wait in the system's queue. The address must be numeric,
// since make_address() does not resolve names.
HttpListener::HttpListener(asio::io_context &io, const std::string &address, uint16_t port,
                           std::shared_ptr<asio::ssl::context> tlsContext, RequestHandler handler,
                           HttpLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(tlsContext), std::move(handler), limits)) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpListener::~HttpListener() {
    stop();
}

// Asks the socket itself, so a listener created with port 0 reports the port the system picked.
// Throws once the acceptor is closed.
uint16_t HttpListener::port() const {
    return impl_->acceptor.local_endpoint().port();
}

void HttpListener::start() {
    impl_->accept();
}

// Ends accepting but not the running sessions, which own what they need. The destructor calls this
// again, and closing a closed acceptor does no harm.
void HttpListener::stop() {
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::string &certFile,
                                                         const std::string &keyFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // With the older versions switched off, TLS 1.2 is the lowest a client can negotiate.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(certFile);
    context->use_private_key_file(keyFile, asio::ssl::context::pem);
    return context;
}

}  // namespace corvane::sim
