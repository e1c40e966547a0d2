// The scenario: everything a simulated server knows before it starts.
// Loaded from a JSON file (format in sim/README.md). The media part of a
// camera (codec, size, rate, audio) is shared by the HTTP side (snapshots,
// motion JPEG) and the RTSP side.
#pragma once

#include "Http.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim {

struct DeviceMethod {
    std::string name;
    std::string displayName;  // empty: the answer carries no "displayname"
};

struct MediaProfile {
    std::string codec = "h264";  // h264, mpeg4, mjpeg, mpeg2video
    unsigned width = 320;
    unsigned height = 240;
    double frameRate = 10.0;
    bool audio = false;
    std::string audioCodec = "aac";
    unsigned audioRate = 16000;
    unsigned audioChannels = 1;
    std::string objectMetadata;  // bytes sent after the in-band time header of every frame
};

struct PtzLimits {
    double panMin = -180.0, panMax = 180.0;
    double tiltMin = -90.0, tiltMax = 30.0;
    double zoomMin = 1.0, zoomMax = 10.0;
    double panStep = 5.0, tiltStep = 5.0, zoomStep = 0.5;
};

struct ScenarioObject {
    std::string obj;  // identifier, decimal digits
    std::string otype = "D";
    std::string subtype = "C";
    Fields attributes;  // "NAME", "OBJID", "DEVICETYPE", "POSITIONCTL", ... in file order
    std::string protectedFlag;
    std::string permission;
    std::string credentials;
    unsigned cameraNumber = 0;  // drawn into the picture stripe
    MediaProfile media;
    std::optional<PtzLimits> ptz;  // present: the object has a PTZ head
    bool mjpeg = false;            // offers motion JPEG over HTTP
    std::string mjpegUser;         // non-empty: motion JPEG needs Basic authentication
    std::string mjpegPassword;
    std::vector<DeviceMethod> methods;  // external devices

    std::string name() const;
    std::optional<std::string> attribute(const std::string &key) const;
    bool isCamera() const { return otype == "D" && subtype == "C"; }
};

struct ScenarioSet {
    std::string obj;
    std::string name;
    std::vector<std::string> objects;
};

struct ScenarioRole {
    std::string obj;
    std::string name;
    std::string description;
    std::vector<std::string> sets;
};

// Lower-case hexadecimal SHA-512 of `text`: how passwords are kept, and the
// login digest over them.
std::string sha512Hex(const std::string &text);

struct ScenarioUser {
    std::string obj;
    std::string name;
    std::string passwordSha512;  // lower-case hex; the clear password is never kept
    std::string defaultRole;
    std::vector<std::string> roles;
};

struct EventPriority {
    std::string name;
    std::string color;  // "#RRGGBB"
};

struct EventGeneration {
    double perMinute = 0.0;  // 0: no generated events
    std::vector<EventPriority> priorities;
    std::vector<std::vector<int>> tagLists;  // picked in turn for new events
    std::vector<std::string> messages;
    unsigned durationSeconds = 30;
    unsigned initialEvents = 0;  // events present at start, spread over the last hour
};

struct ScenarioPorts {
    std::optional<uint16_t> http;
    std::optional<uint16_t> https;
    std::optional<uint16_t> rtsp;
};

// The RTSP side: how a refused authorisation is answered, how long an idle
// session lives and how long a stream grant may wait for its first use.
struct RtspSettings {
    unsigned authFailureStatus = 401;  // 401 or 404
    unsigned sessionTimeoutSeconds = 60;
    unsigned grantLifetimeSeconds = 600;
};

struct Scenario {
    std::string name;
    std::vector<ScenarioUser> users;
    std::vector<ScenarioRole> roles;
    std::vector<ScenarioSet> sets;
    std::vector<ScenarioObject> objects;
    EventGeneration events;
    std::optional<std::string> bannerSmall;
    std::optional<std::string> bannerLarge;
    std::string logoPng;  // bytes; empty: 404
    std::string presenceText = "OK";
    Fields serverInfo;        // getVersionControlInformation, section "info"
    std::string versionLine;  // text of the RTSP "a=tool:" line; empty: no line, frames carry no time header
    ScenarioPorts ports;
    RtspSettings rtsp;

    const ScenarioObject *object(const std::string &obj) const;
    const ScenarioRole *role(const std::string &obj) const;
    const ScenarioSet *set(const std::string &obj) const;
    const ScenarioUser *userByName(const std::string &name) const;
};

// Throws std::runtime_error naming the file and the fault.
Scenario loadScenario(const std::string &path);
Scenario parseScenario(const std::string &text, const std::string &baseDir);

}  // namespace corvane::sim
