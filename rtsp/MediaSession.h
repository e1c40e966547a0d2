// A media session built from a session description, with one subsession per
// "m=" line. A subsession, once initiated, owns its RTP and RTCP sockets, its
// RTP source (with the payload format's depacketizer) and RTCP instance. The
// RTSP client fills in the transport and session state at SETUP.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/MediaSink.h"
#include "rtsp/Medium.h"
#include "rtsp/RTCPInstance.h"
#include "rtsp/RTPSource.h"
#include "rtsp/SdpParser.h"

namespace corvane::rtsp {

class MediaSession;

class MediaSubsession {
  public:
    MediaSubsession(MediaSession &parent, SdpMedia media);
    ~MediaSubsession();
    MediaSubsession(const MediaSubsession &) = delete;
    MediaSubsession &operator=(const MediaSubsession &) = delete;

    MediaSession &parentSession() const { return parent_; }
    const char *mediumName() const { return media_.medium.c_str(); }
    const char *codecName() const { return media_.codecName.c_str(); }
    const char *controlPath() const { return media_.control.c_str(); }
    unsigned rtpPayloadFormat() const {
        return media_.payloadType < 0 ? 0 : static_cast<unsigned>(media_.payloadType);
    }
    unsigned rtpTimestampFrequency() const { return media_.clockRate_hz; }
    unsigned numChannels() const { return media_.channels; }
    // Format parameters, empty when absent.
    std::string fmtp_config() const { return fmtpValue(media_, "config"); }
    std::string fmtp_spropparametersets() const { return fmtpValue(media_, "sprop-parameter-sets"); }
    std::string fmtp(const char *key) const { return fmtpValue(media_, key); }
    // Any "a=" attribute of this media.
    std::string attrVal_str(const char *name) const;
    const SdpMedia &sdp() const { return media_; }

    // Creates the receivers: an even/odd pair of UDP ports on localAddress
    // (numeric, empty for any), the RTP source with the payload format's
    // depacketizer and the RTCP instance. False with the result message set.
    bool initiate(const std::string &localAddress = std::string(), int family = AF_INET);
    void deInitiate();
    uint16_t clientPortNum() const { return clientPort_; }
    uint16_t clientRtcpPortNum() const {
        return clientPort_ == 0 ? 0 : static_cast<uint16_t>(clientPort_ + 1);
    }
    RTPSource *rtpSource() const { return rtpSource_; }
    RTPSource *readSource() const { return rtpSource_; }
    RTCPInstance *rtcpInstance() const { return rtcp_; }

    // The sink attached by the owner; the library never touches it.
    MediaSink *sink = nullptr;
    void *miscPtr = nullptr;

    // Transport chosen at SETUP (filled in by the RTSP client).
    std::string controlUrl;  // absolute
    bool streamingOverTcp = false;
    uint8_t rtpChannelId = 0;
    uint8_t rtcpChannelId = 1;
    uint16_t serverPortNum = 0;
    std::string sessionId;
    bool setUp = false;

  private:
    MediaSession &parent_;
    SdpMedia media_;
    int rtpSocket_ = -1;
    int rtcpSocket_ = -1;
    uint16_t clientPort_ = 0;
    RTPSource *rtpSource_ = nullptr;
    RTCPInstance *rtcp_ = nullptr;
};

class MediaSession : public Medium {
  public:
    // nullptr with the environment's result message when the description
    // cannot be parsed.
    static MediaSession *createNew(UsageEnvironment &env, const char *sdpDescription);
    ~MediaSession() override;

    const std::vector<std::unique_ptr<MediaSubsession>> &subsessions() const { return subsessions_; }
    bool hasSubsessions() const { return !subsessions_.empty(); }
    const SessionDescription &description() const { return sd_; }
    const std::string &tool() const { return sd_.tool; }
    std::string attrVal_str(const char *name) const;

    // Set by the RTSP client.
    std::string baseUrl;     // Content-Base, Content-Location or the request URL
    std::string controlUrl;  // aggregate control URL (absolute)
    std::string sessionId;   // from the first SETUP answer
    unsigned sessionTimeout_s = 60;
    std::string cname;  // RTCP CNAME of this receiver

    // Objects that keep pointers into this session (the RTSP client that set
    // it up) register here to forget them when it is destroyed, whichever of
    // the two goes first.
    void addDestroyHook(const void *owner, std::function<void()> hook);
    void removeDestroyHook(const void *owner);

  private:
    std::vector<std::pair<const void *, std::function<void()>>> destroyHooks_;
    MediaSession(UsageEnvironment &env, SessionDescription sd);
    SessionDescription sd_;
    std::vector<std::unique_ptr<MediaSubsession>> subsessions_;
};

}  // namespace corvane::rtsp
