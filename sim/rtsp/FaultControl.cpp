// Control endpoint. Operations are checked on the HTTP thread and applied
// on the RTSP thread; the HTTP thread never waits for the RTSP thread,
// which itself may wait for the HTTP thread (grants, PTZ views).
#include "Connection.h"
#include "Session.h"
#include "Source.h"

namespace corvane::sim {

// Carries out one operation that control() has already checked, so the casts below rely on its
// ranges and drop fractions: a percent of 12.7 becomes 12. Settings either go into members that
// later requests and packets consult, or straight into the sessions that exist now. An unknown
// name changes nothing. Must run on the RTSP thread, because it walks sessions_, connections_ and
// liveSources_ without a lock.
void Impl::applyControl(const ControlOp &op) {
    // An empty objId selects every session; otherwise only the sessions of that camera.
    auto matches = [&](const Session &session) {
        return op.objId.empty() || session.target.object.obj == op.objId;
    };
    if (op.operation == "reset") {
        // Puts the injected faults back to none, for all cameras whatever objId says. Changed
        // picture formats stay, since neither overrides_ nor formats_ is touched here.
        dropPercent_ = 0;
        answerDelayMs_ = 0;
        jitterMs_ = 0;
        sdpOverrides_.clear();
        refusals_.clear();
        endAfter_.clear();
        for (auto &[id, session] : sessions_) {
            session->silentUntil = {};
            // Clearing endAfter_ stops only future timers; those already running have to be
            // cancelled one by one. A session that never got a delayed end has no timer.
            if (session->endTimer) session->endTimer->cancel();
            session->badRtpLeft = 0;
            session->hugeBytes = 0;
            session->damagedAudioLeft = 0;
        }
    } else if (op.operation == "jitter") {
        // Like drop and delay, one value for the whole server: objId plays no part.
        jitterMs_ = static_cast<unsigned>(op.number);
    } else if (op.operation == "sdp") {
        // An empty objId stores the text under the empty key, which describe() falls back to when
        // the camera has no entry of its own.
        sdpOverrides_[op.objId] = op.text;
    } else if (op.operation == "refuse") {
        // The general fields are reused here: kind is the RTSP status, text the reason phrase and
        // number how many DESCRIBEs are refused. A count of 0 never runs down, so that refusal
        // lasts until reset or until another one replaces it.
        refusals_[op.objId] =
            Refusal{static_cast<unsigned>(op.kind), op.text, static_cast<unsigned>(op.number)};
    } else if (op.operation == "rtp") {
        for (auto &[id, session] : sessions_) {
            if (!matches(*session)) continue;
            // Sets a budget on each matching session rather than sending here, so a second call
            // replaces what is left instead of adding to it.
            session->badRtpLeft = static_cast<unsigned>(op.number);
            session->badRtpOnly = op.kind;
        }
    } else if (op.operation == "rtcp") {
        for (auto &[id, session] : sessions_) {
            // Unlike "rtp", this acts at once; sessions that start later see nothing of it.
            if (matches(*session)) session->sendMalformedRtcp(static_cast<unsigned>(op.number), op.kind);
        }
    } else if (op.operation == "huge") {
        for (auto &[id, session] : sessions_) {
            if (matches(*session)) session->hugeBytes = static_cast<size_t>(op.number);
        }
    } else if (op.operation == "audio") {
        for (auto &[id, session] : sessions_) {
            if (matches(*session)) session->damagedAudioLeft = static_cast<unsigned>(op.number);
        }
    } else if (op.operation == "desync") {
        // Bytes that belong to no message and no "$" frame, written between
        // two frames of every interleaved connection of the camera.
        std::string bytes;
        // The explicit length of 4 keeps the zero byte, which would otherwise end the string. The
        // header reads channel 0 and length 0x07D0, so it promises 2000 bytes while 16 follow, and
        // the receiver swallows 1984 bytes of what comes next.
        if (op.text == "length") {
            // A frame header on the video channel that promises more than
            // follows, so the receiver's count runs into the next frames.
            bytes = std::string("$\x00\x07\xD0", 4) + std::string(16, '\x5A');
        } else {
            for (int i = 0; i < 8; ++i) bytes += "corvane-sim: bytes out of step\r\n";
        }
        // Several sessions can share one connection. The set lets each connection get the bytes
        // once, however many matching sessions it carries.
        std::set<Connection *> done;
        for (auto &[id, session] : sessions_) {
            // Looks at the first track only; a session whose first track runs over UDP is passed
            // over.
            if (!matches(*session) || !session->tracks[0].tcp) continue;
            auto connection = session->connection.lock();
            if (connection && done.insert(connection.get()).second) connection->queue(bytes, false);
        }
    } else if (op.operation == "drop") {
        dropPercent_ = static_cast<unsigned>(op.number);
    } else if (op.operation == "delay") {
        answerDelayMs_ = static_cast<unsigned>(op.number);
    } else if (op.operation == "silence") {
        for (auto &[id, session] : sessions_) {
            if (!matches(*session)) continue;
            // Counted from now and overwriting the old end: 5000 ms, followed two seconds later by
            // 1000 ms, ends after three seconds in all, not six.
            session->silentUntil = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(op.number));
            session->waitForKey = true;
            // Either source may be absent: a live session gets its source with its first PLAY, an
            // archive session with its first PLAY or an earlier jump.
            if (session->liveSource) session->liveSource->forceKey = true;
            if (session->archiveSource) session->archiveSource->forceKey = true;
        }
    } else if (op.operation == "close") {
        // The connections are collected first and closed afterwards, so that close() cannot upset
        // the containers while they are being walked. The shared pointers keep each connection
        // alive until its turn.
        std::vector<std::shared_ptr<Connection>> doomed;
        for (const auto &connection : connections_) {
            // Without an objId even a connection that has no session yet is closed; with one, it
            // takes a matching session on the connection.
            bool hit = op.objId.empty();
            for (const auto &[id, session] : sessions_) {
                if (session->connection.lock() == connection && matches(*session)) hit = true;
            }
            if (hit) doomed.push_back(connection);
        }
        for (auto &connection : doomed) connection->close();
    } else if (op.operation == "end") {
        // The camera's live source ends: EOS, then BYE on every track; with
        // a delay, every live stream ends that long after it starts playing
        // (those playing now, that long from now) until reset.
        const auto afterMs = static_cast<unsigned>(op.number);
        // Remembered for sessions that start later: the first PLAY looks the delay up through
        // endAfterFor(). An immediate end stores nothing, so it leaves an earlier delay in force.
        if (afterMs > 0) endAfter_[op.objId] = afterMs;
        for (auto &[id, session] : sessions_) {
            if (!matches(*session)) continue;
            if (afterMs == 0) {
                // The immediate end reaches every matching session, archives and those not yet
                // started included; the delayed one below takes only started live sessions.
                session->endStream();
            } else if (session->started && !session->target.grant.archive) {
                session->endAfter(afterMs);
            }
        }
    } else if (op.operation == "format" && op.format) {
        // The RTSP thread's own record of the format. The HTTP thread keeps formats_ beside it,
        // because neither thread may wait for the other to answer.
        overrides_[op.objId] = *op.format;
        // Guards against changing the same source twice when it is reached by more than one path.
        std::set<Source *> changed;
        for (auto &[key, source] : liveSources_) {
            if (source->object.obj == op.objId && changed.insert(source.get()).second)
                source->changeFormat(*op.format);
        }
        for (auto &[id, session] : sessions_) {
            if (session->target.object.obj != op.objId) continue;
            // Archive sources hang on their sessions and are not in liveSources_, so they have to
            // be found here.
            if (session->archiveSource && changed.insert(session->archiveSource.get()).second) {
                session->archiveSource->changeFormat(*op.format);
            }
            session->waitForKey = true;
        }
    }
    // Runs after every operation, so that the next GET of the sessions shows its effect.
    refreshSnapshot();
}

// Renders the state of all sessions to JSON text on the RTSP thread. The "sessions" operation
// hands out that text, which spares the HTTP thread from reading live session objects. Whatever
// changes a reported field must call this again, or the old value stays visible.
void Impl::refreshSnapshot() {
    JsonPtr list(cJSON_CreateArray());
    for (const auto &[id, session] : sessions_) {
        // A plain pointer is enough, because the list takes the item over at the end of the loop
        // body.
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "id", id.c_str());
        cJSON_AddStringToObject(item, "objid", session->target.object.obj.c_str());
        cJSON_AddBoolToObject(item, "archive", session->target.grant.archive);
        cJSON_AddBoolToObject(item, "playing", session->playing);
        cJSON_AddBoolToObject(item, "tcp", session->tracks[0].tcp);
        cJSON_AddNumberToObject(item, "speed", session->speed);
        cJSON_AddBoolToObject(item, "step_mode", session->stepMode);
        cJSON_AddStringToObject(item, "bandwidth", session->bandwidth.c_str());
        cJSON_AddStringToObject(item, "dimensions", session->target.grant.dimensions.c_str());
        // Width and height are those of the profile in use for the target, while "dimensions"
        // above is the text held in the grant; the two can differ.
        const MediaProfile encoded = profileFor(session->target);
        cJSON_AddNumberToObject(item, "width", encoded.width);
        cJSON_AddNumberToObject(item, "height", encoded.height);
        // Only sessions with an archive source report a position, so the key is missing for live
        // sessions and for archives not opened yet.
        if (session->archiveSource) {
            cJSON_AddNumberToObject(item, "position_ms",
                                    static_cast<double>(session->archiveSource->positionUs / 1000));
        }
        cJSON_AddItemToArray(list.get(), item);
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "code", 200);
    // release() gives the array to the root object; if the smart pointer kept it, it would be
    // freed twice.
    cJSON_AddItemToObject(root.get(), "sessions", list.release());
    cJSON_AddNumberToObject(root.get(), "live_sources", static_cast<double>(liveSources_.size()));
    std::string text = printJson(root.get());
    // The lock covers just the move of the finished text. Printing under it would keep the HTTP
    // thread waiting for as long as the JSON takes to build.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(text);
}

// Handles requests below the control prefix and returns nullopt for any other path. A write is
// checked in full, packed into a ControlOp and posted to the RTSP thread, so errors are reported
// here and applyControl() has no way to report one. The 200 means that the operation was accepted,
// not that it has taken effect yet.
std::optional<HttpReply> RtspServer::control(const HttpRequest &request) {
    static const std::string prefix = "/_control/rtsp/";
    if (request.path.rfind(prefix, 0) != 0) return std::nullopt;
    auto fail = [](unsigned status, const std::string &message) {
        return HttpReply::json(status, jsonError(static_cast<int>(status), message));
    };
    ControlOp op;
    // For "/_control/rtsp/drop" this leaves "drop".
    op.operation = request.path.substr(prefix.size());
    static const std::set<std::string> writes = {"reset", "drop",   "delay",  "silence", "close",
                                                 "end",   "format", "jitter", "sdp",     "rtp",
                                                 "rtcp",  "huge",   "desync", "audio",   "refuse"};
    // The answer is the last text from refreshSnapshot(), so a GET right after a POST can still
    // show the state before it.
    if (op.operation == "sessions") {
        if (request.method != "GET") return fail(405, "use GET for " + request.path);
        std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
        return HttpReply::json(200, impl_->snapshot_);
    }
    // The name is checked before the method, so an unknown operation gives 404 even for a GET, and
    // 405 is kept for known ones.
    if (writes.count(op.operation) == 0) return fail(404, "unknown control operation " + request.path);
    if (request.method != "POST") return fail(405, "use POST for " + request.path);
    // An empty body counts as an empty object, so operations without required fields, such as
    // reset or close, can be posted bare.
    JsonPtr body = parseJson(request.body.empty() ? "{}" : request.body);
    if (!body || !cJSON_IsObject(body.get())) return fail(400, "body must be a JSON object");
    const cJSON *b = body.get();
    op.objId = jsonStringOr(b, "objid", "");
    // This runs on the HTTP thread, which owns the scenario.
    const ScenarioObject *object = op.objId.empty() ? nullptr : impl_->state_.scenario().object(op.objId);
    if (!op.objId.empty() && (object == nullptr || !object->isCamera())) {
        return fail(400, "\"objid\" must name a camera of the scenario");
    }
    // Returns nullopt for a missing field as well as for one outside 0 to max, both ends allowed.
    // Where a field is optional, the callers therefore test for its presence first.
    auto number = [&](const char *name, double max) -> std::optional<double> {
        auto value = jsonNumber(b, name);
        if (!value || *value < 0 || *value > max) return std::nullopt;
        return value;
    };
    if (op.operation == "drop") {
        auto percent = number("percent", 100);
        if (!percent) return fail(400, "\"percent\" must lie between 0 and 100");
        op.number = *percent;
    } else if (op.operation == "delay") {
        auto ms = number("ms", 600000);
        if (!ms) return fail(400, "\"ms\" must lie between 0 and 600000");
        op.number = *ms;
    } else if (op.operation == "silence") {
        auto ms = number("ms", 3600000);
        if (!ms) return fail(400, "\"ms\" must lie between 0 and 3600000");
        op.number = *ms;
    } else if (op.operation == "jitter") {
        auto ms = number("ms", 10000);
        if (!ms) return fail(400, "\"ms\" must lie between 0 and 10000");
        op.number = *ms;
    } else if (op.operation == "sdp") {
        auto text = jsonString(b, "body");
        if (!text) return fail(400, "\"body\" must be the description text");
        op.text = *text;
    } else if (op.operation == "rtp" || op.operation == "rtcp") {
        auto packets = number("packets", 1000);
        if (!packets || *packets < 1) return fail(400, "\"packets\" must lie between 1 and 1000");
        op.number = *packets;
        // Without "kind" the ControlOp default stays in place. When given, it must be a whole
        // number: 2.5 is refused, and with eight kinds the largest is 7.
        if (cJSON_GetObjectItemCaseSensitive(b, "kind") != nullptr) {
            const unsigned kinds =
                op.operation == "rtp" ? rtsp::kMalformedRtpKinds : rtsp::kMalformedRtcpKinds;
            auto kind = number("kind", kinds - 1);
            if (!kind || *kind != std::floor(*kind))
                return fail(400, "\"kind\" must be a whole number from 0 to " + std::to_string(kinds - 1));
            op.kind = static_cast<int>(*kind);
        }
    } else if (op.operation == "huge") {
        auto bytes = number("bytes", 3 * 1024 * 1024);
        if (!bytes || *bytes < 1) return fail(400, "\"bytes\" must lie between 1 and 3145728");
        // The codec must be the current one, so a format change accepted earlier outranks the
        // scenario: a camera switched to mjpeg is refused here, one switched to h264 is taken.
        MediaProfile profile = object != nullptr ? object->media : MediaProfile{};
        if (object != nullptr) {
            std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
            auto it = impl_->formats_.find(op.objId);
            if (it != impl_->formats_.end()) profile = it->second;
        }
        if (object == nullptr || profile.codec != "h264")
            return fail(400, "\"objid\" must name an H.264 camera");
        op.number = *bytes;
    } else if (op.operation == "audio") {
        auto units = number("units", 1000);
        if (!units || *units < 1) return fail(400, "\"units\" must lie between 1 and 1000");
        // The scenario's own profile is enough, because "format" changes codec, size and frame
        // rate but not the sound.
        if (object == nullptr || !object->media.audio || object->media.audioCodec != "aac")
            return fail(400, "\"objid\" must name a camera with AAC sound");
        op.number = *units;
    } else if (op.operation == "refuse") {
        if (object == nullptr) return fail(400, "\"objid\" must name a camera of the scenario");
        auto code = jsonNumber(b, "status");
        // The status is optional, with 503 as its default; one that is given must be a whole 4xx
        // or 5xx code.
        if (code && (*code < 400 || *code > 599 || *code != std::floor(*code)))
            return fail(400, "\"status\" must be a whole number from 400 to 599");
        op.kind = code ? static_cast<int>(*code) : 503;
        op.text = jsonStringOr(b, "reason", "Not Ready");
        // The reason is sent as part of the RTSP status line, where a CR or LF would end the line
        // early and turn the rest into headers.
        if (op.text.empty() || op.text.find_first_of("\r\n") != std::string::npos)
            return fail(400, "\"reason\" must be one line of text");
        // A missing "times" becomes 0, which refuses without limit; a present but invalid one
        // stays empty and fails the next test.
        auto times = cJSON_GetObjectItemCaseSensitive(b, "times") != nullptr ? number("times", 1000)
                                                                             : std::optional<double>(0);
        if (!times || *times != std::floor(*times))
            return fail(400, "\"times\" must be a whole number from 0 to 1000");
        op.number = *times;
    } else if (op.operation == "end") {
        // A zero is refused when spelled out, because applyControl() reads 0 as an immediate end.
        // Leaving the field out asks for that.
        if (cJSON_GetObjectItemCaseSensitive(b, "after_ms") != nullptr) {
            auto ms = number("after_ms", 600000);
            if (!ms || *ms < 1 || *ms != std::floor(*ms))
                return fail(400, "\"after_ms\" must be a whole number from 1 to 600000");
            op.number = *ms;
        }
    } else if (op.operation == "desync") {
        // Here "kind" is a word and travels in op.text, unlike the numeric kind of rtp and rtcp.
        op.text = jsonStringOr(b, "kind", "garbage");
        if (op.text != "garbage" && op.text != "length")
            return fail(400, "\"kind\" must be garbage or length");
    } else if (op.operation == "format") {
        if (object == nullptr) return fail(400, "\"objid\" must name a camera of the scenario");
        MediaProfile profile;
        {
            // The current format, changed or from the scenario.
            std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
            auto it = impl_->formats_.find(op.objId);
            profile = it != impl_->formats_.end() ? it->second : object->media;
        }
        // Fields that are left out keep their current value, so changes add up: a width of 640 in
        // one request is still there when the next one sets only fps.
        profile.codec = jsonStringOr(b, "codec", profile.codec);
        // A negative size wraps to a huge unsigned value (-16 becomes 4294967280) and so fails the
        // upper limit below.
        profile.width = static_cast<unsigned>(jsonIntOr(b, "width", profile.width));
        profile.height = static_cast<unsigned>(jsonIntOr(b, "height", profile.height));
        profile.frameRate = jsonNumberOr(b, "fps", profile.frameRate);
        static const std::set<std::string> codecs = {"h264", "mpeg4", "mjpeg", "mpeg2video"};
        // Sizes must be whole 16-pixel blocks: 1088 lines pass, 1080 do not, since 1080 leaves a
        // remainder of 8. The frame rate test is written as a negated range so that a NaN fails
        // too.
        if (codecs.count(profile.codec) == 0 || profile.width < 64 || profile.width > 2032 ||
            profile.height < 48 || profile.height > 2032 || profile.width % 16 != 0 ||
            profile.height % 16 != 0 || !(profile.frameRate >= 0.5 && profile.frameRate <= 60)) {
            return fail(400,
                        "codec must be h264, mpeg4, mjpeg or mpeg2video; width and height multiples of 16 "
                        "from 64x48 to 2032x2032; fps from 0.5 to 60");
        }
        {
            std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
            // Stored before the operation is applied, so the next request on this thread already
            // builds on the new format.
            impl_->formats_[op.objId] = profile;
        }
        op.format = profile;
    }
    // The operation is copied into the handler, which runs after this function has returned and
    // its locals are gone.
    asio::post(impl_->io_, [impl = impl_, op] { impl->applyControl(op); });
    return HttpReply::json(200, R"({"code":200})");
}

}  // namespace corvane::sim
