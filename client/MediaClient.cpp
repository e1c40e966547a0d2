// The session facade over the client interface.
#include "client/MediaClient.h"

#include "client/qn_client.h"
#include "client/qn_client_internal.h"
#include "media/ServerDefaults.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

namespace corvane::media {

namespace {

using corvane::client::log;
using corvane::client::LOG_STDERR;
using corvane::client::LOG_STDOUT;

// Conditions found here before a request starts share the server error's code, so a caller can
// tell them apart only by the message.
constexpr int32_t kFailed = QN_RESULT_SERVER_ERROR;

void fail(ResultStatus *status, const char *message) {
    status->code = kFailed;
    status->message = message;
}

// Owns one request handle for the length of a facade call.
class Request {
  public:
    // Takes over the handle, which may be null when a request could not be started; wait() and the
    // destructor both allow for that.
    explicit Request(qn_asynch_result_t *h) : h_(h) {}
    ~Request() {
        if (h_ != nullptr) qn_asynch_result_destroy(h_);
    }
    // A copy would make two destructors destroy the same handle.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Waits up to waitMs; copies code and message into status. The record
    // belongs to the handle and lives as long as this object.
    qn_result_t *wait(ResultStatus *status, unsigned waitMs) {
        // A null handle skips the wait and takes the same path as an expired one, so callers have
        // a single null case to handle. The result they get back must not be used after this
        // object goes out of scope.
        qn_result_t *r = h_ != nullptr ? qn_asynch_result_get(h_, static_cast<int>(waitMs)) : nullptr;
        if (r == nullptr) {
            status->code = -1;
            status->message = "Timeout occured";
            return nullptr;
        }
        status->code = r->code;
        status->message = r->message;
        return r;
    }

  private:
    qn_asynch_result_t *h_;
};

// Turns an absent text into an empty one, since building a std::string from a null pointer is
// undefined.
const char *text(const void *p) {
    return p != nullptr ? static_cast<const char *>(p) : "";
}
// A record's value is untyped: depending on its key it holds a text or a nested null-terminated
// list. The caller must know which; null passes through and the loops treat it as an empty list.
qn_kv_t **sublist(const void *p) {
    return static_cast<qn_kv_t **>(const_cast<void *>(p));
}

// A null list gives an empty map. With emplace the first of several records with the same key
// wins: a=1 followed by a=2 yields a=1.
std::map<std::string, std::string> textMap(qn_kv_t **list) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i)
        out.emplace(text(list[i]->key), text(list[i]->value));
    return out;
}

// Lets an empty argument reach the C interface as "not given". The pointer refers to the string's
// own buffer, so the string must outlive the call and stay unchanged during it.
const char *orNull(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

}  // namespace

// State shared by the facade's methods. They copy what they need under the mutex, wait for the
// server without it, and lock again to store the answer, so a slow request does not hold up other
// threads. The mutex is not recursive: code that holds it must not call session(), settle() or a
// locking accessor such as getUserRole().
class MediaClientImpl {
  public:
    // Guards every field: the facade is called from several threads (login
    // flow, event polling, still images, PTZ) while a login may replace the client.
    std::mutex mutex;
    std::string host;
    unsigned port = 0;
    bool ssl = false;
    std::string user;
    std::string currentRole;
    // Filled by getUserRoles and getMediaObjects; setUserRole accepts only identifiers found here.
    std::map<std::string, Role> roles;
    std::map<std::string, MediaObjectsSet> sets;
    // Milliseconds. This initial value holds until the first login computes its own; reset()
    // leaves it alone.
    unsigned waitMs = 60000;
    std::shared_ptr<qn_client> client;
    // Told when the server refuses the current session's token (see
    // setSessionLostHandler); shared so that a call in progress keeps it.
    std::shared_ptr<const std::function<void()>> sessionLostHandler;

    // Waits for a request of `of`. A refusal with the server's 401 (no or
    // an unknown session token) of the session still current is reported
    // to the handler, on this thread and without the lock held; a refusal
    // of an earlier session (a login replaced it meanwhile) is not.
    qn_result_t *settle(Request &request, ResultStatus *status, const std::shared_ptr<qn_client> &of,
                        unsigned bound) {
        // The wait runs without the mutex, so a login or logout may replace the client before the
        // answer is looked at. That is why the comparison below is needed.
        qn_result_t *r = request.wait(status, bound);
        if (r == nullptr || r->code == 0 || r->server_status != 401) return r;
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // After a logout the current client is null and differs from the one passed in, so a
            // late 401 of the ended session stays silent too.
            if (of != client) return r;
            handler = sessionLostHandler;
        }
        // The lock's scope has closed by now, so the handler may call facade methods that take the
        // mutex, logout() for example, without deadlocking.
        if (handler && *handler) (*handler)();
        return r;
    }

    // The caller holds the mutex. The wait bound and the session-lost handler are left in place,
    // so a handler set once stays in force across logins.
    void reset() {
        host.clear();
        // The socket helpers' session identifier (the one sessionId() reads)
        // belongs to the session that ends here.
        clearDefaultHttpSessionId();
        user.clear();
        currentRole.clear();
        port = 0;
        ssl = false;
        roles.clear();
        sets.clear();
        client.reset();  // the last holder logs the session out
    }

    // The client and wait bound for one call, or a "not authenticated" report.
    bool session(ResultStatus *status, std::shared_ptr<qn_client> *client, unsigned *wait) {
        // Client and bound are read under one lock, so both come from the same login. The
        // parameter hides the member of the same name, hence the explicit this.
        std::lock_guard<std::mutex> lock(mutex);
        if (!this->client) {
            fail(status, "User is not authenticated");
            return false;
        }
        *client = this->client;
        *wait = waitMs;
        return true;
    }
};

MediaClient::MediaClient() : impl_(new MediaClientImpl) {
    // The socket helpers' port 0 means the logged-in server's request port
    // with its TLS setting. The facade is never destroyed, so the provider
    // stays valid.
    MediaClientImpl *impl = impl_;
    // The provider takes the mutex each time it is asked, so it reports the login current at that
    // moment and must not be invoked by a thread already holding the mutex.
    setDefaultHttpServer([impl] {
        std::lock_guard<std::mutex> lock(impl->mutex);
        HttpServerDefaults server;
        // With nobody logged in, the default-constructed record goes back, carrying nothing over
        // from an ended session.
        if (!impl->client) return server;
        // A record without a port uses its scheme's default.
        server.port = impl->port != 0 ? impl->port : (impl->ssl ? 443 : 80);
        server.tls = impl->ssl;
        return server;
    });
}

// Double-checked creation: once the object exists, callers take only the atomic load. The acquire
// load pairs with the release store, so a thread that sees the pointer also sees the finished
// object.
MediaClient *MediaClient::instance() {
    static std::mutex singleton_mutex;
    static std::atomic<MediaClient *> instance{nullptr};
    MediaClient *existing = instance.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    std::lock_guard<std::mutex> lock(singleton_mutex);
    // Another thread may have created the object while this one waited for the mutex. Relaxed
    // order is enough, as the mutex already orders the two.
    existing = instance.load(std::memory_order_relaxed);
    if (existing == nullptr) {
        existing = new MediaClient;
        instance.store(existing, std::memory_order_release);
    }
    return existing;
}

// Installs the new client before the server has answered, then sends the login without the lock
// held. Until the answer comes, other methods already find the new client, and a second login may
// replace it. The password is passed on but not kept in the facade's fields.
void MediaClient::login(ResultStatus *status, const std::string &host, unsigned port, const std::string &user,
                        const std::string &password, bool ssl, unsigned timeout, int32_t *serverStatus) {
    if (serverStatus != nullptr) *serverStatus = 0;
    qn_client_config_t config;
    std::memset(&config, 0, sizeof config);
    // The copy stops one byte short of the buffer, and the memset above has zeroed that last byte,
    // so the host is always terminated.
    std::strncpy(config.host, host.c_str(), sizeof config.host - 1);
    config.port = port;
    config.ssl = ssl ? 1 : 0;
    config.timeout = timeout;

    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->reset();
        impl_->host = host;
        impl_->port = port;
        impl_->ssl = ssl;
        impl_->user = user;
        // The timeout counts in seconds and the bound in milliseconds, plus one second of slack: a
        // timeout of 30 gives 31000, so the wait here outlasts the timeout given to the client.
        impl_->waitMs = timeout * 1000 + 1000;
        // The destroy function is the shared pointer's deleter, so it runs when the last copy
        // goes, whichever thread holds it.
        impl_->client = std::shared_ptr<qn_client>(qn_client_create(&config), qn_client_destroy);
        client = impl_->client;
        wait = impl_->waitMs;
    }
    Request request(qn_client_login(client.get(), user.c_str(), password.c_str()));
    // Waits directly and not through settle(), so a wrong password does not reach the session-lost
    // handler.
    qn_result_t *r = request.wait(status, wait);
    if (r == nullptr) return;  // timed out: the client stays
    // Only a refused login passes the server's status on; on success the caller keeps the 0 stored
    // at the start.
    if (serverStatus != nullptr && r->code != 0) *serverStatus = r->server_status;

    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->client != client) return;  // another login took over meanwhile
    if (r->code != 0) {
        // Drops the facade's reference, so later calls report "User is not authenticated". The
        // local copy still holds the client, and locals go in reverse order: first the lock, then
        // the request, then this last reference here, so the release happens outside the mutex.
        impl_->client.reset();
    } else if (r->data != nullptr && r->data[0] != nullptr) {
        // The first record of a successful answer carries the user's default role, which
        // getMediaObjectSets and getMediaObjects need. Without it the role stays empty and both
        // report "No role defined".
        impl_->currentRole = text(r->data[0]->value);
        log(LOG_STDOUT, "Default role=%s\n", impl_->currentRole.c_str());
    }
}

void MediaClient::setSessionLostHandler(std::function<void()> handler) {
    // An empty function is stored as a null pointer. The object is built before the lock is taken,
    // which keeps the allocation out of the locked part.
    auto shared = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sessionLostHandler = std::move(shared);
}

void MediaClient::logout() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->reset();
}

void MediaClient::getUserRoles(ResultStatus *status, std::map<std::string, Role> *roles) {
    // Declared before the request, so it is destroyed after it: the request handle is gone before
    // this reference to its client is dropped. The other methods keep the same order.
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The old roles go before the request starts, so if it fails the cache stays empty and
        // setUserRole finds no role until a later call succeeds.
        impl_->roles.clear();
    }
    Request request(qn_client_get_roles(client.get()));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    // Status already holds the outcome, so returning without records loses nothing; the caller's
    // map is left as it was.
    if (r == nullptr || r->data == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (size_t i = 0; r->data[i] != nullptr; ++i) {
        // This answer gives only identifier and name, so the description stays empty;
        // getMediaObjects fills it.
        Role role = makeRole(text(r->data[i]->key), text(r->data[i]->value), "");
        log(LOG_STDERR, "\t\"%s\" ==> \"%s\"\n", role.id.c_str(), role.name.c_str());
        (*roles)[role.id] = role;
        impl_->roles[role.id] = role;
    }
}

// Purely local: no request is sent. The role must have been loaded before by getUserRoles or
// getMediaObjects, otherwise even a valid identifier gives "No such role". The chosen role applies
// to later set and tree queries.
void MediaClient::setUserRole(ResultStatus *status, const std::string &roleid) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    status->code = 0;
    status->message.clear();
    if (impl_->roles.count(roleid) != 0)
        impl_->currentRole = roleid;
    else
        fail(status, "No such role");
}

std::string MediaClient::getUserRole() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->currentRole;
}

void MediaClient::getMediaObjectSets(ResultStatus *status, std::map<std::string, MediaObjectsSet> *sets) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    // getUserRole() locks the mutex itself, so it has to be called before the lock below is taken.
    std::string role = getUserRole();
    if (role.empty()) return fail(status, "No role defined");
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->sets.clear();
    }
    Request request(qn_client_get_sets(client.get(), role.c_str()));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    if (r == nullptr || r->data == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (size_t i = 0; r->data[i] != nullptr; ++i) {
        // The members are left empty here, as this answer lists only identifiers and names;
        // getMediaObjects supplies them.
        MediaObjectsSet set = makeMediaObjectsSet(text(r->data[i]->key), text(r->data[i]->value), {});
        log(LOG_STDERR, "\t\"%s\" ==> \"%s\"\n", set.id.c_str(), set.name.c_str());
        (*sets)[set.id] = set;
        impl_->sets[set.id] = set;
    }
}

// Loads roles, sets and objects with one request and flattens the nested answer. Each top record
// is a role whose value lists its fields; "sets" and "objects" hold further lists, keyed by
// identifier. Caller's maps are added to, not emptied first, while the cached roles and sets are
// replaced.
void MediaClient::getMediaObjects(ResultStatus *status, std::map<std::string, Role> *roles,
                                  std::map<std::string, MediaObjectsSet> *sets,
                                  std::map<std::string, MediaObject> *objects) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    std::string currentRole = getUserRole();
    if (currentRole.empty()) return fail(status, "No role defined");
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->roles.clear();
        impl_->sets.clear();
    }
    Request request(qn_client_get_resource_tree(client.get(), currentRole.c_str()));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    if (r == nullptr || r->data == nullptr) return;

    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (size_t i = 0; r->data[i] != nullptr; ++i) {
        // The identifier is the record's key, while name and description are collected from the
        // fields below, which may come in any order.
        std::string roleId = text(r->data[i]->key);
        std::string name, description;
        qn_kv_t **entry = sublist(r->data[i]->value);
        for (size_t j = 0; entry != nullptr && entry[j] != nullptr; ++j) {
            std::string key = text(entry[j]->key);
            if (key == "name") {
                name = text(entry[j]->value);
            } else if (key == "description") {
                description = text(entry[j]->value);
            } else if (key == "sets") {
                qn_kv_t **setList = sublist(entry[j]->value);
                for (size_t s = 0; setList != nullptr && setList[s] != nullptr; ++s) {
                    std::string setId = text(setList[s]->key);
                    std::string setName;
                    std::set<std::string> members;
                    qn_kv_t **setFields = sublist(setList[s]->value);
                    for (size_t f = 0; setFields != nullptr && setFields[f] != nullptr; ++f) {
                        std::string field = text(setFields[f]->key);
                        if (field == "name") {
                            setName = text(setFields[f]->value);
                        } else if (field == "objects") {
                            // Members are identified by the record's value, not its key. Being a
                            // std::set, the collection drops duplicates: 5, 7, 5 leaves two
                            // members.
                            qn_kv_t **memberList = sublist(setFields[f]->value);
                            for (size_t m = 0; memberList != nullptr && memberList[m] != nullptr; ++m)
                                members.insert(text(memberList[m]->value));
                        }
                    }
                    // A set without an identifier or a name is left out of both maps; the
                    // remaining sets of the role are still read.
                    if (setId.empty() || setName.empty()) continue;
                    log(LOG_STDERR, "[%d] role=%s, set_name=%s, set_id=%s, objs.size=%d\n",
                        static_cast<int>(s), roleId.c_str(), setName.c_str(), setId.c_str(),
                        static_cast<int>(members.size()));
                    // A set listed under several roles ends up with the content of its last
                    // appearance, because the assignments below overwrite.
                    MediaObjectsSet set = makeMediaObjectsSet(setId, setName, members);
                    (*sets)[setId] = set;
                    impl_->sets[setId] = set;
                }
            } else if (key == "objects") {
                qn_kv_t **objectList = sublist(entry[j]->value);
                for (size_t o = 0; objectList != nullptr && objectList[o] != nullptr; ++o) {
                    std::string objid = text(objectList[o]->key);
                    // Here the first appearance wins: emplace keeps an object that an earlier
                    // role, or the caller, already put in the map.
                    objects->emplace(objid, makeMediaObject(objid, textMap(sublist(objectList[o]->value))));
                }
            }
        }
        // Built only after the field loop, when name and description have both had their chance to
        // be read.
        Role role = makeRole(roleId, name, description);
        (*roles)[roleId] = role;
        impl_->roles[roleId] = role;
    }
}

void MediaClient::getEvents(ResultStatus *status, std::map<unsigned, Event> *events, std::string &roleid,
                            std::string &filter) {
    status->code = 0;
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    // An empty role or filter is passed as null, meaning not given. Both strings are only read,
    // despite the non-const references.
    Request request(qn_client_get_events(client.get(), orNull(roleid), orNull(filter)));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    if (r == nullptr || r->data == nullptr) return;
    for (size_t i = 0; r->data[i] != nullptr; ++i) {
        if (r->data[i]->key == nullptr) continue;
        // In this answer the key points to a 32-bit number and not to text, so it must not go
        // through text(). Records without a key were skipped above, since the dereference needs
        // one.
        unsigned id = *static_cast<const uint32_t *>(r->data[i]->key);
        // An event already in the caller's map is kept unchanged, so calling again with the same
        // map adds only unseen identifiers.
        events->emplace(id, makeEvent(id, textMap(sublist(r->data[i]->value))));
    }
}

void MediaClient::getSnapshot(ResultStatus *status, const std::string &objid, long ts, unsigned full_size,
                              int metadata, std::string *image) {
    status->code = 0;
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    Request request(
        qn_client_get_snapshot(client.get(), objid.c_str(), ts, static_cast<int>(full_size), metadata));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    // The image is left untouched unless the request succeeded and brought a record, so callers
    // should look at status before using it.
    if (r == nullptr || r->code != 0 || r->data == nullptr || r->data[0] == nullptr) return;
    // The key points to the byte count and the value to the raw bytes. The count is needed because
    // image data may contain zero bytes, which would end a C string early.
    int32_t size = *static_cast<const int32_t *>(r->data[0]->key);
    image->assign(static_cast<const char *>(r->data[0]->value), static_cast<size_t>(size));
}

void MediaClient::getMediaURL(ResultStatus *status, std::string *url, const std::string &objid,
                              const std::string &audioObjid, long start, long end,
                              const std::string &transcode, const std::string &dimensions) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    // Audio object, transcoding and dimensions are optional: an empty string reaches the client as
    // null. The video object is always passed as it is.
    Request request(qn_client_get_media_url(client.get(), objid.c_str(), orNull(audioObjid), start, end,
                                            orNull(transcode), orNull(dimensions), 0));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    if (r == nullptr || r->code != 0 || r->data == nullptr || r->data[0] == nullptr) return;
    *url = text(r->data[0]->value);
}

void MediaClient::performPTZCommand(ResultStatus *status, const std::string &dev, const std::string &mode,
                                    const std::string &command) {
    status->code = 0;
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    Request request(qn_client_perform_ptz_command(client.get(), dev.c_str(), mode.c_str(), command.c_str()));
    // There is no payload to read, but the wait still fills in status and lets a 401 reach the
    // session-lost handler.
    impl_->settle(request, status, client, wait);
}

void MediaClient::getServerInfo(ResultStatus *status, std::map<std::string, std::string> *info) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    Request request(qn_client_get_server_info(client.get()));
    qn_result_t *r = impl_->settle(request, status, client, wait);
    if (r == nullptr || r->data == nullptr) return;
    // Within the answer the first of two equal keys wins, but the assignment replaces a value the
    // caller's map already had for that key.
    for (auto &[k, v] : textMap(r->data)) (*info)[k] = v;
}

void MediaClient::submitEventAction(ResultStatus *status, const std::string &action,
                                    const std::string &eventid) {
    std::shared_ptr<qn_client> client;
    unsigned wait = 0;
    if (!impl_->session(status, &client, &wait)) return;
    Request request(qn_client_submit_event_action(client.get(), action.c_str(), eventid.c_str()));
    // As with the PTZ command, only the outcome matters: status receives it and the returned
    // record is not needed.
    impl_->settle(request, status, client, wait);
}

// Null before the first login, after a logout and after a refused login, so callers must check it.
std::shared_ptr<qn_client> MediaClient::client() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->client;
}
unsigned MediaClient::waitMs() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->waitMs;
}
// Returns a copy made under the lock; a reference could be changed by a concurrent login while the
// caller reads it.
std::string MediaClient::host() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->host;
}
// The port exactly as given to login: 0 stays 0 here, whereas the provider set in the constructor
// turns it into 443 or 80.
unsigned MediaClient::port() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->port;
}
std::string MediaClient::user() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->user;
}
// Reads the socket helpers' own value and no field of the facade, so the facade's mutex is not
// taken.
std::string MediaClient::sessionId() {
    return defaultHttpSessionId();
}

void PushMediaClient::registerDevice(ResultStatus *status, std::string *objid, const std::string &hwid,
                                     const std::string &name, const std::string & /*phone: never sent*/,
                                     const std::string &media_format) {
    MediaClient *facade = MediaClient::instance();
    // This class has no access to the facade's inner state, so it works through the public
    // accessors. The copy keeps the client alive during the whole registration.
    std::shared_ptr<qn_client> client = facade->client();
    if (!client) return fail(status, "User is not authenticated");
    status->code = 0;
    const std::pair<const char *, std::string> attributes[] = {
        {"CAMERAMODEL", "Tolvo"},       {"HWID", hwid},      {"NAME", name},
        {"MEDIA_FORMAT", media_format}, {"FRAMERATE", "30"}, {"ARCFRAMERATE", "30"},
    };
    // The size and the loop bound must both match the number of attributes above; adding one means
    // changing the two sixes.
    qn_kv_t **list = qn_kv_list_create(6);
    for (size_t i = 0; i < 6; ++i) {
        list[i]->key = corvane::client::copyText(attributes[i].first);
        list[i]->value = corvane::client::copyText(attributes[i].second);
    }
    Request request(qn_client_add_object(client.get(), list));
    // The list is released before the wait, which relies on the call above having finished with it
    // when it returns.
    qn_kv_list_destroy(list);
    qn_result_t *r = request.wait(status, facade->waitMs());
    if (r == nullptr || r->data == nullptr || r->data[0] == nullptr) return;
    *objid = text(r->data[0]->value);
    log(LOG_STDOUT, "Registered objid=%s\n", objid->c_str());
}

}  // namespace corvane::media
