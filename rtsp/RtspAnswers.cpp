/*
 * Turns DESCRIBE and SETUP answers into plain result structs and reports a failure as text in
 * their error field. The SETUP path takes the id and time-out from the Session header through the
 * two small helpers and leaves the transport line to parseTransport. Nothing is kept between
 * calls, so the caller passes in the session id it already holds.
 */
#include "rtsp/RtspAnswers.h"

namespace corvane::rtsp {

std::string sessionIdOf(std::string_view sessionHeader) {
    // Without a ';' find gives npos and substr takes the whole value, so "abc" and
    // "abc;timeout=30" both give "abc".
    return std::string(trim(sessionHeader.substr(0, sessionHeader.find(';'))));
}

unsigned sessionTimeoutOf(std::string_view sessionHeader) {
    unsigned timeout = 60;
    for (auto part : split(sessionHeader, ';')) {
        part = trim(part);
        if (istartsWith(part, "timeout=")) {
            auto t = parseUnsigned(part.substr(8));
            // A value that is no number or out of range leaves the time-out as it was; of several
            // valid ones the last wins.
            if (t && *t > 0 && *t < 86400) timeout = static_cast<unsigned>(*t);
        }
    }
    return timeout;
}

DescribeAnswer parseDescribeAnswer(const RtspMessage &answer, const RtspUrl &url, const std::string &requestUrl) {
    DescribeAnswer out;
    const std::string *ct = answer.header("Content-Type");
    // A missing Content-Type is common; a different one is not SDP.
    if (ct != nullptr && !istartsWith(trim(*ct), "application/sdp")) {
        out.error = "answer carries \"" + *ct + "\", not a session description";
        return out;
    }
    if (answer.body.empty()) {
        out.error = "answer without a session description";
        return out;
    }
    const std::string *cb = answer.header("Content-Base");
    if (cb == nullptr) cb = answer.header("Content-Location");
    // Content-Location counts only when Content-Base is absent; a Content-Base that is present but
    // blank leads to the request URL.
    if (cb != nullptr && !trim(*cb).empty()) {
        std::string v(trim(*cb));
        if (istartsWith(v, "rtsp://") || istartsWith(v, "rtsps://"))
            out.baseUrl = v;
        else if (v[0] == '/')
            out.baseUrl = url.scheme + "://" + url.authority + v;  // absolute path
        else
            out.baseUrl = "rtsp://" + v;  // cameras that leave out the scheme
    } else {
        out.baseUrl = requestUrl;
    }
    return out;
}

SetupAnswer parseSetupAnswer(const RtspMessage &answer, bool requestedTcp, const std::string &currentSessionId,
                             bool followSessionIdChange) {
    SetupAnswer out;
    const std::string *sh = answer.header("Session");
    // Only the first SETUP needs a Session header; a later answer without one keeps the current
    // id.
    if ((sh == nullptr || sessionIdOf(*sh).empty()) && currentSessionId.empty()) {
        out.error = "answer without Session header";
        return out;
    }
    std::string id = sh != nullptr ? sessionIdOf(*sh) : currentSessionId;
    if (!currentSessionId.empty() && id != currentSessionId) {
        if (!followSessionIdChange) {
            out.error = "session id changed from \"" + currentSessionId + "\" to \"" + id + "\"";
            return out;
        }
        out.sessionIdChanged = true;
    }
    if (sh != nullptr) out.timeout_s = sessionTimeoutOf(*sh);
    const std::string *th = answer.header("Transport");
    if (th == nullptr) {
        out.error = "answer without Transport header";
        return out;
    }
    auto t = parseTransport(*th);
    if (!t) {
        out.error = "unusable Transport \"" + *th + "\"";
        return out;
    }
    // When TCP was asked for, an answer with interleaved channels passes even if it doesn't name
    // TCP; a TCP answer to a UDP request is refused.
    if (requestedTcp != t->tcp && !(requestedTcp && t->interleaved)) {
        out.error = "Transport \"" + *th + "\" is not the kind requested";
        return out;
    }
    // The id and transport are filled in only after the checks above, so an answer with an error
    // leaves both at their defaults.
    out.sessionId = std::move(id);
    out.transport = std::move(*t);
    return out;
}

}  // namespace corvane::rtsp
