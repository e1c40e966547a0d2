// Turns a server answer into a result record: checks the server's status,
// recognises the request by its path in the effective URL, and builds the
// key/value data of that request kind.
#include "client/qn_client_internal.h"
#include "client/qn_json.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace corvane::client {

namespace {

constexpr int32_t kServerError = QN_RESULT_SERVER_ERROR;

// Bodies quoted in error messages are cut here so that a huge answer does not
// become a huge message.
constexpr size_t kQuotedBodyLimit = 2048;

std::string quoted(const std::string &body) {
    // A longer body yields 2051 characters: the first 2048 and three dots.
    if (body.size() <= kQuotedBodyLimit) return body;
    return body.substr(0, kQuotedBodyLimit) + "...";
}

// Owns the parsed tree for the length of one parse. Every text that goes into a result is copied,
// so the tree can be destroyed while the result lives on.
struct JsonTree {
    qn_json_t *root = nullptr;
    ~JsonTree() {
        if (root != nullptr) qn_json_destroy(root);
    }
};

// Thrown inside the builders when the answer lacks a required part; the
// parse turns it into code 10100 with this text.
struct ShapeError {
    std::string message;
};

// A growing list of pairs turned into a qn_kv list at the end; owns its
// blocks until then, so an error half-way leaks nothing.
class ListBuilder {
  public:
    ListBuilder() = default;
    // A copy would hold the same pointers, and both destructors would free them.
    ListBuilder(const ListBuilder &) = delete;
    ListBuilder &operator=(const ListBuilder &) = delete;
    // Frees what was added but not released. A value that is itself a list is freed with all its
    // contents, because qn_free runs the destructor stored with the block.
    ~ListBuilder() {
        for (auto &[k, v] : pairs_) {
            qn_free(k);
            qn_free(v);
        }
    }
    // Takes ownership of both blocks, which must come from qn_malloc. A null key is allowed, as
    // mediaUrl uses one.
    void add(void *key, void *value) { pairs_.emplace_back(key, value); }
    void addText(const std::string &key, const std::string &value) { add(copyText(key), copyText(value)); }
    size_t size() const { return pairs_.size(); }
    qn_kv_t **release() {
        // The new list already has one empty entry per pair, so only the pointers move. An empty
        // builder gives a list holding just its null end mark, not a null pointer.
        qn_kv_t **list = qn_kv_list_create(pairs_.size());
        for (size_t i = 0; i < pairs_.size(); ++i) {
            list[i]->key = pairs_[i].first;
            list[i]->value = pairs_[i].second;
        }
        // Ownership has passed to the list; pairs left here would be freed a second time by the
        // destructor.
        pairs_.clear();
        return list;
    }

  private:
    std::vector<std::pair<void *, void *>> pairs_;
};

// The member's text; empty when absent or not a text.
std::string text(const qn_json_t *item, const char *name) {
    // A null item is fine: the lookup and the getter both pass null on, so a missing parent also
    // ends as empty text.
    const char *s = qn_json_get_string(qn_json_get_object_item(item, name));
    return s != nullptr ? s : "";
}

const qn_json_t *requireType(const qn_json_t *parent, const char *name, int type, const char *what) {
    const qn_json_t *item = qn_json_get_object_item(parent, name);
    // An absent member has type -1, which equals no QN_JSON_ value, so absent and wrongly typed
    // members raise the same error. The returned node still belongs to the tree.
    if (qn_json_get_type(item) != type) throw ShapeError{std::string("Unexpected answer: ") + what};
    return item;
}

std::string requireText(const qn_json_t *parent, const char *name, const char *what) {
    const char *s = qn_json_get_string(qn_json_get_object_item(parent, name));
    // Unlike text(), a missing or non-text member stops the whole parse here. An empty string is
    // still accepted.
    if (s == nullptr) throw ShapeError{std::string("Unexpected answer: ") + what};
    return s;
}

// Attributes of one object: its "attributes" members in order, then exactly
// the five fixed top-level members.
qn_kv_t **attributeList(const qn_json_t *object) {
    const qn_json_t *attributes =
        requireType(object, "attributes", QN_JSON_OBJECT, "object without attributes");
    ListBuilder list;
    for (const qn_json_t *a = qn_json_child(attributes); a != nullptr; a = qn_json_next(a)) {
        const char *value = qn_json_get_string(a);
        // An attribute that is not a text keeps its name and gets an empty value, so it is not
        // lost from the list.
        list.addText(qn_json_get_name(a), value != nullptr ? value : "");
    }
    // These are added even when the object lacks them, with empty text, so a reader can count on
    // finding all five at the end of the list.
    for (const char *name : {"otype", "subtype", "protected", "permission", "credentials"})
        list.addText(name, text(object, name));
    return list.release();
}

// Builds pairs of obj and name from the "list" array. One bad element throws, and the builder then
// frees the pairs gathered so far, so the caller gets a full list or none. The what argument only
// labels the log line.
qn_kv_t **nameList(const qn_json_t *root, const char *what) {
    const qn_json_t *array = requireType(root, "list", QN_JSON_ARRAY, "no list");
    ListBuilder list;
    for (const qn_json_t *e = qn_json_child(array); e != nullptr; e = qn_json_next(e))
        list.addText(requireText(e, "obj", "list element without obj"),
                     requireText(e, "name", "list element without name"));
    log(LOG_STDERR, "%s size=%d\n", what, static_cast<int>(list.size()));
    return list.release();
}

// Same array as in nameList, but each value is a nested list: obj leads to the attribute list of
// that object.
qn_kv_t **objectList(const qn_json_t *root) {
    const qn_json_t *array = requireType(root, "list", QN_JSON_ARRAY, "no list");
    ListBuilder list;
    for (const qn_json_t *e = qn_json_child(array); e != nullptr; e = qn_json_next(e)) {
        std::string obj = requireText(e, "obj", "object without obj");
        qn_kv_t **attributes = attributeList(e);  // may throw: nothing allocated for this pair yet
        list.add(copyText(obj), attributes);
    }
    log(LOG_STDERR, "objects size=%d\n", static_cast<int>(list.size()));
    return list.release();
}

// Builds nested lists: each role's obj leads to an entry with name and description. Only the role
// asked for also gets "sets" (set obj to name and members) and "objects" (object obj to
// attributes). All four sections must be present, even if no role matches.
qn_kv_t **resourceTree(const qn_json_t *root) {
    const qn_json_t *roles = requireType(root, "roles", QN_JSON_OBJECT, "no roles");
    const qn_json_t *role = requireType(root, "role", QN_JSON_OBJECT, "no role");
    const qn_json_t *sets = requireType(root, "sets", QN_JSON_OBJECT, "no sets");
    const qn_json_t *objects = requireType(root, "objects", QN_JSON_OBJECT, "no objects");
    // Empty when the role has no text obj; then only a role whose own obj is empty could match
    // below.
    std::string askedRole = text(role, "obj");

    ListBuilder tree;
    for (const qn_json_t *r = qn_json_child(roles); r != nullptr; r = qn_json_next(r)) {
        std::string obj = requireText(r, "obj", "role without obj");
        ListBuilder entry;
        entry.addText("name", text(r, "name"));
        entry.addText("description", text(r, "description"));
        if (obj == askedRole) {
            ListBuilder setList;
            for (const qn_json_t *s = qn_json_child(sets); s != nullptr; s = qn_json_next(s)) {
                std::string setObj = requireText(s, "obj", "set without obj");
                const qn_json_t *members = requireType(s, "objects", QN_JSON_ARRAY, "set without objects");
                ListBuilder memberList;
                for (const qn_json_t *m = qn_json_child(members); m != nullptr; m = qn_json_next(m)) {
                    const char *id = qn_json_get_string(m);
                    std::string objid = id != nullptr ? id : "";
                    // The members of "objects" are looked up by id. An id that is not described
                    // there gives null, and text() turns that into an empty name, so the member is
                    // still listed.
                    const qn_json_t *described = qn_json_get_object_item(objects, objid.c_str());
                    // Here the name is the key and the id the value, the reverse of nameList.
                    memberList.addText(text(described, "name"), objid);
                }
                ListBuilder set;
                set.addText("name", text(s, "name"));
                // The inner list becomes the value of the outer pair, so destroying the outermost
                // list frees every level.
                set.add(copyText("objects"), memberList.release());
                setList.add(copyText(setObj), set.release());
            }
            entry.add(copyText("sets"), setList.release());

            ListBuilder objectMap;
            for (const qn_json_t *o = qn_json_child(objects); o != nullptr; o = qn_json_next(o)) {
                std::string objObj = requireText(o, "obj", "object without obj");
                // Built before the key is copied, so a throw for missing attributes leaves no
                // block without an owner.
                qn_kv_t **attributes = attributeList(o);
                objectMap.add(copyText(objObj), attributes);
            }
            log(LOG_STDERR, "sets size=%d\n", static_cast<int>(setList.size()));
            log(LOG_STDERR, "objects size=%d\n", static_cast<int>(objectMap.size()));
            entry.add(copyText("objects"), objectMap.release());
        }
        tree.add(copyText(obj), entry.release());
    }
    log(LOG_STDERR, "roles size=%d\n", static_cast<int>(tree.size()));
    return tree.release();
}

// JSON numbers are doubles; clamp before converting so that absurd values
// give absurd but defined results.
int64_t wholeNumber(const qn_json_t *item) {
    // Anything that is not a number reads as 0.0 and so gives 0; a fraction is cut off toward
    // zero.
    double v = qn_json_get_double(item);
    if (!(v == v)) return 0;  // NaN
    // Fits well inside int64_t, whose limit is about 9.22e18. The difference of two clamped values
    // is at most 8e18, so the subtraction in eventLength cannot overflow either.
    constexpr double kLimit = 4.0e18;
    if (v > kLimit) return static_cast<int64_t>(kLimit);
    if (v < -kLimit) return static_cast<int64_t>(-kLimit);
    return static_cast<int64_t>(v);
}

// Formats a member holding milliseconds since the epoch in the local time zone of the process. An
// absent or non-number member gives empty text rather than a date in 1970.
std::string localTime(const qn_json_t *event, const char *name) {
    const qn_json_t *item = qn_json_get_object_item(event, name);
    if (qn_json_get_type(item) != QN_JSON_NUMBER) return "";
    // Whole seconds only: 5999 ms becomes 5.
    time_t seconds = static_cast<time_t>(wholeNumber(item) / 1000);
    struct tm tm {};
    if (localtime_r(&seconds, &tm) == nullptr) return "";
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
    return buffer;
}

// Span between "from" and "to" as HH:MM:SS. From 1000 to 3726000 is 3725000 ms, so 3725 s: 1 hour,
// 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds give 01:02:05.
std::string eventLength(const qn_json_t *event) {
    const qn_json_t *from = qn_json_get_object_item(event, "from");
    const qn_json_t *to = qn_json_get_object_item(event, "to");
    // A missing end counts as zero length, unlike a span out of range, which gives empty text
    // below.
    if (qn_json_get_type(from) != QN_JSON_NUMBER || qn_json_get_type(to) != QN_JSON_NUMBER) return "00:00:00";
    int64_t spanMs = wholeNumber(to) - wholeNumber(from);
    // Division cuts toward zero, so a span of -500 ms becomes 0 and still prints as 00:00:00.
    int64_t seconds = spanMs / 1000;
    // Two digits for hours: a span of 100 hours or more (or a negative one) has no text.
    if (seconds < 0 || seconds / 3600 > 99) return "";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return buffer;
}

// Joins the tag numbers with commas: [3, 7] gives "3,7". An element that is not a number counts as
// 0, and a missing array gives empty text.
std::string tagList(const qn_json_t *event) {
    const qn_json_t *tags = qn_json_get_object_item(event, "tagList");
    if (qn_json_get_type(tags) != QN_JSON_ARRAY) return "";
    std::string joined;
    for (const qn_json_t *t = qn_json_child(tags); t != nullptr; t = qn_json_next(t)) {
        if (!joined.empty()) joined += ",";
        joined += std::to_string(qn_json_get_int(t));
    }
    return joined;
}

// The root itself is the array here, which parseResponse has checked before the call. Each event
// becomes a pair of a binary id and a list of text fields.
qn_kv_t **eventList(const qn_json_t *root) {
    ListBuilder events;
    for (const qn_json_t *e = qn_json_child(root); e != nullptr; e = qn_json_next(e)) {
        const qn_json_t *idItem = qn_json_get_object_item(e, "eventId");
        const char *idText = qn_json_get_string(idItem);
        // Thrown before the key is allocated, so nothing is left without an owner. An eventId sent
        // as a JSON number also ends here, since only texts are accepted.
        if (idText == nullptr) throw ShapeError{"Unexpected answer: event without eventId"};
        // The key is a uint32_t in its own block, not text, so readers must cast it and not print
        // it as a string. For "42" the key holds the number 42, while the eventId field keeps the
        // text.
        auto *key = static_cast<uint32_t *>(qn_malloc(sizeof(uint32_t), nullptr));
        *key = static_cast<uint32_t>(std::strtoul(idText, nullptr, 10));

        ListBuilder fields;
        fields.addText("eventId", idText);
        fields.addText("message", text(e, "message"));
        fields.addText("note", text(e, "note"));
        fields.addText("bgColor", text(e, "bgColor"));
        fields.addText("from", localTime(e, "from"));
        fields.addText("when", localTime(e, "when"));
        fields.addText("to", localTime(e, "to"));
        // Without an "object" member the inner lookup gives null, and the field is empty.
        fields.addText("objId", text(qn_json_get_object_item(e, "object"), "objId"));
        fields.addText("length", eventLength(e));
        fields.addText("tagList", tagList(e));
        events.add(key, fields.release());
    }
    return events.release();
}

// Gives a single pair with a null key and the address as value, so a reader takes the first entry
// and does not search by key.
qn_kv_t **mediaUrl(const qn_json_t *root) {
    const qn_json_t *result = requireType(root, "result", QN_JSON_OBJECT, "no result");
    std::string url = requireText(result, "url", "no url");
    // The member's presence decides, not its type: with authid "7" the address gains
    // &authorizationid=7, and a non-text authid leaves the parameter empty.
    if (qn_json_get_object_item(result, "authid") != nullptr)
        url += "&authorizationid=" + text(result, "authid");
    ListBuilder list;
    list.add(nullptr, copyText(url));
    return list.release();
}

// Gives one pair: the key is the byte count as an int32_t and the value is the raw body. The body
// may hold zero bytes and gets no end mark, so the count is the only way to know its length.
qn_kv_t **snapshot(const std::string &body) {
    auto *size = static_cast<int32_t *>(qn_malloc(sizeof(int32_t), nullptr));
    *size = static_cast<int32_t>(body.size());
    auto *bytes = static_cast<char *>(qn_malloc(body.size(), nullptr));
    std::memcpy(bytes, body.data(), body.size());
    ListBuilder list;
    list.add(size, bytes);
    return list.release();
}

// Accepts the new id as a number or as decimal text and writes it back in plain decimal, so "007"
// becomes "7". With neither form it returns null: the result then has no data but no error either.
qn_kv_t **newObject(const qn_json_t *root) {
    const qn_json_t *obj = qn_json_get_object_item(root, "obj");
    long long id = 0;
    if (qn_json_get_type(obj) == QN_JSON_NUMBER)
        id = wholeNumber(obj);
    else if (const char *s = qn_json_get_string(obj))
        id = std::strtoll(s, nullptr, 10);
    else
        return nullptr;
    ListBuilder list;
    list.addText("objid", std::to_string(id));
    return list.release();
}

// Copies the members of section.info in their order; a value that is not a text becomes empty.
qn_kv_t **serverInfo(const qn_json_t *root) {
    const qn_json_t *section = requireType(root, "section", QN_JSON_OBJECT, "no section");
    const qn_json_t *info = requireType(section, "info", QN_JSON_OBJECT, "no info");
    ListBuilder list;
    for (const qn_json_t *m = qn_json_child(info); m != nullptr; m = qn_json_next(m)) {
        const char *value = qn_json_get_string(m);
        list.addText(qn_json_get_name(m), value != nullptr ? value : "");
    }
    log(LOG_STDERR, "info size=%d\n", static_cast<int>(list.size()));
    return list.release();
}

// What a request asked for, as seen from its URL. None leaves the result untouched, and NameList
// serves both sets and roles, which share one answer shape.
enum class Kind {
    None,
    LoginInfo,
    Login,
    ResourceTree,
    Objects,
    NameList,
    Events,
    MediaUrl,
    Snapshot,
    NewObject,
    Ptz,
    EventAction,
    Users,
    ServerInfo
};

Kind recognise(const char *url) {
    // Order matters: the event-list path begins with the single-event path,
    // and all object lists share one path with different queries.
    const std::pair<const char *, Kind> table[] = {
        {PATH_LOGIN_INFO, Kind::LoginInfo},
        {PATH_LOGIN, Kind::Login},
        {PATH_GET_RESOURCE_TREE, Kind::ResourceTree},
        {PATH_GET_OBJECTS, Kind::Objects},
        {PATH_GET_SETS, Kind::NameList},
        {PATH_GET_ROLES, Kind::NameList},
        {PATH_GET_EVENTS, Kind::Events},
        {PATH_AUTH_MGR, Kind::MediaUrl},
        {PATH_GET_SNAPSHOT, Kind::Snapshot},
        {PATH_ADD_OBJECT, Kind::NewObject},
        {PATH_SEND_PTZ_COMMAND, Kind::Ptz},
        {PATH_EVENT, Kind::EventAction},
        {PATH_GET_USERS, Kind::Users},
        {PATH_GET_SERVER_INFO, Kind::ServerInfo},
    };
    // The path may stand anywhere in the URL, and the first hit wins, so a new path that contains
    // another one must go above it.
    for (const auto &[path, kind] : table)
        if (std::strstr(url, path) != nullptr) return kind;
    return Kind::None;
}

// Kinds whose answer must be JSON; parseResponse reports anything else as an error with the body
// quoted. Login and NewObject also accept other content, and the remaining kinds work on the raw
// body.
bool readsJson(Kind kind) {
    switch (kind) {
        case Kind::LoginInfo:
        case Kind::ResourceTree:
        case Kind::Objects:
        case Kind::NameList:
        case Kind::Events:
        case Kind::MediaUrl:
        case Kind::ServerInfo:
        case Kind::Users:
            return true;
        default:
            return false;
    }
}

// The URL for the diagnostic line, without the session token's value.
std::string withoutToken(const std::string &url) {
    std::string out = url;
    for (size_t pos = 0; (pos = out.find("token=", pos)) != std::string::npos;) {
        // Only a whole parameter name counts: in "mytoken=abc" the character before the match is
        // y, so the search moves on.
        if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') {
            pos += 6;
            continue;
        }
        size_t end = out.find('&', pos);
        // Removes the value but keeps the name: in "?token=abc&id=5" pos is 1 and end is 10, so 3
        // characters go from index 7, leaving "?token=&id=5".
        out.erase(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
        pos += 6;
    }
    return out;
}

}  // namespace

// Fills an existing result. The status is checked first, then the request kind, then the content
// the kind needs, and only then is a builder run. On success only data is set; code and message
// stay as the caller made them.
void parseResponse(qn_result_t *result, const char *url, const char *contentType, long httpStatus,
                   const std::string &body) {
    if (url == nullptr || *url == '\0') {
        log(LOG_STDERR, "URL is empty\n");
        return;
    }
    log(LOG_STDERR, "URL: %s Content-Type: %s\n", withoutToken(url).c_str(), contentType ? contentType : "");

    JsonTree json;
    bool isJson = contentType != nullptr && std::strstr(contentType, "json") != nullptr;
    if (isJson) {
        json.root = qn_json_parse(body.c_str());
        if (json.root == nullptr) {
            qn_result_set_error(result, kServerError, "JSON parse failed: %s", quoted(body).c_str());
            return;
        }
        const qn_json_t *code = qn_json_get_object_item(json.root, "code");
        // A JSON answer is judged by its own code member. An answer without one passes, as does an
        // array at the root, where the lookup gives null. A code that is not a number reads as 0
        // and counts as an error.
        if (code != nullptr && qn_json_get_int(code) != 200) {
            // Server text is passed as an argument, not as the format, so percent signs in it are
            // harmless. Without an "error" member the message is empty.
            qn_result_set_error(result, kServerError, "%s", text(json.root, "error").c_str());
            // qn_result_set_error sets only code and message, so the server's own status is stored
            // separately.
            result->server_status = qn_json_get_int(code);
            return;
        }
    } else if (httpStatus >= 400) {
        // An error page is never an answer, whatever the request was.
        qn_result_set_error(result, kServerError, "HTTP error %ld: %s", httpStatus, quoted(body).c_str());
        result->server_status = static_cast<int32_t>(httpStatus);
        return;
    }

    Kind kind = recognise(url);
    if (kind == Kind::None) return;
    if (readsJson(kind) && !isJson) {
        qn_result_set_error(result, kServerError, "Could not parse returned data. Is it valid JSON?: %s",
                            quoted(body).c_str());
        return;
    }
    // Events arrive as an array at the root; an object here means the server is reporting a
    // failure, whose text is used if given.
    if (kind == Kind::Events && qn_json_get_type(json.root) != QN_JSON_ARRAY) {
        const char *error = qn_json_get_string(qn_json_get_object_item(json.root, "error"));
        qn_result_set_error(result, kServerError, "%s", error != nullptr ? error : "Fail to get events");
        return;
    }
    if ((kind == Kind::Snapshot || kind == Kind::NewObject) && body.empty()) {
        qn_result_set_error(result, kServerError, "Server return no data");
        return;
    }

    // A builder either returns a finished list or throws, so data is never set to a partial list.
    // Only ShapeError is caught here; std::bad_alloc from an allocation goes on to the caller.
    try {
        switch (kind) {
            case Kind::LoginInfo: {
                const qn_json_t *info = requireType(json.root, "loginInfo", QN_JSON_OBJECT, "no loginInfo");
                ListBuilder list;
                list.addText("encryptionKey", requireText(info, "encryptionKey", "no encryptionKey"));
                result->data = list.release();
                break;
            }
            // The role comes from info.role.obj if that member exists, otherwise from
            // DEFAULT_ROLE. An obj that is not a text gives an empty role without trying the
            // second place, and a non-JSON answer gives an empty role too.
            case Kind::Login: {
                std::string role;
                if (json.root != nullptr) {
                    const qn_json_t *obj = qn_json_get_object_item(
                        qn_json_get_object_item(qn_json_get_object_item(json.root, "info"), "role"), "obj");
                    if (obj != nullptr) {
                        const char *s = qn_json_get_string(obj);
                        role = s != nullptr ? s : "";
                    } else {
                        role = text(json.root, "DEFAULT_ROLE");
                    }
                }
                ListBuilder list;
                list.addText("DEFAULT_ROLE", role);
                result->data = list.release();
                break;
            }
            case Kind::ResourceTree:
                result->data = resourceTree(json.root);
                break;
            case Kind::Objects:
                result->data = objectList(json.root);
                break;
            case Kind::NameList:
                // Both paths map to one kind, so the URL is searched again to pick the log label.
                result->data = nameList(json.root, std::strstr(url, PATH_GET_SETS) ? "sets" : "roles");
                break;
            case Kind::Events:
                result->data = eventList(json.root);
                break;
            case Kind::MediaUrl:
                result->data = mediaUrl(json.root);
                break;
            case Kind::Snapshot:
                result->data = snapshot(body);
                break;
            case Kind::NewObject:
                // A non-JSON answer is accepted here and leaves the result without data.
                if (json.root != nullptr) result->data = newObject(json.root);
                break;
            case Kind::Ptz:
                log(LOG_STDERR, "PTZ data: %s\n", body.c_str());
                break;
            case Kind::EventAction:
                log(LOG_STDERR, "event do-action: %s\n", body.c_str());
                break;
            case Kind::Users:
                log(LOG_STDERR, "Users info: %s\n", body.c_str());
                break;
            case Kind::ServerInfo:
                result->data = serverInfo(json.root);
                break;
            case Kind::None:
                break;
        }
    } catch (const ShapeError &e) {
        qn_result_set_error(result, kServerError, "%s", e.message.c_str());
    }
}

void QN_Client_Result_Handler::parse(qn_result_t *result) {
    // Both strings belong to the curl handle and must not be freed here. They start as null
    // because curl may have nothing to give, such as no Content-Type header; parseResponse accepts
    // null for either.
    char *url = nullptr;
    char *contentType = nullptr;
    long status = 0;
    curl_easy_getinfo(easy(), CURLINFO_EFFECTIVE_URL, &url);
    curl_easy_getinfo(easy(), CURLINFO_CONTENT_TYPE, &contentType);
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    parseResponse(result, url, contentType, status, body_);
}

}  // namespace corvane::client
