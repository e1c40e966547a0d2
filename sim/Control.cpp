/*
 * Turns JSON bodies into scripted answers and fault rules, matches both against request targets,
 * and keeps a bounded request log that can be printed as JSON. parseScript and parseFault only
 * check and convert; an entry takes effect once it is handed to addScript or addFault. takeScript
 * and takeFault then pick the first stored entry whose path begins the target and use up one of
 * its uses, so asking twice about one request costs two uses. Nothing here locks, so all calls
 * must stay on one thread.
 */
#include "Control.h"

#include "Json.h"

namespace corvane::sim {

// Drops rules, log and counters together, so entries that were stored with no use limit end here
// as well.
void ControlState::reset() {
    scripts_.clear();
    faults_.clear();
    log_.clear();
    pathCounts_.clear();
}

void ControlState::record(const HttpRequest &request) {
    // The log is bounded so that a long demo run cannot exhaust memory; tests
    // reset long before the bound.
    if (log_.size() >= kMaxLoggedRequests) log_.pop_front();
    log_.push_back(LoggedRequest{request.method, request.target, request.headers, request.body, request.tls});
}

namespace {

// An absent member returns true and leaves out untouched, which is how the defaults in Script and
// FaultRule survive. A JSON null counts as present and is refused. The range is tested on the
// double before the cast, because converting an out-of-range double to unsigned is undefined;
// fractions are cut, so 2.9 becomes 2.
bool readUnsigned(const cJSON *root, const char *name, unsigned &out, std::string &error) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (item == nullptr) return true;
    if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > 4294967295.0) {
        error = std::string("\"") + name + "\" must be a non-negative number";
        return false;
    }
    out = static_cast<unsigned>(item->valuedouble);
    return true;
}

// Follows the same contract as readUnsigned: absent keeps the default, a wrong type sets error and
// returns false.
bool readText(const cJSON *root, const char *name, std::string &out, std::string &error) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (item == nullptr) return true;
    if (!cJSON_IsString(item)) {
        error = std::string("\"") + name + "\" must be a text";
        return false;
    }
    out = item->valuestring;
    return true;
}

bool readBool(const cJSON *root, const char *name, bool &out, std::string &error) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (item == nullptr) return true;
    if (!cJSON_IsBool(item)) {
        error = std::string("\"") + name + "\" must be true or false";
        return false;
    }
    out = cJSON_IsTrue(item) != 0;
    return true;
}

// Works out to 536870912 bytes (512 MiB) and caps what a single body_size may allocate.
constexpr unsigned kMaxFillerBytes = 512u * 1024 * 1024;

}  // namespace

// Builds the script on top of the struct defaults and stops at the first problem, so error
// describes one fault only. A missing path stays empty and therefore fails the same check as a
// path without a leading slash.
std::optional<Script> ControlState::parseScript(const cJSON *root, std::string &error) {
    Script script;
    if (!cJSON_IsObject(root)) {
        error = "body must be a JSON object";
        return std::nullopt;
    }
    if (!readText(root, "path", script.path, error)) return std::nullopt;
    if (script.path.empty() || script.path.front() != '/') {
        error = "\"path\" must be a text starting with /";
        return std::nullopt;
    }
    std::string base64;
    unsigned bodySize = 0;
    // Presence is noted separately because bodySize is 0 both when the member is absent and when
    // it is given as 0; an explicit 0 must still produce an empty body.
    bool hasSize = cJSON_GetObjectItemCaseSensitive(root, "body_size") != nullptr;
    if (!readUnsigned(root, "status", script.status, error) ||
        !readText(root, "content_type", script.contentType, error) ||
        !readText(root, "body", script.body, error) || !readText(root, "body_base64", base64, error) ||
        !readUnsigned(root, "body_size", bodySize, error) ||
        !readText(root, "set_cookie", script.setCookie, error) ||
        !readUnsigned(root, "hold_ms", script.holdMs, error) ||
        !readBool(root, "close", script.close, error) ||
        !readUnsigned(root, "times", script.remaining, error)) {
        return std::nullopt;
    }
    if (script.status < 100 || script.status > 999) {
        error = "\"status\" must lie between 100 and 999";
        return std::nullopt;
    }
    // The three body forms are applied in rising priority: body, then a non-empty body_base64,
    // then body_size, each replacing the one before.
    if (!base64.empty()) {
        auto decoded = base64Decode(base64);
        if (!decoded) {
            error = "\"body_base64\" is not Base64";
            return std::nullopt;
        }
        script.body = std::move(*decoded);
    }
    if (hasSize) {
        if (bodySize > kMaxFillerBytes) {
            error = "\"body_size\" is too large";
            return std::nullopt;
        }
        script.body.assign(bodySize, 'x');
    }
    return script;
}

// Works like parseScript, but a rule that names no "times" keeps remaining at 0 and so stays until
// reset, where a script defaults to one use.
std::optional<FaultRule> ControlState::parseFault(const cJSON *root, std::string &error) {
    FaultRule rule;
    if (!cJSON_IsObject(root)) {
        error = "body must be a JSON object";
        return std::nullopt;
    }
    if (!readText(root, "path", rule.path, error)) return std::nullopt;
    if (rule.path.empty() || rule.path.front() != '/') {
        error = "\"path\" must be a text starting with /";
        return std::nullopt;
    }
    // Read into an unsigned first because failCode is an int and readUnsigned needs an unsigned
    // reference.
    unsigned code = 0;
    if (!readUnsigned(root, "delay_ms", rule.delayMs, error) ||
        !readUnsigned(root, "fail_code", code, error) ||
        !readUnsigned(root, "fail_status", rule.failStatus, error) ||
        !readText(root, "error", rule.error, error) || !readBool(root, "drop", rule.drop, error) ||
        !readUnsigned(root, "times", rule.remaining, error)) {
        return std::nullopt;
    }
    if (rule.failStatus < 100 || rule.failStatus > 999) {
        error = "\"fail_status\" must lie between 100 and 999";
        return std::nullopt;
    }
    rule.failCode = static_cast<int>(code);
    return rule;
}

namespace {
template <class Rule>
std::optional<Rule> takeMatching(std::vector<Rule> &rules, const std::string &target) {
    // Entries are tried in the order they were added, so an earlier short path hides a later, more
    // specific one. The test is a plain prefix match: "/api" also matches "/api2" and "/api?x=1".
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (target.compare(0, it->path.size(), it->path) != 0) continue;
        // Copied before the count changes, since erase invalidates the iterator. With remaining 2,
        // the first match lowers it to 1 and the second erases the entry; 0 meets neither branch
        // and is never used up.
        Rule rule = *it;
        if (it->remaining == 1) {
            rules.erase(it);
        } else if (it->remaining > 1) {
            --it->remaining;
        }
        return rule;
    }
    return std::nullopt;
}
}  // namespace

std::optional<HttpReply> ControlState::takeScript(const HttpRequest &request) {
    auto script = takeMatching(scripts_, request.target);
    if (!script) return std::nullopt;
    HttpReply reply;
    reply.status = script->status;
    reply.contentType = script->contentType;
    // Moving is fine because takeMatching returned a copy; the stored script keeps its own body
    // for later uses.
    reply.body = std::move(script->body);
    if (!script->setCookie.empty()) reply.headers.emplace_back("Set-Cookie", script->setCookie);
    reply.holdMs = script->holdMs;
    reply.drop = script->close;
    return reply;
}

std::optional<FaultRule> ControlState::takeFault(const HttpRequest &request) {
    return takeMatching(faults_, request.target);
}

std::string ControlState::requestsJson() const {
    JsonPtr array(cJSON_CreateArray());
    for (const auto &entry : log_) {
        // The item is a raw pointer until cJSON_AddItemToArray passes it to the array, which
        // JsonPtr then frees along with everything in it.
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "method", entry.method.c_str());
        cJSON_AddStringToObject(item, "target", entry.target.c_str());
        cJSON *headers = cJSON_AddObjectToObject(item, "headers");
        for (const auto &[name, value] : entry.headers) {
            // Repeated header lines are folded into one value, as HTTP allows.
            cJSON *existing = cJSON_GetObjectItemCaseSensitive(headers, name.c_str());
            // The joined text is built before the replacement because replacing frees the old item
            // and its valuestring. Two lines with values "a" and "b" end up as "a, b".
            if (existing != nullptr && cJSON_IsString(existing)) {
                std::string joined = std::string(existing->valuestring) + ", " + value;
                cJSON_ReplaceItemInObjectCaseSensitive(headers, name.c_str(),
                                                       cJSON_CreateString(joined.c_str()));
            } else {
                cJSON_AddStringToObject(headers, name.c_str(), value.c_str());
            }
        }
        // Bodies may hold any bytes: the text form stops at a NUL byte, the
        // Base64 form is exact.
        cJSON_AddStringToObject(item, "body", std::string(entry.body.c_str()).c_str());
        cJSON_AddStringToObject(item, "body_base64", base64Encode(entry.body).c_str());
        cJSON_AddBoolToObject(item, "tls", entry.tls);
        cJSON_AddItemToArray(array.get(), item);
    }
    return printJson(array.get());
}

}  // namespace corvane::sim
