// RTSP message framing on the client's TCP connection (RFC 2326 sections 7,
// 10.12). Pure: bytes in, messages out through a handler, no I/O.
//
// One connection carries responses, occasional requests from the server and,
// with interleaved transport, "$"-framed RTP and RTCP. Tolerated:
//  - CR/LF bytes between messages, also right before a "$" frame;
//  - header lines with trailing blanks, folded header lines, bare "\n" line
//    ends;
//  - interleaved data before the PLAY response or on any channel (the owner
//    decides what to do with channels it never set up).
// Garbage that is neither is skipped up to the next "$" or "RTSP/" and
// reported once per run through onParseError(); the parser stays usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::rtsp {

struct RtspMessage {
    bool isResponse = true;
    // Responses: status code and reason; requests: method and URL.
    int statusCode = 0;
    std::string reason;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // First header of that name (case-insensitive).
    const std::string *header(std::string_view name) const;
    std::optional<uint32_t> cseq() const;
};

class RtspStreamParser {
  public:
    struct Handler {
        virtual ~Handler() = default;
        virtual void onMessage(RtspMessage &&msg) = 0;
        virtual void onInterleaved(uint8_t channel, const uint8_t *data, size_t size) = 0;
        virtual void onParseError(const std::string &what) = 0;
    };

    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

    // Consumes all of data; complete messages and frames are handed over
    // before it returns, partial ones wait for the next call.
    void feed(const uint8_t *data, size_t size, Handler &handler);
    // Bytes held for an incomplete message.
    size_t pending() const { return buf_.size() - pos_; }
    // Called when the connection closed: an incomplete message is reported.
    void finish(Handler &handler);
    void reset();

  private:
    // Returns false when more bytes are needed.
    bool step(Handler &handler);
    bool parseHead(std::string_view head, RtspMessage &msg, std::string &error);

    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool inGarbage_ = false;
    bool atLineStart_ = true;  // the byte before pos_ ended a line
};

// Parses a single complete message (status line/request line, headers and
// body of Content-Length bytes); used by tests and tools.
std::optional<RtspMessage> parseRtspMessage(std::string_view text, std::string *error = nullptr);

}  // namespace corvane::rtsp
