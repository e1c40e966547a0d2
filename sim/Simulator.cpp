/*
 * Decides who answers a request and lets tests steer that choice. Paths under /_control/ change or
 * report two stores: control_, which holds the request log, path counts, scripts and fault rules,
 * and state_, which holds the simulated server itself. Any other request is logged and counted,
 * then passes scripts and faults before state_ sees it. A script or fault posted through the
 * control branch therefore takes effect on later ordinary requests, and the counters report
 * combines figures from both stores.
 */
#include "Simulator.h"

#include "Json.h"

#include <iostream>

namespace corvane::sim {

Simulator::Simulator(boost::asio::io_context &io, Scenario scenario, SimulatorConfig config)
    : config_(config), state_(io, std::move(scenario)) {}

Simulator::~Simulator() = default;

// The reply comes from the first stage that has one. Control requests return before the logging
// below, so a test reading the log or the counters does not find its own control traffic there.
// The prefix includes the final slash: "/_control" alone is handled as an ordinary path.
HttpReply Simulator::handle(HttpRequest &request) {
    if (request.path.rfind("/_control/", 0) == 0) {
        // The control interface exists only when enabled and only on the
        // plain listener; otherwise the path is as unknown as any other.
        if (config_.control && !request.tls) return handleControl(request);
        return HttpReply::json(404, jsonError(404, "not found"));
    }
    // Logged and counted before any script or fault is looked up, so that requests answered by a
    // script, failed or dropped still show up in the log and the counts.
    control_.record(request);
    control_.count(request.path);
    // A scripted answer ends the request here: takeFault is not called for it, so no fault delay
    // is added either.
    if (auto scripted = control_.takeScript(request)) return std::move(*scripted);

    std::optional<FaultRule> fault = control_.takeFault(request);
    HttpReply reply;
    // Drop wins over a fail code when a rule sets both. In these two branches state_ never sees
    // the request, so a failed login, for instance, leaves its login counters alone. A rule with
    // neither setting still gets the real answer.
    if (fault && fault->drop) {
        reply.drop = true;
    } else if (fault && fault->failCode != 0) {
        reply = HttpReply::json(fault->failStatus, jsonError(fault->failCode, fault->error));
    } else {
        reply = handleServer(request);
    }
    // Added rather than assigned, to keep a hold the reply already carries: a reply holding 200 ms
    // under a rule of 500 ms waits 700 ms. This also applies to dropped and failed replies.
    if (fault) reply.holdMs += fault->delayMs;
    return reply;
}

HttpReply Simulator::handleServer(HttpRequest &request) {
    if (auto reply = state_.handle(request)) return std::move(*reply);
    return HttpReply::json(404, jsonError(404, "no such path: " + request.path));
}

// The order of the checks settles which error a caller gets. The GET reports come first, then
// every other non-POST request gets 405, even on an unknown path. Reset is matched before the body
// is parsed and so needs none, while all later operations answer 400 unless the body is JSON.
HttpReply Simulator::handleControl(HttpRequest &request) {
    const std::string &path = request.path;
    auto badRequest = [](const std::string &message) {
        return HttpReply::json(400, jsonError(400, message));
    };
    auto ok = [] { return HttpReply::json(200, R"({"code":200})"); };

    if (path == "/_control/requests" && request.method == "GET") {
        return HttpReply::json(200, control_.requestsJson());
    }
    if (path == "/_control/counters" && request.method == "GET") return HttpReply::json(200, countersJson());
    if (path == "/_control/events" && request.method == "GET") {
        return HttpReply::json(200, state_.eventsJson(state_.allEvents()));
    }
    if (request.method != "POST") return HttpReply::json(405, jsonError(405, "use POST for " + path));
    if (path == "/_control/reset") {
        // Only control_ is reset. Events, PTZ positions and the counters kept in state_ stay as
        // they are.
        control_.reset();
        return ok();
    }

    JsonPtr body = parseJson(request.body);
    if (!body) return badRequest("body is not JSON");
    std::string error;
    if (path == "/_control/script") {
        auto script = ControlState::parseScript(body.get(), error);
        if (!script) return badRequest(error);
        control_.addScript(std::move(*script));
        return ok();
    }
    if (path == "/_control/fault") {
        auto rule = ControlState::parseFault(body.get(), error);
        if (!rule) return badRequest(error);
        control_.addFault(std::move(*rule));
        return ok();
    }
    // A prefix match, so a path such as /_control/eventsX also goes there and gets its 404 from
    // the end of that method.
    if (path.rfind("/_control/events", 0) == 0 || path == "/_control/ptz")
        return handleEventControl(request, body.get());
    return HttpReply::json(404, jsonError(404, "unknown control operation " + path));
}

namespace {
// Gives nullopt both when "tags" is missing and when it is malformed; a caller that treats the two
// differently has to look for the key itself. One bad element rejects the whole list, and an empty
// array gives an empty list, not nullopt.
std::optional<std::vector<int>> tagsOf(const cJSON *body) {
    const cJSON *tags = cJSON_GetObjectItemCaseSensitive(body, "tags");
    if (!cJSON_IsArray(tags)) return std::nullopt;
    std::vector<int> out;
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags) {
        // cJSON would quietly truncate 3.5 or clamp 1e12 to an int.
        if (!cJSON_IsNumber(tag) || tag->valuedouble != static_cast<double>(tag->valueint))
            return std::nullopt;
        out.push_back(tag->valueint);
    }
    return out;
}
}  // namespace

HttpReply Simulator::handleEventControl(HttpRequest &request, const cJSON *body) {
    auto badRequest = [](const std::string &message) {
        return HttpReply::json(400, jsonError(400, message));
    };
    const std::string &path = request.path;
    // Valid JSON may also be an array or a bare number, and the lookups by key below need an
    // object. Even /_control/events/clear must therefore be sent at least {}.
    if (!cJSON_IsObject(body)) return badRequest("body must be a JSON object");
    if (path == "/_control/events") {
        AlertEvent event;
        event.objId = jsonStringOr(body, "objid", "");
        if (state_.scenario().object(event.objId) == nullptr)
            return badRequest("\"objid\" must name an object");
        const int64_t now = state_.nowMs();
        // The other two times default relative to this one, so it must be read first. With only
        // when_ms = 100000 given, the event runs from 70000 to 100000.
        event.whenMs = jsonIntOr(body, "when_ms", now);
        event.fromMs = jsonIntOr(body, "from_ms", event.whenMs - 30000);
        event.toMs = jsonIntOr(body, "to_ms", event.whenMs);
        auto tags = tagsOf(body);
        // Tells a malformed list, which is refused, from an absent one, which gets the default
        // tags below. An explicit null counts as present and is refused.
        if (cJSON_GetObjectItemCaseSensitive(body, "tags") != nullptr && !tags) {
            return badRequest("\"tags\" must be an array of integers");
        }
        event.tags = tags.value_or(std::vector<int>{3, 7});
        // front() below requires the scenario to define at least one priority. Name and colour
        // default separately, so a request that names another priority should send its bgColor
        // too.
        const auto &priorities = state_.scenario().events.priorities;
        event.priority = jsonStringOr(body, "priority", priorities.front().name);
        event.bgColor = jsonStringOr(body, "bgColor", priorities.front().color);
        event.message = jsonStringOr(body, "message", "Control event");
        event.note = jsonStringOr(body, "note", "");
        const uint32_t id = state_.addEvent(std::move(event));
        // The id is sent as text because the tags operation reads "eventId" back as text.
        return HttpReply::json(200, R"({"code":200,"eventId":")" + std::to_string(id) + "\"}");
    }
    if (path == "/_control/events/tags") {
        auto id = jsonString(body, "eventId");
        auto tags = tagsOf(body);
        if (!id || !tags) return badRequest("needs \"eventId\" (text) and \"tags\" (array of integers)");
        // Digits only and within 32 bits: strtoul alone takes "-1" or " 7",
        // and a wider number would wrap onto another event.
        const bool digits =
            !id->empty() && id->size() <= 10 && id->find_first_not_of("0123456789") == std::string::npos;
        // At most ten digits fit easily in 64 bits, so stoull cannot throw here. The range test
        // then catches what 32 bits cannot hold: 4294968297 would otherwise be cut down to 1001,
        // the first id handed out. The || chain makes sure setEventTags runs only with a checked
        // id.
        const unsigned long long value = digits ? std::stoull(*id) : 0;
        if (!digits || value > 0xFFFFFFFFull ||
            !state_.setEventTags(static_cast<uint32_t>(value), std::move(*tags))) {
            return HttpReply::json(404, jsonError(404, "unknown event " + *id));
        }
        return HttpReply::json(200, R"({"code":200})");
    }
    if (path == "/_control/events/clear") {
        state_.clearEvents();
        return HttpReply::json(200, R"({"code":200})");
    }
    if (path == "/_control/events/generation") {
        auto rate = jsonNumber(body, "per_minute");
        // Both limits are allowed; 6000 per minute is one event every 10 ms on average.
        if (!rate || *rate < 0 || *rate > 6000)
            return badRequest("\"per_minute\" must lie between 0 and 6000");
        state_.setEventRate(*rate);
        return HttpReply::json(200, R"({"code":200})");
    }
    if (path == "/_control/ptz") {
        auto objId = jsonString(body, "objid");
        PtzPosition position;
        if (!objId) return badRequest("\"objid\" is required");
        // A copy of the positions, so nothing moves until setPtz. The count test must come before
        // the [] lookup, which would insert a default position for an unknown object instead of
        // failing.
        auto current = state_.ptzPositions();
        if (current.count(*objId) == 0)
            return HttpReply::json(404, jsonError(404, "no PTZ head for " + *objId));
        position = current[*objId];
        // Axes left out of the body keep their present value: sending only "pan" leaves tilt and
        // zoom where they were.
        position.pan = jsonNumberOr(body, "pan", position.pan);
        position.tilt = jsonNumberOr(body, "tilt", position.tilt);
        position.zoom = jsonNumberOr(body, "zoom", position.zoom);
        state_.setPtz(*objId, position);
        return HttpReply::json(200, R"({"code":200})");
    }
    return HttpReply::json(404, jsonError(404, "unknown control operation " + path));
}

// Child objects are attached to root as they are created and are released with it, so the raw
// pointers here must not be freed. cJSON stores numbers as doubles, which hold counts exactly up
// to 2^53.
std::string Simulator::countersJson() const {
    JsonPtr root(cJSON_CreateObject());
    cJSON *paths = cJSON_AddObjectToObject(root.get(), "paths");
    for (const auto &[path, count] : control_.pathCounts()) {
        cJSON_AddNumberToObject(paths, path.c_str(), static_cast<double>(count));
    }
    cJSON_AddNumberToObject(root.get(), "presence", static_cast<double>(state_.presenceHits()));
    cJSON_AddNumberToObject(root.get(), "banner", static_cast<double>(state_.bannerHits()));
    cJSON_AddNumberToObject(root.get(), "soap_invocations", static_cast<double>(state_.soapInvocations()));
    cJSON_AddNumberToObject(root.get(), "logins", static_cast<double>(state_.logins()));
    cJSON_AddNumberToObject(root.get(), "failed_logins", static_cast<double>(state_.failedLogins()));
    cJSON *ptz = cJSON_AddObjectToObject(root.get(), "ptz");
    for (const auto &[obj, position] : state_.ptzPositions()) {
        cJSON *head = cJSON_AddObjectToObject(ptz, obj.c_str());
        cJSON_AddNumberToObject(head, "pan", position.pan);
        cJSON_AddNumberToObject(head, "tilt", position.tilt);
        cJSON_AddNumberToObject(head, "zoom", position.zoom);
    }
    return printJson(root.get());
}

}  // namespace corvane::sim
