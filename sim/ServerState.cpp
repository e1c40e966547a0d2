/*
 * Answers the HTTP requests of a simulated camera server out of one in-memory scenario. The handle
 * method routes by path: banners, presence text, logo, object management and motion JPEG are
 * dispatched without a session lookup there, while the other interfaces first resolve a token to a
 * user. A client must call getLoginInfo for a token and a key, then login with a digest over that
 * key, before its token counts. What a user may touch follows from roles to sets to objects, read
 * afresh from the scenario, which setAttributes and addObject change while the server runs. Stream
 * permissions issued by authorizationManager are kept as grants, and findGrant looks them up by
 * identifier until they expire.
 */
#include "ServerState.h"

#include "Json.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>
#include <stdexcept>

namespace corvane::sim {

namespace {

// Bounds the queue of issued tokens, not just the unused ones: a token stays queued after its
// login and is dropped when its turn comes.
constexpr size_t kMaxPendingLogins = 10000;
constexpr size_t kMaxGrants = 10000;

// Two lower-case digits per byte, high half first: byte 0xA7 becomes "a7", so randomHex(16) gives
// 32 characters. Throws when the generator fails, so that no predictable token or key is handed
// out.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a digest was right. It needs equal lengths, hence the size test before it.
bool equalSecrets(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes over the tree, adds the "code" member after those of the caller and frees the tree once it
// is printed. Callers therefore must not add a "code" of their own.
HttpReply jsonOk(JsonPtr root) {
    cJSON_AddNumberToObject(root.get(), "code", 200);
    return HttpReply::json(200, printJson(root.get()));
}

// The status goes both into the HTTP status and into the JSON error, so the two cannot differ.
HttpReply jsonFail(unsigned status, const std::string &message) {
    return HttpReply::json(status, jsonError(static_cast<int>(status), message));
}

// The returned item has no owner yet: the caller must attach it to a tree, which then frees it.
// The attributes go into an object of their own, in the order the scenario holds them.
cJSON *objectJson(const ScenarioObject &object) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "obj", object.obj.c_str());
    cJSON_AddStringToObject(item, "name", object.name().c_str());
    cJSON_AddStringToObject(item, "otype", object.otype.c_str());
    cJSON_AddStringToObject(item, "subtype", object.subtype.c_str());
    cJSON_AddStringToObject(item, "protected", object.protectedFlag.c_str());
    cJSON_AddStringToObject(item, "permission", object.permission.c_str());
    cJSON_AddStringToObject(item, "credentials", object.credentials.c_str());
    cJSON *attributes = cJSON_AddObjectToObject(item, "attributes");
    for (const auto &[key, value] : object.attributes)
        cJSON_AddStringToObject(attributes, key.c_str(), value.c_str());
    return item;
}

// "2026-12-15_02-00-00" (UTC) to seconds since the epoch.
std::optional<int64_t> parseMediaTime(const std::string &text) {
    tm t{};
    char rest = 0;
    // The seventh conversion catches trailing text: a clean time fills exactly six fields, while
    // "2026-12-15_02-00-00Z" fills seven and is refused, as is a time that breaks off early.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d_%2d-%2d-%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &rest) != 6) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds. The day is checked against 31 whatever the month,
    // and timegm carries an excess over: 31 April counts as 1 May.
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60 || t.tm_year < 1970) {
        return std::nullopt;
    }
    // The tm structure counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11.
    // The range test above works on the values as written and must stay before this. timegm reads
    // the fields as UTC whatever the local time zone: the example above gives 1797300000.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t));
}

// "W,H" (the form of the description's x-dimensions line) or "WxH": two
// decimal numbers. Sizes outside 64x48 to 4096x4096 are clamped into it and
// odd ones rounded down to even (a transcoder picks the nearest size it can
// encode); anything else is no size at all.
std::optional<std::pair<unsigned, unsigned>> parseDimensions(const std::string &text) {
    // The split is at the first separator. A second one ends up in the height and fails the digit
    // test there, so "640x480x2" is no size.
    const size_t comma = text.find_first_of(",x");
    if (comma == std::string::npos) return std::nullopt;
    // Digits only, so signs and blanks are refused. The limit of six digits also keeps std::stoul
    // from throwing on a number too large for it.
    auto number = [](const std::string &digits) -> std::optional<unsigned long> {
        if (digits.empty() || digits.size() > 6) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        return std::stoul(digits);
    };
    auto width = number(text.substr(0, comma));
    auto height = number(text.substr(comma + 1));
    if (!width || !height) return std::nullopt;
    // Clamps first, then clears the lowest bit: 641 becomes 640, 10 as a width becomes 64 and 5000
    // becomes 4096. The limits passed in are even, so rounding down cannot leave the range.
    auto fit = [](unsigned long value, unsigned long low, unsigned long high) {
        return static_cast<unsigned>(std::clamp(value, low, high) & ~1UL);
    };
    return std::make_pair(fit(*width, 64, 4096), fit(*height, 48, 4096));
}
}  // namespace

// Sets up what the scenario implies before the first request: a head for each object with PTZ
// limits, then the past events, then the running event generation.
ServerState::ServerState(boost::asio::io_context &io, Scenario scenario)
    : io_(io), scenario_(std::move(scenario)), generationTimer_(io) {
    for (const auto &object : scenario_.objects) {
        if (object.ptz) {
            PtzHead head;
            // The zoom starts at the object's own lower limit, which the scenario may set to
            // something other than the usual 1.0.
            head.position.zoom = object.ptz->zoomMin;
            heads_[object.obj] = head;
        }
    }
    const auto &gen = scenario_.events;
    const int64_t now = nowMs();
    // The divisor is one more than the count, so no event falls on either end of the hour. With
    // three events the step is 900 seconds and they lie 45, 30 and 15 minutes back.
    for (unsigned i = 0; i < gen.initialEvents; ++i) {
        // Spread over the last hour, oldest first, so identifiers follow time.
        generateEvent(now - 3600 * 1000 +
                      static_cast<int64_t>(i + 1) * 3600 * 1000 / (gen.initialEvents + 1));
    }
    // Comes after the loop, so the past events are created before generation at the configured
    // rate is set up.
    setEventRate(gen.perMinute);
}

ServerState::~ServerState() = default;

// Wall-clock time, since events carry it as their time of day. The age of a grant is measured with
// it too, so setting the system clock shifts when grants expire.
int64_t ServerState::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty result means that the path is not served here, which is different from a 404 reply: the
// caller has to deal with it.
std::optional<HttpReply> ServerState::handle(const HttpRequest &request) {
    const std::string &path = request.path;
    static const std::string apiPrefix = "/api/call/";
    static const std::string alertPrefix = "/elog-restful/api/v2/alertlog/";
    // The test rfind(prefix, 0) == 0 asks whether the path starts with the prefix.
    // "/api/call/login" is passed on as "login", and apiCall does its own session check because
    // two of its calls must work without one.
    if (path.rfind(apiPrefix, 0) == 0) return apiCall(request, path.substr(apiPrefix.size()));

    if (path == "/sdi/login/banner-dod-small.htm" || path == "/sdi/login/banner-dod-large.htm") {
        // Counted before the banner is looked up, so a request answered with 404 counts as a hit
        // as well.
        ++bannerHits_;
        const auto &banner =
            path.find("small") != std::string::npos ? scenario_.bannerSmall : scenario_.bannerLarge;
        if (!banner)
            return HttpReply::text(404, "text/html; charset=utf-8", "<html><body>Not Found</body></html>");
        return HttpReply::text(200, "text/html; charset=utf-8", *banner);
    }
    if (path == "/usr/banner-small.txt") {
        ++presenceHits_;
        return HttpReply::text(200, "text/plain; charset=utf-8", scenario_.presenceText);
    }
    if (path == "/sdi/global/img/logo.png") {
        if (scenario_.logoPng.empty()) return HttpReply::text(404, "text/plain", "no logo");
        return HttpReply::text(200, "image/png", scenario_.logoPng);
    }
    if (path == "/axis2/services/ObjectManagementService") return objectManagement(request);
    // Seven is the length of "/mjpeg/": from "/mjpeg/1001" the method receives "1001".
    if (path.rfind("/mjpeg/", 0) == 0) return motionJpeg(request, path.substr(7));

    // The remaining interfaces belong to a session: the token travels as a
    // query parameter, a form field or the cookie.
    const bool alert = path.rfind(alertPrefix, 0) == 0;
    // Foreign paths leave before the session check, so they are reported as not served and not
    // answered with 401.
    if (!alert && path != "/api/snapshot" && path != "/ptz/cgi-bin/send_message.pl") return std::nullopt;
    Fields params = parseForm(request.query);
    // Fields of the query and of the form body end up in one list, query first, so the methods
    // below need not know how a field was sent.
    for (auto &field : parseForm(request.body)) params.push_back(std::move(field));
    const ScenarioUser *user = loggedInUser(request, params);
    if (user == nullptr) return jsonFail(401, "Not authorized: invalid or missing session token");
    if (path == "/api/snapshot") return snapshot(*user, params);
    if (path == "/ptz/cgi-bin/send_message.pl") return ptzCommand(*user, params);
    const std::string rest = path.substr(alertPrefix.size());
    if (rest == "eventList") return eventList(*user, params);
    // The whole rest is handed on, with its "event/" still in front, so eventAction has to strip
    // or match that part itself.
    if (rest.rfind("event/", 0) == 0) return eventAction(*user, params, rest);
    return jsonFail(404, "Unknown alert-log operation");
}

// ---------------------------------------------------------------------------
// Sessions

std::optional<std::string> ServerState::tokenOf(const HttpRequest &request, const Fields &params) const {
    // A token sent as a field wins over the cookie, even if the field names no session and the
    // cookie would.
    if (auto token = formValue(params, "token")) return token;
    return request.cookie("token");
}

// A session exists from getLoginInfo on, but its user is empty until login succeeds, so a token
// that is merely issued gives null here. The result points into the scenario's user list and holds
// only while that list is unchanged.
const ScenarioUser *ServerState::loggedInUser(const HttpRequest &request, const Fields &params) const {
    auto token = tokenOf(request, params);
    if (!token) return nullptr;
    auto it = sessions_.find(*token);
    if (it == sessions_.end() || it->second.userObj.empty()) return nullptr;
    for (const auto &user : scenario_.users) {
        if (user.obj == it->second.userObj) return &user;
    }
    return nullptr;
}

bool ServerState::userHasRole(const ScenarioUser &user, const std::string &roleObj) const {
    return std::find(user.roles.begin(), user.roles.end(), roleObj) != user.roles.end();
}

// Walks the user's roles, their sets and the objects in them, and keeps each identifier at its
// first appearance. Roles and sets missing from the scenario are skipped, but the object
// identifiers are not checked, so callers must still look each one up.
std::vector<std::string> ServerState::visibleObjects(const ScenarioUser &user) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto &roleObj : user.roles) {
        const ScenarioRole *role = scenario_.role(roleObj);
        if (role == nullptr) continue;
        for (const auto &setObj : role->sets) {
            const ScenarioSet *set = scenario_.set(setObj);
            if (set == nullptr) continue;
            for (const auto &obj : set->objects) {
                if (seen.insert(obj).second) out.push_back(obj);
            }
        }
    }
    return out;
}

// Built anew on each call and not cached, so a camera that addObject has just put into a set is
// visible to the next request.
bool ServerState::userSeesObject(const ScenarioUser &user, const std::string &objId) const {
    auto visible = visibleObjects(user);
    return std::find(visible.begin(), visible.end(), objId) != visible.end();
}

// The pointer holds until the object list grows: addObject appends to it, which may move all
// objects.
ScenarioObject *ServerState::mutableObject(const std::string &objId) {
    for (auto &object : scenario_.objects) {
        if (object.obj == objId) return &object;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Request interface

HttpReply ServerState::apiCall(const HttpRequest &request, const std::string &name) {
    Fields params = parseForm(request.query);
    for (auto &field : parseForm(request.body)) params.push_back(std::move(field));
    // These two come before the session check because they are what brings a session about.
    if (name == "getLoginInfo") return getLoginInfo();
    if (name == "login") return login(request, params);

    const ScenarioUser *user = loggedInUser(request, params);
    if (user == nullptr) return jsonFail(401, "Not authorized: invalid or missing session token");
    if (name == "logout") {
        // The token is surely present, since loggedInUser has just found it in the same request.
        // Its entry in pendingTokens_ may remain; getLoginInfo copes with tokens whose session is
        // gone.
        sessions_.erase(*tokenOf(request, params));
        return jsonOk(JsonPtr(cJSON_CreateObject()));
    }
    if (name == "getObjectList") return getObjectList(*user, params);
    if (name == "getResourceTree") return getResourceTree(*user, params);
    if (name == "getVersionControlInformation") return getVersionInfo(params);
    if (name == "setAttributes") return setAttributes(*user, params);
    if (name == "addObject") return addObject(*user, params);
    if (name == "authorizationManager") return authorizationManager(*user, params);
    if (name == "submitAction") return submitAction(*user, request, params);
    return jsonFail(404, "Unknown call: " + name);
}

HttpReply ServerState::getLoginInfo() {
    // Every call starts a fresh login: a new key bound to a new token. Keys
    // not used for a login are evicted oldest first beyond a bound.
    const std::string token = randomHex(16);
    Session session;
    session.key = randomHex(32);
    session.createdMs = nowMs();
    sessions_[token] = session;
    pendingTokens_.push_back(token);
    while (pendingTokens_.size() > kMaxPendingLogins) {
        auto it = sessions_.find(pendingTokens_.front());
        // Only a session without a user is removed. A token that has logged in just leaves the
        // queue and its session lives on; one whose login failed or that logged out is no longer
        // found.
        if (it != sessions_.end() && it->second.userObj.empty()) sessions_.erase(it);
        pendingTokens_.pop_front();
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON *info = cJSON_AddObjectToObject(root.get(), "loginInfo");
    cJSON_AddStringToObject(info, "encryptionKey", session.key.c_str());
    HttpReply reply = jsonOk(std::move(root));
    // The token travels in the cookie alone and the body carries just the key. HttpOnly keeps the
    // token from scripts in the page.
    reply.headers.emplace_back("Set-Cookie", "token=" + token + "; Path=/; HttpOnly");
    return reply;
}

// Turns an issued token into a logged-in session. A request without name or credentials is refused
// before the key is touched, so the client can still use that key.
HttpReply ServerState::login(const HttpRequest &request, const Fields &params) {
    auto token = tokenOf(request, params);
    auto name = formValue(params, "name");
    auto credentials = formValue(params, "credentials");
    if (!name || !credentials) return jsonFail(400, "Missing name or credentials");
    auto it = token ? sessions_.find(*token) : sessions_.end();
    // An empty key marks a session whose key is spent. A second login on a token already logged in
    // therefore gets 401, while its session stays as it was.
    if (it == sessions_.end() || it->second.key.empty()) {
        ++failedLogins_;
        return jsonFail(401, "Login key unknown or already used; call getLoginInfo first");
    }
    // A key proves one login attempt only, so a captured digest cannot be replayed.
    const std::string key = std::move(it->second.key);
    // A moved-from string may hold anything, so the explicit clear is what makes the test for an
    // empty key above reliable.
    it->second.key.clear();
    const ScenarioUser *user = scenario_.userByName(*name);
    // The client must form the same text: the key, the lower-case hex SHA-512 of the password, and
    // the key again. An unknown name gets 128 dashes, the length of a real digest. The test for a
    // null user comes first, so sending those dashes logs nobody in.
    std::string expected =
        user != nullptr ? sha512Hex(key + user->passwordSha512 + key) : std::string(128, '-');
    if (user == nullptr || !equalSecrets(expected, *credentials)) {
        ++failedLogins_;
        // The session goes with its key, so another attempt has to start again at getLoginInfo
        // with a new token.
        sessions_.erase(it);
        return jsonFail(401, "Invalid user name or password");
    }
    ++logins_;
    // This assignment is the login itself: from here on loggedInUser accepts the token, and
    // eviction in getLoginInfo spares the session.
    it->second.userObj = user->obj;
    JsonPtr root(cJSON_CreateObject());
    cJSON *info = cJSON_AddObjectToObject(root.get(), "info");
    cJSON *userJson = cJSON_AddObjectToObject(info, "user");
    cJSON_AddStringToObject(userJson, "obj", user->obj.c_str());
    cJSON_AddStringToObject(userJson, "name", user->name.c_str());
    cJSON *role = cJSON_AddObjectToObject(info, "role");
    // The default role may be missing from the scenario; the answer then carries its identifier
    // with an empty name.
    const ScenarioRole *defaultRole = scenario_.role(user->defaultRole);
    cJSON_AddStringToObject(role, "obj", user->defaultRole.c_str());
    cJSON_AddStringToObject(role, "name", defaultRole != nullptr ? defaultRole->name.c_str() : "");
    return jsonOk(std::move(root));
}

// Has two modes. With withAttributes=true it lists whole objects and ignores the type; otherwise
// the type picks short lists of roles, sets or users.
HttpReply ServerState::getObjectList(const ScenarioUser &user, const Fields &params) {
    JsonPtr root(cJSON_CreateObject());
    cJSON *list = cJSON_AddArrayToObject(root.get(), "list");
    const std::string type = formValue(params, "type").value_or("");
    if (formValue(params, "withAttributes") == "true") {
        std::vector<std::string> objects;
        if (auto setId = formValue(params, "setid")) {
            const ScenarioSet *set = scenario_.set(*setId);
            if (set == nullptr) return jsonFail(404, "Unknown set " + *setId);
            // Access to a set comes through any one of the user's roles. An unknown set is told
            // apart from a forbidden one: 404 against 403.
            bool allowed = false;
            for (const auto &roleObj : user.roles) {
                const ScenarioRole *role = scenario_.role(roleObj);
                if (role && std::find(role->sets.begin(), role->sets.end(), *setId) != role->sets.end())
                    allowed = true;
            }
            if (!allowed) return jsonFail(403, "Access denied to set " + *setId);
            objects = set->objects;
        } else {
            objects = visibleObjects(user);
        }
        for (const auto &obj : objects) {
            // A set may name an object the scenario does not have; such an identifier is left out
            // of the list.
            if (const ScenarioObject *object = scenario_.object(obj))
                cJSON_AddItemToArray(list, objectJson(*object));
        }
        return jsonOk(std::move(root));
    }
    if (type == "role") {
        for (const auto &roleObj : user.roles) {
            const ScenarioRole *role = scenario_.role(roleObj);
            if (role == nullptr) continue;
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "obj", role->obj.c_str());
            cJSON_AddStringToObject(item, "name", role->name.c_str());
            cJSON_AddStringToObject(item, "description", role->description.c_str());
            cJSON_AddItemToArray(list, item);
        }
        return jsonOk(std::move(root));
    }
    if (type == "set") {
        std::vector<std::string> roles;
        if (auto roleId = formValue(params, "roleid")) {
            if (scenario_.role(*roleId) == nullptr) return jsonFail(404, "Unknown role " + *roleId);
            if (!userHasRole(user, *roleId)) return jsonFail(403, "Access denied to role " + *roleId);
            roles.push_back(*roleId);
        } else {
            roles = user.roles;
        }
        std::set<std::string> seen;
        for (const auto &roleObj : roles) {
            for (const auto &setObj : scenario_.role(roleObj)->sets) {
                const ScenarioSet *set = scenario_.set(setObj);
                // A set shared by two roles is listed once, at the place of the first. Sets
                // missing from the scenario are skipped before they are recorded as seen.
                if (set == nullptr || !seen.insert(setObj).second) continue;
                cJSON *item = cJSON_CreateObject();
                cJSON_AddStringToObject(item, "obj", set->obj.c_str());
                cJSON_AddStringToObject(item, "name", set->name.c_str());
                cJSON_AddItemToArray(list, item);
            }
        }
        return jsonOk(std::move(root));
    }
    if (type == "user") {
        // Just the identifier and the name go out; the password digest and the roles stay in the
        // scenario.
        for (const auto &other : scenario_.users) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "obj", other.obj.c_str());
            cJSON_AddStringToObject(item, "name", other.name.c_str());
            cJSON_AddItemToArray(list, item);
        }
        return jsonOk(std::move(root));
    }
    return jsonFail(400, "Unknown object list type '" + type + "'");
}

// Describes one role in full, the default role if none is asked for. "roles" lists the user's
// known roles, while "sets" and "objects" cover the asked role alone. All three are JSON objects
// keyed by identifier, so a client can go from a set's member list straight to the object.
HttpReply ServerState::getResourceTree(const ScenarioUser &user, const Fields &params) {
    const std::string roleId = formValue(params, "roleid").value_or(user.defaultRole);
    const ScenarioRole *role = scenario_.role(roleId);
    if (role == nullptr) return jsonFail(404, "Unknown role " + roleId);
    if (!userHasRole(user, roleId)) return jsonFail(403, "Access denied to role " + roleId);

    JsonPtr root(cJSON_CreateObject());
    cJSON *asked = cJSON_AddObjectToObject(root.get(), "role");
    cJSON_AddStringToObject(asked, "obj", role->obj.c_str());
    cJSON_AddStringToObject(asked, "name", role->name.c_str());
    cJSON *roles = cJSON_AddObjectToObject(root.get(), "roles");
    for (const auto &roleObj : user.roles) {
        const ScenarioRole *r = scenario_.role(roleObj);
        if (r == nullptr) continue;
        cJSON *item = cJSON_AddObjectToObject(roles, r->obj.c_str());
        cJSON_AddStringToObject(item, "obj", r->obj.c_str());
        cJSON_AddStringToObject(item, "name", r->name.c_str());
        cJSON_AddStringToObject(item, "description", r->description.c_str());
    }
    cJSON *sets = cJSON_AddObjectToObject(root.get(), "sets");
    cJSON *objects = cJSON_AddObjectToObject(root.get(), "objects");
    for (const auto &setObj : role->sets) {
        const ScenarioSet *set = scenario_.set(setObj);
        if (set == nullptr) continue;
        cJSON *item = cJSON_AddObjectToObject(sets, set->obj.c_str());
        cJSON_AddStringToObject(item, "obj", set->obj.c_str());
        cJSON_AddStringToObject(item, "name", set->name.c_str());
        cJSON *members = cJSON_AddArrayToObject(item, "objects");
        for (const auto &obj : set->objects) {
            cJSON_AddItemToArray(members, cJSON_CreateString(obj.c_str()));
            const ScenarioObject *object = scenario_.object(obj);
            // An object in several sets is written once. The member list above still names each
            // identifier, even one without an object, so a client may find no entry for it.
            if (object != nullptr && cJSON_GetObjectItemCaseSensitive(objects, obj.c_str()) == nullptr) {
                cJSON_AddItemToObject(objects, obj.c_str(), objectJson(*object));
            }
        }
    }
    return jsonOk(std::move(root));
}

HttpReply ServerState::getVersionInfo(const Fields &params) {
    // A missing section means "info", the one section served. Its name appears again as a member
    // inside "section" in the answer.
    const std::string section = formValue(params, "section").value_or("info");
    if (section != "info") return jsonFail(404, "Unknown section " + section);
    JsonPtr root(cJSON_CreateObject());
    cJSON *sectionJson = cJSON_AddObjectToObject(root.get(), "section");
    cJSON *info = cJSON_AddObjectToObject(sectionJson, "info");
    for (const auto &[key, value] : scenario_.serverInfo)
        cJSON_AddStringToObject(info, key.c_str(), value.c_str());
    return jsonOk(std::move(root));
}

namespace {
// The attribute texts of setAttributes and addObject: a JSON object of texts.
std::optional<Fields> parseAttributes(const std::string &text, std::string &error) {
    // Returns either at least one attribute or nothing, and in the latter case fills the error
    // text for the 400 reply.
    JsonPtr json = parseJson(text);
    if (!json || !cJSON_IsObject(json.get())) {
        error = "attributes must be a JSON object";
        return std::nullopt;
    }
    Fields out;
    const cJSON *item = nullptr;
    // The cJSON loop also walks the members of an object, and item->string is then the member's
    // name. Members keep their order, so if a name comes twice the later value wins when they are
    // applied.
    cJSON_ArrayForEach(item, json.get()) {
        if (cJSON_IsString(item)) {
            out.emplace_back(item->string, item->valuestring);
        } else if (cJSON_IsNumber(item)) {
            // A number is kept as its JSON text, so 5 is stored as "5". Booleans, null, arrays and
            // nested objects are refused.
            out.emplace_back(item->string, printJson(item));
        } else {
            error = std::string("attribute ") + item->string + " must be a text";
            return std::nullopt;
        }
    }
    if (out.empty()) {
        error = "attributes must not be empty";
        return std::nullopt;
    }
    return out;
}

// Replaces a value in place, so a known attribute keeps its position in listings; a new one goes
// to the end.
void setAttribute(ScenarioObject &object, const std::string &key, const std::string &value) {
    for (auto &[k, v] : object.attributes) {
        if (k == key) {
            v = value;
            return;
        }
    }
    object.attributes.emplace_back(key, value);
}
}  // namespace

HttpReply ServerState::setAttributes(const ScenarioUser &user, const Fields &params) {
    auto obj = formValue(params, "obj");
    auto text = formValue(params, "attributes");
    if (!obj || !text) return jsonFail(400, "Missing obj or attributes");
    ScenarioObject *object = mutableObject(*obj);
    if (object == nullptr) return jsonFail(404, "Unknown object " + *obj);
    if (!userSeesObject(user, *obj)) return jsonFail(403, "Access denied to object " + *obj);
    std::string error;
    auto attributes = parseAttributes(*text, error);
    if (!attributes) return jsonFail(400, error);
    // A loop of its own, run before the first write, so a refused request changes nothing.
    // addObject, in contrast, passes over an OBJID silently.
    for (const auto &[key, value] : *attributes) {
        if (key == "OBJID") return jsonFail(400, "OBJID cannot be changed");
    }
    for (const auto &[key, value] : *attributes) setAttribute(*object, key, value);
    return jsonOk(JsonPtr(cJSON_CreateObject()));
}

HttpReply ServerState::addObject(const ScenarioUser &user, const Fields &params) {
    const std::string type = formValue(params, "type").value_or("");
    if (type != "camera") return jsonFail(400, "Only objects of type camera can be added");
    auto text = formValue(params, "attributes");
    if (!text) return jsonFail(400, "Missing attributes");
    std::string error;
    auto attributes = parseAttributes(*text, error);
    if (!attributes) return jsonFail(400, error);

    // A device that registers again keeps its object: the hardware id names it.
    std::string hwid;
    for (const auto &[key, value] : *attributes) {
        if (key == "HWID") hwid = value;
    }
    ScenarioObject *existing = nullptr;
    // Without a hardware id there is nothing to match, so such a request creates a new object each
    // time.
    if (!hwid.empty()) {
        for (auto &object : scenario_.objects) {
            if (object.attribute("HWID") == hwid) existing = &object;
        }
    }
    if (existing == nullptr) {
        // New identifiers start at 1000 and stay above the highest in use: with 17 and 1200
        // present the next is 1201, with 17 alone it is 1000. std::stoull relies on identifiers
        // being decimal digits and throws on others.
        unsigned long long next = 1000;
        for (const auto &object : scenario_.objects) next = std::max(next, std::stoull(object.obj) + 1);
        unsigned cameraNumber = 0;
        for (const auto &object : scenario_.objects)
            cameraNumber = std::max(cameraNumber, object.cameraNumber);
        // The defaults of ScenarioObject make this a camera without PTZ limits and without motion
        // JPEG, so no head has to be added for it.
        ScenarioObject object;
        object.obj = std::to_string(next);
        object.cameraNumber = cameraNumber + 1;
        object.attributes.emplace_back("OBJID", object.obj);
        scenario_.objects.push_back(object);
        // Taken after the append, because growing the list may move its objects. Both the new and
        // the known device go through the same attribute step below.
        existing = &scenario_.objects.back();
        // The new camera joins the first set of the user's default role, so
        // that the user who registered it can see it.
        const ScenarioRole *role = scenario_.role(user.defaultRole);
        // If the default role is unknown or has no sets, the camera is created but joins no set.
        if (role != nullptr && !role->sets.empty()) {
            for (auto &set : scenario_.sets) {
                if (set.obj == role->sets.front()) set.objects.push_back(existing->obj);
            }
        }
    }
    for (const auto &[key, value] : *attributes) {
        // The identifier assigned above stands, whatever the device sends.
        if (key != "OBJID") setAttribute(*existing, key, value);
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "obj", existing->obj.c_str());
    return jsonOk(std::move(root));
}

// Checks that the user may see the camera, then issues a grant and answers with a stream URL and
// the grant's identifier. What the stream is to deliver is kept in the grant, for findGrant to
// return when that identifier is presented.
HttpReply ServerState::authorizationManager(const ScenarioUser &user, const Fields &params) {
    if (formValue(params, "return") != "mediastreamauth") return jsonFail(400, "Unsupported return type");
    const std::string streamType = formValue(params, "streamtype").value_or("");
    if (streamType != "live" && streamType != "archive")
        return jsonFail(400, "streamtype must be live or archive");
    auto objId = formValue(params, "objid");
    if (!objId) return jsonFail(400, "Missing objid");
    const ScenarioObject *object = scenario_.object(*objId);
    if (object == nullptr || !object->isCamera()) return jsonFail(404, "Unknown camera " + *objId);
    if (!userSeesObject(user, *objId)) return jsonFail(403, "Access denied to object " + *objId);

    StreamGrant grant;
    grant.objId = *objId;
    grant.archive = streamType == "archive";
    // The audio source may be an object of any type, but it has to exist and be visible to the
    // user just like the camera.
    if (auto audio = formValue(params, "audioobjid")) {
        const ScenarioObject *audioObject = scenario_.object(*audio);
        if (audioObject == nullptr) return jsonFail(404, "Unknown audio object " + *audio);
        if (!userSeesObject(user, *audio)) return jsonFail(403, "Access denied to object " + *audio);
        grant.audioObjId = *audio;
    }
    auto start = formValue(params, "time_start");
    auto end = formValue(params, "time_end");
    if (grant.archive) {
        auto startSeconds = start ? parseMediaTime(*start) : std::nullopt;
        auto endSeconds = end ? parseMediaTime(*end) : std::nullopt;
        if (!startSeconds || !endSeconds)
            return jsonFail(400, "Archive streams need time_start and time_end");
        // Equal times pass, so a range of zero length is accepted.
        if (*endSeconds < *startSeconds) return jsonFail(400, "time_end lies before time_start");
        grant.startSeconds = *startSeconds;
        grant.endSeconds = *endSeconds;
    } else if (start || end) {
        return jsonFail(400, "Live streams take no time range");
    }
    // The profile and the dimensions are kept as sent, next to the parsed width and height, which
    // are set only if the dimensions can be read.
    grant.transcode = formValue(params, "transcode").value_or("");
    grant.dimensions = formValue(params, "dimensions").value_or("");
    // A size that cannot be read is ignored, as a transcoder ignores what it
    // does not know: the stream keeps the camera's own size.
    if (auto size = parseDimensions(grant.dimensions)) {
        grant.width = size->first;
        grant.height = size->second;
    }
    grant.authId = randomHex(16);
    grant.issuedMs = nowMs();

    // The URL already has a query, since the client appends
    // "&authorizationid=". Live URLs never contain "start": the client tells
    // archive from live by that word, so no text of the caller goes into the
    // URL. The grant keeps the transcoding profile and the dimensions; the URL
    // only says that the stream is transcoded, which the client also reads
    // from it.
    std::string url = "rtsp://" + endpoints_.address;
    // Port 0 stands for no explicit port, which leaves the client with the RTSP default of 554.
    if (endpoints_.rtspPort != 0) url += ":" + std::to_string(endpoints_.rtspPort);
    url += "/media/" + grant.objId + "?stream=" + streamType;
    if (grant.archive) {
        // The times go out as epoch seconds, rebuilt from the parsed values: 2026-12-15_02-00-00
        // becomes "&start=1797300000".
        url += "&start=" + std::to_string(grant.startSeconds) + "&end=" + std::to_string(grant.endSeconds);
    }
    if (!grant.audioObjId.empty()) url += "&audio=" + grant.audioObjId;
    if (!grant.transcode.empty()) url += "&transcode=1";

    grants_[grant.authId] = grant;
    // Map and queue must be filled together: a grant missing from the queue would not be evicted
    // by the loop below.
    grantOrder_.push_back(grant.authId);
    // The oldest grants go first, even if their lifetime is not over. findGrant refuses expired
    // grants without erasing them, so this loop is what bounds the map here.
    while (grantOrder_.size() > kMaxGrants) {
        grants_.erase(grantOrder_.front());
        grantOrder_.pop_front();
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON *result = cJSON_AddObjectToObject(root.get(), "result");
    cJSON_AddStringToObject(result, "url", url.c_str());
    cJSON_AddStringToObject(result, "authid", grant.authId.c_str());
    return jsonOk(std::move(root));
}

// Returns a copy, which stays valid if the grant is evicted later. The age counts from issue and
// not from the last use: at 600 seconds a grant still holds after 600000 ms and is refused after
// 600001. The cast comes before the multiplication so that a long lifetime does not overflow 32
// bits.
std::optional<StreamGrant> ServerState::findGrant(const std::string &authId) const {
    auto it = grants_.find(authId);
    const int64_t lifetimeMs = static_cast<int64_t>(scenario_.rtsp.grantLifetimeSeconds) * 1000;
    if (it == grants_.end() || nowMs() - it->second.issuedMs > lifetimeMs) return std::nullopt;
    return it->second;
}

HttpReply ServerState::submitAction(const ScenarioUser &user, const HttpRequest &request,
                                    const Fields &params) {
    // The action interface reads its form fields from a body declared as
    // text ("application/text;charset=UTF-8"); a body of another declared
    // type is refused before it is read.
    std::string type = request.header("content-type").value_or("");
    // Cuts off parameters such as the charset; without a semicolon the whole text is kept.
    // Lower-casing follows because media types ignore case.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    // Taking the character as unsigned char matters: std::tolower is undefined for the negative
    // values a plain char can have.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type != "application/text")
        return jsonFail(415, "submitAction takes its form as application/text, not \"" + type + "\"");
    auto name = formValue(params, "name");
    auto parameters = formValue(params, "parameters");
    if (!name || !parameters) return jsonFail(400, "Missing name or parameters");
    JsonPtr json = parseJson(*parameters);
    if (!json || !cJSON_IsObject(json.get())) return jsonFail(400, "parameters must be a JSON object");
    // The event identifier may come as a text (as the event list writes it) or a number.
    int64_t id = -1;
    // Ten digits are enough for any 32-bit number and too few to make std::stoll throw. A text
    // that fails the test leaves the identifier at -1 and is not tried again as a number.
    if (auto idText = jsonString(json.get(), "eventid")) {
        if (!idText->empty() && idText->size() <= 10 &&
            idText->find_first_not_of("0123456789") == std::string::npos) {
            id = std::stoll(*idText);
        }
    } else if (auto idNumber = jsonInt(json.get(), "eventid")) {
        id = *idNumber;
    }
    // One test catches a missing, unreadable, negative or too large identifier: 4294967295 passes,
    // 4294967296 does not. The cast below therefore loses nothing.
    if (id < 0 || id > 0xFFFFFFFFll) return jsonFail(400, "parameters need a numeric eventid");
    return applyAction(user, params, static_cast<uint32_t>(id), *name);
}

// ---------------------------------------------------------------------------
// Counters

std::map<std::string, PtzPosition> ServerState::ptzPositions() const {
    // A copy of the positions at this moment, keyed by object identifier; later moves do not show
    // in it.
    std::map<std::string, PtzPosition> out;
    for (const auto &[obj, head] : heads_) out[obj] = head.position;
    return out;
}

}  // namespace corvane::sim
