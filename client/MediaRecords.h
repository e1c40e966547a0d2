// Plain records the session facade hands to its callers: roles, camera sets,
// objects with their attributes, and alert-log events. All are values.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace corvane::media {

struct Role {
    std::string id;
    std::string name;
    std::string description;
};

struct MediaObject {
    std::string objid;
    // Server attributes ("NAME", "OBJID", ...) followed by "otype",
    // "subtype", "protected", "permission" and "credentials".
    std::map<std::string, std::string> attributes;
};

struct MediaObjectsSet {
    std::string id;
    std::string name;
    std::set<std::string> objects;
};

struct Event {
    uint32_t id = 0;
    // "eventId", "message", "note", "bgColor", "from", "when", "to", "objId",
    // "length", "tagList".
    std::map<std::string, std::string> attributes;
};

inline Role makeRole(const std::string &id, const std::string &name, const std::string &description) {
    return Role{id, name, description};
}
inline MediaObject makeMediaObject(const std::string &objid, const std::map<std::string, std::string> &attributes) {
    return MediaObject{objid, attributes};
}
inline MediaObjectsSet makeMediaObjectsSet(const std::string &id, const std::string &name,
                                           const std::set<std::string> &objects) {
    return MediaObjectsSet{id, name, objects};
}
inline Event makeEvent(uint32_t id, const std::map<std::string, std::string> &attributes) {
    return Event{id, attributes};
}

}  // namespace corvane::media
