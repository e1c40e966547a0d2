// The server's state on the RTSP thread: the listener, connections and
// sessions, their time-outs, the shared live timelines, and the calls that
// read grants, objects and PTZ views from the HTTP side.
#include "Connection.h"
#include "Session.h"
#include "Source.h"

namespace corvane::sim {

Impl::Impl(asio::io_context &stateIo, ServerState &state, const std::string &address, uint16_t port)
    : io_(1), stateIo_(stateIo), state_(state), address_(address), acceptor_(io_), housekeeping_(io_) {
    // The encoders' statistics would drown the server's own diagnostics.
    av_log_set_level(AV_LOG_ERROR);
    const Scenario &scenario = state.scenario();
    versionLine_ = scenario.versionLine;
    authFailureStatus_ = scenario.rtsp.authFailureStatus;
    sessionTimeout_ = std::chrono::seconds(scenario.rtsp.sessionTimeoutSeconds);
    for (const auto &object : scenario.objects) {
        // G.711 has no element a decoder would skip, so it cannot carry the
        // time header that the version line promises.
        if (object.isCamera() && object.media.codec == "mjpeg" &&
            (object.media.width % 8 != 0 || object.media.height % 8 != 0 || object.media.width > 2040 ||
             object.media.height > 2040)) {
            throw std::runtime_error("scenario: object " + object.obj +
                                     ": JPEG over RTP needs sizes that are multiples of 8, at most 2040");
        }
        if (!versionLine_.empty() && object.media.audio && object.media.audioCodec == "pcmu") {
            throw std::runtime_error(
                "scenario: object " + object.obj +
                " has PCMU audio, which only a scenario without version_line can stream");
        }
    }
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

std::optional<Impl::StreamTarget> Impl::lookupTarget(const std::string &authId) {
    ServerState *state = &state_;
    return callOnState<std::optional<StreamTarget>>(
        [state, authId]() -> std::optional<StreamTarget> {
            auto grant = state->findGrant(authId);
            if (!grant) return std::nullopt;
            const ScenarioObject *object = state->scenario().object(grant->objId);
            if (object == nullptr) return std::nullopt;
            StreamTarget target{*grant, *object, std::nullopt};
            if (object->media.audio) {
                target.audio = object->media;
            } else if (!grant->audioObjId.empty()) {
                const ScenarioObject *audio = state->scenario().object(grant->audioObjId);
                if (audio != nullptr && audio->media.audio) target.audio = audio->media;
            }
            return target;
        },
        std::nullopt);
}

PtzPosition Impl::ptzAt(const std::string &objId, int64_t timeMs) {
    ServerState *state = &state_;
    return callOnState<PtzPosition>([state, objId, timeMs] { return state->ptzAt(objId, timeMs); },
                                    PtzPosition{});
}

MediaProfile Impl::profileFor(const ScenarioObject &object) const {
    auto it = overrides_.find(object.obj);
    return it != overrides_.end() ? it->second : object.media;
}

MediaProfile Impl::profileFor(const StreamTarget &target) const {
    return sizedProfile(profileFor(target.object), target.grant.width, target.grant.height);
}

void Impl::accept() {
    acceptor_.async_accept(
        [self = shared_from_this()](const boost::system::error_code &ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                auto connection = std::make_shared<Connection>(*self, std::move(socket));
                self->connections_.insert(connection);
                connection->start();
            }
            self->accept();
        });
}

void Impl::connectionClosed(Connection &connection) {
    // A client that goes away frees its sessions, whatever their transport.
    std::vector<std::string> owned;
    for (const auto &[id, session] : sessions_) {
        if (session->connection.lock().get() == &connection) owned.push_back(id);
    }
    for (const auto &id : owned) destroySession(id, false);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == &connection) {
            // Handlers may still hold it; the set only keeps it reachable.
            auto keep = *it;
            connections_.erase(it);
            asio::post(io_, [keep] {});
            break;
        }
    }
}

void Impl::destroySession(const std::string &id, bool sendBye) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto session = it->second;
    sessions_.erase(it);
    if (sendBye && !session->streamEnded) session->sendBye();
    session->detach();
    refreshSnapshot();
}

void Impl::checkTimeouts() {
    housekeeping_.expires_after(std::chrono::seconds(1));
    housekeeping_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        std::vector<std::string> expired;
        const auto now = Clock::now();
        for (const auto &[id, session] : self->sessions_) {
            if (now - session->lastActivity > self->sessionTimeout_) expired.push_back(id);
        }
        for (const auto &id : expired) self->destroySession(id, true);
        self->checkTimeouts();
    });
}

std::shared_ptr<Impl::Source> Impl::liveSource(const StreamTarget &target) {
    // Viewers share a timeline per camera and asked-for size.
    std::string key = target.object.obj;
    if (target.grant.width != 0) {
        key += "@" + std::to_string(target.grant.width) + "x" + std::to_string(target.grant.height);
    }
    auto it = liveSources_.find(key);
    if (it != liveSources_.end()) {
        // A shared timeline is made for the first viewer's tracks; a viewer
        // that also wants sound gets a timeline with it.
        if (it->second->audioProfile.has_value() >= target.audio.has_value()) return it->second;
    }
    auto source = std::make_shared<Source>(*this, target, false);
    if (it != liveSources_.end()) {
        // Keep the old timeline running for its viewers under a private key.
        liveSources_[key + "#" + std::to_string(random_())] = it->second;
    }
    liveSources_[key] = source;
    return source;
}

void Impl::dropIdleSources() {
    for (auto it = liveSources_.begin(); it != liveSources_.end();) {
        auto &source = it->second;
        source->unsubscribe(nullptr);  // prunes expired viewers
        if (source->subscribers.empty()) {
            source->stop();
            it = liveSources_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace corvane::sim
