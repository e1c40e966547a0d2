// Passwords in the desktop Secret Service through libsecret, in the user's
// default keyring. Items use the schema "org.corvane.Server" with one
// attribute, "server", the server key: the record's key alone names its
// credential, so editing the record's user or port keeps the entry.
#include <cstring>
#include <mutex>

#include "platform/CredentialStore.h"

#if CORVANE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace corvane::platform {

#if CORVANE_HAVE_LIBSECRET
namespace {

const SecretSchema *serverSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.corvane.Server";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "server";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Takes ownership of a GError and frees it.
std::string takeError(GError *&err, const char *fallback) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
    g_clear_error(&err);
    return text;
}

Status checkAccount(const std::string &account) {
    if (account.empty()) return {Errc::invalidValue, "a credential needs a non-empty server key"};
    if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) {
        return {Errc::invalidValue, "the server key is not valid UTF-8 text"};
    }
    return {};
}

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(SecretService *service) : service_(service) {}
    ~SecretServiceStore() override { g_object_unref(service_); }

    Status storePassword(const std::string &account, const std::string &password) override {
        if (Status st = checkAccount(account); !st.ok()) return st;
        if (password.find('\0') != std::string::npos ||
            !g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr)) {
            return {Errc::invalidValue, "the password for " + account + " is not storable text"};
        }
        const std::string label = "Corvane server " + account;
        std::lock_guard<std::mutex> lock(mutex_);
        GError *err = nullptr;
        const gboolean stored =
            secret_password_store_sync(serverSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       password.c_str(), nullptr, &err, "server", account.c_str(), nullptr);
        if (!stored) {
            return {Errc::credentialStore, "the keyring did not store the password for " + account + ": " +
                                               takeError(err, "unknown error")};
        }
        return {};
    }

    Status findPassword(const std::string &account, std::optional<std::string> &out) override {
        out.reset();
        if (Status st = checkAccount(account); !st.ok()) return st;
        std::lock_guard<std::mutex> lock(mutex_);
        GError *err = nullptr;
        gchar *found =
            secret_password_lookup_sync(serverSchema(), nullptr, &err, "server", account.c_str(), nullptr);
        if (err != nullptr) {
            if (found != nullptr) secret_password_free(found);
            return {Errc::credentialStore, "the keyring did not return the password for " + account + ": " +
                                               takeError(err, "unknown error")};
        }
        if (found != nullptr) {
            out.emplace(found);
            // Wipes libsecret's copy as it frees it.
            secret_password_free(found);
        }
        return {};
    }

    Status deletePassword(const std::string &account) override {
        if (Status st = checkAccount(account); !st.ok()) return st;
        std::lock_guard<std::mutex> lock(mutex_);
        GError *err = nullptr;
        // FALSE without an error means there was nothing to delete.
        secret_password_clear_sync(serverSchema(), nullptr, &err, "server", account.c_str(), nullptr);
        if (err != nullptr) {
            return {Errc::credentialStore, "the keyring did not delete the password for " + account + ": " +
                                               takeError(err, "unknown error")};
        }
        return {};
    }

    bool isPersistent() const override { return true; }
    std::string notice() const override { return {}; }
    std::string reason() const override { return {}; }

  private:
    SecretService *service_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<CredentialStore> openSecretServiceStore(std::string &why) {
    GError *err = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (service == nullptr) {
        why = "cannot reach the Secret Service: " + takeError(err, "no session bus");
        return nullptr;
    }
    // A service without a default keyring (a bare daemon started on demand,
    // with nobody to answer its prompt for a new keyring) cannot keep
    // passwords; treat it as absent rather than fail at every store.
    SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &err);
    if (collection == nullptr) {
        why = err != nullptr
                  ? "the Secret Service has no usable default keyring: " + takeError(err, "unknown error")
                  : "the Secret Service has no default keyring";
        g_object_unref(service);
        return nullptr;
    }
    g_object_unref(collection);
    return std::make_unique<SecretServiceStore>(service);
}

#else

std::unique_ptr<CredentialStore> openSecretServiceStore(std::string &why) {
    why = "this build has no Secret Service support";
    return nullptr;
}

#endif

}  // namespace corvane::platform
