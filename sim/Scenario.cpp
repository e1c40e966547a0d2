/*
 * Turns a JSON scenario text into a checked Scenario and offers lookups by identifier or user
 * name. Parsing goes from objects to sets, roles and users, in that order, because each later
 * group is checked against identifiers already stored from the one before. Problems it detects are
 * thrown as runtime_error, and loadScenario() puts the file path in front of the message. Settings
 * left out mostly keep the defaults of their structures.
 */
#include "Scenario.h"

#include "Json.h"

#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace corvane::sim {

// parseScenario() gives every object a NAME, so the identifier is the answer just for objects
// built some other way.
std::string ScenarioObject::name() const {
    return attribute("NAME").value_or(obj);
}

// The first entry wins if a key occurs twice.
std::optional<std::string> ScenarioObject::attribute(const std::string &key) const {
    for (const auto &[k, v] : attributes) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// The pointer leads into the objects vector and becomes invalid when that vector grows, so it must
// not be kept while objects are still being added. The same holds for role(), set() and
// userByName() with their vectors.
const ScenarioObject *Scenario::object(const std::string &obj) const {
    for (const auto &o : objects) {
        if (o.obj == obj) return &o;
    }
    return nullptr;
}
const ScenarioRole *Scenario::role(const std::string &obj) const {
    for (const auto &r : roles) {
        if (r.obj == obj) return &r;
    }
    return nullptr;
}
const ScenarioSet *Scenario::set(const std::string &obj) const {
    for (const auto &s : sets) {
        if (s.obj == obj) return &s;
    }
    return nullptr;
}
const ScenarioUser *Scenario::userByName(const std::string &name) const {
    for (const auto &u : users) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

namespace {

[[noreturn]] void bad(const std::string &what) {
    throw std::runtime_error("scenario: " + what);
}

// Identifiers may be written as numbers or texts; they are kept as texts.
std::string idOf(const cJSON *item, const std::string &where) {
    // An empty text matches neither this test nor the next and ends in bad().
    if (cJSON_IsString(item) && item->valuestring[0] != '\0') return item->valuestring;
    // Below 1e15 a double holds every whole number exactly, so the text has the digits of the
    // file. A fraction is cut off: 12.7 becomes "12".
    if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < 1e15) {
        return std::to_string(static_cast<long long>(item->valuedouble));
    }
    bad(where + ": identifier missing or not a text");
}

// A missing member gives an empty list, while a member of another type is an error. Order and
// duplicates are kept as written.
std::vector<std::string> idList(const cJSON *parent, const char *name, const std::string &where) {
    std::vector<std::string> out;
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(parent, name);
    if (array == nullptr) return out;
    if (!cJSON_IsArray(array)) bad(where + ": \"" + name + "\" must be an array");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(idOf(item, where + "." + name));
    return out;
}

// May return null for a missing member; cJSON_ArrayForEach then runs zero times, so callers need
// no check of their own.
const cJSON *arrayMember(const cJSON *root, const char *name) {
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(root, name);
    if (array != nullptr && !cJSON_IsArray(array)) bad(std::string("\"") + name + "\" must be an array");
    return array;
}

// Binary mode matters because the logo image is read through here as well as the scenario text.
std::string readFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) bad("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

MediaProfile parseMedia(const cJSON *item, const std::string &where) {
    MediaProfile media;
    // Without a "media" member the object gets the defaults of MediaProfile unchecked. With one,
    // defaults and given values are mixed first and the result is checked as a whole.
    if (item == nullptr) return media;
    if (!cJSON_IsObject(item)) bad(where + ": \"media\" must be an object");
    media.codec = jsonStringOr(item, "codec", media.codec);
    static const std::set<std::string> codecs = {"h264", "mpeg4", "mjpeg", "mpeg2video"};
    if (codecs.count(media.codec) == 0) bad(where + ": unknown codec " + media.codec);
    // Kept as signed 64-bit values until the range check is done; cast earlier, a negative or huge
    // number could wrap into the valid range.
    int64_t width = jsonIntOr(item, "width", media.width);
    int64_t height = jsonIntOr(item, "height", media.height);
    // Sizes must be even for 4:2:0 pictures and wide enough for the stripe.
    if (width < 64 || width > 4096 || height < 48 || height > 4096 || width % 2 != 0 || height % 2 != 0) {
        bad(where + ": picture size must be even, from 64x48 to 4096x4096");
    }
    media.width = static_cast<unsigned>(width);
    media.height = static_cast<unsigned>(height);
    media.frameRate = jsonNumberOr(item, "fps", media.frameRate);
    // Written as a negated range so that a NaN, for which every comparison is false, would be
    // refused too.
    if (!(media.frameRate >= 0.5 && media.frameRate <= 60)) bad(where + ": fps must lie between 0.5 and 60");
    media.audio = jsonBoolOr(item, "audio", media.audio);
    media.audioCodec = jsonStringOr(item, "audio_codec", media.audioCodec);
    media.audioRate = static_cast<unsigned>(jsonIntOr(item, "audio_rate", media.audioRate));
    media.audioChannels = static_cast<unsigned>(jsonIntOr(item, "audio_channels", media.audioChannels));
    // The audio settings are checked even when audio is switched off. A pcmu entry that omits rate
    // or channels takes the defaults, and those must then be 8000 and 1.
    if (media.audioCodec != "aac" && media.audioCodec != "pcmu")
        bad(where + ": audio_codec must be aac or pcmu");
    if (media.audioCodec == "pcmu" && (media.audioRate != 8000 || media.audioChannels != 1))
        bad(where + ": pcmu audio is 8000 Hz mono");
    if (media.audioRate < 8000 || media.audioRate > 48000 || media.audioChannels < 1 ||
        media.audioChannels > 2)
        bad(where + ": audio must be 8000 to 48000 Hz with 1 or 2 channels");
    // The H.264 carrier of the time header holds at most 254 bytes.
    media.objectMetadata = jsonStringOr(item, "objects", "");
    // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice. At 180
    // bytes, 74 of the 254 remain for other content.
    if (media.objectMetadata.size() > 180) bad(where + ": \"objects\" holds at most 180 bytes");
    return media;
}

// Missing or false means no PTZ, true means the default limits, and an object overrides single
// limits, so {} has the same effect as true. Anything else, JSON null included, is an error.
std::optional<PtzLimits> parsePtz(const cJSON *item, const std::string &where) {
    if (item == nullptr || cJSON_IsFalse(item)) return std::nullopt;
    PtzLimits limits;
    if (cJSON_IsTrue(item)) return limits;
    if (!cJSON_IsObject(item)) bad(where + ": \"ptz\" must be true or an object");
    limits.panMin = jsonNumberOr(item, "pan_min", limits.panMin);
    limits.panMax = jsonNumberOr(item, "pan_max", limits.panMax);
    limits.tiltMin = jsonNumberOr(item, "tilt_min", limits.tiltMin);
    limits.tiltMax = jsonNumberOr(item, "tilt_max", limits.tiltMax);
    limits.zoomMin = jsonNumberOr(item, "zoom_min", limits.zoomMin);
    limits.zoomMax = jsonNumberOr(item, "zoom_max", limits.zoomMax);
    limits.panStep = jsonNumberOr(item, "pan_step", limits.panStep);
    limits.tiltStep = jsonNumberOr(item, "tilt_step", limits.tiltStep);
    limits.zoomStep = jsonNumberOr(item, "zoom_step", limits.zoomStep);
    // Runs on the merged values, so a single given limit is also compared with the default of its
    // counterpart. Equal minimum and maximum are allowed and pin the axis; zoom must stay above 0.
    if (limits.panMin > limits.panMax || limits.tiltMin > limits.tiltMax || limits.zoomMin > limits.zoomMax ||
        limits.zoomMin <= 0 || limits.panMin < -180 || limits.panMax > 180 || limits.tiltMin < -90 ||
        limits.tiltMax > 90 || limits.zoomMax > 100) {
        bad(where + ": PTZ limits out of range");
    }
    return limits;
}

// A port written as a text counts as not given, because jsonInt() accepts numbers alone. 0 and
// 65535 pass, 65536 throws.
std::optional<uint16_t> portOf(const cJSON *ports, const char *name) {
    auto value = jsonInt(ports, name);
    if (!value) return std::nullopt;
    if (*value < 0 || *value > 65535) bad(std::string("port \"") + name + "\" out of range");
    return static_cast<uint16_t>(*value);
}

}  // namespace

// Fills a local Scenario and returns it at the end, so a caller gets either a complete scenario or
// an exception. baseDir is used for one thing, a relative logo path.
Scenario parseScenario(const std::string &text, const std::string &baseDir) {
    JsonPtr root = parseJson(text);
    if (!root || !cJSON_IsObject(root.get())) bad("not a JSON object");
    const cJSON *r = root.get();
    Scenario scenario;
    scenario.name = jsonStringOr(r, "name", "unnamed");

    const cJSON *item = nullptr;
    unsigned cameraNumber = 0;
    cJSON_ArrayForEach(item, arrayMember(r, "objects")) {
        ScenarioObject object;
        object.obj = idOf(cJSON_GetObjectItemCaseSensitive(item, "obj"), "objects[]");
        const std::string where = "object " + object.obj;
        // 18 digits always fit a signed 64-bit integer. Identifiers written as numbers stop below
        // 1e15, so those of 16 to 18 digits have to be given as texts. Comparison is by text: "7"
        // and "07" are two objects.
        if (object.obj.size() > 18 || object.obj.find_first_not_of("0123456789") != std::string::npos) {
            bad(where + ": identifier must be at most 18 digits");
        }
        // The current object is not stored yet, so a hit can only be an earlier one.
        if (scenario.object(object.obj) != nullptr) bad(where + ": duplicate identifier");
        object.otype = jsonStringOr(item, "otype", object.otype);
        object.subtype = jsonStringOr(item, "subtype", object.subtype);
        const cJSON *attributes = cJSON_GetObjectItemCaseSensitive(item, "attributes");
        if (attributes != nullptr && !cJSON_IsObject(attributes))
            bad(where + ": \"attributes\" must be an object");
        const cJSON *attribute = nullptr;
        cJSON_ArrayForEach(attribute, attributes) {
            if (!cJSON_IsString(attribute))
                bad(where + ": attribute " + attribute->string + " must be a text");
            object.attributes.emplace_back(attribute->string, attribute->valuestring);
        }
        // Added after the attributes of the file and only if absent, so a given OBJID or NAME is
        // kept. Object 5 without a name becomes "Object 5".
        if (!object.attribute("OBJID")) object.attributes.emplace_back("OBJID", object.obj);
        if (!object.attribute("NAME")) object.attributes.emplace_back("NAME", "Object " + object.obj);
        object.protectedFlag = jsonStringOr(item, "protected", "");
        object.permission = jsonStringOr(item, "permission", "");
        object.credentials = jsonStringOr(item, "credentials", "");
        object.media = parseMedia(cJSON_GetObjectItemCaseSensitive(item, "media"), where);
        object.ptz = parsePtz(cJSON_GetObjectItemCaseSensitive(item, "ptz"), where);
        const cJSON *mjpeg = cJSON_GetObjectItemCaseSensitive(item, "mjpeg");
        // true switches the stream on without credentials, and an object switches it on with
        // optional ones. Other values leave the default in place.
        if (cJSON_IsTrue(mjpeg)) {
            object.mjpeg = true;
        } else if (cJSON_IsObject(mjpeg)) {
            object.mjpeg = true;
            object.mjpegUser = jsonStringOr(mjpeg, "user", "");
            object.mjpegPassword = jsonStringOr(mjpeg, "password", "");
        }
        const cJSON *method = nullptr;
        cJSON_ArrayForEach(method, arrayMember(item, "methods")) {
            DeviceMethod m;
            m.name = jsonStringOr(method, "name", "");
            m.displayName = jsonStringOr(method, "displayname", "");
            if (m.name.empty()) bad(where + ": a method needs a name");
            object.methods.push_back(std::move(m));
        }
        // Cameras count 1, 2, 3 in file order, and "number" overrides the result without touching
        // the counter: if the first camera asks for 10, the second still gets 2.
        if (object.isCamera()) object.cameraNumber = ++cameraNumber;
        object.cameraNumber = static_cast<unsigned>(jsonIntOr(item, "number", object.cameraNumber));
        scenario.objects.push_back(std::move(object));
    }

    cJSON_ArrayForEach(item, arrayMember(r, "sets")) {
        ScenarioSet set;
        set.obj = idOf(cJSON_GetObjectItemCaseSensitive(item, "obj"), "sets[]");
        set.name = jsonStringOr(item, "name", "Set " + set.obj);
        set.objects = idList(item, "objects", "set " + set.obj);
        // Needs the complete object list, which is why sets are read after objects; the file
        // itself may hold the groups in any order.
        for (const auto &obj : set.objects) {
            if (scenario.object(obj) == nullptr) bad("set " + set.obj + " names unknown object " + obj);
        }
        scenario.sets.push_back(std::move(set));
    }

    cJSON_ArrayForEach(item, arrayMember(r, "roles")) {
        ScenarioRole role;
        role.obj = idOf(cJSON_GetObjectItemCaseSensitive(item, "obj"), "roles[]");
        role.name = jsonStringOr(item, "name", "Role " + role.obj);
        role.description = jsonStringOr(item, "description", "");
        role.sets = idList(item, "sets", "role " + role.obj);
        for (const auto &obj : role.sets) {
            if (scenario.set(obj) == nullptr) bad("role " + role.obj + " names unknown set " + obj);
        }
        scenario.roles.push_back(std::move(role));
    }

    cJSON_ArrayForEach(item, arrayMember(r, "users")) {
        ScenarioUser user;
        user.obj = idOf(cJSON_GetObjectItemCaseSensitive(item, "obj"), "users[]");
        user.name = jsonStringOr(item, "name", "");
        // The login digest needs only SHA-512(password), so that is all the
        // server keeps; scenario files should give it as "password_sha512".
        if (auto digest = jsonString(item, "password_sha512")) {
            user.passwordSha512 = *digest;
            // Lower case matches the output of sha512Hex(), so both ways of giving a password
            // store the same text. It comes before the digit check, which accepts lower-case
            // letters only.
            for (char &c : user.passwordSha512)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (user.passwordSha512.size() != 128 ||
                user.passwordSha512.find_first_not_of("0123456789abcdef") != std::string::npos) {
                bad("user " + user.obj + ": password_sha512 must be 128 hexadecimal digits");
            }
        } else if (auto password = jsonString(item, "password")) {
            user.passwordSha512 = sha512Hex(*password);
        } else {
            bad("user " + user.obj + " needs password_sha512 or password");
        }
        user.defaultRole = jsonStringOr(item, "default_role", "");
        user.roles = idList(item, "roles", "user " + user.obj);
        if (user.name.empty()) bad("user " + user.obj + " needs a name");
        if (!user.defaultRole.empty() && scenario.role(user.defaultRole) == nullptr) {
            bad("user " + user.name + " has unknown default role " + user.defaultRole);
        }
        // A user who lists no roles gets the default role as the single entry. A list that is
        // given stays as written, without the default role being added.
        if (user.roles.empty() && !user.defaultRole.empty()) user.roles.push_back(user.defaultRole);
        for (const auto &obj : user.roles) {
            if (scenario.role(obj) == nullptr) bad("user " + user.name + " names unknown role " + obj);
        }
        scenario.users.push_back(std::move(user));
    }

    if (const cJSON *events = cJSON_GetObjectItemCaseSensitive(r, "events")) {
        EventGeneration &gen = scenario.events;
        gen.perMinute = jsonNumberOr(events, "per_minute", 0.0);
        if (!(gen.perMinute >= 0 && gen.perMinute <= 6000))
            bad("events.per_minute must lie between 0 and 6000");
        const int64_t duration = jsonIntOr(events, "duration_s", gen.durationSeconds);
        // 86400 seconds is one day. The check precedes the cast for the same reason as with the
        // picture size.
        if (duration < 0 || duration > 86400) bad("events.duration_s must lie between 0 and 86400");
        gen.durationSeconds = static_cast<unsigned>(duration);
        gen.initialEvents = static_cast<unsigned>(jsonIntOr(events, "initial", 0));
        if (gen.initialEvents > 100000) bad("events.initial is too large");
        cJSON_ArrayForEach(item, arrayMember(events, "priorities")) {
            gen.priorities.push_back({jsonStringOr(item, "name", ""), jsonStringOr(item, "color", "")});
        }
        cJSON_ArrayForEach(item, arrayMember(events, "tag_lists")) {
            if (!cJSON_IsArray(item)) bad("events.tag_lists must hold arrays of integers");
            std::vector<int> tags;
            const cJSON *tag = nullptr;
            cJSON_ArrayForEach(tag, item) {
                if (!cJSON_IsNumber(tag)) bad("events.tag_lists must hold arrays of integers");
                // valueint drops fractions, so 3.7 is stored as 3. An empty inner array is kept as
                // a tag list without tags.
                tags.push_back(tag->valueint);
            }
            gen.tagLists.push_back(std::move(tags));
        }
        cJSON_ArrayForEach(item, arrayMember(events, "messages")) {
            // Entries that are not texts are skipped without an error, unlike in tag_lists.
            if (cJSON_IsString(item)) gen.messages.emplace_back(item->valuestring);
        }
    }
    // Outside the events block on purpose of coverage: the three lists end up non-empty both when
    // "events" is missing and when it holds empty arrays, so later code can pick an entry without
    // a check.
    if (scenario.events.priorities.empty()) scenario.events.priorities.push_back({"Alarm", "#F24F3F"});
    if (scenario.events.tagLists.empty()) scenario.events.tagLists.push_back({3, 7});
    if (scenario.events.messages.empty()) scenario.events.messages.emplace_back("Motion detected");

    if (auto banner = jsonString(r, "banner_small")) scenario.bannerSmall = *banner;
    if (auto banner = jsonString(r, "banner_large")) scenario.bannerLarge = *banner;
    if (auto logo = jsonString(r, "logo")) {
        std::filesystem::path path(*logo);
        // Relative paths start at the directory of the scenario file: "img/l.png" named in
        // /data/s.json is read from /data/img/l.png. The bytes are loaded now, so a missing image
        // fails the load instead of a later request.
        if (path.is_relative()) path = std::filesystem::path(baseDir) / path;
        scenario.logoPng = readFileBytes(path.string());
    }
    scenario.presenceText = jsonStringOr(r, "presence_text", scenario.presenceText);
    if (const cJSON *info = cJSON_GetObjectItemCaseSensitive(r, "server_info")) {
        const cJSON *member = nullptr;
        cJSON_ArrayForEach(member, info) {
            // Keeps the order of the file and drops members that are not texts.
            if (cJSON_IsString(member)) scenario.serverInfo.emplace_back(member->string, member->valuestring);
        }
    }
    scenario.versionLine = jsonStringOr(r, "version_line", "");
    if (const cJSON *ports = cJSON_GetObjectItemCaseSensitive(r, "ports")) {
        scenario.ports.http = portOf(ports, "http");
        scenario.ports.https = portOf(ports, "https");
        scenario.ports.rtsp = portOf(ports, "rtsp");
    }
    if (const cJSON *rtsp = cJSON_GetObjectItemCaseSensitive(r, "rtsp")) {
        // The current default serves as fallback, so an absent member passes through the same
        // checks as a given one.
        const int64_t status = jsonIntOr(rtsp, "auth_failure_status", scenario.rtsp.authFailureStatus);
        if (status != 401 && status != 404) bad("rtsp.auth_failure_status must be 401 or 404");
        scenario.rtsp.authFailureStatus = static_cast<unsigned>(status);
        const int64_t timeout = jsonIntOr(rtsp, "session_timeout_s", scenario.rtsp.sessionTimeoutSeconds);
        if (timeout < 5 || timeout > 3600) bad("rtsp.session_timeout_s must lie between 5 and 3600");
        scenario.rtsp.sessionTimeoutSeconds = static_cast<unsigned>(timeout);
        const int64_t lifetime = jsonIntOr(rtsp, "grant_lifetime_s", scenario.rtsp.grantLifetimeSeconds);
        if (lifetime < 1 || lifetime > 86400) bad("rtsp.grant_lifetime_s must lie between 1 and 86400");
        scenario.rtsp.grantLifetimeSeconds = static_cast<unsigned>(lifetime);
    }
    return scenario;
}

Scenario loadScenario(const std::string &path) {
    // Read outside the try block, because this error already names the path. Errors from parsing
    // get it added, as in "s.json: scenario: not a JSON object".
    std::string text = readFileBytes(path);
    try {
        return parseScenario(text, std::filesystem::path(path).parent_path().string());
    } catch (const std::runtime_error &error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Gives 128 lower-case hexadecimal digits, two for each of the 64 digest bytes, the high half
// first: byte 0xAF becomes "af".
std::string sha512Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr) != 1)
        throw std::runtime_error("SHA-512 failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace corvane::sim
