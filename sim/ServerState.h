// What the simulated server knows and changes while it runs: sessions and
// login keys, the object catalogue (which grows with addObject and changes
// with setAttributes), the alert log, the PTZ heads and the stream grants
// handed out by the authorization manager. Touched only on the io_context
// thread; the RTSP side reads it there too.
#pragma once

#include "Http.h"
#include "Jpeg.h"
#include "Scenario.h"
#include "Scene.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::sim {

struct AlertEvent {
    uint32_t id = 0;
    std::string objId;
    int64_t fromMs = 0;
    int64_t whenMs = 0;
    int64_t toMs = 0;
    std::vector<int> tags;
    std::string priority;
    std::string bgColor;
    std::string message;
    std::string note;
};

// An authorization issued for one media stream; the RTSP side accepts a
// stream request only with the id of a grant for that object.
struct StreamGrant {
    std::string authId;
    std::string objId;
    std::string audioObjId;
    bool archive = false;
    int64_t startSeconds = 0;  // archive range, seconds since the epoch
    int64_t endSeconds = 0;
    std::string transcode;
    std::string dimensions;  // as asked for ("W,H" or "WxH"), empty if not
    // The picture size the stream is encoded at: even, within 64x48 to
    // 4096x4096; 0 for the camera's own size (also when `dimensions` is
    // not a size). The RTSP side never enlarges
    // a picture beyond the camera's size.
    unsigned width = 0;
    unsigned height = 0;
    int64_t issuedMs = 0;
};

struct ServerEndpoints {
    std::string address;    // the bound address, used in media URLs
    uint16_t httpPort = 0;  // motion JPEG URLs
    uint16_t rtspPort = 0;  // 0: no RTSP listener, URLs name no port
};

class ServerState {
  public:
    ServerState(boost::asio::io_context &io, Scenario scenario);
    ~ServerState();

    void setEndpoints(const ServerEndpoints &endpoints) { endpoints_ = endpoints; }
    int64_t nowMs() const;

    // Routing: answers every interface of the server except the control
    // endpoint, or nullopt when the path is not one of them.
    std::optional<HttpReply> handle(const HttpRequest &request);

    // For the RTSP side and the control endpoint.
    const Scenario &scenario() const { return scenario_; }
    std::optional<StreamGrant> findGrant(const std::string &authId) const;
    PtzPosition ptzAt(const std::string &objId, int64_t timeMs) const;
    YuvPicture renderPicture(const ScenarioObject &object, int64_t timeMs) const;

    // Alert log, also driven by the control endpoint.
    uint32_t addEvent(AlertEvent event);
    bool setEventTags(uint32_t id, std::vector<int> tags);
    void clearEvents() { events_.clear(); }
    void setEventRate(double perMinute);
    std::string eventsJson(const std::vector<const AlertEvent *> &events) const;
    std::vector<const AlertEvent *> allEvents() const;

    // Sets a head directly (tests and demos); false when the object has none.
    bool setPtz(const std::string &objId, PtzPosition position);

    // Counters for the control endpoint.
    uint64_t presenceHits() const { return presenceHits_; }
    uint64_t bannerHits() const { return bannerHits_; }
    uint64_t soapInvocations() const { return soapInvocations_; }
    uint64_t logins() const { return logins_; }
    uint64_t failedLogins() const { return failedLogins_; }
    std::map<std::string, PtzPosition> ptzPositions() const;

  private:
    struct Session {
        std::string key;      // login key handed out with the token; empty once used
        std::string userObj;  // non-empty once logged in
        int64_t createdMs = 0;
    };
    struct PtzHead {
        PtzPosition position;
        std::map<int, PtzPosition> presets;
        std::deque<std::pair<int64_t, PtzPosition>> history;  // (time, position) after each move
    };

    // Request interface
    HttpReply apiCall(const HttpRequest &request, const std::string &name);
    HttpReply getLoginInfo();
    HttpReply login(const HttpRequest &request, const Fields &params);
    HttpReply getObjectList(const ScenarioUser &user, const Fields &params);
    HttpReply getResourceTree(const ScenarioUser &user, const Fields &params);
    HttpReply getVersionInfo(const Fields &params);
    HttpReply setAttributes(const ScenarioUser &user, const Fields &params);
    HttpReply addObject(const ScenarioUser &user, const Fields &params);
    HttpReply authorizationManager(const ScenarioUser &user, const Fields &params);
    HttpReply submitAction(const ScenarioUser &user, const HttpRequest &request, const Fields &params);

    // Alert log
    HttpReply eventList(const ScenarioUser &user, const Fields &params);
    HttpReply eventAction(const ScenarioUser &user, const Fields &params, const std::string &path);
    HttpReply applyAction(const ScenarioUser &user, const Fields &params, uint32_t id,
                          const std::string &action);
    // The objects whose events the user may see and act on: those of the role
    // named by the parameter `roleParam` (one of the user's roles), or of all
    // the user's roles; an error answer for a bad role.
    std::optional<HttpReply> eventScope(const ScenarioUser &user, const Fields &params, const char *roleParam,
                                        std::set<std::string> &allowed) const;
    void scheduleGeneration();
    void generateEvent(int64_t whenMs);

    // Pictures and devices
    HttpReply snapshot(const ScenarioUser &user, const Fields &params);
    HttpReply ptzCommand(const ScenarioUser &user, const Fields &params);
    HttpReply objectManagement(const HttpRequest &request);
    HttpReply motionJpeg(const HttpRequest &request, const std::string &objId);

    // Session helpers
    std::optional<std::string> tokenOf(const HttpRequest &request, const Fields &params) const;
    const ScenarioUser *loggedInUser(const HttpRequest &request, const Fields &params) const;
    bool userHasRole(const ScenarioUser &user, const std::string &roleObj) const;
    bool userSeesObject(const ScenarioUser &user, const std::string &objId) const;
    std::vector<std::string> visibleObjects(const ScenarioUser &user) const;
    ScenarioObject *mutableObject(const std::string &objId);
    PtzHead *head(const std::string &objId);

    boost::asio::io_context &io_;
    Scenario scenario_;
    ServerEndpoints endpoints_;
    std::map<std::string, Session> sessions_;
    std::deque<std::string> pendingTokens_;  // oldest first, for eviction
    std::map<uint32_t, AlertEvent> events_;
    uint32_t nextEventId_ = 1001;
    size_t generated_ = 0;
    double eventsPerMinute_ = 0.0;
    boost::asio::steady_timer generationTimer_;
    std::map<std::string, PtzHead> heads_;
    std::map<std::string, StreamGrant> grants_;
    std::deque<std::string> grantOrder_;
    mutable JpegEncoder jpeg_;
    uint64_t presenceHits_ = 0;
    uint64_t bannerHits_ = 0;
    uint64_t soapInvocations_ = 0;
    uint64_t logins_ = 0;
    uint64_t failedLogins_ = 0;
};

}  // namespace corvane::sim
