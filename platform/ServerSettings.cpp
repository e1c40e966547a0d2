/*
 * Keeps server records in the user defaults and their passwords in a separate credential store,
 * and joins the two into what a login needs. Reads work on values fetched from defaults_, while
 * changes run inside a defaults_.update() callback that looks the record up again before writing.
 * The two stores are written one after the other, so order matters: storing a server saves the
 * password before the record, and deleting one removes the record before the password. password()
 * still honours old records that carry a clear password, and migrateClearPasswords() moves those
 * passwords into the credential store.
 */
#include "platform/ServerSettings.h"

#include "platform/SecureWipe.h"

namespace corvane::platform {
namespace {

using namespace defaults_key;
namespace field = server_field;

Status notADictionary(const std::string &what) {
    return {Errc::invalidField, what + " in the settings is not a dictionary"};
}

// The "allServers" dictionary inside `values`; nullptr (and success) when it
// is missing and `create` is false. A value of another kind is an error, so
// that it is never replaced by an empty list.
Status allServersIn(PropertyDictionary &values, bool create, PropertyDictionary *&out) {
    // On success out points into `values`, so it is valid only as long as that dictionary and its
    // entry exist.
    out = nullptr;
    auto it = values.find(kAllServers);
    if (it == values.end()) {
        if (!create) return {};
        it = values.emplace(kAllServers, PropertyDictionary{}).first;
    }
    out = it->second.dictionary();
    if (out == nullptr) return notADictionary("\"allServers\"");
    return {};
}

// Tells a missing record (unknownServer) from a damaged one (invalidField). password() depends on
// the difference: it takes the first as "no password" and passes the second on as an error.
Status recordIn(PropertyDictionary &servers, const std::string &key, PropertyDictionary *&out) {
    out = nullptr;
    auto it = servers.find(key);
    if (it == servers.end()) return {Errc::unknownServer, "there is no server \"" + key + "\""};
    out = it->second.dictionary();
    if (out == nullptr) return notADictionary("the server record \"" + key + "\"");
    return {};
}

std::optional<std::string> textIn(const PropertyDictionary &dict, const char *key) {
    auto it = dict.find(key);
    if (it == dict.end() || it->second.text() == nullptr) return std::nullopt;
    return *it->second.text();
}

}  // namespace

std::string GeneralSettings::registrationName(const std::string &deviceName) const {
    // An empty stored name counts as not set, so the device name is used for it too.
    return phoneName && !phoneName->empty() ? *phoneName : deviceName;
}

std::string GeneralSettings::registrationNumber() const {
    // Only a missing number becomes "none"; a stored empty one is returned as it is.
    return phoneNumber.value_or("none");
}

Status ServerSettings::serverList(std::vector<std::string> &out) const {
    out.clear();
    const auto servers = defaults_.object(kAllServers);
    if (!servers) return {};
    const PropertyDictionary *dict = servers->dictionary();
    if (dict == nullptr) return notADictionary("\"allServers\"");
    // The current server goes first and the loop then skips it, so it is listed once. With the
    // keys a, b, c and b current, the list is b, a, c. A current key without a record is left out.
    const auto current = currentServerKey();
    if (current && dict->count(*current) != 0) out.push_back(*current);
    for (const auto &entry : *dict) {
        if (!current || entry.first != *current) out.push_back(entry.first);
    }
    return {};
}

std::optional<std::string> ServerSettings::currentServerKey() const {
    auto key = defaults_.string(kCurrentServer);
    // An empty key means the same as no key, so callers have one case to handle.
    if (!key || key->empty()) return std::nullopt;
    return key;
}

Status ServerSettings::record(const std::string &key, ServerRecord &out) const {
    PropertyDictionary values = defaults_.snapshot();
    PropertyDictionary *servers = nullptr;
    if (Status st = allServersIn(values, false, servers); !st.ok()) return st;
    if (servers == nullptr)
        return {Errc::unknownServer, "there is no server \"" + key + "\": no servers are configured"};
    PropertyDictionary *fields = nullptr;
    if (Status st = recordIn(*servers, key, fields); !st.ok()) return st;
    // The fields can be moved out because `values` is this call's own copy of the settings.
    out = ServerRecord(key, std::move(*fields));
    return {};
}

Status ServerSettings::currentServer(ServerRecord &out) const {
    // A value of another kind is reported as damaged settings, apart from the ordinary case that
    // no server has been chosen yet.
    if (auto raw = defaults_.object(kCurrentServer); raw && raw->text() == nullptr) {
        return {Errc::invalidField, "\"currentServer\" in the settings is not text"};
    }
    const auto key = currentServerKey();
    if (!key) return {Errc::noCurrentServer, "No current server"};
    Status st = record(*key, out);
    // record() words this error for a key the caller asked for; here the stale key comes from the
    // settings, so the text says so. The code stays unknownServer, and other errors pass through
    // unchanged.
    if (st.code == Errc::unknownServer)
        st.message = "the current server \"" + *key + "\" has no server record";
    return st;
}

Status ServerSettings::loginParameters(LoginParameters &out) {
    ServerRecord server;
    if (Status st = currentServer(server); !st.ok()) return st;
    // Filled locally and moved out at the end, so a failure leaves the caller's parameters
    // untouched. Endpoint and user are checked before the credential store is asked, so an
    // incomplete record does not cause a keyring access.
    LoginParameters params;
    params.key = server.key();
    if (Status st = server.endpoint(params.endpoint); !st.ok()) return st;
    if (Status st = server.user(params.user); !st.ok()) return st;
    // Success does not mean that a password was found: params.password stays empty when neither
    // the store nor the record has one.
    if (Status st = password(server.key(), params.password); !st.ok()) return st;
    params.registersDevice = server.registersDevice();
    params.positionMarkingInterval = server.positionMarkingInterval();
    out = std::move(params);
    return {};
}

Status ServerSettings::selectServer(const std::string &key) {
    return defaults_.update([&](PropertyDictionary &values) {
        PropertyDictionary *servers = nullptr;
        if (Status st = allServersIn(values, false, servers); !st.ok()) return st;
        // Checked in the same callback that writes the key, so the choice is made against the very
        // dictionary being changed.
        if (servers == nullptr || servers->count(key) == 0) {
            return Status{Errc::unknownServer, "there is no server \"" + key + "\""};
        }
        values[kCurrentServer] = key;
        // Status is spelled out because a lambda's return type cannot be deduced from a bare "{}".
        return Status{};
    });
}

Status ServerSettings::storeServer(const std::optional<std::string> &editedKey, const ServerEdit &edit) {
    if (edit.address.empty() || edit.user.empty()) {
        return {Errc::missingField, "a server needs an address and a user name; nothing was stored"};
    }
    if (Status st = checkServerAddress(edit.address); !st.ok()) return st;
    // The valid choices are the indexes of the text list, 0 to 6 for its seven entries.
    if (edit.frequency && (*edit.frequency < 0 ||
                           *edit.frequency >= static_cast<int>(positionMarkingChoices().size()))) {
        return {Errc::invalidField, "the position-marking choice is out of range"};
    }
    if (edit.port) {
        // Checked the way the login will read it.
        ServerRecord probe(edit.address, {{field::kAddress, edit.address}, {field::kPort, *edit.port}});
        // Only the Status matters; a port such as "70000" is refused here, before the keyring or
        // the settings are touched.
        ServerEndpoint unused;
        if (Status st = probe.endpoint(unused); !st.ok()) return st;
    }
    const std::string &newKey = edit.address;
    // The address serves as the record's key, so changing the address of an existing server
    // renames its record. Adding a server, or editing one without changing its address, is not a
    // rename.
    const bool renamed = editedKey && !editedKey->empty() && *editedKey != newKey;

    // The password first: if the keyring refuses it, nothing else changes.
    if (Status st = credentials_.storePassword(newKey, edit.password); !st.ok()) return st;

    Status written = defaults_.update([&](PropertyDictionary &values) {
        PropertyDictionary *servers = nullptr;
        if (Status st = allServersIn(values, true, servers); !st.ok()) return st;
        // Stays empty for a new server, and also when the edited record has been removed in the
        // meantime; the defaults further down then complete it.
        PropertyDictionary record;
        if (editedKey && !editedKey->empty()) {
            auto it = servers->find(*editedKey);
            if (it != servers->end()) {
                if (it->second.dictionary() == nullptr)
                    return notADictionary("the server record \"" + *editedKey + "\"");
                // A copy, because a rename erases the old entry before the record is put under its
                // new key. It also carries over fields the edit does not know, such as the logo.
                record = *it->second.dictionary();
            }
        }
        record[field::kAddress] = edit.address;
        record[field::kUser] = edit.user;
        if (edit.port) record[field::kPort] = *edit.port;
        if (edit.ssl) record[field::kSsl] = *edit.ssl ? "YES" : "NO";
        if (edit.frequency) record[field::kFrequency] = std::to_string(*edit.frequency);
        // What the edit did not give keeps its stored value: an edit that
        // only changes the user must not send the next login to another
        // port. Fields the record lacks (a new server) get the defaults.
        const std::pair<const char *, const char *> defaults[] = {
            {field::kPort, server_default::kPort},
            {field::kSsl, server_default::kSsl},
            {field::kPherix, server_default::kPherix},
            {field::kMessageMins, server_default::kMessageMins},
            {field::kFrequency, server_default::kFrequency},
        };
        for (const auto &[name, value] : defaults) record.try_emplace(name, value);
        // Three cases: no value keeps the stored path, an empty one removes the field and so
        // returns to the system's trust store, and any other text replaces it.
        if (edit.caFile) {
            if (edit.caFile->empty()) {
                record.erase(field::kCaFile);
            } else {
                record[field::kCaFile] = *edit.caFile;
            }
        }
        // A record copied from an old entry may still hold a clear password. The credential store
        // has received the new one by now, so the copy must not be written back.
        record.erase(field::kPassword);
        if (renamed) {
            servers->erase(*editedKey);
            // The user renamed the server they are using: it stays current
            // rather than leaving "currentServer" on a key that no longer
            // exists.
            if (textIn(values, kCurrentServer) == *editedKey) values[kCurrentServer] = newKey;
        }
        (*servers)[newKey] = std::move(record);
        return Status{};
    });
    if (!written.ok()) return written;

    // The old entry goes only after the settings were written: had that failed, the old record
    // would still be there and need its password.
    if (renamed) {
        if (Status st = credentials_.deletePassword(*editedKey); !st.ok()) {
            // The caller gets an error although the server is stored under its new key; the text
            // says so, because the edit itself has taken effect.
            return {st.code, "the server was stored, but its old password entry remains: " + st.message};
        }
    }
    return {};
}

Status ServerSettings::deleteServer(const std::string &key) {
    Status removed = defaults_.update([&](PropertyDictionary &values) {
        PropertyDictionary *servers = nullptr;
        if (Status st = allServersIn(values, false, servers); !st.ok()) return st;
        // erase() returns the number of entries removed, so 0 means that the key did not exist.
        if (servers == nullptr || servers->erase(key) == 0) {
            return Status{Errc::unknownServer, "there is no server \"" + key + "\""};
        }
        // No other server is chosen in its place; until selectServer() or a later write sets a
        // key, currentServer() answers noCurrentServer.
        if (textIn(values, kCurrentServer) == key) values.erase(kCurrentServer);
        return Status{};
    });
    if (!removed.ok()) return removed;
    if (Status st = credentials_.deletePassword(key); !st.ok()) {
        return {st.code, "the server was removed, but its password entry remains: " + st.message};
    }
    return {};
}

Status ServerSettings::password(const std::string &key, std::optional<std::string> &out) {
    out.reset();
    // An error of the store ends the call here. Falling back to the record's old copy is meant for
    // a store that answered and has no entry.
    if (Status st = credentials_.findPassword(key, out); !st.ok()) return st;
    if (out) return {};
    // Records written before the credential store was used carry the
    // password themselves; it still counts when the store has none.
    ServerRecord server;
    if (Status st = record(key, server); !st.ok()) {
        // A key without a record simply has no password, which is success with `out` empty;
        // damaged settings are still reported.
        return st.code == Errc::unknownServer ? Status{} : st;
    }
    out = server.text(field::kPassword);
    return {};
}

Status ServerSettings::migrateClearPasswords(int *moved) {
    if (moved != nullptr) *moved = 0;
    // The clear copy may be the only lasting one, so it stays in the record when the store does
    // not keep passwords.
    if (!credentials_.isPersistent()) return {};

    // The loop walks this copy, so the updates made inside it do not disturb the iteration. Each
    // record is finished before the next begins; after an error the finished ones stay moved, and
    // a later call skips them because their field is gone.
    PropertyDictionary values = defaults_.snapshot();
    PropertyDictionary *servers = nullptr;
    if (Status st = allServersIn(values, false, servers); !st.ok() || servers == nullptr) return st;

    for (const auto &entry : *servers) {
        const std::string &key = entry.first;
        const PropertyDictionary *fields = entry.second.dictionary();
        // One damaged record does not stop the others from being moved.
        if (fields == nullptr) continue;
        auto clear = textIn(*fields, field::kPassword);
        if (!clear) continue;
        std::optional<std::string> stored;
        Status st = credentials_.findPassword(key, stored);
        // The store's entry wins over the old copy, as when reading.
        if (st.ok() && !stored) st = credentials_.storePassword(key, *clear);
        // Only the presence of an entry matters here, so its text is wiped at once; the wipe
        // leaves the optional set, holding an empty string.
        if (stored) secureWipe(*stored);
        if (!st.ok()) {
            secureWipe(*clear);
            return st;
        }
        // Remove the field only while it still holds what was just saved, in
        // case another process changed the record meanwhile.
        st = defaults_.update([&](PropertyDictionary &current) {
            PropertyDictionary *currentServers = nullptr;
            if (Status s = allServersIn(current, false, currentServers); !s.ok() || currentServers == nullptr)
                return s;
            auto it = currentServers->find(key);
            if (it == currentServers->end() || it->second.dictionary() == nullptr) return Status{};
            PropertyDictionary &record = *it->second.dictionary();
            if (textIn(record, field::kPassword) == clear) record.erase(field::kPassword);
            return Status{};
        });
        // Must come after the update, whose callback compares the record's field with this text.
        // Wiped earlier, it would no longer match and the clear password would stay in the
        // settings.
        secureWipe(*clear);
        if (!st.ok()) return st;
        // Also counts a record whose password the store already held, where only the clear copy
        // had to go.
        if (moved != nullptr) ++*moved;
    }
    return {};
}

Status ServerSettings::setLogo(const std::string &key, Bytes logo) {
    return defaults_.update([&](PropertyDictionary &values) {
        PropertyDictionary *servers = nullptr;
        if (Status st = allServersIn(values, false, servers); !st.ok()) return st;
        // A logo is attached only to an existing record; creating one here would leave a server
        // without address or port.
        if (servers == nullptr) return Status{Errc::unknownServer, "there is no server \"" + key + "\""};
        PropertyDictionary *record = nullptr;
        if (Status st = recordIn(*servers, key, record); !st.ok()) return st;
        (*record)[field::kLogo] = std::move(logo);
        return Status{};
    });
}

GeneralSettings ServerSettings::generalSettings() const {
    GeneralSettings settings;
    // Without the dictionary both fields stay unset, and registrationName() and
    // registrationNumber() supply their fallbacks.
    if (const auto all = defaults_.dictionary(kAllSettings)) {
        settings.phoneName = textIn(*all, settings_field::kPhoneName);
        settings.phoneNumber = textIn(*all, settings_field::kPhoneNumber);
    }
    return settings;
}

Status ServerSettings::storeGeneralSettings(const std::optional<std::string> &phoneName,
                                            const std::optional<std::string> &phoneNumber) {
    return defaults_.update([&](PropertyDictionary &values) {
        auto it = values.find(kAllSettings);
        // The dictionary is created on first use, but a value of another kind is refused below and
        // not replaced.
        if (it == values.end()) it = values.emplace(kAllSettings, PropertyDictionary{}).first;
        PropertyDictionary *all = it->second.dictionary();
        if (all == nullptr) return notADictionary("\"allSettings\"");
        // nullopt leaves the stored value as it is, while an empty string is stored and so clears
        // the name.
        if (phoneName) (*all)[settings_field::kPhoneName] = *phoneName;
        if (phoneNumber) (*all)[settings_field::kPhoneNumber] = *phoneNumber;
        return Status{};
    });
}

}  // namespace corvane::platform
