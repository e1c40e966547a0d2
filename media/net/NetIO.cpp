/*
 * Opens IPv4 TCP connections with time limits, sends HTTP GET requests over them, optionally
 * inside TLS, and reads the answers. A request first settles its port, TLS setting and session
 * identifier, is checked for line breaks, and only then connects and sends. From that point a
 * StreamReader owns the descriptor and the TLS session, so later early returns release both
 * through its destructor. The kept session identifier and the default CA file are shared between
 * threads, each behind its own mutex, and neither lock is held during network work. URL splitting
 * and Base64 encoding at the end are independent of the sockets.
 */
#include "media/NetIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

namespace corvane::media {

namespace {

// readLine() stores at most 1023 bytes of a line in a buffer of this size; a longer header line
// comes back in several pieces, each handled as a line of its own.
constexpr size_t kHttpLineBytes = 1024;
constexpr size_t kHttpBlockBytes = 1024;
// Matched with its exact spelling and case. The array size counts the closing NUL, so the value
// starts sizeof - 1 bytes after the match.
constexpr char kSessionCookie[] = "Set-Cookie: PHPSESSID=";

std::string errText(int err) {
    return std::strerror(err);
}

// A null status is accepted, so callers that don't want the outcome can pass none.
void setStatus(ResultStatus *status, int code, std::string message) {
    if (status == nullptr) return;
    status->code = code;
    status->message = std::move(message);
}

// A socket with the receive limit and send buffer every connection uses;
// -1 with the status set when it cannot be made.
int makeSocket(ResultStatus *status) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process executes.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int err = errno;
        setStatus(status, err, "socket() error: " + errText(err));
        return -1;
    }
    // Once the limit passes, a blocked recv() fails with EAGAIN, which StreamReader::fill()
    // records as an error, not as the end of the stream.
    timeval tv{kSocketTimeoutSeconds, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        int err = errno;
        setStatus(status, err, "setsockopt() error: " + errText(err));
        std::fputs("Closed\n", stderr);
        ::close(s);
        return -1;
    }
    int sndbuf = kSocketSendBufferBytes;
    // A refused buffer size is not fatal: the socket is still returned, and the outcome of the
    // connection attempt replaces this status.
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
        int err = errno;
        setStatus(status, err, "setsockopt() error: " + errText(err));
    }
    return s;
}

void setBlocking(int s, bool blocking) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// One connection attempt on `s`; 0 when connected, else the error number.
int tryConnect(int s, const in_addr &addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    // A blocking connect() would wait as long as the kernel likes; in non-blocking mode it returns
    // at once and select() below sets the limit.
    setBlocking(s, false);
    int pending = 0;
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int err = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect(). Errors outside these three
        // end the attempt immediately.
        if (err != EINPROGRESS && err != ETIMEDOUT && err != EAGAIN) {
            std::fprintf(stderr, "Error: %d (%d)\n", err, err);
            return err;
        }
        fd_set rset, wset;
        FD_ZERO(&rset);
        FD_SET(s, &rset);
        wset = rset;
        timeval tv{kSocketTimeoutSeconds, 0};
        int n;
        // Linux writes the remaining time back into tv, so a retry after a signal continues the 20
        // seconds instead of starting them again.
        do {
            n = ::select(s + 1, &rset, &wset, nullptr, &tv);
        } while (n < 0 && errno == EINTR);
        // Returns from here leave the socket non-blocking, which is harmless because the caller
        // closes it on a nonzero result.
        if (n == 0) return ETIMEDOUT;
        if (n < 0) return errno;
        // select() only tells that the attempt has ended, not how. SO_ERROR gives the result: 0
        // when connected, or for example ECONNREFUSED, which becomes the return value.
        socklen_t len = sizeof pending;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
    }
    // The senders and readers expect a blocking socket; left non-blocking, recv() would fail with
    // EAGAIN whenever no data was waiting.
    setBlocking(s, true);
    return pending;
}

// Guards defaultCaFile; nothing else is taken while it is held.
std::mutex defaultsMutex;
std::string defaultCaFile;

// Takes the oldest queued OpenSSL error as the text and empties the rest of the thread's queue,
// since leftovers would distort what SSL_get_error() reports for a later operation. With an empty
// queue the text stays "TLS error".
std::string tlsErrorText() {
    unsigned long e = ERR_get_error();
    char buf[256] = "TLS error";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// Builds a context for this one connection, ties the session to the socket and the expected peer,
// then runs the handshake. Peer checks must be set before SSL_connect(), which enforces them. On
// failure the socket stays open and remains the caller's to close.
SSL *startClientTls(int s, const std::string &host, const std::string &caFile, std::string *why) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *why = tlsErrorText();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client handshake fails when the certificate chain can't be verified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The system's authorities, plus the named one (a server with a
    // certificate of its own authority).
    bool loaded = SSL_CTX_set_default_verify_paths(ctx) == 1;
    // When a file is named, its result alone decides: an unreadable file fails the connection even
    // if the system's paths were set.
    if (!caFile.empty()) loaded = SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
    SSL *ssl = loaded ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx);  // the session holds its own reference
    if (ssl == nullptr || SSL_set_fd(ssl, s) != 1) {
        *why = tlsErrorText();
        if (ssl != nullptr) SSL_free(ssl);
        return nullptr;
    }
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    if (SSL_connect(ssl) != 1) {
        // A certificate problem has a more precise text than the general error queue, so it is
        // preferred. It has to be read before the session is freed.
        long v = SSL_get_verify_result(ssl);
        *why = v != X509_V_OK ? X509_verify_cert_error_string(v) : tlsErrorText();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// Repeats until everything is sent, because send() may take only part: if 600 of 1000 bytes are
// accepted, the next round starts at offset 600. Empty data succeeds without touching the socket.
bool sendAllBytes(int s, SSL *ssl, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n;
        if (ssl != nullptr) {
            // Cleared so that a TLS failure without a system error is recognised by errno still
            // being 0 and reported as EPIPE.
            errno = 0;
            n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
            if (n <= 0) {
                if (errno == 0) errno = EPIPE;
                ERR_clear_error();
                return false;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that would end the process by default.
            n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EPIPE;
                return false;
            }
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

int connect_socket_to(ResultStatus *status, const std::string &host, int port,
                      const std::vector<in_addr> &addresses) {
    setStatus(status, 0, "");
    int s = makeSocket(status);
    if (s < 0) return -1;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The address goes through its text form, as a resolver answer would.
        char text[INET_ADDRSTRLEN];
        in_addr addr{};
        if (inet_ntop(AF_INET, &addresses[i], text, sizeof text) == nullptr ||
            inet_pton(AF_INET, text, &addr) != 1) {
            int err = errno;
            setStatus(status, err, "inet_ntop() error: " + errText(err));
            break;
        }
        // The socket of a failed attempt has been closed, so each further address starts with a
        // fresh one.
        if (s < 0) {
            s = makeSocket(status);
            if (s < 0) return -1;
        }
        int err = tryConnect(s, addr, port);
        if (err == 0) {
            setStatus(status, 0, "");
            std::fputs("Connected\n", stderr);
            return s;
        }
        ::close(s);
        s = -1;
        char msg[1024];
        std::snprintf(msg, sizeof msg, "Could not connect to '%s:%d': %s", host.c_str(), port,
                      std::strerror(err));
        // Each failure overwrites the one before, and a later success resets the status to 0.
        setStatus(status, err, msg);
    }
    // Still open only when no connection attempt used it up.
    if (s >= 0) {
        std::fputs("Closed\n", stderr);
        ::close(s);
    }
    return -1;
}

int connect_socket(ResultStatus *status, const std::string &host, int port) {
    setStatus(status, 0, "");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // The code stored here is a getaddrinfo() result, not an errno value. EAI_SYSTEM means the
    // actual cause is in errno.
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        setStatus(status, rc, "Could not resolve host '" + host + "': " + why);
        std::fputs("Closed\n", stderr);
        return -1;
    }
    std::vector<in_addr> addresses;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
        in_addr a = reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr;
        // Repeated addresses are dropped, since each could cost another full connect timeout. The
        // resolver's order is kept.
        bool seen = false;
        for (const auto &b : addresses) seen = seen || b.s_addr == a.s_addr;
        if (!seen) addresses.push_back(a);
    }
    freeaddrinfo(res);
    return connect_socket_to(status, host, port, addresses);
}

void setDefaultHttpPort(std::function<unsigned()> provider) {
    // An empty function must not be wrapped: the wrapper would count as a provider and throw when
    // called. Passing null removes the provider instead.
    if (!provider) return setDefaultHttpServer(nullptr);
    setDefaultHttpServer([provider = std::move(provider)] {
        HttpServerDefaults d;
        d.port = provider();
        return d;
    });
}

void setDefaultHttpCaFile(const std::string &path) {
    std::lock_guard<std::mutex> g(defaultsMutex);
    defaultCaFile = path;
}

std::string defaultHttpCaFile() {
    std::lock_guard<std::mutex> g(defaultsMutex);
    return defaultCaFile;
}

namespace {

// The kept identifier and the session it belongs to.
std::pair<std::string, uint64_t> readDefaultSession() {
    netio_detail::DefaultSession &d = netio_detail::defaultSession();
    // Both fields are read under one lock, so the generation really belongs to the identifier
    // returned with it.
    std::lock_guard<std::mutex> g(d.mutex);
    return {d.id, d.generation};
}

// Stores an answer's identifier unless a login cleared the kept one since
// the request read it.
void storeDefaultSession(const std::string &id, uint64_t generation) {
    netio_detail::DefaultSession &d = netio_detail::defaultSession();
    std::lock_guard<std::mutex> g(d.mutex);
    // Example: a request reads generation 3, a login clears the identifier and makes it 4, and the
    // late answer is then dropped because 3 differs from 4.
    if (generation == d.generation) d.id = id;
}

}  // namespace

// The length 3 is given explicitly so that the NUL becomes part of the search set; a plain literal
// would end before it.
bool isSafeHeaderText(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Fills in the defaults, checks the parts, connects, optionally starts TLS, sends the request,
// then reads status line, headers and body in that order. The session identifier can change even
// when no body is wanted, because the headers are read regardless.
void performHTTPGET(ResultStatus *status, const std::string &host, unsigned port, const std::string &path,
                    const std::map<std::string, std::string> *headers, std::string *sessionId,
                    std::string *body, const HttpTls &tls) {
    setStatus(status, 0, "");
    if (body != nullptr) body->clear();
    HttpTls effectiveTls = tls;
    if (port == 0) {
        HttpServerDefaults d = defaultHttpServer();
        // Without a known server port the request goes to port 80, and the provider's TLS flag is
        // ignored. A caller's own TLS setting is kept in both cases.
        port = d.port != 0 ? d.port : 80;
        effectiveTls.enabled = effectiveTls.enabled || (d.port != 0 && d.tls);
    }
    if (effectiveTls.enabled && effectiveTls.caFile.empty()) effectiveTls.caFile = defaultHttpCaFile();
    std::string ownId;
    uint64_t ownGeneration = 0;
    // Pointing sessionId at a local copy lets the code below treat both cases alike; the shared
    // identifier is written back only after the headers have been read.
    bool useDefaultId = sessionId == nullptr;
    if (useDefaultId) {
        std::tie(ownId, ownGeneration) = readDefaultSession();
        sessionId = &ownId;
    }

    // Line breaks in any part would let that part write further request
    // lines of its own; such a request is not sent.
    bool safe = isSafeHeaderText(host) && isSafeHeaderText(path) && isSafeHeaderText(*sessionId);
    if (headers != nullptr)
        for (const auto &[k, v] : *headers) safe = safe && isSafeHeaderText(k) && isSafeHeaderText(v);
    if (!safe) {
        setStatus(status, kResultSessionFailed,
                  "Request for '" + host + "' failed: line break in the request");
        return;
    }

    // With HTTP/1.0 the end of the connection can mark the end of the body, and the loop at the
    // bottom reads until then.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
    if (!sessionId->empty()) request += "Cookie: PHPSESSID=" + *sessionId + "; path=/\r\n";
    if (headers != nullptr)
        for (const auto &[k, v] : *headers) request += k + ": " + v + "\r\n";
    request += "\r\n";

    int s = connect_socket(status, host, static_cast<int>(port));
    if (s < 0) return;

    SSL *ssl = nullptr;
    if (effectiveTls.enabled) {
        std::string why;
        ssl = startClientTls(s, host, effectiveTls.caFile, &why);
        // No reader exists yet at this point, so the socket must be closed by hand.
        if (ssl == nullptr) {
            ::close(s);
            setStatus(status, kResultSessionFailed, "Request for '" + host + "' failed: " + why);
            return;
        }
    }
    // The reader owns the socket and the TLS session from here.
    StreamReader in(s, ssl);
    errno = 0;
    if (!sendAllBytes(s, ssl, request)) {
        int err = errno;
        setStatus(status, err, "Failed to write into socket: " + errText(err));
        return;
    }

    char line[kHttpLineBytes];
    // After a failed TLS read, fill() looks at errno to tell a closed connection from a system
    // error; a stale value would mislead it.
    errno = 0;
    if (in.readLine(line, sizeof line) == 0) {
        // Error 0 means the peer closed the connection before sending a byte; ECONNRESET then
        // provides a meaningful text.
        int err = in.error() != 0 ? in.error() : ECONNRESET;
        setStatus(status, kResultSessionFailed, "Request for '" + host + "' failed: " + errText(err));
        return;
    }
    // Compares only the version and code, so the reason phrase doesn't matter. A server may answer
    // a 1.0 request with a 1.1 status line.
    if (std::strncmp(line, "HTTP/1.0 200", 12) != 0 && std::strncmp(line, "HTTP/1.1 200", 12) != 0) {
        setStatus(status, kResultSessionFailed, std::string("Request failed. Server response: ") + line);
        return;
    }
    // Headers end at the first blank line, with or without a carriage return, or where the stream
    // stops.
    while (in.readLine(line, sizeof line) > 0) {
        if (std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0) break;
        const char *c = std::strstr(line, kSessionCookie);
        if (c != nullptr) {
            // From "Set-Cookie: PHPSESSID=ab12; path=/" this keeps "ab12". If several such lines
            // arrive, the last one wins.
            std::string value(c + sizeof kSessionCookie - 1);
            size_t cut = value.find_first_of(";\r\n");
            if (cut != std::string::npos) value.resize(cut);
            *sessionId = value;
        }
    }
    if (useDefaultId) storeDefaultSession(ownId, ownGeneration);
    if (body != nullptr) {
        char block[kHttpBlockBytes];
        size_t n;
        while ((n = in.read(block, sizeof block)) > 0) body->append(block, n);
    }
}

namespace {

// Shared loop of readline() and recvline(). Taking one byte per call is slow but consumes nothing
// after the line feed, so the descriptor can be handed on at exactly that position.
template <typename ReadOne>
int readLineBytewise(char *buf, int len, ReadOne readOne) {
    if (buf == nullptr) return -1;
    if (len < 3) {
        if (len > 0) buf[0] = '\0';
        return 1;
    }
    int stored = 0;
    // Leaves room for the NUL and one spare byte: with len 10 at most 8 bytes are stored.
    while (stored < len - 2) {
        char c;
        ssize_t n = readOne(&c);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text received before the error stays readable in the buffer, although -1 is
            // returned.
            buf[stored] = '\0';
            return -1;
        }
        if (n == 0) break;
        buf[stored++] = c;
        if (c == '\n') break;
    }
    buf[stored] = '\0';
    return stored;
}

}  // namespace

int readline(int fd, char *buf, int len) {
    return readLineBytewise(buf, len, [fd](char *c) { return ::read(fd, c, 1); });
}

int recvline(int sock, char *buf, int len) {
    return readLineBytewise(buf, len, [sock](char *c) { return ::recv(sock, c, 1, 0); });
}

// Both positions start at 0, so the first read finds the buffer empty and calls fill().
// bufferBytes must be above 0: a zero-length recv() returns 0, which would be taken for the end of
// the stream.
StreamReader::StreamReader(int fd, SSL *ssl, size_t bufferBytes) : fd_(fd), ssl_(ssl), buf_(bufferBytes) {}

StreamReader::~StreamReader() {
    close();
}

// Can be called repeatedly: the fields are reset, so the destructor does nothing after an explicit
// close. Unread buffered bytes remain available, but fill() refuses to fetch more.
void StreamReader::close() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_. End
// and error are lasting: once either is set, no further receive is tried.
bool StreamReader::fill() {
    if (eof_ || error_ != 0 || fd_ < 0) return false;
    for (;;) {
        ssize_t n;
        if (ssl_ != nullptr) {
            n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
            if (n <= 0) {
                int e = SSL_get_error(ssl_, static_cast<int>(n));
                if (e == SSL_ERROR_ZERO_RETURN) {
                    eof_ = true;
                } else if (e == SSL_ERROR_SYSCALL && errno == 0) {
                    eof_ = true;  // the peer closed without a close-notify
                } else {
                    // Some TLS failures leave errno at 0; EIO stands in, because error_ 0 would
                    // mean no failure.
                    error_ = errno != 0 ? errno : EIO;
                }
                ERR_clear_error();
                return false;
            }
        } else {
            n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return false;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }
}

// Bytes are unsigned here, so 0xFF is returned as 255 and can't be confused with -1.
int StreamReader::getc() {
    if (pos_ == end_ && !fill()) return -1;
    return buf_[pos_++];
}

// Combines buffered bytes with refills. With 300 bytes buffered and 1024 wanted, it copies 300,
// refills, and then copies up to 724 more.
size_t StreamReader::read(void *out, size_t len) {
    auto *dst = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < len) {
        if (pos_ == end_ && !fill()) break;
        size_t n = std::min(len - done, end_ - pos_);
        std::memcpy(dst + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
    }
    return done;
}

size_t MemorySource::read(void *out, size_t len) {
    // pos_ never passes len_, so the subtraction can't wrap; at the end it gives 0.
    size_t n = std::min(len, len_ - pos_);
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return n;
}

// Built on the virtual getc(), so it works for each source. An error midway yields a shortened
// line just as the end of the stream does; for a StreamReader, failed() tells them apart.
size_t ByteSource::readLine(char *buf, size_t len) {
    if (buf == nullptr || len == 0) return 0;
    size_t stored = 0;
    while (stored + 1 < len) {
        int c = getc();
        if (c < 0) break;
        buf[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[stored] = '\0';
    return stored;
}

UrlParts url_split(const std::string &url) {
    UrlParts p;
    size_t colon = url.find(':');
    std::string rest;
    if (colon == std::string::npos) {
        rest = url;  // no scheme: the whole text is a path
        // Text before the first '/' or '?' is dropped: "cam/x" gives "/x", while "cam" alone is
        // kept whole.
        size_t start = rest.find_first_of("/?");
        p.path = start == std::string::npos ? rest : rest.substr(start);
        return p;
    }
    p.scheme = url.substr(0, colon);
    rest = url.substr(colon + 1);
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
    // The path is cut off first, so that an '@' or ':' inside it isn't taken for user information
    // or a port.
    size_t pathStart = rest.find_first_of("/?");
    std::string authority = pathStart == std::string::npos ? rest : rest.substr(0, pathStart);
    if (pathStart != std::string::npos) p.path = rest.substr(pathStart);
    // Example: "me:pw@cam:8080" gives user information "me:pw", host "cam" and port 8080. Removing
    // the user part first keeps its colon from being read as the port separator.
    size_t at = authority.find('@');
    if (at != std::string::npos) {
        p.userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    size_t portColon = authority.find(':');
    if (portColon != std::string::npos) {
        p.host = authority.substr(0, portColon);
        std::string digits = authority.substr(portColon + 1);
        long v = 0;
        bool any = false;
        // Reads leading digits only: "80ab" gives 80 and "ab" gives -1. Stopping as soon as the
        // value passes 65535 prevents overflow on long digit strings, and such a port also becomes
        // -1.
        for (char c : digits) {
            if (c < '0' || c > '9') break;
            any = true;
            v = v * 10 + (c - '0');
            if (v > 65535) break;
        }
        p.port = any && v <= 65535 ? static_cast<int>(v) : -1;
    } else {
        p.host = authority;
    }
    return p;
}

std::string base64Encode(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters for each started group of three bytes: 4 input bytes give (4 + 2) / 3
    // * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts stop bytes above 127 from being sign-extended into the neighbouring
        // bits. "Hi!" is 0x486921, split into 18, 6, 36 and 33, which gives "SGkh".
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with zero bits, so "H"
    // becomes "SA==".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left: 16 bits need three characters, so "Hi" becomes "SGk=". When nothing is
        // left, neither branch runs and no padding is added.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace corvane::media
