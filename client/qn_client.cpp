// Client handles, the request path table, and the request builders: login
// and every catalogue request become a path (with its query) and an optional
// form body handed to perform_request.
#include "client/qn_client_internal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace corvane::client {

// Entries that already contain "?" take further parameters with "&", the bare ones need a "?"
// first. A builder must follow the form of its entry; perform_request looks for "?" itself when it
// appends the token to the address.
const char *const PATH_LOGIN_INFO = "/api/call/getLoginInfo";
const char *const PATH_LOGIN = "/api/call/login";
const char *const PATH_LOGOUT = "/api/call/logout";
const char *const PATH_GET_ROLES = "/api/call/getObjectList?type=role";
const char *const PATH_GET_SETS = "/api/call/getObjectList?type=set";
const char *const PATH_GET_USERS = "/api/call/getObjectList?type=user";
const char *const PATH_GET_OBJECTS = "/api/call/getObjectList?withAttributes=true";
const char *const PATH_GET_RESOURCE_TREE = "/api/call/getResourceTree";
const char *const PATH_GET_SERVER_INFO = "/api/call/getVersionControlInformation?section=info";
const char *const PATH_SET_OBJECT_ATTRS = "/api/call/setAttributes";
const char *const PATH_ADD_OBJECT = "/api/call/addObject";
const char *const PATH_AUTH_MGR = "/api/call/authorizationManager";
const char *const PATH_GET_SNAPSHOT = "/api/snapshot";
const char *const PATH_SEND_PTZ_COMMAND = "/ptz/cgi-bin/send_message.pl";
const char *const PATH_GET_EVENTS = "/elog-restful/api/v2/alertlog/eventList";
const char *const PATH_EVENT = "/elog-restful/api/v2/alertlog/event";
const char *const PATH_SUBMIT_ACTION = "/api/call/submitAction";

namespace {

// Starts the reactor thread when the library is loaded and stops it at exit.
struct va_client_ini {
    va_client_ini() { Reactor::instance(); }
    // Shutting down lets the work already queued run, then ends the reactor thread. From then on
    // Reactor::post returns false, so no new transfer can start.
    ~va_client_ini() { Reactor::instance().shutdown(); }
};
va_client_ini gClientIni;

// The handle is returned whether or not the transfer could start, because failures are reported
// through it too. Off the reactor thread, perform_request may block here until one of the client's
// transfer handles comes back to the pool.
qn_asynch_result_t *start(qn_client_t *client, const std::string &path, const std::string &body = {},
                          const std::string &contentType = {}) {
    qn_asynch_result_t *h = qn_asynch_result_create();
    perform_request(h, contextOf(client), path, body, contentType);
    return h;
}

std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x0A becomes "0a" and n bytes always give 2n lowercase
        // characters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// Returns the digest as text, 128 characters for the 64 bytes of SHA-512. The login hashes this
// text again, so the letter case of hex() is part of the result.
std::string sha512Hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
    return hex(digest, length);
}

// Overwrites a secret before its memory is released.
void wipe(std::string &secret) {
    // The old characters must be overwritten before assign, which may move the string to a larger
    // buffer and release this one. Afterwards the string holds 65 characters, whatever the length
    // of the secret.
    std::fill(secret.begin(), secret.end(), 'X');
    secret.assign(65, 'X');
}

// ---- login ----

struct login_info_t {
    // Holds the context for the second request, even if the caller destroys the client between the
    // two steps.
    ContextPtr client;
    std::shared_ptr<QN_Asynch_Result> outer;
    std::string name;
    std::string password;
};

// Hook for tests: sees the login record's copies just after they were overwritten.
void (*gLoginWipeObserver)(const std::string &, const std::string &) = nullptr;

// Second step of the login, run when the login information has arrived. It either passes the
// failure on to the outer result or derives the credentials and sends the real login, whose answer
// completes the outer result directly. The record is owned here and freed on return.
void process_login_info(qn_asynch_result_t *inner, void *userData) {
    std::unique_ptr<login_info_t> info(static_cast<login_info_t *>(userData));
    qn_result_t *first = qn_asynch_result_get(inner, 0);
    if (first == nullptr || first->code != 0) {
        qn_result_t *failed = qn_result_create(first ? first->code : QN_RESULT_SERVER_ERROR,
                                               first ? first->message : "Login information missing");
        failed->server_status = first ? first->server_status : 0;
        info->outer->set(failed);
    } else {
        const char *key = "";
        // The key is the value of the first pair and points into the inner handle's record, so it
        // may be used only until that handle is destroyed at the end.
        if (first->data != nullptr && first->data[0] != nullptr && first->data[0]->value != nullptr)
            key = static_cast<const char *>(first->data[0]->value);
        // The credentials are H(key + H(password) + key), where H is SHA-512 as hex text. The
        // password itself is never put into the request.
        std::string d1 = sha512Hex(info->password);
        std::string s = std::string(key) + d1 + key;
        std::string credentials = sha512Hex(s);
        wipe(d1);
        wipe(s);
        std::string body = "name=" + formEncode(info->name.c_str()) + "&credentials=" + credentials;

        // The outer handle is completed through its completion object, which
        // outlives a caller who has already given up and destroyed the handle.
        qn_asynch_result_t carrier;
        // The carrier may live on the stack because perform_request copies the completion pointer
        // before it does anything else and keeps no reference to the handle.
        carrier.completion = info->outer;
        // In a callback on the reactor thread, perform_request does not wait for a transfer
        // handle: if all are out, the outer result completes with an error instead.
        perform_request(&carrier, info->client, PATH_LOGIN, body);
        // The body can be overwritten at once, since the transfer library was given its own copy
        // of the form data.
        wipe(body);
    }
    wipe(info->name);
    wipe(info->password);
    if (gLoginWipeObserver != nullptr) gLoginWipeObserver(info->name, info->password);
    info->client.reset();
    qn_asynch_result_destroy(inner);
}

// ---- geographic positions ----

struct geo_request_t {
    std::shared_ptr<QN_Asynch_Result> outer;
    std::vector<std::string> objids;  // copied: the caller's strings may go before completion
};

// Turns the full object list into pairs of object id and position. With ids given, an object needs
// only to be listed and have a position; without ids, it must also have "CAM_GEO_CALIBRATION" set
// to "dynamic".
void process_geo(qn_asynch_result_t *inner, void *userData) {
    std::unique_ptr<geo_request_t> request(static_cast<geo_request_t *>(userData));
    qn_result_t *objects = qn_asynch_result_get(inner, 0);
    if (objects == nullptr || objects->code != 0) {
        qn_result_t *failed = qn_result_create(objects ? objects->code : QN_RESULT_SERVER_ERROR,
                                               objects ? objects->message : "");
        failed->server_status = objects ? objects->server_status : 0;
        request->outer->set(failed);
        qn_asynch_result_destroy(inner);
        return;
    }
    // The request's list decides the mode, after null ids were dropped: a call whose ids were all
    // null counts as unfiltered.
    const bool filtered = !request->objids.empty();
    std::vector<std::pair<std::string, std::string>> taken;
    for (size_t i = 0; objects->data != nullptr && objects->data[i] != nullptr; ++i) {
        const char *objid = static_cast<const char *>(objects->data[i]->key);
        if (objid == nullptr) continue;
        if (filtered &&
            std::find(request->objids.begin(), request->objids.end(), objid) == request->objids.end())
            continue;
        auto **attributes = static_cast<qn_kv_t **>(objects->data[i]->value);
        // The scan stops at the first decision: a later repeated attribute
        // changes nothing once the object was taken or excluded.
        const char *position = nullptr;
        bool dynamic = false;
        for (size_t a = 0; attributes != nullptr && attributes[a] != nullptr; ++a) {
            const char *name = static_cast<const char *>(attributes[a]->key);
            const char *value = static_cast<const char *>(attributes[a]->value);
            if (name == nullptr || value == nullptr) continue;
            if (std::strcmp(name, "STAT_GEO_POSITION") == 0) {
                position = value;
            } else if (!filtered && std::strcmp(name, "CAM_GEO_CALIBRATION") == 0) {
                // Any other calibration excludes the object, even if its position was already
                // seen. For example, a position followed by "dynamic" is taken at the second
                // attribute, while a position followed by "static" ends the scan with nothing
                // taken.
                if (std::strcmp(value, "dynamic") != 0) break;
                dynamic = true;
            }
            if (position != nullptr && (filtered || dynamic)) {
                taken.emplace_back(objid, position);
                break;
            }
        }
    }
    // Orders by object id, then by position, so the result does not depend on the order of the
    // server's answer. An object listed twice stays in twice.
    std::sort(taken.begin(), taken.end());
    qn_result_t *result = qn_result_create(0, "");
    // When nothing matched, this is a list with just its null slot and the code is still 0, so
    // callers see an empty success, not an error.
    result->data = qn_kv_list_create(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        // The result needs its own copies, because the inner handle that owns the parsed answer is
        // destroyed below.
        result->data[i]->key = copyText(taken[i].first);
        result->data[i]->value = copyText(taken[i].second);
    }
    request->outer->set(result);
    qn_asynch_result_destroy(inner);
}

// A caller value inside the JSON text of an attribute body: escaped for JSON,
// then percent-encoded for the form; the JSON punctuation around it travels as is.
std::string attributeValue(const char *value) {
    // JSON escaping has to come first: a"b becomes a\"b and then a%5C%22b. In the other order the
    // quote would already be %22, go unescaped, and end the JSON string once the server decodes
    // the form.
    return formEncode(jsonEscape(value).c_str());
}

// Writes the pairs and the closing brace; the caller has already written the opening one. A single
// pair NAME, Gate gives "NAME":"Gate"} to be appended after "attributes={".
std::string attributeBody(qn_kv_t **attributes) {
    std::string body;
    for (size_t i = 0; attributes[i] != nullptr; ++i) {
        body += "\"" + attributeValue(static_cast<const char *>(attributes[i]->key)) + "\":\"" +
                attributeValue(static_cast<const char *>(attributes[i]->value)) + "\",";
    }
    // Replaces the comma after the last pair. This relies on at least one pair having been
    // written, which callers check before the call.
    body.back() = '}';
    return body;
}

// An attribute request needs at least one pair; an empty list would turn the
// opening brace into a closing one.
qn_asynch_result_t *refuseEmptyAttributes() {
    qn_asynch_result_t *h = qn_asynch_result_create();
    // The handle is complete before the caller receives it, so a callback registered on it runs at
    // once in the caller's thread, not on the reactor thread.
    h->completion->set(qn_result_create(QN_RESULT_SERVER_ERROR, "No attributes given"));
    return h;
}

// Formats seconds since the epoch in UTC: 86400 gives "1970-01-02_00-00-00". The text has only
// digits, "-" and "_", so it goes into a query without percent-encoding.
std::string utcTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &tm);
    return buffer;
}

}  // namespace

// Returns a reference into the client, valid only while the client exists. Whatever must outlive
// it has to copy the pointer, as the login record does.
const ContextPtr &contextOf(qn_client_t *client) {
    return client->context;
}

std::string formEncode(const char *value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (value == nullptr) return out;
    // Reading the bytes as unsigned keeps c >> 4 within the digit table for values above 0x7F. A
    // space becomes %20, not "+", and a two-byte UTF-8 character becomes two escapes, such as
    // %C3%A9.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::string jsonEscape(const char *value) {
    std::string out;
    if (value == nullptr) return out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
        switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (*p < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", *p);
                    out += buffer;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    return out;
}

// The pointer is read without a lock when a login's first step completes, so set it while no login
// is pending. Null turns the hook off.
void setLoginWipeObserver(void (*observer)(const std::string &, const std::string &)) {
    gLoginWipeObserver = observer;
}

}  // namespace corvane::client

using namespace corvane::client;

extern "C" {

// The configuration is copied into the context and need not outlive the call, but it must not be
// null.
qn_client_t *qn_client_create(const qn_client_config_t *config) {
    auto *client = new qn_client;
    client->context = std::make_shared<qn_client_context>(*config);
    return client;
}

void qn_client_destroy(qn_client_t *client) {
    if (client == nullptr) return;
    // The logout runs on its own: the transfer keeps the context alive until it ends.
    qn_asynch_result_destroy(start(client, PATH_LOGOUT));
    // This drops only the client's own reference. The context, with its pool and cookie share,
    // goes when the last pending login or transfer lets go of it.
    delete client;
}

// Starts the first of two requests and returns the outer handle, which completes only after the
// second. Name and password are copied, so the caller may release them on return.
qn_asynch_result_t *qn_client_login(qn_client_t *client, const char *name, const char *password) {
    qn_asynch_result_t *outer = qn_asynch_result_create();
    qn_asynch_result_t *inner = qn_asynch_result_create();
    auto *info =
        new login_info_t{contextOf(client), outer->completion, name ? name : "", password ? password : ""};
    // The callback is registered before the request starts, so the inner handle cannot complete
    // without it.
    qn_asynch_result_set_callback(inner, process_login_info, info);
    perform_request(inner, contextOf(client), PATH_LOGIN_INFO, "");
    return outer;
}

qn_asynch_result_t *qn_client_get_roles(qn_client_t *client) {
    return start(client, PATH_GET_ROLES);
}

qn_asynch_result_t *qn_client_get_sets(qn_client_t *client, const char *roleid) {
    std::string path = PATH_GET_SETS;
    // Null leaves the parameter out, while an empty string still sends "&roleid=".
    if (roleid != nullptr) path += "&roleid=" + formEncode(roleid);
    return start(client, path);
}

qn_asynch_result_t *qn_client_get_resource_tree(qn_client_t *client, const char *roleid) {
    std::string path = PATH_GET_RESOURCE_TREE;
    if (roleid != nullptr) path += "?roleid=" + formEncode(roleid);
    return start(client, path);
}

qn_asynch_result_t *qn_client_get_objects(qn_client_t *client, const char *setid, uint8_t *busy) {
    if (busy != nullptr) {
        // This is only a snapshot: another thread may take the last transfer handle before start()
        // asks for one, and the call then waits as it does without busy.
        if (contextOf(client)->pool->exhausted()) {
            *busy = 1;
            return nullptr;
        }
        *busy = 0;
    }
    std::string path = PATH_GET_OBJECTS;
    if (setid != nullptr) path += "&setid=" + formEncode(setid);
    return start(client, path);
}

qn_asynch_result_t *qn_client_get_users(qn_client_t *client) {
    return start(client, PATH_GET_USERS);
}

qn_asynch_result_t *qn_client_get_server_info(qn_client_t *client) {
    return start(client, PATH_GET_SERVER_INFO);
}

qn_asynch_result_t *qn_client_get_events(qn_client_t *client, const char *roleid, const char *filter) {
    std::string path = std::string(PATH_GET_EVENTS) + "?";
    if (roleid != nullptr) path += "role_id=" + formEncode(roleid);
    if (filter != nullptr) path += "&filter=" + formEncode(filter);
    return start(client, path);
}

qn_asynch_result_t *qn_client_get_media_url(qn_client_t *client, const char *objid, const char *audioobjid,
                                            int64_t time_start, int64_t time_end, const char *transcode,
                                            const char *dimensions, int analytics) {
    // Both ends are needed for an archive stream. A start of 86400 with an end of 0 asks for
    // "live", and neither time is sent.
    bool archive = time_start != 0 && time_end != 0;
    std::string path =
        std::string(PATH_AUTH_MGR) + "?return=mediastreamauth&streamtype=" + (archive ? "archive" : "live");
    path += "&objid=" + formEncode(objid);
    if (audioobjid != nullptr) path += "&audioobjid=" + formEncode(audioobjid);
    if (archive) {
        path += "&time_start=" + utcTime(time_start);
        path += "&time_end=" + utcTime(time_end);
    }
    if (transcode != nullptr) path += "&transcode=" + formEncode(transcode);
    if (dimensions != nullptr) path += "&dimensions=" + formEncode(dimensions);
    if (analytics != 0) path += "&analytics=" + std::to_string(analytics);
    return start(client, path);
}

qn_asynch_result_t *qn_client_get_snapshot(qn_client_t *client, const char *objid, int64_t ts, int full_size,
                                           int metadata) {
    std::string path = std::string(PATH_GET_SNAPSHOT) + "?objid=" + formEncode(objid);
    if (ts != 0) path += "&ts=" + std::to_string(ts);
    // "metadata" and "downscale" are flags without a value. With objid 7 and zero for the rest,
    // the path is "/api/snapshot?objid=7&downscale", so full size has to be asked for.
    if (metadata != 0) path += "&metadata";
    if (full_size == 0) path += "&downscale";
    return start(client, path);
}

qn_asynch_result_t *qn_client_perform_ptz_command(qn_client_t *client, const char *dev, const char *mode,
                                                  const char *command) {
    // The command element travels percent-encoded inside "data"; every
    // caller value is encoded so that none can close the element or add a
    // parameter of its own.
    std::string path = std::string(PATH_SEND_PTZ_COMMAND) +
                       "?data=%3CPTZ_Command%3Edo.ptz?dev=" + formEncode(dev) +
                       "%26mode=" + formEncode(mode) + "%26" + formEncode(command) + "%3C/PTZ_Command%3E";
    return start(client, path);
}

qn_asynch_result_t *qn_client_submit_action(qn_client_t *client, int eventid, const char *action,
                                            const char *roleid, const char *body) {
    // Event 42 with action "ack" and role 3 gives ".../event/42/do-action/ack?roleid=3". The body
    // is passed on as it is, so the caller must have form-encoded it.
    std::string path = std::string(PATH_EVENT) + "/" + std::to_string(eventid) + "/do-action/" +
                       formEncode(action) + "?roleid=" + formEncode(roleid);
    return start(client, path, body != nullptr ? body : "");
}

qn_asynch_result_t *qn_client_set_object_attrs(qn_client_t *client, const char *objid, qn_kv_t **attributes) {
    if (attributes == nullptr || attributes[0] == nullptr) return refuseEmptyAttributes();
    std::string body = "obj=" + formEncode(objid) + "&attributes={" + attributeBody(attributes);
    return start(client, PATH_SET_OBJECT_ATTRS, body);
}

qn_asynch_result_t *qn_client_add_object(qn_client_t *client, qn_kv_t **attributes) {
    if (attributes == nullptr || attributes[0] == nullptr) return refuseEmptyAttributes();
    std::string body = "type=camera&attributes={" + attributeBody(attributes);
    return start(client, PATH_ADD_OBJECT, body);
}

qn_asynch_result_t *qn_client_register_device(qn_client_t *client, const char *hwid, const char *name,
                                              const char *phone, const char *media_format) {
    // Written out by hand because the model and frame rates are fixed. A null argument is sent as
    // an empty string, since both encoders return empty text for null.
    std::string body = "type=camera&attributes={\"MEDIA_FORMAT\":\"" + attributeValue(media_format) +
                       "\",\"CAMERAMODEL\":\"Tolvo\",\"NAME\":\"" + attributeValue(name) + "\",\"HWID\":\"" +
                       attributeValue(hwid) + "\",\"TELEPHONE_NUMBER\":\"" + attributeValue(phone) +
                       "\",\"FRAMERATE\":\"30\",\"ARCFRAMERATE\":\"30\"}";
    return start(client, PATH_ADD_OBJECT, body);
}

qn_asynch_result_t *qn_client_submit_event_action(qn_client_t *client, const char *action,
                                                  const char *eventid) {
    // The action is a plain form field and needs percent-encoding only; the event id sits inside
    // JSON text and so goes through both encodings.
    std::string body = "name=" + formEncode(action) + "&parameters={\"eventid\":\"" +
                       attributeValue(eventid) + "\"}&properties={}";
    // The server's action interface declares its form body as text.
    return start(client, PATH_SUBMIT_ACTION, body, "application/text;charset=UTF-8");
}

// Fetches all objects, as qn_client_get_objects does without a set, and leaves the selection to
// process_geo. The ids therefore reduce the result, not the size of the server's answer.
qn_asynch_result_t *qn_client_get_geo(qn_client_t *client, const char **objids, size_t count) {
    qn_asynch_result_t *outer = qn_asynch_result_create();
    qn_asynch_result_t *inner = qn_asynch_result_create();
    auto *request = new geo_request_t{outer->completion, {}};
    for (size_t i = 0; i < count; ++i)
        if (objids[i] != nullptr) request->objids.emplace_back(objids[i]);
    qn_asynch_result_set_callback(inner, process_geo, request);
    perform_request(inner, contextOf(client), PATH_GET_OBJECTS, "");
    return outer;
}

}  // extern "C"
