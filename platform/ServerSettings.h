// The server list and general settings as the screens and the corvane
// command use them: one place that knows how records are stored, where
// passwords go, and what the current server is.
//
// Reads come from the user defaults as last loaded or written (call
// UserDefaults::synchronize() to pick up other processes' changes); every
// change is written at once.
//
// Thread safety: as safe as the UserDefaults and CredentialStore it is given
// (both may be used from any thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/CredentialStore.h"
#include "platform/ServerRecord.h"
#include "platform/UserDefaults.h"

namespace corvane::platform {

// What the server edit screen (or `corvane servers add`) hands over.
struct ServerEdit {
    std::string address = {};
    std::string user = {};
    std::string password = {};  // stored in the credential store, never in the record
    // Left empty by the edit screen; the command line sets them for servers
    // elsewhere. Empty: the stored value, or the default for a new server.
    std::optional<std::string> port = std::nullopt;
    std::optional<bool> ssl = std::nullopt;
    std::optional<std::string> caFile = std::nullopt;  // empty text removes it
    // Index into positionMarkingChoices(); empty writes "0".
    std::optional<int> frequency = std::nullopt;
};

struct GeneralSettings {
    std::optional<std::string> phoneName;
    std::optional<std::string> phoneNumber;

    // The name the phone registers under: "phonename", or the device's own
    // name when that is missing or empty.
    std::string registrationName(const std::string &deviceName) const;
    // "phonenumber", or "none" when it is missing.
    std::string registrationNumber() const;
};

// Everything a login to the current server reads from the settings.
struct LoginParameters {
    std::string key;          // "currentServer"
    ServerEndpoint endpoint;  // host, port, TLS, CA file, time-out
    std::string user;
    // From the credential store, else the record's clear "password"; nullopt
    // when neither has one (the caller may ask the user).
    std::optional<std::string> password;
    bool registersDevice = true;
    std::optional<std::chrono::seconds> positionMarkingInterval;
};

class ServerSettings {
  public:
    ServerSettings(UserDefaults &defaults, CredentialStore &credentials)
        : defaults_(defaults), credentials_(credentials) {}

    // Server keys: the current server first, then the others in the stored
    // dictionary's order. Empty when there is no "allServers".
    Status serverList(std::vector<std::string> &out) const;

    // "currentServer" when it is set and not empty.
    std::optional<std::string> currentServerKey() const;
    // Errc::noCurrentServer, Errc::unknownServer (the key has no record) or
    // Errc::invalidField (a record that is not a dictionary).
    Status currentServer(ServerRecord &out) const;
    Status record(const std::string &key, ServerRecord &out) const;

    // The current server's record read for a login. Fails like
    // currentServer(), then with Errc::missingField or Errc::invalidField for
    // an unusable address, port or user name.
    Status loginParameters(LoginParameters &out);

    // Makes `key`, which must name a record, the current server.
    Status selectServer(const std::string &key);

    // Stores a new server (`editedKey` empty) or an edited one. Address and
    // user must not be empty (nothing is stored otherwise). The record takes
    // the port and TLS setting `edit` gives, keeps every other field it holds
    // (port, "SSL", "Pherix", "messagemins", "frequency", "logo", ...), gets
    // the defaults of server_default for those of them it lacks, and loses
    // any clear "password";
    // the password goes to the credential store under the address, which is
    // the record's key. When the address of an existing server changed, the
    // old key and its credential are removed and a "currentServer" naming the
    // old key follows to the new one.
    Status storeServer(const std::optional<std::string> &editedKey, const ServerEdit &edit);

    // Removes the record and its credential; clears "currentServer" when it
    // named this server.
    Status deleteServer(const std::string &key);

    // The credential store's password for the server or, when it has none,
    // the record's clear "password" field. `out` is nullopt when neither has
    // one.
    Status password(const std::string &key, std::optional<std::string> &out);

    // Moves clear "password" fields of old records into the credential store
    // and removes them from the file. Does nothing when the store keeps
    // passwords in memory only: the file is then their only lasting copy.
    // `moved` counts the records cleaned.
    Status migrateClearPasswords(int *moved = nullptr);

    // Keeps a downloaded logo in the server's record. A server deleted
    // meanwhile stays deleted (Errc::unknownServer).
    Status setLogo(const std::string &key, Bytes logo);

    GeneralSettings generalSettings() const;
    // Sets the fields given; a field left empty keeps its stored value.
    Status storeGeneralSettings(const std::optional<std::string> &phoneName,
                                const std::optional<std::string> &phoneNumber);

    CredentialStore &credentials() { return credentials_; }
    UserDefaults &defaults() { return defaults_; }

  private:
    UserDefaults &defaults_;
    CredentialStore &credentials_;
};

}  // namespace corvane::platform
