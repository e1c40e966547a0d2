// Small pure helpers shared by the RTSP, SDP and RTP code: text trimming,
// case-insensitive comparison, Base64 and URL splitting. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rtsp {

std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view s, std::string_view prefix);
std::string toLower(std::string_view s);
// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, char sep);
// Parses a whole decimal number (leading/trailing blanks allowed).
std::optional<uint64_t> parseUnsigned(std::string_view s);
std::optional<double> parseDouble(std::string_view s);

// Base64 (RFC 4648) decoding tolerant of missing padding and line breaks;
// nullopt on characters outside the alphabet.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
std::string base64Encode(const uint8_t *data, size_t size);

// rtsp://[user[:password]@]host[:port][/path...]
struct RtspUrl {
    std::string scheme;    // "rtsp" or "rtsps"
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string host;      // without brackets for IPv6
    uint16_t port = 554;
    std::string path;       // "/..." including any query, "/" when absent
    std::string authority;  // host[:port] exactly as written, without user info
    // The URL without credentials, as it goes on the wire and into logs.
    std::string withoutCredentials() const;
};
std::optional<RtspUrl> parseRtspUrl(std::string_view url);

// Resolves a control attribute against a base URL: absolute URLs stay, "*"
// or empty means the base itself, anything else is appended with one slash.
std::string resolveControlUrl(std::string_view base, std::string_view control);

}  // namespace corvane::rtsp
