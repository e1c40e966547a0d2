/*
 * Text helpers for RTSP: trimming, case-insensitive comparison, splitting, strict number parsing,
 * base64 and URL handling. None keeps state between calls. The trimming and splitting functions
 * return views into the caller's text, which must outlive them, while the parsers and the base64
 * decoder answer nullopt for input they reject. URL parsing cuts the text from the outside in, and
 * its parts are later joined again for requests.
 */
#include "rtsp/RtspUtil.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace corvane::rtsp {

// The casts are needed because isspace is undefined for negative values, which bytes above 127
// become where char is signed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Empty parts are kept: "a;;b" gives three parts and an empty string gives one empty part, so
// callers may read element 0 unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::optional<uint64_t> parseUnsigned(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    // from_chars takes no sign for an unsigned type and stops at the first character that doesn't
    // fit. Comparing p with the end therefore rejects "12x", and ec catches "-1" and values beyond
    // 64 bits.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parseDouble(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    double v = 0;
    // Unlike strtod, from_chars ignores the locale, so the decimal separator is always a point.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Accepts the standard and the URL-safe alphabet, skips blanks and line ends, and stops at the
// first '='. Padding isn't required, and any other character fails the whole text.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else if (c == '=')
            break;
        else if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        else
            return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // A byte is ready once eight bits have gathered. For "TQ==", T (19) and Q (16) make acc
        // 1232 with 12 bits; shifting right by 4 gives 77, 'M'. The 4 bits left at the end are
        // dropped. Older bits run off the top of acc harmlessly, since the cast keeps only the low
        // eight.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string base64Encode(const uint8_t *data, size_t size) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain. The missing ones count as zero bits and '=' fills the group to four
    // characters: "M" becomes "TQ==", two bytes get a single '='.
    if (i < size) {
        uint32_t v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

static std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so a password holding a
        // bare '%' survives.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<RtspUrl> parseRtspUrl(std::string_view url) {
    url = trim(url);
    RtspUrl u;
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    u.scheme = toLower(url.substr(0, schemeEnd));
    if (u.scheme != "rtsp" && u.scheme != "rtsps") return std::nullopt;
    if (u.scheme == "rtsps") u.port = 322;
    std::string_view rest = url.substr(schemeEnd + 3);
    size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    u.path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    if (!u.path.empty() && u.path[0] == '?') u.path = "/" + u.path;
    // The last '@' separates the credentials, so an unescaped '@' in the password stays part of
    // it: "u:p@q@cam" gives user "u", password "p@q" and host "cam".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The user name ends at the first colon; further colons belong to the password. Decoding
        // comes after the cut, so an escaped "%3A" can't be mistaken for the separator.
        size_t colon = userinfo.find(':');
        u.user = percentDecode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) u.password = percentDecode(userinfo.substr(colon + 1));
    }
    u.authority = std::string(authority);
    std::string_view portText;
    // An IPv6 literal has colons of its own, so the port is looked for only after the ']'. The
    // host loses the brackets while the authority keeps them: "[::1]:8554" gives host "::1" and
    // port 8554.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::nullopt;
    // An empty port, as in "cam:", keeps the scheme's default.
    if (!portText.empty()) {
        auto p = parseUnsigned(portText);
        if (!p || *p == 0 || *p > 65535) return std::nullopt;
        u.port = static_cast<uint16_t>(*p);
    }
    return u;
}

std::string RtspUrl::withoutCredentials() const {
    // Keep the authority as the user wrote it: some servers compare the
    // request URL with their own text of it.
    return scheme + "://" + authority + path;
}

// An empty control or "*" stands for the base itself, and an absolute RTSP URL replaces it.
// Anything else is appended.
std::string resolveControlUrl(std::string_view base, std::string_view control) {
    control = trim(control);
    if (control.empty() || control == "*") return std::string(base);
    if (istartsWith(control, "rtsp://") || istartsWith(control, "rtsps://")) return std::string(control);
    std::string out(base);
    // A query in the base belongs to the resource, the control goes before it
    // only when the server says so; we keep it simple and append after it,
    // which is what servers that send relative controls with queries expect.
    if (!out.empty() && out.back() != '/' && control.front() != '/') out += '/';
    if (!out.empty() && out.back() == '/' && control.front() == '/') control.remove_prefix(1);
    out += control;
    return out;
}

}  // namespace corvane::rtsp
