// Pictures and devices of the simulated server: snapshots, the virtual PTZ
// heads, motion JPEG over HTTP and the SOAP object-management service.
#include "Json.h"
#include "ServerState.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::sim {

namespace {

constexpr size_t kMaxPtzHistory = 1000;
// Tolerance for clients whose clock runs ahead: snapshot accepts times up to one minute past the
// server's now.
constexpr int64_t kFutureSlackMs = 60 * 1000;
constexpr const char *kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char *kTypesNs = "urn:corvane:objectmanagement";
constexpr const char *kBoundary = "corvaneframe";

// The status serves twice, as the HTTP status and as the code inside the JSON body.
HttpReply fail(unsigned status, const std::string &message) {
    return HttpReply::json(status, jsonError(static_cast<int>(status), message));
}

// Covers both quote characters, so the result fits element text as well as attribute values. Each
// input character is handled once, so the ampersands added here are not escaped again.
std::string xmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The body is inserted as it stands; callers must have escaped any outside text in it already.
std::string soapEnvelope(const std::string &body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope xmlns:soapenv=\"") +
           kSoapEnvelopeNs + "\"><soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>\n";
}

// Only the message is escaped. The code goes in raw behind the soapenv prefix, so it has to be a
// plain fault name such as "Client".
HttpReply soapFault(const std::string &code, const std::string &message) {
    // SOAP 1.1 over HTTP reports faults with status 500.
    return HttpReply::text(
        500, "text/xml; charset=utf-8",
        soapEnvelope("<soapenv:Fault><faultcode>soapenv:" + code + "</faultcode><faultstring>" +
                     xmlEscape(message) + "</faultstring></soapenv:Fault>"));
}

// Lets unique_ptr release a libxml2 document with xmlFreeDoc on every return path. Node pointers
// taken from the document are valid only as long as it lives.
struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// Accepts null and compares the local name only, leaving the namespace to inNamespace.
bool isElement(const xmlNode *node, const char *localName) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), localName) == 0;
}

// Dereferences node without a null check, so it must follow a successful isElement on the same
// node, as both uses here do.
bool inNamespace(const xmlNode *node, const char *uri) {
    return node->ns != nullptr && node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char *>(node->ns->href), uri) == 0;
}

// Skips whitespace text and comments between tags. A null parent yields null, so a missing Body
// and an empty one look alike to the caller.
const xmlNode *firstElement(const xmlNode *parent) {
    for (const xmlNode *child = parent ? parent->children : nullptr; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) return child;
    }
    return nullptr;
}

// Tells an absent attribute (nullopt) from an empty one (empty string). xmlGetProp returns an
// allocated copy that the caller must free, hence the copy into out before xmlFree.
std::optional<std::string> attributeOf(const xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return out;
}

// Walks all descendants depth first and appends matches in document order. The starting node
// itself is not tested, and the search goes on below a match.
void collectElements(const xmlNode *node, const char *localName, std::vector<const xmlNode *> &out) {
    for (const xmlNode *child = node ? node->children : nullptr; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (isElement(child, localName)) out.push_back(child);
        collectElements(child, localName, out);
    }
}

// The limit of 18 digits keeps later std::stoll and std::stoull calls from throwing: the largest
// value, 999999999999999999, fits a signed 64-bit integer. Signs, spaces and empty text are
// refused.
bool isDigits(const std::string &text) {
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A boundary-delimited multipart stream of the camera's current pictures.
class MotionJpegSource : public StreamSource {
  public:
    // Holds the server state by reference, so the state must outlive every stream made from it.
    MotionJpegSource(ServerState &state, std::string objId, std::chrono::milliseconds interval)
        : state_(state), objId_(std::move(objId)), interval_(interval) {}

    // Writes the status line and headers itself. There is no Content-Length, as the stream has no
    // known end.
    std::string head() override {
        return std::string(
                   "HTTP/1.0 200 OK\r\nServer: corvane-sim\r\nCache-Control: no-cache\r\nPragma: "
                   "no-cache\r\n") +
               "Content-Type: multipart/x-mixed-replace; boundary=" + kBoundary + "\r\n\r\n";
    }

    // Each part is rendered for the moment it is asked for, so PTZ moves show up in a running
    // stream.
    std::string nextPart() override {
        std::string jpeg;
        // The object is looked up by id for each part instead of keeping a pointer. If it is not
        // found, the part goes out with Content-Length 0 and the stream keeps its framing.
        if (const ScenarioObject *object = state_.scenario().object(objId_)) {
            jpeg = encoder_.encode(state_.renderPicture(*object, state_.nowMs()));
        }
        return std::string("--") + kBoundary +
               "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
               jpeg + "\r\n";
    }

    std::chrono::milliseconds interval() const override { return interval_; }

  private:
    ServerState &state_;
    std::string objId_;
    std::chrono::milliseconds interval_;
    JpegEncoder encoder_;
};

}  // namespace

// ---------------------------------------------------------------------------
// PTZ heads

ServerState::PtzHead *ServerState::head(const std::string &objId) {
    // The pointer refers to the entry inside heads_, so changes made through it are changes to the
    // stored head.
    auto it = heads_.find(objId);
    return it == heads_.end() ? nullptr : &it->second;
}

// Searches the history from the newest entry backwards and relies on entries being appended in
// time order. With moves at 1000 and 5000, a query for 3000 gives the position set at 1000, and a
// query for 500 falls through to the initial position. An object without a head gets a default
// position.
PtzPosition ServerState::ptzAt(const std::string &objId, int64_t timeMs) const {
    auto it = heads_.find(objId);
    if (it == heads_.end()) return {};
    const PtzHead &head = it->second;
    // The view at a past time is the position after the last move before it.
    for (auto entry = head.history.rbegin(); entry != head.history.rend(); ++entry) {
        if (entry->first <= timeMs) return entry->second;
    }
    // The starting view uses the default pan and tilt but takes zoom from the lower limit of the
    // object. It is used only when moves are recorded and all are later than timeMs; with no
    // history the current position stands.
    const ScenarioObject *object = scenario_.object(objId);
    PtzPosition initial;
    if (object != nullptr && object->ptz) initial.zoom = object->ptz->zoomMin;
    return head.history.empty() ? head.position : initial;
}

// Every move made in this class code goes through here, which keeps position within the limits and
// in step with the newest history entry. It returns false, changing nothing, when the head, the
// object or its PTZ limits are missing.
bool ServerState::setPtz(const std::string &objId, PtzPosition position) {
    PtzHead *h = head(objId);
    const ScenarioObject *object = scenario_.object(objId);
    if (h == nullptr || object == nullptr || !object->ptz) return false;
    const PtzLimits &limits = *object->ptz;
    // Requests beyond a limit stop at the limit instead of failing: zoom 9.5 plus a step of 1 with
    // a maximum of 10 gives 10. std::clamp needs each minimum to be no greater than its maximum.
    position.pan = std::clamp(position.pan, limits.panMin, limits.panMax);
    position.tilt = std::clamp(position.tilt, limits.tiltMin, limits.tiltMax);
    position.zoom = std::clamp(position.zoom, limits.zoomMin, limits.zoomMax);
    h->position = position;
    // The clamped position is recorded, so ptzAt never returns a view that the head could not
    // reach. Once more than 1000 entries are held, the oldest are dropped from the front.
    h->history.emplace_back(nowMs(), position);
    while (h->history.size() > kMaxPtzHistory) h->history.pop_front();
    return true;
}

// Combines the fixed camera data with the head position at timeMs, so a picture of a past moment
// shows the view of that moment. Shared by snapshot and the motion JPEG stream.
YuvPicture ServerState::renderPicture(const ScenarioObject &object, int64_t timeMs) const {
    SceneInfo info;
    info.camera = static_cast<uint16_t>(object.cameraNumber);
    info.timeMs = timeMs;
    info.ptz = ptzAt(object.obj, timeMs);
    return renderScene(object.media.width, object.media.height, info, object.name());
}

// Unwraps the command element, checks device and access, works out a target position and lets
// setPtz clamp and store it. Errors return before the head is changed, and a success reports the
// position actually reached.
HttpReply ServerState::ptzCommand(const ScenarioUser &user, const Fields &params) {
    // data=<PTZ_Command>do.ptz?dev=ID&mode=MODE&KEY=VALUE</PTZ_Command>
    auto data = formValue(params, "data");
    if (!data) return fail(400, "Missing PTZ command");
    static const std::string open = "<PTZ_Command>", close = "</PTZ_Command>", verb = "do.ptz?";
    // The length test must come first: with fewer than 27 characters (13 for the opening tag, 14
    // for the closing one) the tags could overlap, and the subtractions below could wrap around.
    if (data->size() < open.size() + close.size() || data->rfind(open, 0) != 0 ||
        data->compare(data->size() - close.size(), close.size(), close) != 0) {
        return fail(400, "Malformed PTZ command element");
    }
    const std::string inner = data->substr(open.size(), data->size() - open.size() - close.size());
    if (inner.rfind(verb, 0) != 0) return fail(400, "Unknown PTZ verb");
    // The inner query is parsed as a form of its own, so its values are percent-decoded here,
    // separately from any decoding of the outer parameters.
    const Fields command = parseForm(inner.substr(verb.size()));
    auto dev = formValue(command, "dev");
    auto mode = formValue(command, "mode");
    if (!dev || !mode) return fail(400, "PTZ command needs dev and mode");
    const ScenarioObject *object = scenario_.object(*dev);
    if (object == nullptr) return fail(404, "Unknown device " + *dev);
    if (!userSeesObject(user, *dev)) return fail(403, "Access denied to object " + *dev);
    PtzHead *h = head(*dev);
    if (h == nullptr || !object->ptz) return fail(400, "Device " + *dev + " has no PTZ head");
    const PtzLimits &limits = *object->ptz;
    // A working copy; the head keeps its old position until setPtz runs.
    PtzPosition target = h->position;

    if (*mode == "step") {
        auto move = formValue(command, "move");
        auto zoom = formValue(command, "zoom");
        // If both move and zoom are given, move wins and zoom is ignored. An absent zoom equals
        // neither "in" nor "out" and ends in the error branch.
        if (move) {
            // Each pair holds the signs for pan and tilt. With panStep 5 and tiltStep 2, "upleft"
            // changes pan by -5 and tilt by +2.
            static const std::map<std::string, std::pair<int, int>> directions = {
                {"up", {0, 1}},      {"down", {0, -1}},   {"left", {-1, 0}},      {"right", {1, 0}},
                {"upleft", {-1, 1}}, {"upright", {1, 1}}, {"downleft", {-1, -1}}, {"downright", {1, -1}},
            };
            auto it = directions.find(*move);
            if (it == directions.end()) return fail(400, "Unknown move '" + *move + "'");
            target.pan += it->second.first * limits.panStep;
            target.tilt += it->second.second * limits.tiltStep;
        } else if (zoom == "in") {
            target.zoom += limits.zoomStep;
        } else if (zoom == "out") {
            target.zoom -= limits.zoomStep;
        } else {
            return fail(400, "Unknown step command");
        }
    } else if (*mode == "preset") {
        auto save = formValue(command, "save");
        auto go = formValue(command, "goto");
        // A save takes precedence over a goto. With neither present the number is empty and fails
        // the length check below, as "0" and "10" do.
        const std::string &number = save ? *save : go ? *go : std::string();
        if (number.size() != 1 || number[0] < '1' || number[0] > '9')
            return fail(400, "Presets are numbered 1 to 9");
        const int preset = number[0] - '0';
        // Saving leaves target at the current position, so the setPtz call further down moves
        // nothing but still adds a history entry.
        if (save) {
            h->presets[preset] = h->position;
        } else {
            auto it = h->presets.find(preset);
            if (it == h->presets.end()) return fail(404, "Preset " + number + " is not set");
            target = it->second;
        }
    } else {
        return fail(400, "Unknown PTZ mode '" + *mode + "'");
    }
    // The result can be ignored because head, object and PTZ limits, the only reasons for false,
    // were checked above.
    setPtz(*dev, target);
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "code", 200);
    cJSON *position = cJSON_AddObjectToObject(root.get(), "ptz");
    // Read from the head and not from target, since setPtz may have clamped the request.
    cJSON_AddNumberToObject(position, "pan", h->position.pan);
    cJSON_AddNumberToObject(position, "tilt", h->position.tilt);
    cJSON_AddNumberToObject(position, "zoom", h->position.zoom);
    return HttpReply::json(200, printJson(root.get()));
}

// ---------------------------------------------------------------------------
// Snapshots and motion JPEG

HttpReply ServerState::snapshot(const ScenarioUser &user, const Fields &params) {
    // Parameter, existence, picture and access checks run in this order, and the first to fail
    // decides the status.
    auto objId = formValue(params, "objid");
    if (!objId || objId->empty()) return fail(400, "Missing objid");
    const ScenarioObject *object = scenario_.object(*objId);
    if (object == nullptr) return fail(404, "Unknown object " + *objId);
    if (!object->isCamera()) return fail(404, "Object " + *objId + " has no pictures");
    if (!userSeesObject(user, *objId)) return fail(403, "Access denied to object " + *objId);
    int64_t timeMs = nowMs();
    if (auto ts = formValue(params, "ts")) {
        // Must precede std::stoll, which throws on text that is not a number or does not fit.
        if (!isDigits(*ts)) return fail(400, "ts must be seconds since the epoch");
        const int64_t seconds = std::stoll(*ts);
        // Compared in whole seconds: with now at 1000000 ms the bound is 1060, so ts=1060 is
        // served and 1061 gets a 404. Testing before the multiplication also keeps an 18-digit
        // value from overflowing when turned into milliseconds.
        if (seconds > (nowMs() + kFutureSlackMs) / 1000) return fail(404, "No picture at that time");
        timeMs = seconds * 1000;
    }
    YuvPicture picture = renderPicture(*object, timeMs);
    // "metadata" asks for analytics data, which simulated cameras do not produce.
    if (formHas(params, "downscale")) picture = downscaleHalf(picture);
    return HttpReply::text(200, "image/jpeg", jpeg_.encode(picture));
}

// Uses the stream's own user and password from the scenario, not a ScenarioUser. An object with an
// empty mjpegUser is served without a login.
HttpReply ServerState::motionJpeg(const HttpRequest &request, const std::string &objId) {
    const ScenarioObject *object = scenario_.object(objId);
    if (object == nullptr || !object->mjpeg) return HttpReply::text(404, "text/plain", "no such stream\n");
    if (!object->mjpegUser.empty()) {
        const std::string expected = object->mjpegUser + ":" + object->mjpegPassword;
        std::string given;
        if (auto header = request.header("authorization"); header && header->rfind("Basic ", 0) == 0) {
            given = base64Decode(header->substr(6)).value_or("");
        }
        // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides; its running time does not reveal where they differ. A missing header or
        // undecodable value leaves given empty, which cannot match since expected holds at least a
        // user name and a colon.
        if (given.size() != expected.size() ||
            CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
            HttpReply reply = HttpReply::text(401, "text/plain", "authentication required\n");
            reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"corvane-sim\"");
            return reply;
        }
    }
    // Fractions of a millisecond are cut: 25 frames per second gives 40 ms, 30 gives 33 ms.
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(1000.0 / object->media.frameRate));
    HttpReply reply;
    // Only the stream is set on this reply; status line and headers come from the source's head().
    reply.stream = std::make_shared<MotionJpegSource>(*this, objId, interval);
    return reply;
}

// ---------------------------------------------------------------------------
// SOAP object management

HttpReply ServerState::objectManagement(const HttpRequest &request) {
    // Parses the envelope, finds the first element in the Body and answers one of two operations,
    // a listing of objects or a method call. Every problem is returned as a SOAP fault, and all
    // checks of a method call come before its first change of state, so a fault leaves the
    // scenario as it was.
    if (request.body.empty()) return soapFault("Client", "Empty request: a SOAP envelope is expected");
    // No network access and no entity expansion while parsing outside input.
    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(request.body.data(), static_cast<int>(request.body.size()), "request.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return soapFault("Client", "The request is not well-formed XML");
    if (doc->intSubset != nullptr) return soapFault("Client", "Document type declarations are not accepted");
    const xmlNode *envelope = xmlDocGetRootElement(doc.get());
    if (!isElement(envelope, "Envelope"))
        return soapFault("Client", "The root element is not a SOAP Envelope");
    if (!inNamespace(envelope, kSoapEnvelopeNs))
        return soapFault("VersionMismatch", "Only SOAP 1.1 is supported");
    // If several Body elements are present, the last one is used; with none, body stays null and
    // firstElement passes that on.
    const xmlNode *body = nullptr;
    for (const xmlNode *child = envelope->children; child != nullptr; child = child->next) {
        if (isElement(child, "Body") && inNamespace(child, kSoapEnvelopeNs)) body = child;
    }
    const xmlNode *operation = firstElement(body);
    if (operation == nullptr) return soapFault("Client", "The SOAP Body is missing or empty");

    // Operations are recognised by local name; the types namespace is not
    // fixed between client and server.
    if (isElement(operation, "ObjectsRequest")) {
        // Filters are collected at any depth below the operation, so wrapper elements around them
        // do not matter.
        std::vector<const xmlNode *> filters;
        collectElements(operation, "ObjectFilter", filters);
        if (filters.empty()) return soapFault("Client", "ObjectsRequest needs an ObjectFilter");
        bool methods = false;
        std::vector<const xmlNode *> options;
        collectElements(operation, "OutputOptions", options);
        // A single OutputOptions element with methods set to exactly "true" switches methods on
        // for every object in the answer. An absent attribute never equals "true".
        for (const xmlNode *option : options) methods = methods || attributeOf(option, "methods") == "true";
        std::string out = std::string("<ns1:ObjectsResponse xmlns:ns1=\"") + kTypesNs + "\">";
        for (const xmlNode *filter : filters) {
            auto objId = attributeOf(filter, "objid");
            if (!objId || !isDigits(*objId)) return soapFault("Client", "ObjectFilter needs a numeric objid");
            // Going through a number removes leading zeros, so "0042" finds object "42".
            const ScenarioObject *object = scenario_.object(std::to_string(std::stoull(*objId)));
            if (object == nullptr) continue;  // a filter that matches nothing
            out += "<ns1:Object objid=\"" + xmlEscape(object->obj) + "\" name=\"" +
                   xmlEscape(object->name()) + "\" otype=\"" + xmlEscape(object->otype) + "\" subtype=\"" +
                   xmlEscape(object->subtype) + "\">";
            if (methods) {
                for (const auto &method : object->methods) {
                    out += "<ns1:Method name=\"" + xmlEscape(method.name) + "\"";
                    if (!method.displayName.empty())
                        out += " displayname=\"" + xmlEscape(method.displayName) + "\"";
                    out += "/>";
                }
            }
            out += "</ns1:Object>";
        }
        out += "</ns1:ObjectsResponse>";
        return HttpReply::text(200, "text/xml; charset=utf-8", soapEnvelope(out));
    }
    if (isElement(operation, "InvokeMethodRequest")) {
        auto objId = attributeOf(operation, "objid");
        // Optional: the value is only echoed in the response, and a missing one is echoed as
        // empty.
        const std::string invocation = attributeOf(operation, "invocationid").value_or("");
        if (!objId || !isDigits(*objId))
            return soapFault("Client", "InvokeMethodRequest needs a numeric objid");
        std::vector<const xmlNode *> methodNodes;
        collectElements(operation, "Method", methodNodes);
        // Counts Method elements at any depth, so the call is refused when it is unclear which one
        // is meant.
        if (methodNodes.size() != 1)
            return soapFault("Client", "InvokeMethodRequest needs exactly one Method");
        auto name = attributeOf(methodNodes.front(), "name");
        if (!name || name->empty()) return soapFault("Client", "Method needs a name");
        const std::string obj = std::to_string(std::stoull(*objId));
        // The mutable lookup is needed because the call rewrites the object's attributes below.
        ScenarioObject *object = mutableObject(obj);
        if (object == nullptr) return soapFault("Client", "Unknown object " + obj);
        auto method = std::find_if(object->methods.begin(), object->methods.end(),
                                   [&](const DeviceMethod &m) { return m.name == *name; });
        if (method == object->methods.end())
            return soapFault("Client", "Object " + obj + " has no method " + *name);

        // The device does what the method says and reports it in the alert log.
        ++soapInvocations_;
        bool stateSet = false;
        // Every attribute named STATE takes the method name as its value; if there is none, one is
        // appended. Later calls then overwrite that entry instead of adding more.
        for (auto &[key, value] : object->attributes) {
            if (key == "STATE") {
                value = *name;
                stateSet = true;
            }
        }
        if (!stateSet) object->attributes.emplace_back("STATE", *name);
        AlertEvent event;
        event.objId = obj;
        event.whenMs = event.fromMs = event.toMs = nowMs();
        event.tags = {7};
        // The last priority in the scenario's list supplies both name and colour. The list must
        // not be empty, as back() on an empty container is undefined.
        const auto &priorities = scenario_.events.priorities;
        event.priority = priorities.back().name;
        event.bgColor = priorities.back().color;
        event.message =
            (method->displayName.empty() ? method->name : method->displayName) + ": " + object->name();
        // The event is moved away here, so it must not be read afterwards; the returned id goes
        // back to the client as eventid.
        const uint32_t eventId = addEvent(std::move(event));
        return HttpReply::text(
            200, "text/xml; charset=utf-8",
            soapEnvelope(std::string("<ns1:InvokeMethodResponse xmlns:ns1=\"") + kTypesNs + "\" objid=\"" +
                         obj + "\" invocationid=\"" + xmlEscape(invocation) +
                         "\"><ns1:Result status=\"OK\" eventid=\"" + std::to_string(eventId) +
                         "\"/></ns1:InvokeMethodResponse>"));
    }
    // Reached when neither operation matched. The element name comes from the request, and
    // soapFault escapes it.
    return soapFault("Client",
                     std::string("Unsupported operation ") + reinterpret_cast<const char *>(operation->name));
}

}  // namespace corvane::sim
