// Plain-socket helpers of the media engine: a TCP connect with time limits,
// a minimal HTTP/1.0 GET (optionally over TLS), byte-at-a-time line readers,
// a small buffered reader and the URL splitter used by the HTTP producer.
// The viewer makes its own requests to the server with them too.
//
// Every function reports failures through its return value or a
// ResultStatus; none throws. All of them block the calling thread; a
// blocked read ends at the latest with the socket's 20-second receive limit.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/ResultStatus.h"
#include "media/ServerDefaults.h"

namespace corvane::media {

// Time limit of connect() and of every receive.
constexpr int kSocketTimeoutSeconds = 20;
constexpr int kSocketSendBufferBytes = 0x80000;
// Buffer of the buffered response readers.
constexpr size_t kStreamBufferBytes = 12000;

// A connected, blocking IPv4 TCP socket to host:port, or -1. Every address
// the name resolves to is tried in turn; `status` carries the last failure
// (code 0 and an empty message on success).
int connect_socket(ResultStatus *status, const std::string &host, int port);
// The same over addresses already resolved; `host` only names them in
// messages.
int connect_socket_to(ResultStatus *status, const std::string &host, int port,
                      const std::vector<in_addr> &addresses);

// TLS settings of a GET to a server whose record says TLS. The peer's
// certificate and host name are always verified.
struct HttpTls {
    bool enabled = false;
    std::string caFile;  // empty: the system's trust store
};

// Shorthand for a provider that knows only a port (plain HTTP).
void setDefaultHttpPort(std::function<unsigned()> provider);

// An extra certificate authority (PEM file) trusted by the TLS connections
// of these helpers when the caller names none, as the client interface does
// with its own CA-file setting. Empty: the system's trust store only.
void setDefaultHttpCaFile(const std::string &path);
std::string defaultHttpCaFile();

// Starts a verified TLS session on a connected socket. Null with `why` set
// when the handshake fails; the caller frees the session (SSL_free), not
// the socket.
SSL *startClientTls(int socket, const std::string &host, const std::string &caFile, std::string *why);
// Sends every byte, through TLS when ssl is given; false with errno set.
bool sendAllBytes(int socket, SSL *ssl, const std::string &data);

// A minimal HTTP/1.0 GET. port 0 and sessionId null take the defaults above
// (the default identifier is then both sent and updated); port 0 also takes
// the server's TLS setting, since plain HTTP to a TLS port cannot succeed.
// headers and body may be null; a non-null body is cleared first and
// receives the response body. Only "200" answers succeed (code 10100
// otherwise).
void performHTTPGET(ResultStatus *status, const std::string &host, unsigned port, const std::string &path,
                    const std::map<std::string, std::string> *headers, std::string *sessionId,
                    std::string *body, const HttpTls &tls = {});

// Read one byte at a time (read/recv) until a line feed has been stored or
// len - 2 bytes are stored; the text is NUL-terminated. Positive when
// anything was stored, 0 at the end of the stream before any byte, -1 on a
// read error. With len below 3 an empty text is stored and 1 returned.
int readline(int fd, char *buf, int len);
int recvline(int sock, char *buf, int len);

// A stream of bytes read front to back.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Next byte, or -1 at the end of the stream or on an error.
    virtual int getc() = 0;
    // Up to `len` bytes; fewer only at the end of the stream or on an error.
    virtual size_t read(void *out, size_t len) = 0;
    // One line including its line feed, at most len - 1 bytes, NUL-terminated.
    // Returns the bytes stored, 0 at the end or on an error before any byte.
    size_t readLine(char *buf, size_t len);
};

// Bytes held in memory (parsers under test).
class MemorySource : public ByteSource {
  public:
    MemorySource(const uint8_t *data, size_t len) : data_(data), len_(len) {}
    int getc() override { return pos_ < len_ ? data_[pos_++] : -1; }
    size_t read(void *out, size_t len) override;
    size_t position() const { return pos_; }

  private:
    const uint8_t *data_;
    size_t len_;
    size_t pos_ = 0;
};

// Buffered reader over a socket, optionally through TLS. Owns the socket
// (and the TLS session) and closes it.
class StreamReader : public ByteSource {
  public:
    explicit StreamReader(int fd, SSL *ssl = nullptr, size_t bufferBytes = kStreamBufferBytes);
    ~StreamReader() override;
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    int getc() override;
    size_t read(void *out, size_t len) override;
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    bool eof() const { return eof_; }
    int fd() const { return fd_; }
    void close();

  private:
    bool fill();

    int fd_;
    SSL *ssl_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// A URL split into its parts. The scheme ends at the first ':'; after an
// optional "//" comes the authority; text before an '@' that precedes the
// first '/' is the user information; the port follows a ':' after the host
// (-1 when absent); the path is the rest from the first '/' or '?'.
struct UrlParts {
    std::string scheme;
    std::string userInfo;
    std::string host;
    int port = -1;
    std::string path;
};
UrlParts url_split(const std::string &url);

// Standard Base64 with padding.
std::string base64Encode(const std::string &in);

// True when the text can go into a request line or header as it is (no CR,
// LF or NUL that would end the line early and start another one).
bool isSafeHeaderText(const std::string &text);

}  // namespace corvane::media
