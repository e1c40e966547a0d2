// Where server passwords live: never in the settings file.
//
// The normal store is the desktop's Secret Service (a running keyring). When
// none can be reached, passwords are kept in this process's memory only and
// isPersistent() is false; the caller shows notice() so the user knows they
// will be asked again after the program ends.
//
// Entries are generic passwords keyed by an account, the server key of the
// server record. Implementations never log or print a password.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace corvane::platform {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // Adds the entry or replaces the password of an existing one.
    virtual Status storePassword(const std::string &account, const std::string &password) = 0;
    // `out` is nullopt when there is no entry for the account.
    virtual Status findPassword(const std::string &account, std::optional<std::string> &out) = 0;
    // Removing an entry that does not exist succeeds.
    virtual Status deletePassword(const std::string &account) = 0;

    // True when passwords outlive the process.
    virtual bool isPersistent() const = 0;
    // For the user, when passwords are not persistent; empty otherwise.
    virtual std::string notice() const = 0;
    // Why the persistent store is not used (for logs); empty when it is.
    virtual std::string reason() const = 0;
};

// Shown when passwords are kept in memory only.
inline constexpr const char *kMemoryOnlyNotice =
    "Passwords are kept for this session only: no keyring is running";

// The Secret Service when its default keyring can be reached, otherwise an
// in-memory store carrying kMemoryOnlyNotice and the reason.
std::unique_ptr<CredentialStore> openCredentialStore();

// The in-memory store on its own; `reason` says why it is used.
std::unique_ptr<CredentialStore> makeMemoryCredentialStore(std::string reason);

// The Secret Service store, or nullptr with `why` filled in when no session
// bus, no Secret Service or no default keyring can be reached.
std::unique_ptr<CredentialStore> openSecretServiceStore(std::string &why);

}  // namespace corvane::platform
