// Session descriptions: the track formats of a camera and the SDP text.
#include "RtspServerImpl.h"

namespace corvane::sim {

// 96 is from the dynamic payload range and gets its meaning from the rtpmap line, while 26 and 32
// are the static numbers for JPEG and MPEG video. A codec matched by no branch is described as
// MPEG video. The fmtp set here is only the start: sdpFor appends the encoder's configuration.
TrackFormat Impl::videoFormat(const MediaProfile &profile) {
    TrackFormat format;
    if (profile.codec == "h264") {
        format.payloadType = 96;
        format.rtpmap = "H264/90000";
        format.fmtp = "packetization-mode=1";
    } else if (profile.codec == "mpeg4") {
        format.payloadType = 96;
        format.rtpmap = "MP4V-ES/90000";
        format.fmtp = "profile-level-id=1";
    } else if (profile.codec == "mjpeg") {
        format.payloadType = 26;
        format.rtpmap = "JPEG/90000";
    } else {
        format.payloadType = 32;
        format.rtpmap = "MPV/90000";
    }
    return format;
}

// Anything but pcmu is described as AAC. Its RTP clock equals the sample rate, so one tick is one
// sample; 16000 Hz mono gives "MPEG4-GENERIC/16000/1".
TrackFormat Impl::audioFormat(const MediaProfile &profile) {
    TrackFormat format;
    if (profile.audioCodec == "pcmu") {
        format.payloadType = 0;
        format.clock = 8000;
        format.rtpmap = "PCMU/8000";
        return format;
    }
    format.payloadType = kAacPayloadType;
    format.clock = profile.audioRate;
    format.rtpmap =
        "MPEG4-GENERIC/" + std::to_string(profile.audioRate) + "/" + std::to_string(profile.audioChannels);
    return format;
}

namespace {
// Splits Annex B parameter sets into units without start codes.
std::vector<std::string> annexBUnits(const std::string &data) {
    std::vector<std::string> units;
    size_t at = 0;
    while (true) {
        // The length 3 is required: a string built from the bare literal would end at its first
        // zero byte and be empty.
        size_t code = data.find(std::string("\x00\x00\x01", 3), at);
        if (code == std::string::npos) break;
        size_t begin = code + 3;
        size_t next = data.find(std::string("\x00\x00\x01", 3), begin);
        // A unit runs to the next start code, less the zeros before it, which belong to a
        // four-byte code. In 00 00 00 01 67 42 00 00 00 01 68 the first unit begins at 4, the next
        // code is found at 7, and the zero at 6 is cut, leaving 67 42. The last unit runs to the
        // end of the data and keeps its zeros.
        size_t end = next == std::string::npos ? data.size() : next;
        while (end > begin && data[end - 1] == 0 && next != std::string::npos) --end;
        if (end > begin) units.push_back(data.substr(begin, end - begin));
        at = begin;
    }
    return units;
}
}  // namespace

std::string Impl::sdpFor(const StreamTarget &target, const MediaUrl &url) {
    const MediaProfile profile = profileFor(target);
    TrackFormat video = videoFormat(profile);
    // The configuration comes from an encoder of the same settings as the
    // one that will stream (its parameter sets are deterministic).
    rtsp::VideoEncoder probe(profile);
    if (profile.codec == "h264") {
        std::string sprop;
        // Used only when the configuration holds no sequence parameter set. Otherwise the three
        // bytes after the header of that unit (type 7) replace it: 67 42 C0 1E gives 42 C0 1E.
        std::string level = "42e01e";
        for (const auto &unit : annexBUnits(probe.config())) {
            if (!sprop.empty()) sprop += ",";
            sprop += base64Encode(unit);
            if ((static_cast<uint8_t>(unit[0]) & 0x1F) == 7 && unit.size() >= 4)
                level = hex(unit.substr(1, 3));
        }
        video.fmtp += ";profile-level-id=" + level + ";sprop-parameter-sets=" + sprop;
    } else if (profile.codec == "mpeg4") {
        video.fmtp += ";config=" + hex(probe.config());
    }
    // Repeated on each track's control URL, so that a SETUP for a track carries the same query as
    // the DESCRIBE. With query "t=1" the first track ends in "/track1?t=1".
    const std::string query = url.query.empty() ? "" : "?" + url.query;
    std::string sdp = "v=0\r\n";
    sdp += "o=- " + std::to_string(unixNowUs()) + " 1 IN IP4 " + address_ + "\r\n";
    sdp += "s=" + target.object.name() + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\n";
    sdp += "t=0 0\r\n";
    if (!versionLine_.empty()) sdp += "a=tool:" + versionLine_ + "\r\n";
    sdp += "a=type:broadcast\r\n";
    sdp += "a=control:*\r\n";
    // An archive has a known length, counted from zero: seconds 1000 to 1060 give "npt=0-60". A
    // live stream leaves the end open.
    if (target.grant.archive) {
        sdp +=
            "a=range:npt=0-" + std::to_string(target.grant.endSeconds - target.grant.startSeconds) + "\r\n";
    } else {
        sdp += "a=range:npt=0-\r\n";
    }
    // Port 0 because the client agrees on the transport later, in SETUP.
    sdp += "m=video 0 RTP/AVP " + std::to_string(video.payloadType) + "\r\n";
    sdp += "a=rtpmap:" + std::to_string(video.payloadType) + " " + video.rtpmap + "\r\n";
    if (!video.fmtp.empty()) sdp += "a=fmtp:" + std::to_string(video.payloadType) + " " + video.fmtp + "\r\n";
    char rate[32];
    // %g drops needless zeros: 25.0 is written as 25 and 12.5 stays 12.5.
    std::snprintf(rate, sizeof rate, "%g", profile.frameRate);
    sdp += std::string("a=framerate:") + rate + "\r\n";
    sdp += "a=x-dimensions:" + std::to_string(profile.width) + "," + std::to_string(profile.height) + "\r\n";
    sdp += "a=control:" + url.base + "/track1" + query + "\r\n";
    if (target.audio) {
        TrackFormat audio = audioFormat(*target.audio);
        sdp += "m=audio 0 RTP/AVP " + std::to_string(audio.payloadType) + "\r\n";
        sdp += "a=rtpmap:" + std::to_string(audio.payloadType) + " " + audio.rtpmap + "\r\n";
        if (target.audio->audioCodec == "aac") {
            // As with video, a short-lived encoder supplies the configuration bytes. The 97 below
            // is written out, so it must agree with kAacPayloadType, which the m= and rtpmap lines
            // use. The 13-bit size and 3-bit index mean a 16-bit header per access unit.
            rtsp::AudioEncoder probeAudio("aac", target.audio->audioRate, target.audio->audioChannels);
            sdp +=
                "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                "indexdeltalength=3;config=" +
                hex(probeAudio.config()) + "\r\n";
        }
        sdp += "a=control:" + url.base + "/track2" + query + "\r\n";
    }
    return sdp;
}

}  // namespace corvane::sim
