#include "rtsp/RtspMessage.h"

#include <cstring>

#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

const std::string *RtspMessage::header(std::string_view name) const {
    for (const auto &h : headers)
        if (iequals(h.first, name)) return &h.second;
    return nullptr;
}

std::optional<uint32_t> RtspMessage::cseq() const {
    const std::string *v = header("CSeq");
    if (v == nullptr) return std::nullopt;
    auto n = parseUnsigned(*v);
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

void RtspStreamParser::reset() {
    buf_.clear();
    pos_ = 0;
    inGarbage_ = false;
    atLineStart_ = true;
}

void RtspStreamParser::feed(const uint8_t *data, size_t size, Handler &handler) {
    if (size > 0) buf_.insert(buf_.end(), data, data + size);
    while (pos_ < buf_.size() && step(handler)) {
    }
    // Compact once the consumed part dominates, so interleaved media does not
    // make the buffer grow or move bytes on every call.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
}

void RtspStreamParser::finish(Handler &handler) {
    if (pending() > 0 && !inGarbage_) handler.onParseError("connection closed inside a message");
    reset();
}

static bool startsWithAt(const std::vector<uint8_t> &b, size_t pos, std::string_view s) {
    return b.size() - pos >= s.size() && std::memcmp(b.data() + pos, s.data(), s.size()) == 0;
}

// A line that can begin a message: a response or an RTSP request from the
// server ("<METHOD> <url> RTSP/1.0").
static bool looksLikeStart(const std::vector<uint8_t> &b, size_t pos, bool &needMore) {
    needMore = false;
    size_t avail = b.size() - pos;
    static constexpr std::string_view kResp = "RTSP/";
    if (avail < kResp.size()) {
        if (std::memcmp(b.data() + pos, kResp.data(), avail) == 0) needMore = true;
        // Could still be a request method; decided below.
    } else if (startsWithAt(b, pos, kResp)) {
        return true;
    }
    // Request: up to 20 upper-case letters and '_', then a blank. Letters
    // up to the end of what has arrived wait for the next byte, which
    // decides (a method of exactly 20 letters included), so that the answer
    // does not depend on where a read ended.
    size_t i = pos;
    while (i < b.size() && ((b[i] >= 'A' && b[i] <= 'Z') || b[i] == '_') && i - pos < 20) ++i;
    if (i == b.size()) {
        needMore = true;
        return false;
    }
    return i > pos && b[i] == ' ';
}

bool RtspStreamParser::step(Handler &handler) {
    // Line ends between messages (some servers send them before "$").
    while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) {
        if (buf_[pos_] == '\n') atLineStart_ = true;
        ++pos_;
    }
    if (pos_ == buf_.size()) return false;
    if (inGarbage_ && buf_[pos_] != '$' && buf_[pos_] != 'R' && !atLineStart_) {
        // Still inside a run of garbage that a read boundary interrupted:
        // go on skipping exactly as if the bytes had come in one piece.
        while (pos_ < buf_.size() && buf_[pos_] != '$' && buf_[pos_] != 'R' && buf_[pos_] != '\n') ++pos_;
        return true;
    }

    if (buf_[pos_] == '$') {
        if (buf_.size() - pos_ < 4) return false;
        uint8_t channel = buf_[pos_ + 1];
        size_t len = (static_cast<size_t>(buf_[pos_ + 2]) << 8) | buf_[pos_ + 3];
        if (buf_.size() - pos_ < 4 + len) return false;
        inGarbage_ = false;
        const uint8_t *frame = buf_.data() + pos_ + 4;
        pos_ += 4 + len;
        handler.onInterleaved(channel, frame, len);
        return true;
    }

    bool needMore = false;
    if (!looksLikeStart(buf_, pos_, needMore)) {
        if (needMore) return false;
        if (!inGarbage_) handler.onParseError("unexpected bytes on the RTSP connection; skipping");
        inGarbage_ = true;
        atLineStart_ = false;
        // Skip to the next plausible start.
        ++pos_;
        while (pos_ < buf_.size() && buf_[pos_] != '$' && buf_[pos_] != 'R' && buf_[pos_] != '\n') ++pos_;
        return true;
    }
    inGarbage_ = false;

    // Find the end of the head: an empty line ("\r\n\r\n" or "\n\n").
    size_t headEnd = std::string_view::npos, bodyStart = 0;
    std::string_view view(reinterpret_cast<const char *>(buf_.data() + pos_), buf_.size() - pos_);
    for (size_t i = 0; i < view.size(); ++i) {
        if (view[i] != '\n') continue;
        if (i + 1 < view.size() && view[i + 1] == '\n') {
            headEnd = i;
            bodyStart = i + 2;
            break;
        }
        if (i + 2 < view.size() && view[i + 1] == '\r' && view[i + 2] == '\n') {
            headEnd = i;
            bodyStart = i + 3;
            break;
        }
        if (i > kMaxHeaderBytes) break;
    }
    if (headEnd == std::string_view::npos) {
        if (view.size() > kMaxHeaderBytes) {
            handler.onParseError("RTSP message head longer than " + std::to_string(kMaxHeaderBytes) +
                                 " bytes");
            pos_ += 1;
            inGarbage_ = true;
            return true;
        }
        return false;
    }
    RtspMessage msg;
    std::string error;
    if (!parseHead(view.substr(0, headEnd), msg, error)) {
        handler.onParseError(error);
        pos_ += bodyStart;
        return true;
    }
    size_t bodyLen = 0;
    if (const std::string *cl = msg.header("Content-Length")) {
        auto n = parseUnsigned(*cl);
        if (!n || *n > kMaxBodyBytes) {
            handler.onParseError("bad Content-Length \"" + *cl + "\"");
            // Deliver the head without body so the request fails visibly.
            pos_ += bodyStart;
            handler.onMessage(std::move(msg));
            return true;
        }
        bodyLen = static_cast<size_t>(*n);
    }
    if (view.size() - bodyStart < bodyLen) return false;
    msg.body.assign(view.substr(bodyStart, bodyLen));
    pos_ += bodyStart + bodyLen;
    handler.onMessage(std::move(msg));
    return true;
}

bool RtspStreamParser::parseHead(std::string_view head, RtspMessage &msg, std::string &error) {
    auto lines = split(head, '\n');
    std::string_view first = trim(lines[0]);
    if (first.substr(0, 5) == "RTSP/") {
        // RTSP/1.0 <code> <reason>
        size_t sp = first.find(' ');
        if (sp == std::string_view::npos) {
            error = "malformed status line \"" + std::string(first) + "\"";
            return false;
        }
        std::string_view rest = trim(first.substr(sp + 1));
        size_t sp2 = rest.find(' ');
        auto code = parseUnsigned(rest.substr(0, sp2));
        if (!code || *code < 100 || *code > 999) {
            error = "malformed status line \"" + std::string(first) + "\"";
            return false;
        }
        msg.isResponse = true;
        msg.statusCode = static_cast<int>(*code);
        msg.reason = sp2 == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp2)));
    } else {
        auto words = split(first, ' ');
        if (words.size() < 3 || trim(words.back()).substr(0, 5) != "RTSP/") {
            error = "malformed request line \"" + std::string(first) + "\"";
            return false;
        }
        msg.isResponse = false;
        msg.method = std::string(words[0]);
        msg.url = std::string(words[1]);
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if ((line[0] == ' ' || line[0] == '\t') && !msg.headers.empty()) {
            msg.headers.back().second += " ";
            msg.headers.back().second += trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // not a header: ignore the line
        msg.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

std::optional<RtspMessage> parseRtspMessage(std::string_view text, std::string *error) {
    struct Collect : RtspStreamParser::Handler {
        std::optional<RtspMessage> msg;
        std::string err;
        void onMessage(RtspMessage &&m) override {
            if (!msg) msg = std::move(m);
        }
        void onInterleaved(uint8_t, const uint8_t *, size_t) override {}
        void onParseError(const std::string &what) override {
            if (err.empty()) err = what;
        }
    } c;
    RtspStreamParser p;
    p.feed(reinterpret_cast<const uint8_t *>(text.data()), text.size(), c);
    if (!c.msg && c.err.empty()) c.err = "incomplete message";
    if (error != nullptr) *error = c.err;
    return std::move(c.msg);
}

}  // namespace corvane::rtsp
