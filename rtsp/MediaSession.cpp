/*
 * Builds a session from SDP text and manages the network side of each media section. createNew()
 * parses the text and the constructor makes one subsession per section, without opening sockets.
 * initiate() then picks the depacketizer, binds a port pair and creates the RTP source and RTCP
 * instance on it; deInitiate() undoes this and also runs from the subsession's destructor.
 */
#include "rtsp/MediaSession.h"

#include <unistd.h>

#include "rtsp/NetUtil.h"

namespace corvane::rtsp {

MediaSession *MediaSession::createNew(UsageEnvironment &env, const char *sdpDescription) {
    std::string error;
    auto sd = parseSdp(sdpDescription != nullptr ? sdpDescription : "", &error);
    if (!sd) {
        env.setResultMsg(error.c_str());
        return nullptr;
    }
    return new MediaSession(env, std::move(*sd));
}

MediaSession::MediaSession(UsageEnvironment &env, SessionDescription sd)
    : Medium(env, "MediaSession"), sd_(std::move(sd)) {
    for (const SdpMedia &m : sd_.media) subsessions_.push_back(std::make_unique<MediaSubsession>(*this, m));
    // gethostname() is given one byte less than the buffer, so a truncated name still ends in a
    // zero byte.
    char host[256] = "corvane";
    ::gethostname(host, sizeof host - 1);
    cname = std::string("corvane@") + host;
}

MediaSession::~MediaSession() {
    // The list is moved out first, so a hook that calls removeDestroyHook() does not change the
    // list being walked. The subsessions are still alive while the hooks run.
    auto hooks = std::move(destroyHooks_);
    for (auto &h : hooks) h.second();
    subsessions_.clear();
}

void MediaSession::addDestroyHook(const void *owner, std::function<void()> hook) {
    // An owner has at most one hook: registering again replaces the earlier one.
    for (auto &h : destroyHooks_) {
        if (h.first == owner) {
            h.second = std::move(hook);
            return;
        }
    }
    destroyHooks_.emplace_back(owner, std::move(hook));
}

void MediaSession::removeDestroyHook(const void *owner) {
    for (auto it = destroyHooks_.begin(); it != destroyHooks_.end(); ++it) {
        if (it->first == owner) {
            destroyHooks_.erase(it);
            return;
        }
    }
}

std::string MediaSession::attrVal_str(const char *name) const {
    auto it = sd_.attributes.find(name);
    return it == sd_.attributes.end() ? std::string() : it->second;
}

MediaSubsession::MediaSubsession(MediaSession &parent, SdpMedia media)
    : parent_(parent), media_(std::move(media)) {}

MediaSubsession::~MediaSubsession() {
    deInitiate();
}

std::string MediaSubsession::attrVal_str(const char *name) const {
    auto it = media_.attributes.find(name);
    return it == media_.attributes.end() ? std::string() : it->second;
}

bool MediaSubsession::initiate(const std::string &localAddress, int family) {
    UsageEnvironment &env = parent_.env();
    if (rtpSource_ != nullptr) return true;
    if (!media_.error.empty()) {
        env.setResultMsg(media_.error.c_str());
        return false;
    }
    std::string error;
    // Made before any socket is opened, so an unsupported codec leaves no sockets to close.
    auto depacketizer = createDepacketizer(media_, &error);
    if (!depacketizer) {
        env.setResultMsg(error.c_str());
        return false;
    }
    // RTP wants an even port and RTCP the next one (RFC 3550 11). Let the
    // system pick, and retry when it gives an odd one or the neighbour is
    // taken; sockets that did not fit are kept until the end so the system
    // does not hand them out again.
    std::vector<int> rejected;
    for (int attempt = 0; attempt < 32 && rtpSocket_ < 0; ++attempt) {
        int s = setupDatagramSocket(env, localAddress, 0, family);
        // The system chooses this port, so a failure here is not a clash with a taken neighbour
        // and ends the search.
        if (s < 0) break;
        uint16_t port = boundPort(s);
        // For example, 50001 is put aside as odd, while 50002 is kept if 50003 can be bound too.
        if (port % 2 != 0 || port == 65535) {
            rejected.push_back(s);
            continue;
        }
        int r = setupDatagramSocket(env, localAddress, static_cast<uint16_t>(port + 1), family);
        if (r < 0) {
            rejected.push_back(s);
            continue;
        }
        rtpSocket_ = s;
        rtcpSocket_ = r;
        clientPort_ = port;
    }
    for (int s : rejected) ::close(s);
    if (rtpSocket_ < 0) {
        if (env.getResultMsg()[0] == '\0') env.setResultMsg("no free even/odd UDP port pair");
        return false;
    }
    rtpSource_ =
        new RTPSource(env, rtpSocket_, std::move(depacketizer), media_.clockRate_hz, media_.codecName);
    rtcp_ = new RTCPInstance(env, rtcpSocket_, rtpSource_, parent_.cname);
    return true;
}

void MediaSubsession::deInitiate() {
    // Reverse order of creation: the RTCP instance was given the source, and both were given
    // sockets, which are closed last. Resetting the fields lets a second call do nothing, such as
    // the destructor's after an explicit one.
    Medium::close(rtcp_);
    rtcp_ = nullptr;
    Medium::close(rtpSource_);
    rtpSource_ = nullptr;
    if (rtpSocket_ >= 0) ::close(rtpSocket_);
    if (rtcpSocket_ >= 0) ::close(rtcpSocket_);
    rtpSocket_ = rtcpSocket_ = -1;
    clientPort_ = 0;
}

}  // namespace corvane::rtsp
