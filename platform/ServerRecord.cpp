/*
 * Turns the stored fields of one server record into typed connection settings and URLs, checking
 * the values on the way. text() is the common reader for text fields, and its result is
 * interpreted afresh on each call, so nothing derived is cached. An address or key passes
 * checkServerAddress() before endpoint(), bannerUrl() or logoUrl() uses it as a host; urlHost()
 * relies on that check and only adds brackets. The record's methods that return a Status write
 * their output parameter only on success.
 */
#include "platform/ServerRecord.h"

#include <arpa/inet.h>

#include <charconv>

namespace corvane::platform {
namespace {

// The result is a view into the caller's text, which must outlive it. Text made only of blanks and
// tabs gives an empty view.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Strict decimal: digits only (surrounding blanks allowed), no sign.
template <typename T>
bool parseDecimal(std::string_view text, T &out) {
    text = trimmed(text);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character it cannot use, so the end test is what refuses
    // "443x" or "4 43". The sign test matters for a signed T, where from_chars would accept "-3".
    return ec == std::errc() && end == text.data() + text.size() && text.front() != '-' &&
           text.front() != '+';
}

bool isIpv6Literal(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string plain(address);
    in6_addr addr{};
    return ::inet_pton(AF_INET6, plain.c_str(), &addr) == 1;
}

std::string urlHost(std::string_view address) {
    std::string host;
    // In a checked address only an IPv6 literal contains a colon: "fe80::1" becomes "[fe80::1]",
    // while "[fe80::1]" and "host.example" stay as they are. find() runs first, so front() is not
    // reached for an empty view.
    const bool bracket = address.find(':') != std::string_view::npos && address.front() != '[';
    host.reserve(address.size() + 2);
    if (bracket) host += '[';
    host.append(address);
    if (bracket) host += ']';
    return host;
}

}  // namespace

const std::array<const char *, 7> &positionMarkingChoices() {
    static const std::array<const char *, 7> texts = {
        "On Pherix activation", "Never", "Continuous", "15 seconds", "1 minute", "5 minutes", "15 minutes"};
    return texts;
}

std::string ServerEndpoint::baseUrl() const {
    std::string url = tls ? "https://" : "http://";
    url += urlHost(host);
    if (port != 0) {
        url += ':';
        url += std::to_string(port);
    }
    return url;
}

Status checkServerAddress(std::string_view address) {
    if (address.empty()) return {Errc::missingField, "the server address is empty"};
    // A colon or an opening bracket leaves an IPv6 literal as the only valid reading, so
    // "host.example:8443" is refused here.
    if (address.find(':') != std::string_view::npos || address.front() == '[') {
        if (isIpv6Literal(address)) return {};
        return {Errc::invalidField,
                "the server address \"" + std::string(address) +
                    "\" is not a host name or IP address (a port goes in the port field)"};
    }
    for (char c : address) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the
        // control-character test; the cast keeps them apart.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '[' ||
            c == ']' || c == '%') {
            return {Errc::invalidField,
                    "the server address \"" + std::string(address) + "\" is not a host name or IP address"};
        }
    }
    return {};
}

std::optional<std::string> ServerRecord::text(const char *field) const {
    auto it = fields_.find(field);
    if (it == fields_.end() || it->second.text() == nullptr) return std::nullopt;
    return *it->second.text();
}

Status ServerRecord::endpoint(ServerEndpoint &out) const {
    const auto address = text(server_field::kAddress);
    if (!address || address->empty()) {
        return {Errc::missingField, "the server record \"" + key_ + "\" has no address"};
    }
    if (Status st = checkServerAddress(*address); !st.ok()) return st;
    const auto port = text(server_field::kPort);
    // Trimmed as parseDecimal() does it, so a port of blanks counts as missing and not as
    // malformed.
    if (!port || trimmed(*port).empty()) {
        return {Errc::missingField, "the server record \"" + key_ + "\" has no port"};
    }
    // The 16-bit type sets the range: from_chars reports "65536" as out of range. "0" is accepted
    // and makes baseUrl() leave the port out.
    std::uint16_t portNumber = 0;
    if (!parseDecimal(*port, portNumber)) {
        return {Errc::invalidField, "the port \"" + *port + "\" of the server record \"" + key_ +
                                        "\" is not a number from 0 to 65535"};
    }
    ServerEndpoint endpoint;
    endpoint.host = *address;
    endpoint.port = portNumber;
    endpoint.tls = text(server_field::kSsl) == "YES";
    endpoint.caFile = text(server_field::kCaFile).value_or("");
    out = std::move(endpoint);
    return {};
}

Status ServerRecord::user(std::string &out) const {
    const auto user = text(server_field::kUser);
    if (!user || user->empty())
        return {Errc::missingField, "the server record \"" + key_ + "\" has no user name"};
    out = *user;
    return {};
}

bool ServerRecord::registersDevice() const {
    // A missing or non-text field reads as nullopt, which differs from "NO", so such a record
    // registers the device.
    return text(server_field::kPherix) != "NO";
}

std::optional<std::chrono::seconds> ServerRecord::positionMarkingInterval() const {
    int index = 0;
    const auto frequency = text(server_field::kFrequency);
    if (!frequency || !parseDecimal(*frequency, index)) return std::nullopt;
    // The cases are indexes into positionMarkingChoices() and must change with it: 5 is "5
    // minutes", hence 300 seconds. Choices 0 to 2 name no fixed period and give nullopt, like
    // numbers outside the list.
    switch (index) {
        case 3:
            return std::chrono::seconds(15);
        case 4:
            return std::chrono::seconds(60);
        case 5:
            return std::chrono::seconds(300);
        case 6:
            return std::chrono::seconds(900);
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> ServerRecord::logo() const {
    auto it = fields_.find(server_field::kLogo);
    if (it == fields_.end() || it->second.bytes() == nullptr) return std::nullopt;
    return *it->second.bytes();
}

Status ServerRecord::bannerUrl(bool tablet, std::string &out) const {
    const auto address = text(server_field::kAddress);
    if (!address || address->empty()) {
        return {Errc::missingField, "the server record \"" + key_ + "\" has no address"};
    }
    if (Status st = checkServerAddress(*address); !st.ok()) return st;
    out = "http://" + urlHost(*address) +
          (tablet ? "/sdi/login/banner-dod-large.htm" : "/sdi/login/banner-dod-small.htm");
    return {};
}

Status ServerRecord::logoUrl(std::string &out) const {
    // The key becomes the host here, so it needs the same check as an address.
    if (Status st = checkServerAddress(key_); !st.ok()) return st;
    out = "https://" + urlHost(key_) + "/sdi/global/img/logo.png";
    return {};
}

}  // namespace corvane::platform
