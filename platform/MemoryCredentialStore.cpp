/*
 * Keeps passwords by account in process memory and serves as the store handed out when
 * openSecretServiceStore() yields none. One mutex serializes storing, finding and deleting over a
 * shared map. An entry is passed to secureWipe() before it is overwritten, erased or dropped with
 * the object.
 */
#include <mutex>
#include <map>

#include "platform/CredentialStore.h"
#include "platform/SecureWipe.h"

namespace corvane::platform {
namespace {

class MemoryCredentialStore final : public CredentialStore {
  public:
    explicit MemoryCredentialStore(std::string reason) : reason_(std::move(reason)) {}

    // Takes no lock, so no other thread may still be using the store.
    ~MemoryCredentialStore() override {
        for (auto &entry : passwords_) secureWipe(entry.second);
    }

    Status storePassword(const std::string &account, const std::string &password) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string &slot = passwords_[account];
        // Must come before the assignment, which may reallocate and free the old buffer with the
        // password still in it.
        secureWipe(slot);
        slot = password;
        return {};
    }

    Status findPassword(const std::string &account, std::optional<std::string> &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = passwords_.find(account);
        if (it == passwords_.end()) {
            // An unknown account is a success with an empty `out`, not an error.
            out.reset();
        } else {
            out = it->second;
        }
        return {};
    }

    Status deletePassword(const std::string &account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = passwords_.find(account);
        if (it != passwords_.end()) {
            secureWipe(it->second);
            passwords_.erase(it);
        }
        return {};
    }

    bool isPersistent() const override { return false; }
    std::string notice() const override { return kMemoryOnlyNotice; }
    std::string reason() const override { return reason_; }

  private:
    const std::string reason_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> passwords_;
};

}  // namespace

std::unique_ptr<CredentialStore> makeMemoryCredentialStore(std::string reason) {
    return std::make_unique<MemoryCredentialStore>(std::move(reason));
}

std::unique_ptr<CredentialStore> openCredentialStore() {
    std::string why;
    if (auto store = openSecretServiceStore(why)) return store;
    // Whatever `why` holds after the failed open becomes the fallback's reason().
    return makeMemoryCredentialStore(why);
}

}  // namespace corvane::platform
