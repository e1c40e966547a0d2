/*
 * Provides the text handling beneath requests and replies: header and cookie lookup, simple reply
 * construction, form parsing, percent decoding and Base64. parseForm splits the text and passes
 * each piece through percentDecode; formValue and formHas then search the resulting list, in which
 * order and duplicates are kept. Broken input is treated in two ways: percentDecode lets a
 * malformed escape through as plain text, while base64Decode rejects the whole input. No function
 * here keeps state between calls.
 */
#include "Http.h"

#include <array>
#include <cctype>

namespace corvane::sim {

// Returns the first match by exact, case-sensitive comparison, so the name must be spelled as the
// keys in headers are.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Searches all cookie headers in order and returns the first match. Only the first equals sign
// splits an item, so in "a=1; sid=x=y" the value of sid is "x=y". Items without an equals sign are
// skipped.
std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key != "cookie") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            // When no semicolon is left, end is npos and substr takes the whole remainder; the
            // check at the bottom of the loop then ends it.
            std::string_view item = rest.substr(0, end);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            size_t eq = item.find('=');
            if (eq != std::string_view::npos && item.substr(0, eq) == name) {
                std::string_view v = item.substr(eq + 1);
                while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
                return std::string(v);
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return std::nullopt;
}

// Leaves contentType at the value a new HttpReply starts with.
HttpReply HttpReply::json(unsigned status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::text(unsigned status, std::string contentType, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.contentType = std::move(contentType);
    reply.body = std::move(body);
    return reply;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Decodes in one pass, so "%2F" becomes 2 * 16 + 15 = 47, a slash. An escape that is cut short or
// has a non-hex digit is kept literally, percent sign included. An escaped plus, "%2B", is pushed
// directly and stays a plus even when plusIsSpace is set.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value. In
// "a&&b=1" the empty item is dropped and a gets an empty value.
Fields parseForm(std::string_view text) {
    Fields out;
    while (!text.empty()) {
        size_t end = text.find('&');
        std::string_view item = text.substr(0, end);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(percentDecode(item, true), std::string());
            } else {
                out.emplace_back(percentDecode(item.substr(0, eq), true),
                                 percentDecode(item.substr(eq + 1), true));
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The first of several equal keys wins. A key given without a value returns an empty string, not
// nullopt, which is what lets formHas recognise bare flags.
std::optional<std::string> formValue(const Fields &form, std::string_view key) {
    for (const auto &[k, v] : form) {
        if (k == key) return v;
    }
    return std::nullopt;
}

bool formHas(const Fields &form, std::string_view key) {
    return formValue(form, key).has_value();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Packs three bytes into 24 bits and emits four 6-bit characters; one or two leftover bytes are
// padded with equals signs. The single byte 65 gives indexes 16 and 16, hence "QQ==".
std::string base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The uint8_t casts matter: a plain char may be negative, and its sign bits would spill
        // over the other bytes.
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = uint8_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are available. For "QQ==" acc
// becomes 16 * 64 + 16 = 1040 with 12 bits; shifting right by 4 gives 65, and the 4 spare bits are
// dropped. Line breaks are skipped, and unpadded text such as "QQ" decodes too.
std::optional<std::string> base64Decode(std::string_view text) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[uint8_t(kAlphabet[i])] = i;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (c == '\r' || c == '\n') continue;
        if (padding > 0) return std::nullopt;  // data after padding
        int v = table[uint8_t(c)];
        if (v < 0) return std::nullopt;
        // Old bits may run off the top of acc without harm, since only the lowest bits not yet
        // emitted are read again.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

}  // namespace corvane::sim
