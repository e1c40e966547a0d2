// The session facade: one process-wide object whose blocking methods start a
// request, wait for it with a bounded wait, and turn the answer into plain
// records. Every method reports through a ResultStatus: 0 on success, the
// transfer library's codes for transport failures, 10100 for server and
// precondition failures, -1 "Timeout occured" when the wait runs out.
//
// Never call it on the client interface's reactor thread: the wait would
// block the thread that completes the request.
#pragma once

#include "client/MediaRecords.h"
#include "media/ResultStatus.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

struct qn_client;

namespace corvane::media {

class MediaClientImpl;

class MediaClient {
  public:
    static MediaClient *instance();

    // serverStatus, when given, receives the status a failed login was
    // refused with (401 or 403 for a wrong user or password, 5xx for a server
    // in trouble), or 0 when there was no such answer (time-out, transport
    // failure, an answer that made no sense).
    void login(ResultStatus *status, const std::string &host, unsigned port, const std::string &user,
               const std::string &password, bool ssl, unsigned timeout, int32_t *serverStatus = nullptr);
    void getUserRoles(ResultStatus *status, std::map<std::string, Role> *roles);
    void setUserRole(ResultStatus *status, const std::string &roleid);
    std::string getUserRole();
    void getMediaObjectSets(ResultStatus *status, std::map<std::string, MediaObjectsSet> *sets);
    void getMediaObjects(ResultStatus *status, std::map<std::string, Role> *roles,
                         std::map<std::string, MediaObjectsSet> *sets,
                         std::map<std::string, MediaObject> *objects);
    void getEvents(ResultStatus *status, std::map<unsigned, Event> *events, std::string &roleid,
                   std::string &filter);
    void getSnapshot(ResultStatus *status, const std::string &objid, long ts, unsigned full_size,
                     int metadata, std::string *image);
    void getMediaURL(ResultStatus *status, std::string *url, const std::string &objid,
                     const std::string &audioObjid, long start, long end, const std::string &transcode,
                     const std::string &dimensions);
    void performPTZCommand(ResultStatus *status, const std::string &dev, const std::string &mode,
                           const std::string &command);
    void getServerInfo(ResultStatus *status, std::map<std::string, std::string> *info);
    // Event action ("ack", "clear", ...) through the session, so that it carries the session token.
    void submitEventAction(ResultStatus *status, const std::string &action, const std::string &eventid);

    // The logged-in client (shared so that a concurrent login cannot free it
    // under a caller) and the bound of every wait.
    std::shared_ptr<qn_client> client();
    unsigned waitMs();
    std::string host();
    unsigned port();
    std::string user();
    // The session identifier (PHPSESSID) the socket helpers send and keep
    // when given none; every login clears it.
    std::string sessionId();
    // Ends the session: the client is released (its last holder sends the
    // logout without waiting for it) and the session's fields are cleared.
    // Calls after it report "User is not authenticated".
    void logout();
    // Called whenever the server refuses a request of the current session
    // with 401 (its token is missing or unknown: the server restarted or
    // ended the session), on the thread that made the request, with no lock
    // of the facade held; it must not block. The login's own refusal (a
    // wrong password) is not reported here. Null: nobody is told.
    void setSessionLostHandler(std::function<void()> handler);

    MediaClient(const MediaClient &) = delete;
    MediaClient &operator=(const MediaClient &) = delete;

  private:
    MediaClient();
    ~MediaClient() = delete;  // never destroyed
    MediaClientImpl *impl_;
};

// Registers this device as a camera of the logged-in server.
class PushMediaClient {
  public:
    void registerDevice(ResultStatus *status, std::string *objid, const std::string &hwid,
                        const std::string &name, const std::string &phone, const std::string &media_format);
};

}  // namespace corvane::media
