// Transport-neutral view of one HTTP exchange. Handlers of the simulator
// see an HttpRequest and return an HttpReply; the connection code in
// HttpServer turns the reply into bytes (or a held answer, a dropped
// connection, or an endless multipart stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::sim {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // path plus query, as received
    std::string path;    // target up to '?', not decoded
    std::string query;   // text after '?', not decoded
    Fields headers;      // names in lower case, in arrival order
    std::string body;
    bool tls = false;
    unsigned version = 11;  // 10 or 11
    std::string peer;       // remote address

    // First header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
    // Value of a cookie sent in the Cookie header(s).
    std::optional<std::string> cookie(std::string_view name) const;
};

// A reply that never ends: the connection writes head() once and then
// nextPart() every interval() until the peer goes away.
class StreamSource {
  public:
    virtual ~StreamSource() = default;
    virtual std::string head() = 0;
    virtual std::string nextPart() = 0;
    virtual std::chrono::milliseconds interval() const = 0;
};

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    Fields headers;                        // extra header lines, e.g. Set-Cookie
    unsigned holdMs = 0;                   // wait this long before answering
    bool drop = false;                     // close the connection without an answer
    bool closeAfter = false;               // answer, then close
    std::shared_ptr<StreamSource> stream;  // endless answer (motion JPEG)

    static HttpReply json(unsigned status, std::string body);
    static HttpReply text(unsigned status, std::string contentType, std::string body);
};

// Query and form decoding: "a=1&b=%41+c" gives (a,1), (b,"A c"). Keys
// without '=' get an empty value. Invalid escapes are kept literally.
std::string percentDecode(std::string_view text, bool plusIsSpace);
Fields parseForm(std::string_view text);
std::optional<std::string> formValue(const Fields &form, std::string_view key);
bool formHas(const Fields &form, std::string_view key);

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvane::sim
