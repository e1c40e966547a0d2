// Internal to the RTSP side of the simulator (sim/rtsp/): the server's
// state (RtspServer::Impl), the request and answer types and the small text
// helpers its files share. Everything here runs on the RTSP thread unless
// said otherwise.
#pragma once

#include "RtspServer.h"

#include "Encoders.h"
#include "Json.h"
#include "Malformed.h"
#include "RtpWire.h"
#include "Scene.h"
#include "ServerState.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace corvane::sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxRequestBytes = 16 * 1024;
inline constexpr size_t kMaxQueuedBytes =
    4 * 1024 * 1024;  // interleaved data beyond this is dropped for a slow reader
inline constexpr size_t kMaxSessions = 256;
inline constexpr auto kReportInterval = std::chrono::seconds(2);
inline constexpr uint8_t kAacPayloadType = 97;  // the description's rtpmap and fmtp lines say 97 too

inline int64_t unixNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string lower(std::string text) {
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline std::string trim(const std::string &text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

inline std::string hex(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <class T>
inline std::optional<T> parseNumber(const std::string &text) {
    T value{};
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

inline const char *reasonOf(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 451:
            return "Parameter Not Understood";
        case 453:
            return "Not Enough Bandwidth";
        case 454:
            return "Session Not Found";
        case 455:
            return "Method Not Valid in This State";
        case 459:
            return "Aggregate Operation Not Allowed";
        case 461:
            return "Unsupported Transport";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 505:
            return "RTSP Version Not Supported";
        default:
            return "Error";
    }
}

struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;

    std::optional<std::string> header(const std::string &name) const {
        for (const auto &[key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    std::string reason;  // empty: the standard reason phrase of `status`
    bool closeAfter = false;
    std::function<void()>
        afterSend;  // runs once the answer is queued (PLAY starts the media after its answer)
};

// "rtsp://host:port/media/<obj>[/track<n>][?query]"
struct MediaUrl {
    std::string objId;
    int track = 0;  // 0: the whole session
    std::string query;
    std::string base;  // scheme, authority and "/media/<obj>"
};

inline std::optional<MediaUrl> parseMediaUrl(const std::string &url) {
    const std::string scheme = "rtsp://";
    if (lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    const size_t pathStart = url.find('/', scheme.size());
    if (pathStart == std::string::npos) return std::nullopt;
    const size_t queryStart = url.find('?', pathStart);
    const std::string path =
        url.substr(pathStart, queryStart == std::string::npos ? std::string::npos : queryStart - pathStart);
    MediaUrl out;
    if (queryStart != std::string::npos) out.query = url.substr(queryStart + 1);
    static const std::string prefix = "/media/";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    out.objId = rest.substr(0, slash);
    if (out.objId.empty() || out.objId.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    if (slash != std::string::npos) {
        const std::string track = rest.substr(slash + 1);
        if (track.rfind("track", 0) != 0) return std::nullopt;
        auto number = parseNumber<int>(track.substr(5));
        if (!number || *number < 1 || *number > 2) return std::nullopt;
        out.track = *number;
    }
    out.base = url.substr(0, pathStart) + prefix + out.objId;
    return out;
}

struct TrackFormat {
    uint8_t payloadType = 96;
    unsigned clock = 90000;
    std::string rtpmap;  // "H264/90000"
    std::string fmtp;    // without "a=fmtp:<pt> "
};

// A control operation, checked on the HTTP thread.
struct ControlOp {
    std::string operation;
    std::string objId;
    double number = 0;  // ms, percent, packets or bytes ("end": after_ms, 0 for now)
    std::string text;   // "sdp": the description; "desync": the kind; "refuse": the reason phrase
    int kind = -1;      // "rtp", "rtcp": the one kind of broken packet, -1 for all in turn
    std::optional<MediaProfile> format;
};

struct RtspServer::Impl : std::enable_shared_from_this<RtspServer::Impl> {
    struct Session;
    struct Connection;
    struct Source;

    // What a session needs to know of its camera, read from the HTTP side.
    struct StreamTarget {
        StreamGrant grant;
        ScenarioObject object;
        std::optional<MediaProfile> audio;  // the profile that sets the audio track, if any
    };

    Impl(asio::io_context &stateIo, ServerState &state, const std::string &address, uint16_t port);

    // --- bridge to the HTTP side -----------------------------------------
    template <class T>
    T callOnState(std::function<T()> call, T fallback) {
        if (stateIo_.stopped()) return fallback;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::post(stateIo_, [promise, call] { promise->set_value(call()); });
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return fallback;
        return future.get();
    }
    std::optional<StreamTarget> lookupTarget(const std::string &authId);
    PtzPosition ptzAt(const std::string &objId, int64_t timeMs);

    // --- RTSP ---------------------------------------------------------------
    void accept();
    Response handle(Connection &connection, const Request &request);
    Response describe(const Request &request);
    Response setup(Connection &connection, const Request &request);
    Response play(Session &session, const Request &request);
    Response pause(Session &session);
    Response teardown(Session &session);
    Response setParameter(Session &session, const Request &request);
    std::optional<Response> refuseUrl(const std::string &url, std::optional<MediaUrl> &parsed,
                                      std::optional<StreamTarget> &target);
    std::string sdpFor(const StreamTarget &target, const MediaUrl &url);
    TrackFormat videoFormat(const MediaProfile &profile);
    TrackFormat audioFormat(const MediaProfile &profile);
    MediaProfile profileFor(const ScenarioObject &object) const;
    // The camera's profile at the size its grant asked for.
    MediaProfile profileFor(const StreamTarget &target) const;
    void destroySession(const std::string &id, bool sendBye);
    void connectionClosed(Connection &connection);
    void checkTimeouts();
    std::shared_ptr<Source> liveSource(const StreamTarget &target);
    void dropIdleSources();

    // --- control ------------------------------------------------------------
    void applyControl(const ControlOp &op);
    void refreshSnapshot();  // the session list that the HTTP thread reads
    std::mutex snapshotMutex_;
    std::string snapshot_ = R"({"code":200,"sessions":[],"live_sources":0})";
    std::map<std::string, MediaProfile> formats_;  // as overrides_, for the HTTP thread; under snapshotMutex_

    asio::io_context io_;
    asio::io_context &stateIo_;
    ServerState &state_;
    std::string address_;
    std::string versionLine_;
    unsigned authFailureStatus_ = 401;
    std::chrono::seconds sessionTimeout_{60};
    tcp::acceptor acceptor_;
    asio::steady_timer housekeeping_;
    std::thread thread_;
    std::mt19937 random_{std::random_device{}()};
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::shared_ptr<Source>> liveSources_;
    std::map<std::string, MediaProfile> overrides_;  // format changes from the control endpoint
    // Faults
    unsigned dropPercent_ = 0;
    unsigned answerDelayMs_ = 0;
    unsigned jitterMs_ = 0;
    std::map<std::string, std::string> sdpOverrides_;  // by camera, "" for every camera
    // Refused DESCRIBEs by camera: the status line to answer and how many
    // more times (0: until reset).
    struct Refusal {
        unsigned status = 503;
        std::string reason;
        unsigned left = 0;
    };
    std::map<std::string, Refusal> refusals_;
    // Live streams that end by themselves this many milliseconds after
    // they start playing, by camera ("" for every camera).
    std::map<std::string, unsigned> endAfter_;
    std::optional<unsigned> endAfterFor(const std::string &objId) const {
        auto it = endAfter_.find(objId);
        if (it == endAfter_.end()) it = endAfter_.find("");
        if (it == endAfter_.end()) return std::nullopt;
        return it->second;
    }
};

using Impl = RtspServer::Impl;

// A stream asked for at a size is encoded at that size, but never larger
// than the camera's own pictures (no side grows), and rounded down to what
// the encoder and the payload format can carry: RTP/JPEG gives width and
// height in units of 8 pixels up to 2040, so a JPEG camera sends 112x80
// when asked for 112x84 (rather than pictures no packet can describe); the
// other codecs take any even size.
inline MediaProfile sizedProfile(MediaProfile profile, unsigned width, unsigned height) {
    if (width != 0 && height != 0) {
        profile.width = std::min(profile.width, width) & ~1U;
        profile.height = std::min(profile.height, height) & ~1U;
    }
    if (profile.codec == "mjpeg") {
        constexpr unsigned kJpegUnit = 8, kJpegMax = 255 * kJpegUnit;
        // 64x48 is the scene's smallest picture and a whole number of units.
        profile.width = std::clamp(profile.width, 64U, kJpegMax) / kJpegUnit * kJpegUnit;
        profile.height = std::clamp(profile.height, 48U, kJpegMax) / kJpegUnit * kJpegUnit;
    }
    return profile;
}

// One frame of a timeline, ready to go out: its RTP payloads and times.
struct Frame {
    bool video = true;
    bool key = false;
    uint8_t payloadType = 96;
    unsigned clock = 90000;
    Clock::time_point captured;  // sets the RTP timestamp
    int64_t mediaUs = 0;         // the time the frame shows
    std::vector<std::string> payloads;
};

}  // namespace corvane::sim
