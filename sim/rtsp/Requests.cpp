// The RTSP methods: checks of the media URL and its grant, and the answers
// to OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN and the parameters.
#include "Connection.h"
#include "Session.h"
#include "Source.h"

namespace corvane::sim {

namespace {
Response status(unsigned code) {
    Response response;
    response.status = code;
    return response;
}
}  // namespace

// Decides whether a media URL may be used; nullopt means yes, and only then are both parsed and
// target sure to be set. An unreadable URL gives 404. A missing, empty or unknown authorization id
// gives the configured failure status, as does a grant for another camera.
std::optional<Response> Impl::refuseUrl(const std::string &url, std::optional<MediaUrl> &parsed,
                                        std::optional<StreamTarget> &target) {
    parsed = parseMediaUrl(url);
    if (!parsed) return status(404);
    auto authId = formValue(parseForm(parsed->query), "authorizationid");
    if (authId && !authId->empty()) target = lookupTarget(*authId);
    // The grant must name the same camera as the path, so an id issued for one camera does not
    // open another.
    if (!target || target->grant.objId != parsed->objId) {
        Response refused = status(authFailureStatus_);
        if (authFailureStatus_ == 401)
            refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"corvane-sim\"");
        return refused;
    }
    return std::nullopt;
}

// Dispatches one request and builds its answer. OPTIONS, DESCRIBE and SETUP are handled before the
// session lookup; the methods after it work on a session found by the Session header. Runs on the
// RTSP thread, since it reads and changes sessions_ without a lock.
Response Impl::handle(Connection &connection, const Request &request) {
    if (request.header(":version")) return status(505);
    if (!request.header("cseq")) return status(400);
    static const std::string kPublic =
        "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
    const std::string &method = request.method;
    if (method == "OPTIONS") {
        Response response;
        response.headers.emplace_back("Public", kPublic);
        return response;
    }
    if (method == "DESCRIBE") return describe(request);
    if (method == "SETUP") return setup(connection, request);
    // Methods that RTSP defines but this server does not offer get 405, anything else 501; both
    // list what is allowed.
    if (method != "PLAY" && method != "PAUSE" && method != "TEARDOWN" && method != "GET_PARAMETER" &&
        method != "SET_PARAMETER") {
        Response response = status(method == "ANNOUNCE" || method == "RECORD" ? 405 : 501);
        response.headers.emplace_back("Allow", kPublic);
        return response;
    }
    auto sessionHeader = request.header("session");
    if (!sessionHeader) {
        // A keep-alive without a session is fine; the rest needs one.
        return method == "GET_PARAMETER" ? status(200) : status(454);
    }
    // Clients may send the header back with its parameters, so "ABC;timeout=60" is cut to "ABC"
    // before the lookup. Without a semicolon, find() gives npos and the whole value is used.
    const std::string id = trim(sessionHeader->substr(0, sessionHeader->find(';')));
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return status(454);
    // Holds a reference of its own, because teardown() removes the session from sessions_ while it
    // is still in use here.
    auto session = it->second;
    // Any request that names the session counts as a sign of life, and for GET_PARAMETER this is
    // the whole effect: no branch below handles it, so the default response goes out.
    session->lastActivity = Clock::now();
    Response response;
    if (method == "PLAY") {
        response = play(*session, request);
    } else if (method == "PAUSE") {
        response = pause(*session);
    } else if (method == "TEARDOWN") {
        response = teardown(*session);
    } else if (method == "SET_PARAMETER") {
        response = setParameter(*session, request);
    }
    // A successful TEARDOWN has already set its own Session header, without a timeout, as the
    // session no longer exists.
    if (method != "TEARDOWN" || response.status != 200)
        response.headers.emplace_back("Session",
                                      session->id + ";timeout=" + std::to_string(sessionTimeout_.count()));
    return response;
}

// Answers with the stream description. The grant is checked first, then an injected refusal, then
// an injected description; only when neither is set is the real one built. No session is created
// here.
Response Impl::describe(const Request &request) {
    std::optional<MediaUrl> url;
    std::optional<StreamTarget> target;
    if (auto refused = refuseUrl(request.url, url, target)) return std::move(*refused);
    if (auto refusal = refusals_.find(url->objId); refusal != refusals_.end()) {
        // A streamer whose camera is not ready turns the viewer away.
        Response response = status(refusal->second.status);
        response.reason = refusal->second.reason;
        // With a count of 2 the first DESCRIBE leaves 1 and the second erases the entry, so the
        // third is served. A count of 0 skips the decrement and refuses on. Status and reason were
        // copied above, since erasing destroys them.
        if (refusal->second.left > 0 && --refusal->second.left == 0) refusals_.erase(refusal);
        return response;
    }
    Response response;
    auto override = sdpOverrides_.find(url->objId);
    // The camera's own override wins over the one stored for all cameras under the empty key.
    if (override == sdpOverrides_.end()) override = sdpOverrides_.find("");
    if (override != sdpOverrides_.end()) {
        // An injected description goes out as it was given, however broken.
        response.body = override->second;
        response.contentType = "application/sdp";
        // The query is repeated in the base because it carries the authorization id, which SETUP
        // needs again when it opens a session.
        response.headers.emplace_back("Content-Base",
                                      url->base + (url->query.empty() ? "" : "?" + url->query));
        return response;
    }
    // Building the description can throw; an exception is turned into a 500 for this client
    // instead of leaving the handler.
    try {
        response.body = sdpFor(*target, *url);
    } catch (const std::exception &error) {
        std::cerr << "corvane-sim: DESCRIBE " << url->objId << ": " << error.what() << "\n";
        return status(500);
    }
    response.contentType = "application/sdp";
    response.headers.emplace_back("Content-Base", url->base + (url->query.empty() ? "" : "?" + url->query));
    return response;
}

// Opens a session or adds a track to one, and picks the first transport on the client's list that
// can be served. A new session enters sessions_ only after a transport has been agreed, so a
// failed first SETUP leaves nothing behind. Each track needs its own SETUP.
Response Impl::setup(Connection &connection, const Request &request) {
    std::optional<MediaUrl> url = parseMediaUrl(request.url);
    if (!url) return status(404);
    std::shared_ptr<Session> session;
    // A client sends the Session header from its second SETUP on. The grant is not looked up again
    // then, so the URL must name the camera the session was opened for.
    if (auto header = request.header("session")) {
        auto it = sessions_.find(trim(header->substr(0, header->find(';'))));
        if (it == sessions_.end()) return status(454);
        session = it->second;
        if (session->target.grant.objId != url->objId) return status(459);
    }
    if (!session) {
        std::optional<StreamTarget> target;
        if (auto refused = refuseUrl(request.url, url, target)) return std::move(*refused);
        if (sessions_.size() >= kMaxSessions) return status(453);
        // Whoever knows a session id can steer or end the session, so ids
        // come from the cryptographic generator, like the grants.
        unsigned char raw[8];
        // Eight random bytes make an id of 16 hex digits. If the generator fails, no session is
        // opened, rather than one with a guessable id.
        if (RAND_bytes(raw, sizeof raw) != 1) return status(500);
        std::string id = hex(std::string(reinterpret_cast<const char *>(raw), sizeof raw));
        for (auto &c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        session = std::make_shared<Session>(*this, id, std::move(*target));
        // Only a weak reference, so the session does not keep a closed connection alive; users
        // have to lock it and cope with a null result.
        session->connection = connection.weak_from_this();
    }
    // Track numbers in URLs count from 1. A URL without one, seen as 0, means the first track.
    const int index = url->track == 0 ? 0 : url->track - 1;
    auto &track = session->tracks[static_cast<size_t>(index)];
    if (!track.present) return status(404);
    // Once media has started, no further track can join, but one that is already set up may
    // negotiate its transport again.
    if (session->started && !track.setUp) return status(455);

    // The first transport of the list that the server can serve.
    auto transports = request.header("transport");
    if (!transports) return status(461);
    std::string answer;
    size_t at = 0;
    // Goes through the comma-separated list in the client's order of preference and stops at the
    // first entry that produces an answer. An entry that cannot be served is skipped with
    // continue, so the next one gets its chance.
    while (at <= transports->size() && answer.empty()) {
        size_t comma = transports->find(',', at);
        if (comma == std::string::npos) comma = transports->size();
        const std::string spec = trim(transports->substr(at, comma - at));
        at = comma + 1;
        std::vector<std::string> parts;
        // Splits one entry at the semicolons. The first part is the protocol, the others are its
        // parameters in any order.
        for (size_t p = 0; p <= spec.size();) {
            size_t semi = spec.find(';', p);
            if (semi == std::string::npos) semi = spec.size();
            parts.push_back(trim(spec.substr(p, semi - p)));
            p = semi + 1;
        }
        if (parts.empty()) continue;
        const std::string protocol = parts[0];
        bool multicast = false;
        std::optional<std::pair<unsigned, unsigned>> interleaved, clientPort;
        for (const auto &part : parts) {
            if (part == "multicast") multicast = true;
            auto range = [&](const std::string &key) -> std::optional<std::pair<unsigned, unsigned>> {
                // Matching "key=" at the very start keeps a parameter whose name merely ends in
                // the key from being taken for it.
                if (part.rfind(key + "=", 0) != 0) return std::nullopt;
                const std::string value = part.substr(key.size() + 1);
                const size_t dash = value.find('-');
                auto first = parseNumber<unsigned>(value.substr(0, dash));
                // A single number stands for a pair: "client_port=5000" means 5000 and 5001. If
                // that number is unreadable, the 0 is only a filler and the check on first rejects
                // the range.
                auto second = dash == std::string::npos ? std::optional<unsigned>(first ? *first + 1 : 0)
                                                        : parseNumber<unsigned>(value.substr(dash + 1));
                if (!first || !second) return std::nullopt;
                return std::make_pair(*first, *second);
            };
            if (auto r = range("interleaved")) interleaved = r;
            if (auto r = range("client_port")) clientPort = r;
        }
        if (multicast) continue;
        char ssrc[16];
        std::snprintf(ssrc, sizeof ssrc, "%08X", track.ssrc);
        if (protocol == "RTP/AVP/TCP") {
            // Only the first channel of the client's pair is used. Without a pair, track 1 gets
            // channels 0 and 1, track 2 gets 2 and 3.
            unsigned channel = interleaved ? interleaved->first : static_cast<unsigned>(index * 2);
            // RTCP takes the channel above, and the frame header has one byte for it, so 254 with
            // 255 is the last pair that fits.
            if (channel > 254) continue;
            track.tcp = true;
            track.channel = static_cast<uint8_t>(channel);
            answer = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                     std::to_string(channel + 1) + ";ssrc=" + ssrc;
        } else if ((protocol == "RTP/AVP" || protocol == "RTP/AVP/UDP") && clientPort &&
                   clientPort->first > 0 && clientPort->first < 65536 && clientPort->second < 65536) {
            // Reached only with usable client ports: a lone client_port=65535 is skipped, because
            // its implied partner would be 65536.
            boost::system::error_code ec;
            // Media goes to the address the RTSP connection comes from; the client chooses only
            // the ports. If the peer has already gone, the entry is skipped.
            const auto peer = connection.socket.remote_endpoint(ec);
            if (ec) continue;
            // An even RTP port and the odd one above it for RTCP.
            const auto local = asio::ip::make_address(address_);
            std::unique_ptr<udp::socket> rtp, rtcp;
            // The system picks the RTP port, so the pair is a matter of luck and gets up to 20
            // tries. An odd port or a taken neighbour costs one try, and the next one replaces the
            // RTP socket, which closes the old one. A failed RTP bind ends the search at once.
            for (int attempt = 0; attempt < 20 && !rtcp; ++attempt) {
                rtp = std::make_unique<udp::socket>(io_);
                rtp->open(local.is_v6() ? udp::v6() : udp::v4());
                rtp->bind(udp::endpoint(local, 0), ec);
                if (ec) break;
                const uint16_t port = rtp->local_endpoint().port();
                if (port % 2 != 0 || port == 65534) continue;
                auto candidate = std::make_unique<udp::socket>(io_);
                candidate->open(local.is_v6() ? udp::v6() : udp::v4());
                candidate->bind(udp::endpoint(local, static_cast<uint16_t>(port + 1)), ec);
                // Set only when both binds have worked, so rtcp being non-null means that rtp
                // holds the matching port below it.
                if (!ec) rtcp = std::move(candidate);
            }
            if (!rtcp) return status(500);
            rtp->non_blocking(true);
            rtcp->non_blocking(true);
            track.tcp = false;
            track.clientRtp = udp::endpoint(peer.address(), static_cast<uint16_t>(clientPort->first));
            track.clientRtcp = udp::endpoint(peer.address(), static_cast<uint16_t>(clientPort->second));
            const uint16_t serverPort = rtp->local_endpoint().port();
            track.rtpSocket = std::move(rtp);
            track.rtcpSocket = std::move(rtcp);
            // Must follow the move of the sockets into the track, which is where the receiver
            // finds them.
            session->receiveRtcp(track);
            answer = "RTP/AVP;unicast;client_port=" + std::to_string(clientPort->first) + "-" +
                     std::to_string(clientPort->second) + ";server_port=" + std::to_string(serverPort) + "-" +
                     std::to_string(serverPort + 1) + ";ssrc=" + ssrc;
        }
    }
    if (answer.empty()) return status(461);
    track.setUp = true;
    // Registers a new session; for one that is already known this stores the same pointer again.
    sessions_[session->id] = session;
    session->lastActivity = Clock::now();
    Response response;
    response.headers.emplace_back("Transport", answer);
    response.headers.emplace_back("Session",
                                  session->id + ";timeout=" + std::to_string(sessionTimeout_.count()));
    return response;
}

// Starts or resumes a session. Everything the client must be told is computed now, while the
// switch to playing waits in afterSend. An archive source is opened before answering, so its
// failure can be reported as 500.
Response Impl::play(Session &session, const Request &request) {
    const bool archive = session.target.grant.archive;
    auto self = session.shared_from_this();
    try {
        // A jump sent before the first PLAY has already created the source and set its position,
        // which must not be replaced here.
        if (archive && !session.archiveSource) {
            session.archiveSource = std::make_shared<Source>(*this, session.target, true);
            // A speed set before the first PLAY applies from its first frame.
            session.archiveSource->speed = session.speed;
            session.archiveSource->subscribers.push_back(self);
        }
    } catch (const std::exception &error) {
        std::cerr << "corvane-sim: PLAY " << session.target.object.obj << ": " << error.what() << "\n";
        return status(500);
    }
    Response response;
    const auto now = Clock::now();
    std::string rtpInfo;
    const std::string query =
        request.url.find('?') == std::string::npos ? "" : request.url.substr(request.url.find('?'));
    // The URL of a PLAY need not parse; the track URLs are then built from the server's own
    // address and the session's camera.
    auto base = parseMediaUrl(request.url);
    for (size_t i = 0; i < session.tracks.size(); ++i) {
        const auto &track = session.tracks[i];
        if (!track.setUp) continue;
        if (!rtpInfo.empty()) rtpInfo += ",";
        const std::string trackUrl =
            (base ? base->base : "rtsp://" + address_ + "/media/" + session.target.object.obj) + "/track" +
            std::to_string(i + 1) + query;
        // The sequence number and the RTP time for this moment let the client tie the first
        // packets of each track to the start of the range.
        rtpInfo += "url=" + trackUrl + ";seq=" + std::to_string(track.seq) +
                   ";rtptime=" + std::to_string(session.rtpTime(track, now));
    }
    response.headers.emplace_back("RTP-Info", rtpInfo);
    if (archive) {
        char range[64];
        // The range counts seconds from the start of the granted span. For a span from 100 to 160
        // with the position 12.5 seconds in, it reads "npt=12.500-60".
        std::snprintf(
            range, sizeof range, "npt=%.3f-%lld",
            static_cast<double>(session.archiveSource->positionUs - session.archiveSource->startUs) / 1e6,
            static_cast<long long>(session.target.grant.endSeconds - session.target.grant.startSeconds));
        response.headers.emplace_back("Range", range);
    } else {
        response.headers.emplace_back("Range", "npt=0.000-");
    }
    // Media starts once the answer is on its way, so that an interleaved
    // client reads the answer before the first packet.
    response.afterSend = [this, weak = session.weak_from_this()] {
        auto session = weak.lock();
        // The session may have ended while the answer was being sent. The lookup is needed besides
        // the lock, since something else can still hold the object after it has left sessions_.
        if (!session || sessions_.count(session->id) == 0) return;
        // Read before started is set, because the steps at the end must happen on the first PLAY
        // only.
        const bool first = !session->started;
        session->started = true;
        session->playing = true;
        session->waitForKey = true;
        if (session->archiveSource) {
            session->archiveSource->wantsRunning = true;
            session->archiveSource->forceKey = true;
            // A source that has already reached its end is not started again by a PLAY alone.
            if (!session->archiveSource->ended) session->archiveSource->start();
        } else {
            // The live source is fetched at the first PLAY and kept over a pause. The answer has
            // already gone out, so a failure can only be logged; the pointer stays empty and the
            // next PLAY tries again.
            if (!session->liveSource) {
                try {
                    session->liveSource = liveSource(session->target);
                    session->liveSource->subscribe(session);
                } catch (const std::exception &error) {
                    std::cerr << "corvane-sim: live source " << session->target.object.obj << ": "
                              << error.what() << "\n";
                }
            } else {
                // A resumed viewer missed pictures while paused, and what follows cannot be
                // decoded without a key picture, so one is requested.
                session->liveSource->forceKey = true;
            }
        }
        // Reports are scheduled once and the delayed end counts from the first start. Repeating
        // this on a resume would set up a second series of reports.
        if (first) {
            session->sendReports();
            session->scheduleReports();
            if (!session->target.grant.archive) {
                if (auto afterMs = endAfterFor(session->target.object.obj)) session->endAfter(*afterMs);
            }
        }
        refreshSnapshot();
    };
    return response;
}

// Stops delivery but keeps the session, its transports and its sources. A live source is left
// alone, as only the archive has a position to hold.
Response Impl::pause(Session &session) {
    session.playing = false;
    if (session.archiveSource) {
        // The position stays where it is; PLAY continues from it.
        session.archiveSource->wantsRunning = false;
        session.archiveSource->stop();
    }
    return status(200);
}

// The id is copied into the answer before the session is destroyed. The reference stays valid
// after that only because handle() holds a shared pointer.
Response Impl::teardown(Session &session) {
    Response response;
    response.headers.emplace_back("Session", session.id);
    destroySession(session.id, true);
    return response;
}

// Gathers the parameters from headers and body into one list and applies them in order, headers
// first. The first bad one decides the answer, and those before it are already in force by then.
Response Impl::setParameter(Session &session, const Request &request) {
    // Parameters arrive as header lines (the streamer's form) or as
    // "name: value" lines of a text body.
    std::vector<std::pair<std::string, std::string>> parameters;
    static const std::set<std::string> known = {"videospeed", "jump2timestamp", "stepmode", "bandwidth"};
    for (const auto &[name, value] : request.headers) {
        // Only known names are picked from the headers, since ordinary ones such as CSeq stand
        // there too. In the body every line is meant as a parameter, so an unknown name there
        // leads to 451.
        if (known.count(name) != 0) parameters.emplace_back(name, value);
    }
    size_t at = 0;
    while (at < request.body.size()) {
        size_t end = request.body.find('\n', at);
        // The last line need not end in a newline.
        if (end == std::string::npos) end = request.body.size();
        const std::string line = trim(request.body.substr(at, end - at));
        at = end + 1;
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return status(451);
        parameters.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    if (parameters.empty()) return status(451);
    // May be null, for live sessions and for an archive not opened yet. It is updated below when a
    // jump opens the source.
    Source *archive = session.archiveSource.get();
    for (const auto &[name, value] : parameters) {
        if (name == "videospeed") {
            // Printed with "%f" in the C locale; from_chars ignores the locale.
            auto speed = parseNumber<double>(value);
            // Negative speeds are allowed, so the range is -64 to 64 without 0. The finite check
            // is needed because a NaN would pass both comparisons.
            if (!speed || !std::isfinite(*speed) || *speed == 0.0 || std::fabs(*speed) > 64.0)
                return status(400);
            // Kept in the session as well, for a source that is created later by PLAY or a jump.
            session.speed = *speed;
            if (archive) archive->speed = *speed;
        } else if (name == "jump2timestamp") {
            auto seconds = parseNumber<long long>(value);
            if (!seconds) return status(400);
            if (!session.target.grant.archive) return status(455);
            if (archive) {
                // The value is in whole seconds and sources count in microseconds: 1700000000
                // becomes 1700000000000000.
                archive->jump(*seconds * 1000000);
            } else {
                // Not playing yet: the first PLAY starts there.
                try {
                    session.archiveSource = std::make_shared<Source>(*this, session.target, true);
                } catch (const std::exception &error) {
                    std::cerr << "corvane-sim: archive of " << session.target.object.obj << ": "
                              << error.what() << "\n";
                    return status(500);
                }
                session.archiveSource->speed = session.speed;
                // play() skips its own set-up when a source exists, so the session has to be
                // subscribed here or it would receive nothing.
                session.archiveSource->subscribers.push_back(session.shared_from_this());
                session.archiveSource->jump(*seconds * 1000000);
                // Lets later parameters of the same request reach the new source, such as a
                // videospeed after the jump, and keeps a second jump from opening another one.
                archive = session.archiveSource.get();
            }
            session.waitForKey = true;
        } else if (name == "stepmode") {
            if (value != "0" && value != "1") return status(400);
            session.stepMode = value == "1";
        } else if (name == "bandwidth") {
            // Besides the two words, any whole number is accepted; the text is stored as it came.
            if (value != "full" && value != "auto" && !parseNumber<long long>(value)) return status(400);
            session.bandwidth = value;
        } else {
            return status(451);
        }
    }
    return status(200);
}

}  // namespace corvane::sim
