// What DESCRIBE and SETUP answers say, read from the answer and the request
// alone: pure functions, no I/O, no client state. The client applies the
// result to its sessions.
#pragma once

#include <string>
#include <string_view>

#include "rtsp/RtspMessage.h"
#include "rtsp/RtspUtil.h"
#include "rtsp/TransportHeader.h"

namespace corvane::rtsp {

// The id of a Session header value "id[;timeout=N]".
std::string sessionIdOf(std::string_view sessionHeader);
// Its time-out in seconds; 60 when absent or outside 1..86399.
unsigned sessionTimeoutOf(std::string_view sessionHeader);

struct DescribeAnswer {
    std::string error;  // empty when the answer is usable
    // Content-Base, else Content-Location, else the request URL; a base
    // without scheme or an absolute path is completed from the request URL.
    std::string baseUrl;
};
// answer: a 2xx answer to DESCRIBE; url: where the request went, requestUrl
// the URL it was sent with.
DescribeAnswer parseDescribeAnswer(const RtspMessage &answer, const RtspUrl &url, const std::string &requestUrl);

struct SetupAnswer {
    std::string error;  // empty when the answer is usable
    std::string sessionId;
    unsigned timeout_s = 60;
    // The answer names another session than the earlier SETUPs (set also
    // when a later check failed).
    bool sessionIdChanged = false;
    TransportHeader transport;
};
// answer: a 2xx answer to SETUP. currentSessionId: the id from earlier
// SETUPs of the session, empty for the first. A changed id is an error
// unless followSessionIdChange.
SetupAnswer parseSetupAnswer(const RtspMessage &answer, bool requestedTcp, const std::string &currentSessionId,
                             bool followSessionIdChange);

}  // namespace corvane::rtsp
