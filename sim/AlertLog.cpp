// The alert log of the simulated server: stored events, the event-list
// filter with paging, the acknowledge and clear actions, and the event
// generator of the scenario.
#include "Json.h"
#include "ServerState.h"

#include <algorithm>
#include <set>

namespace corvane::sim {

namespace {

// Beyond this number addEvent discards from the low end of the ids.
constexpr size_t kMaxEvents = 10000;
constexpr int64_t kMaxPageSize = 1000;
// Values in an event's tag list. 3 and 7 state which action the event admits; 4 and 8 are added
// beside them once that action was done.
constexpr int kTagNeedsAck = 3;
constexpr int kTagAcknowledged = 4;
constexpr int kTagClearable = 7;
constexpr int kTagCleared = 8;

// Repeats the HTTP status inside the JSON error body, so both carry the same code.
HttpReply fail(unsigned status, const std::string &message) {
    return HttpReply::json(status, jsonError(static_cast<int>(status), message));
}

bool hasTag(const AlertEvent &event, int tag) {
    return std::find(event.tags.begin(), event.tags.end(), tag) != event.tags.end();
}

// Identifiers in filters may be texts or numbers.
std::optional<std::string> idText(const cJSON *item) {
    // Texts are kept as they are, so "0012" and "12" remain different identifiers.
    if (cJSON_IsString(item)) return std::string(item->valuestring);
    // Below 1e15 a double holds every integer exactly, so the conversion cannot alter an
    // identifier. A fraction is cut off: 12.9 gives "12". Negative or larger numbers yield
    // nullopt, which eventList answers with 400.
    if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < 1e15) {
        return std::to_string(static_cast<long long>(item->valuedouble));
    }
    return std::nullopt;
}

}  // namespace

// Stores the event under a fresh id, ignoring the one the caller may have set, and returns that
// id. Ids count upwards, so the first entry of events_ is the oldest and the one to erase when the
// log is full.
uint32_t ServerState::addEvent(AlertEvent event) {
    event.id = nextEventId_++;
    events_[event.id] = std::move(event);
    // The log keeps the newest events; a real alert log archives the rest.
    while (events_.size() > kMaxEvents) events_.erase(events_.begin());
    // Computed from the counter because event has been moved from by now.
    return nextEventId_ - 1;
}

// Replaces the whole tag list instead of adding to it. Returns false for an unknown id, which
// includes events already pushed out of the log.
bool ServerState::setEventTags(uint32_t id, std::vector<int> tags) {
    auto it = events_.find(id);
    if (it == events_.end()) return false;
    it->second.tags = std::move(tags);
    return true;
}

// The pointers lead into events_ and are valid only as long as their events stay there; a later
// addEvent may erase the oldest.
std::vector<const AlertEvent *> ServerState::allEvents() const {
    std::vector<const AlertEvent *> out;
    for (const auto &[id, event] : events_) out.push_back(&event);
    return out;
}

// Writes the events in the order given, so sorting and paging must be done before. Ids go out as
// text, times as numbers.
std::string ServerState::eventsJson(const std::vector<const AlertEvent *> &events) const {
    JsonPtr array(cJSON_CreateArray());
    for (const AlertEvent *event : events) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "eventId", std::to_string(event->id).c_str());
        cJSON_AddNumberToObject(item, "from", static_cast<double>(event->fromMs));
        cJSON_AddNumberToObject(item, "when", static_cast<double>(event->whenMs));
        cJSON_AddNumberToObject(item, "to", static_cast<double>(event->toMs));
        cJSON *object = cJSON_AddObjectToObject(item, "object");
        cJSON_AddStringToObject(object, "objId", event->objId.c_str());
        // An object the scenario does not know still gets its objId, just no name.
        if (const ScenarioObject *o = scenario_.object(event->objId)) {
            cJSON_AddStringToObject(object, "name", o->name().c_str());
        }
        cJSON *tags = cJSON_AddArrayToObject(item, "tagList");
        for (int tag : event->tags) cJSON_AddItemToArray(tags, cJSON_CreateNumber(tag));
        cJSON_AddStringToObject(item, "bgColor", event->bgColor.c_str());
        cJSON_AddStringToObject(item, "priority", event->priority.c_str());
        cJSON_AddStringToObject(item, "message", event->message.c_str());
        cJSON_AddStringToObject(item, "note", event->note.c_str());
        // Hands the item to the array, whose JsonPtr then frees the whole tree.
        cJSON_AddItemToArray(array.get(), item);
    }
    return printJson(array.get());
}

// Collects in allowed the objects whose events the user may reach. nullopt means success;
// otherwise the result is the refusal to send. The parameter name is passed in because eventList
// reads "role_id" and applyAction "roleid".
std::optional<HttpReply> ServerState::eventScope(const ScenarioUser &user, const Fields &params,
                                                 const char *roleParam,
                                                 std::set<std::string> &allowed) const {
    allowed.clear();
    // An empty role value counts as no role, which opens all objects visible to the user instead
    // of one role's sets.
    if (auto roleId = formValue(params, roleParam); roleId && !roleId->empty()) {
        const ScenarioRole *role = scenario_.role(*roleId);
        if (role == nullptr) return fail(404, "Unknown role " + *roleId);
        if (!userHasRole(user, *roleId)) return fail(403, "Access denied to role " + *roleId);
        for (const auto &setObj : role->sets) {
            if (const ScenarioSet *set = scenario_.set(setObj))
                allowed.insert(set->objects.begin(), set->objects.end());
        }
    } else {
        for (const auto &obj : visibleObjects(user)) allowed.insert(obj);
    }
    return std::nullopt;
}

// Settles the scope, checks the filter, gathers the matches and finally cuts out one page. A
// malformed filter is refused with 400 before any event is looked at.
HttpReply ServerState::eventList(const ScenarioUser &user, const Fields &params) {
    std::set<std::string> allowed;
    if (auto refused = eventScope(user, params, "role_id", allowed)) return std::move(*refused);

    // Unset means no restriction by object, whereas an empty objid array creates an empty set that
    // matches nothing.
    std::optional<std::set<std::string>> wanted;
    int64_t pageSize = 20;
    int64_t page = 0;
    bool ascending = false;
    if (auto text = formValue(params, "filter")) {
        JsonPtr filter = parseJson(*text);
        if (!filter || !cJSON_IsObject(filter.get())) return fail(400, "filter is not a JSON object");
        const cJSON *inner = cJSON_GetObjectItemCaseSensitive(filter.get(), "filter");
        if (inner != nullptr && !cJSON_IsObject(inner)) return fail(400, "filter.filter must be an object");
        // inner may be null when the filter has no inner object; cJSON then returns null here too
        // and wanted stays unset.
        if (const cJSON *objids = cJSON_GetObjectItemCaseSensitive(inner, "objid")) {
            if (!cJSON_IsArray(objids)) return fail(400, "filter.objid must be an array");
            wanted.emplace();
            const cJSON *item = nullptr;
            cJSON_ArrayForEach(item, objids) {
                auto id = idText(item);
                if (!id) return fail(400, "filter.objid must hold object identifiers");
                wanted->insert(*id);
            }
        }
        if (const cJSON *output = cJSON_GetObjectItemCaseSensitive(filter.get(), "output")) {
            if (!cJSON_IsObject(output)) return fail(400, "output must be an object");
        }
        if (const cJSON *pagebreak = cJSON_GetObjectItemCaseSensitive(filter.get(), "pagebreak")) {
            if (!cJSON_IsObject(pagebreak)) return fail(400, "pagebreak must be an object");
            const cJSON *size = cJSON_GetObjectItemCaseSensitive(pagebreak, "pagesize");
            const cJSON *number = cJSON_GetObjectItemCaseSensitive(pagebreak, "page");
            const cJSON *sort = cJSON_GetObjectItemCaseSensitive(pagebreak, "sort");
            const cJSON *asc = cJSON_GetObjectItemCaseSensitive(pagebreak, "sortasc");
            if (size != nullptr) {
                // The range is checked on the double, before the cast, so that the conversion
                // cannot overflow.
                if (!cJSON_IsNumber(size) || size->valuedouble < 1 || size->valuedouble > kMaxPageSize) {
                    return fail(400, "pagesize must lie between 1 and " + std::to_string(kMaxPageSize));
                }
                pageSize = static_cast<int64_t>(size->valuedouble);
            }
            if (number != nullptr) {
                if (!cJSON_IsNumber(number) || number->valuedouble < 0 || number->valuedouble > 1e9) {
                    return fail(400, "page must be a non-negative number");
                }
                page = static_cast<int64_t>(number->valuedouble);
            }
            // Matches are gathered in id order, so only the direction is open to choice.
            if (sort != nullptr && !(cJSON_IsString(sort) && std::string(sort->valuestring) == "EVENTID")) {
                return fail(400, "only sort EVENTID is supported");
            }
            if (asc != nullptr) {
                if (!cJSON_IsBool(asc)) return fail(400, "sortasc must be true or false");
                ascending = cJSON_IsTrue(asc) != 0;
            }
        }
    }

    std::vector<const AlertEvent *> matching;
    for (const auto &[id, event] : events_) {
        // An object outside the user's scope is passed over silently, even if the filter asks for
        // it by name.
        if (allowed.count(event.objId) == 0) continue;
        if (wanted && wanted->count(event.objId) == 0) continue;
        matching.push_back(&event);
    }
    // Reversing before the page is cut puts the newest events on page 0.
    if (!ascending) std::reverse(matching.begin(), matching.end());
    std::vector<const AlertEvent *> pageEvents;
    // Page 2 of size 20 starts at index 40; with 45 matches it holds 5 events, and page 3 is an
    // empty list, not an error. The limits above keep the product near 1e12, well within int64_t.
    const auto first = static_cast<size_t>(page * pageSize);
    for (size_t i = first; i < matching.size() && i < first + static_cast<size_t>(pageSize); ++i) {
        pageEvents.push_back(matching[i]);
    }
    return HttpReply::json(200, eventsJson(pageEvents));
}

// Takes the path apart and leaves the work to applyAction. "event/17/do-action/ack" gives id 17
// and action "ack". The caller must pass a path that starts with "event/", as those six characters
// are cut off unchecked.
HttpReply ServerState::eventAction(const ScenarioUser &user, const Fields &params, const std::string &path) {
    // "event/<id>/do-action/<action>"
    const std::string rest = path.substr(6);
    const size_t slash = rest.find('/');
    const std::string idText = rest.substr(0, slash);
    // At most ten digits get through, so stoull can neither throw nor overflow. Ten digits can
    // still exceed 32 bits, as 9999999999 does, hence the separate check below.
    if (slash == std::string::npos || idText.empty() || idText.size() > 10 ||
        idText.find_first_not_of("0123456789") != std::string::npos) {
        return fail(400, "Malformed event path");
    }
    const std::string tail = rest.substr(slash + 1);
    static const std::string prefix = "do-action/";
    if (tail.rfind(prefix, 0) != 0) return fail(404, "Unknown event operation");
    const unsigned long long id = std::stoull(idText);
    if (id > 0xFFFFFFFFull) return fail(404, "Unknown event " + idText);
    return applyAction(user, params, static_cast<uint32_t>(id), tail.substr(prefix.size()));
}

// Checks the action name, the role, the event and its object in that order, and changes tags only
// after all have passed.
HttpReply ServerState::applyAction(const ScenarioUser &user, const Fields &params, uint32_t id,
                                   const std::string &action) {
    if (action != "ack" && action != "clear") return fail(400, "Unknown action '" + action + "'");
    // The role named with the action (the event view sends its own), or any
    // of the user's roles, must reach the event's object.
    std::set<std::string> allowed;
    if (auto refused = eventScope(user, params, "roleid", allowed)) return std::move(*refused);
    auto it = events_.find(id);
    if (it == events_.end()) return fail(404, "Unknown event " + std::to_string(id));
    if (allowed.count(it->second.objId) == 0)
        return fail(403, "Access denied to the events of object " + it->second.objId);
    AlertEvent &event = it->second;
    if (action == "ack") {
        if (!hasTag(event, kTagNeedsAck))
            return fail(400, "Event " + std::to_string(id) + " needs no acknowledgment");
        // Repeating an action succeeds without adding the tag twice: {3} becomes {3, 4} and stays
        // so.
        if (!hasTag(event, kTagAcknowledged)) event.tags.push_back(kTagAcknowledged);
    } else {
        if (!hasTag(event, kTagClearable))
            return fail(400, "Event " + std::to_string(id) + " cannot be cleared");
        if (!hasTag(event, kTagCleared)) event.tags.push_back(kTagCleared);
    }
    // The reply carries the complete tag list as it stands after the action.
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "code", 200);
    cJSON *tags = cJSON_AddArrayToObject(root.get(), "tagList");
    for (int tag : event.tags) cJSON_AddItemToArray(tags, cJSON_CreateNumber(tag));
    return HttpReply::json(200, printJson(root.get()));
}

// Zero or a negative rate stops the generator. Otherwise the pending wait is dropped and a new one
// starts with the new interval.
void ServerState::setEventRate(double perMinute) {
    eventsPerMinute_ = std::max(0.0, perMinute);
    generationTimer_.cancel();
    if (eventsPerMinute_ > 0) scheduleGeneration();
}

// Needs a rate above zero because it divides by it. 12 events per minute give 5000 ms; 90 give 666
// ms, the fraction being cut off.
void ServerState::scheduleGeneration() {
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(60000.0 / eventsPerMinute_));
    generationTimer_.expires_after(interval);
    generationTimer_.async_wait([this](const boost::system::error_code &error) {
        // A cancelled wait also ends up here, with error set. Returning at once ends that chain of
        // waits.
        if (error || eventsPerMinute_ <= 0) return;
        generateEvent(nowMs());
        // The timer fires once per wait, so every event has to arm the next one.
        scheduleGeneration();
    });
}

// Builds an event by rotation, not chance: the counter n indexes each list modulo its length. With
// 2 sources and 3 priorities, n = 4 picks source 0 and priority 1. The priority, tag and message
// lists must not be empty, since each length is a divisor.
void ServerState::generateEvent(int64_t whenMs) {
    std::vector<const ScenarioObject *> sources;
    for (const auto &object : scenario_.objects) {
        if (object.isCamera() || object.otype == "X") sources.push_back(&object);
    }
    // Leaves before the counter moves and before the modulo by the number of sources.
    if (sources.empty()) return;
    const auto &gen = scenario_.events;
    const size_t n = generated_++;
    AlertEvent event;
    event.objId = sources[n % sources.size()]->obj;
    event.toMs = whenMs;
    event.whenMs = whenMs;
    // The event ends at whenMs and began durationSeconds earlier, so 30 seconds put fromMs 30000
    // below it.
    event.fromMs = whenMs - static_cast<int64_t>(gen.durationSeconds) * 1000;
    const EventPriority &priority = gen.priorities[n % gen.priorities.size()];
    event.priority = priority.name;
    event.bgColor = priority.color;
    // A copy, so tags added later by an action do not reach the scenario's list.
    event.tags = gen.tagLists[n % gen.tagLists.size()];
    event.message = gen.messages[n % gen.messages.size()];
    addEvent(std::move(event));
}

}  // namespace corvane::sim
