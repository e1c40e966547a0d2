// The server records kept under "allServers" and the values the rest of the
// program derives from them: the request interface's address, the login's
// banner and logo addresses, device registration and position marking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyValue.h"
#include "platform/Status.h"

namespace corvane::platform {

// Top-level keys of the user defaults.
namespace defaults_key {
inline constexpr const char *kAllServers = "allServers";
inline constexpr const char *kCurrentServer = "currentServer";
inline constexpr const char *kAllSettings = "allSettings";
}  // namespace defaults_key

// Fields of a server record. All hold text except "logo" (bytes).
namespace server_field {
inline constexpr const char *kAddress = "address";
inline constexpr const char *kPort = "port";
inline constexpr const char *kUser = "user";
// Only in records written before passwords moved to the credential store.
inline constexpr const char *kPassword = "password";
inline constexpr const char *kSsl = "SSL";
inline constexpr const char *kPherix = "Pherix";
inline constexpr const char *kMessageMins = "messagemins";
inline constexpr const char *kFrequency = "frequency";
inline constexpr const char *kLogo = "logo";
inline constexpr const char *kVersion = "version";
inline constexpr const char *kRevision = "revision";
inline constexpr const char *kTag = "tag";
// Path of a PEM file with the certificate authority of a server that has its
// own (the simulated server, self-signed installations). Absent: the
// system's trust store.
inline constexpr const char *kCaFile = "cafile";
}  // namespace server_field

// Fields of the general settings record under "allSettings".
namespace settings_field {
inline constexpr const char *kPhoneName = "phonename";
inline constexpr const char *kPhoneNumber = "phonenumber";
}  // namespace settings_field

// What storing a server writes into a record that lacks the field.
namespace server_default {
inline constexpr const char *kPort = "443";
inline constexpr const char *kSsl = "YES";
inline constexpr const char *kPherix = "NO";
inline constexpr const char *kMessageMins = "2";
inline constexpr const char *kFrequency = "0";
}  // namespace server_default

// Texts of the position-marking choices; the index is the stored "frequency".
const std::array<const char *, 7> &positionMarkingChoices();

// How the request interface of a server is reached.
struct ServerEndpoint {
    std::string host;        // the record's "address"
    std::uint16_t port = 0;  // 0: no port in URLs, the scheme's default applies
    bool tls = false;        // "SSL" equals "YES"
    std::string caFile;      // empty: the system's trust store
    long timeout_s = 60;     // the login's request time-out

    // "https://host:port" or "http://host:port", without ":port" when the
    // port is 0. IPv6 literals are bracketed, or the port would read as part
    // of the address.
    std::string baseUrl() const;
};

// Checks that an address can stand as the host of a URL: a host name, an
// IPv4 address or an IPv6 literal (bracketed or not). Anything that would
// change what a URL points at ("/", "@", "?", "#", blanks, ...) is refused.
Status checkServerAddress(std::string_view address);

class ServerRecord {
  public:
    ServerRecord() = default;
    ServerRecord(std::string key, PropertyDictionary fields)
        : key_(std::move(key)), fields_(std::move(fields)) {}

    const std::string &key() const { return key_; }
    const PropertyDictionary &fields() const { return fields_; }

    // nullopt when the field is missing or is not text.
    std::optional<std::string> text(const char *field) const;

    // Host, port, TLS and CA file. Fails when "address" or "port" is missing,
    // empty or unusable ("port" must be a decimal number up to 65535).
    Status endpoint(ServerEndpoint &out) const;
    // Fails when "user" is missing or empty.
    Status user(std::string &out) const;

    // Device registration at login is skipped only when "Pherix" is "NO".
    bool registersDevice() const;
    // 15 s, 1, 5 or 15 min for "frequency" 3 to 6; nothing otherwise.
    std::optional<std::chrono::seconds> positionMarkingInterval() const;
    std::optional<Bytes> logo() const;

    // The login banner is always fetched over plain HTTP from the address,
    // whatever "SSL" and "port" say.
    Status bannerUrl(bool tablet, std::string &out) const;
    // The logo is fetched over HTTPS from the server key.
    Status logoUrl(std::string &out) const;

  private:
    std::string key_;
    PropertyDictionary fields_;
};

}  // namespace corvane::platform
