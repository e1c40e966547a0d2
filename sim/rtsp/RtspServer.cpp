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

namespace {

constexpr size_t kMaxRequestBytes = 16 * 1024;
constexpr size_t kMaxQueuedBytes =
    4 * 1024 * 1024;  // interleaved data beyond this is dropped for a slow reader
constexpr size_t kMaxSessions = 256;
constexpr auto kReportInterval = std::chrono::seconds(2);
constexpr uint8_t kAacPayloadType = 97;  // the description's rtpmap and fmtp lines say 97 too

int64_t unixNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string text) {
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::string hex(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <class T>
std::optional<T> parseNumber(const std::string &text) {
    T value{};
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

const char *reasonOf(unsigned status) {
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

std::optional<MediaUrl> parseMediaUrl(const std::string &url) {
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

}  // namespace

// A control operation, checked on the HTTP thread.
struct ControlOp {
    std::string operation;
    std::string objId;
    double number = 0;  // ms, percent, packets or bytes
    std::string text;   // "sdp": the description; "desync": the kind; "refuse": the reason phrase
    int kind = -1;      // "rtp", "rtcp": the one kind of broken packet, -1 for all in turn
    std::optional<MediaProfile> format;
};

// ---------------------------------------------------------------------------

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
};

using Impl = RtspServer::Impl;

namespace {
// A stream asked for at a size is encoded at that size, but never larger
// than the camera's own pictures (no side grows).
MediaProfile sizedProfile(MediaProfile profile, unsigned width, unsigned height) {
    if (width != 0 && height != 0) {
        profile.width = std::min(profile.width, width) & ~1U;
        profile.height = std::min(profile.height, height) & ~1U;
    }
    return profile;
}
}  // namespace

// ---------------------------------------------------------------------------
// One camera timeline: renders and encodes pictures and sound and hands
// the RTP payloads to its subscribers. Live timelines follow the clock and
// are shared by every live session of the camera; an archive timeline
// belongs to one session and moves by its speed, jumps and pauses.

struct Frame {
    bool video = true;
    bool key = false;
    uint8_t payloadType = 96;
    unsigned clock = 90000;
    Clock::time_point captured;  // sets the RTP timestamp
    int64_t mediaUs = 0;         // the time the frame shows
    std::vector<std::string> payloads;
};

struct Impl::Source : std::enable_shared_from_this<Impl::Source> {
    Source(Impl &server, const StreamTarget &target, bool archive)
        : server(server),
          object(target.object),
          archive(archive),
          videoTimer(server.io_),
          audioTimer(server.io_) {
        grantWidth = target.grant.width;
        grantHeight = target.grant.height;
        profile = server.profileFor(target);
        if (target.audio) audioProfile = *target.audio;
        startUs = target.grant.startSeconds * 1000000;
        endUs = target.grant.endSeconds * 1000000;
        positionUs = startUs;
        openEncoders();
    }

    void openEncoders() {
        video = std::make_unique<rtsp::VideoEncoder>(profile);
        videoFormat = server.videoFormat(profile);
        if (audioProfile)
            audio = std::make_unique<rtsp::AudioEncoder>(audioProfile->audioCodec, audioProfile->audioRate,
                                                         audioProfile->audioChannels);
        forceKey = true;
    }

    void subscribe(const std::shared_ptr<Session> &session) {
        subscribers.push_back(session);
        forceKey = true;
        start();
    }

    void unsubscribe(const Session *session) {
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                         [session](const std::weak_ptr<Session> &weak) {
                                             auto locked = weak.lock();
                                             return !locked || locked.get() == session;
                                         }),
                          subscribers.end());
    }

    void start() {
        if (running) return;
        running = true;
        const auto now = Clock::now();
        nextVideo = now;
        nextAudio = now;
        lastVideoTick = now;
        lastVideoMediaUs = archive ? positionUs : wallTimeOf(now);
        audioSamples.clear();
        scheduleVideo();
        if (audio) scheduleAudio();
    }

    void stop() {
        running = false;
        videoTimer.cancel();
        audioTimer.cancel();
    }

    std::chrono::microseconds frameInterval() const {
        return std::chrono::microseconds(static_cast<int64_t>(1e6 / profile.frameRate));
    }

    void scheduleVideo() {
        videoTimer.expires_at(nextVideo);
        videoTimer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self || !self->running) return;
            self->videoTick();
        });
    }

    void scheduleAudio() {
        audioTimer.expires_at(nextAudio);
        audioTimer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self || !self->running) return;
            self->audioTick();
        });
    }

    // The wall-clock time of a tick, so that live frame times and RTP
    // timestamps (both taken from the tick's schedule) advance alike.
    static int64_t wallTimeOf(Clock::time_point tick) {
        return unixNowUs() -
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tick).count();
    }

    std::optional<rtsp::TimeHeader> headerAt(int64_t timeUs) const {
        if (server.versionLine_.empty()) return std::nullopt;
        rtsp::TimeHeader header;
        header.timeUs = timeUs;
        header.objects = profile.objectMetadata;
        return header;
    }

    void videoTick() {
        const auto captured = nextVideo;
        nextVideo += frameInterval();
        // A thread that fell far behind skips frames instead of bursting.
        if (Clock::now() - nextVideo > 4 * frameInterval()) nextVideo = Clock::now() + frameInterval();
        if (archive && (positionUs > endUs || positionUs < startUs)) {
            // The recorded span is over: announce it once and hold until a
            // jump moves the position back into the span.
            ended = true;
            stop();
            deliverApp("EOA");
            return;
        }
        const int64_t mediaUs = archive ? positionUs : wallTimeOf(captured);
        SceneInfo info;
        info.camera = static_cast<uint16_t>(object.cameraNumber);
        info.timeMs = mediaUs / 1000;
        if (object.ptz) info.ptz = server.ptzAt(object.obj, info.timeMs);
        Frame frame;
        try {
            const YuvPicture picture = renderScene(profile.width, profile.height, info, object.name());
            const rtsp::EncodedPicture encoded = video->encode(picture, forceKey);
            forceKey = forceKey && encoded.bytes.empty();
            frame.key = encoded.key;
            const auto header = headerAt(mediaUs);
            if (encoded.bytes.empty()) {
                // Nothing came out for this picture.
            } else if (profile.codec == "h264") {
                frame.payloads = rtsp::packetizeH264(encoded.bytes, header);
            } else if (profile.codec == "mpeg4") {
                frame.payloads = rtsp::packetizeMpeg4(encoded.bytes, header);
            } else if (profile.codec == "mpeg2video") {
                frame.payloads = rtsp::packetizeMpeg2(encoded.bytes, header);
            } else if (auto jpeg = rtsp::packetizeJpeg(encoded.bytes, header)) {
                frame.payloads = std::move(*jpeg);
            }
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: camera " << object.obj << ": " << error.what() << "\n";
        }
        lastVideoTick = captured;
        lastVideoMediaUs = mediaUs;
        if (archive) positionUs += static_cast<int64_t>(std::llround(frameInterval().count() * speed));
        if (!frame.payloads.empty()) {
            frame.video = true;
            frame.payloadType = videoFormat.payloadType;
            frame.clock = videoFormat.clock;
            frame.captured = captured;
            frame.mediaUs = mediaUs;
            deliver(frame);
        }
        if (running) scheduleVideo();
    }

    void audioTick() {
        const auto captured = nextAudio;
        const auto interval =
            std::chrono::microseconds(static_cast<int64_t>(1e6 * audio->frameSamples() / audio->rate()));
        nextAudio += interval;
        if (Clock::now() - nextAudio > 4 * interval) nextAudio = Clock::now() + interval;
        // Audio follows the timeline only at normal speed; receivers drop it
        // at other speeds anyway.
        const bool audible = !archive || speed == 1.0;
        // Archive sound continues the time of the last picture.
        const int64_t sinceVideoUs = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(captured - lastVideoTick).count());
        const int64_t mediaUs = archive ? lastVideoMediaUs + sinceVideoUs : wallTimeOf(captured);
        std::vector<rtsp::EncodedAudio> units;
        try {
            const int64_t first = audioNextSample;
            units = audio->encodeNext();
            audioNextSample += audio->frameSamples();
            audioSamples.push_back({first, mediaUs, captured, audible});
            while (audioSamples.size() > 8) audioSamples.pop_front();
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: audio of camera " << object.obj << ": " << error.what() << "\n";
        }
        for (const auto &unit : units) {
            auto it = std::find_if(audioSamples.begin(), audioSamples.end(), [&](const AudioMark &mark) {
                return mark.firstSample == unit.firstSample;
            });
            if (it == audioSamples.end() || !it->audible) continue;
            Frame frame;
            frame.video = false;
            frame.key = true;
            frame.payloadType = audio->aac() ? kAacPayloadType : 0;
            frame.clock = audio->rate();
            frame.captured = it->captured;
            if (audio->aac()) {
                frame.payloads.push_back(rtsp::packetizeAac(unit.bytes, headerAt(it->mediaUs)));
            } else {
                frame.payloads.push_back(unit.bytes);
            }
            deliver(frame);
        }
        if (running) scheduleAudio();
    }

    void deliver(const Frame &frame);
    void deliverApp(const char *name);

    // Moves an archive timeline; a timeline that had ended plays on.
    void jump(int64_t us) {
        positionUs = std::clamp(us, startUs, endUs);
        forceKey = true;
        if (ended) {
            ended = false;
            if (!subscribers.empty() && wantsRunning) start();
        }
    }

    void changeFormat(const MediaProfile &format) {
        const MediaProfile previous = profile;
        const MediaProfile next = sizedProfile(format, grantWidth, grantHeight);
        profile = next;
        try {
            openEncoders();
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: camera " << object.obj << " keeps its format: " << error.what()
                      << "\n";
            profile = previous;
            openEncoders();
            return;
        }
        deliverApp("MFC");
    }

    struct AudioMark {
        int64_t firstSample;
        int64_t mediaUs;
        Clock::time_point captured;
        bool audible;
    };

    Impl &server;
    ScenarioObject object;
    unsigned grantWidth = 0, grantHeight = 0;  // the size the grant asked for, 0: the camera's
    MediaProfile profile;
    std::optional<MediaProfile> audioProfile;
    TrackFormat videoFormat;
    bool archive = false;
    int64_t startUs = 0, endUs = 0, positionUs = 0;
    double speed = 1.0;
    bool running = false;
    bool wantsRunning = false;  // archive: the session is playing (not paused)
    bool ended = false;
    bool forceKey = true;
    std::unique_ptr<rtsp::VideoEncoder> video;
    std::unique_ptr<rtsp::AudioEncoder> audio;
    int64_t audioNextSample = 0;
    std::deque<AudioMark> audioSamples;
    asio::steady_timer videoTimer, audioTimer;
    Clock::time_point nextVideo, nextAudio;
    Clock::time_point lastVideoTick;
    int64_t lastVideoMediaUs = 0;
    std::vector<std::weak_ptr<Session>> subscribers;
};

// ---------------------------------------------------------------------------
// An RTSP session: one or two tracks, their transports and RTP state.

struct Impl::Session : std::enable_shared_from_this<Impl::Session> {
    struct Track {
        bool present = false;  // in the description
        bool setUp = false;
        bool video = true;
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint32_t rtpBase = 0;
        unsigned clock = 90000;
        uint32_t packets = 0;
        uint32_t octets = 0;
        bool tcp = false;
        uint8_t channel = 0;
        udp::endpoint clientRtp, clientRtcp;
        std::unique_ptr<udp::socket> rtpSocket, rtcpSocket;
        std::array<char, 2048> rtcpBuffer{};
        udp::endpoint rtcpFrom;
        // Injected jitter: media packets waiting for their send time, in order.
        std::deque<std::pair<Clock::time_point, std::string>> delayed;
        std::unique_ptr<asio::steady_timer> jitterTimer;
    };

    Session(Impl &server, std::string id, StreamTarget target)
        : server(server), id(std::move(id)), target(std::move(target)), reportTimer(server.io_) {
        epoch = Clock::now();
        lastActivity = epoch;
        tracks[0].present = true;
        tracks[0].video = true;
        tracks[0].clock = 90000;
        if (this->target.audio) {
            tracks[1].present = true;
            tracks[1].video = false;
            tracks[1].clock = this->target.audio->audioCodec == "pcmu" ? 8000 : this->target.audio->audioRate;
        }
        for (auto &track : tracks) {
            track.ssrc = static_cast<uint32_t>(server.random_());
            track.seq = static_cast<uint16_t>(server.random_());
            track.rtpBase = static_cast<uint32_t>(server.random_());
        }
    }

    ~Session() { detach(); }

    void detach() {
        if (archiveSource) {
            archiveSource->stop();
            archiveSource.reset();
        }
        if (liveSource) {
            liveSource->unsubscribe(this);
            liveSource.reset();
            server.dropIdleSources();
        }
        reportTimer.cancel();
        for (auto &track : tracks) {
            if (track.jitterTimer) track.jitterTimer->cancel();
            track.delayed.clear();
            boost::system::error_code ignored;
            if (track.rtpSocket) track.rtpSocket->close(ignored);
            if (track.rtcpSocket) track.rtcpSocket->close(ignored);
        }
    }

    // RTP time of a moment on the session's clock. A viewer that joins a
    // shared live timeline also gets frames captured before its session
    // began (sound the encoder held back, a picture encoded just before):
    // they come before rtpBase, in order, as the 32-bit RTP clock counts
    // (a negative offset wraps modulo 2^32 like any other).
    uint32_t rtpTime(const Track &track, Clock::time_point at) const {
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(at - epoch).count();
        // Rounded down, so that equal steps of time give equal steps of RTP
        // time on both sides of the epoch.
        const int64_t scaled = us * static_cast<int64_t>(track.clock);
        const int64_t ticks = scaled >= 0 ? scaled / 1000000 : -((-scaled + 999999) / 1000000);
        return track.rtpBase + static_cast<uint32_t>(static_cast<uint64_t>(ticks));
    }

    bool silent() const { return Clock::now() < silentUntil; }

    void sendFrame(const Frame &frame) {
        if (!playing || streamEnded || silent()) return;
        Track &track = tracks[frame.video ? 0 : 1];
        if (!track.setUp) return;
        if (frame.video) {
            // A viewer that joins a shared timeline starts at a key picture.
            if (waitForKey && !frame.key) return;
            waitForKey = false;
        } else if (tracks[0].setUp && waitForKey) {
            return;
        }
        const uint32_t timestamp = rtpTime(track, frame.captured);
        if (frame.video) injectBefore(track, frame, timestamp);
        const bool damaged = !frame.video && frame.payloadType == kAacPayloadType && damagedAudioLeft > 0;
        if (damaged) --damagedAudioLeft;
        for (size_t i = 0; i < frame.payloads.size(); ++i) {
            const bool marker = i + 1 == frame.payloads.size();
            std::string packet =
                rtsp::rtpHeader(marker, frame.payloadType, track.seq++, timestamp, track.ssrc) +
                (damaged ? rtsp::damageAac(frame.payloads[i]) : frame.payloads[i]);
            ++track.packets;
            track.octets += static_cast<uint32_t>(frame.payloads[i].size());
            transmit(track, false, packet);
        }
    }

    void transmit(Track &track, bool rtcp, const std::string &packet);
    void sendNow(Track &track, bool rtcp, const std::string &packet);
    void armJitter(size_t index);

    // Injected faults that ride in front of a video frame: broken RTP
    // packets, one at a time, and an access unit too large for any receiver.
    void injectBefore(Track &track, const Frame &frame, uint32_t timestamp) {
        if (badRtpLeft > 0) {
            --badRtpLeft;
            const unsigned kind = badRtpOnly < 0 ? badRtpKind++ : static_cast<unsigned>(badRtpOnly);
            auto bad = rtsp::malformedRtp(kind, track.seq, timestamp, track.ssrc, frame.payloadType);
            if (bad.usesSequence) ++track.seq;
            transmit(track, false, bad.packet);
        }
        if (hugeBytes > 0) {
            std::string unit("\x00\x00\x00\x01\x01", 5);  // a non-IDR slice of filler
            unit.append(hugeBytes, '\xAA');
            hugeBytes = 0;
            std::optional<rtsp::TimeHeader> header;
            if (!server.versionLine_.empty()) {
                header.emplace();
                header->timeUs = frame.mediaUs - 1000;
            }
            const auto payloads = rtsp::packetizeH264(unit, header);
            for (size_t i = 0; i < payloads.size(); ++i) {
                transmit(track, false,
                         rtsp::rtpHeader(i + 1 == payloads.size(), frame.payloadType, track.seq++,
                                         timestamp - 90, track.ssrc) +
                             payloads[i]);
            }
        }
    }

    void sendMalformedRtcp(unsigned count, int kind) {
        Track &track = tracks[0];
        if (!track.setUp) return;
        for (unsigned i = 0; i < count; ++i)
            transmit(track, true,
                     rtsp::malformedRtcp(kind < 0 ? i : static_cast<unsigned>(kind), track.ssrc));
    }

    void sendReports() {
        for (auto &track : tracks) {
            if (!track.setUp) continue;
            const auto now = Clock::now();
            transmit(track, true,
                     rtsp::rtcpSenderReport(track.ssrc, rtsp::ntpFromUnixUs(unixNowUs()), rtpTime(track, now),
                                            track.packets, track.octets, "corvane-sim@" + server.address_));
        }
    }

    void sendBye() {
        for (auto &track : tracks) {
            if (!track.setUp) continue;
            transmit(track, true,
                     rtsp::rtcpSenderReport(track.ssrc, rtsp::ntpFromUnixUs(unixNowUs()),
                                            rtpTime(track, Clock::now()), track.packets, track.octets,
                                            "corvane-sim@" + server.address_) +
                         rtsp::rtcpBye(track.ssrc));
        }
    }

    void sendApp(const char *name) {
        if (silent()) return;
        // Announced on the first track that is set up (video when present).
        for (auto &track : tracks) {
            if (!track.setUp) continue;
            const char code[4] = {name[0], name[1], name[2], 0};
            transmit(track, true, rtsp::rtcpApp(track.ssrc, code));
            return;
        }
    }

    void scheduleReports() {
        reportTimer.expires_after(kReportInterval);
        reportTimer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            // Reports go on while paused, so receivers see a live server.
            if (!self->silent() && !self->streamEnded) self->sendReports();
            self->scheduleReports();
        });
    }

    void receiveRtcp(Track &track) {
        if (!track.rtcpSocket) return;
        track.rtcpSocket->async_receive_from(
            asio::buffer(track.rtcpBuffer), track.rtcpFrom,
            [weak = weak_from_this(), &track](const boost::system::error_code &ec, size_t) {
                auto self = weak.lock();
                if (ec || !self) return;
                // Receiver reports keep a UDP session alive.
                self->lastActivity = Clock::now();
                self->receiveRtcp(track);
            });
    }

    Impl &server;
    std::string id;
    StreamTarget target;
    std::weak_ptr<Connection> connection;
    std::array<Track, 2> tracks;
    Clock::time_point epoch;
    Clock::time_point lastActivity;
    Clock::time_point silentUntil;
    bool started = false;  // the first PLAY arrived
    bool playing = false;
    bool waitForKey = true;
    bool streamEnded = false;
    unsigned badRtpLeft = 0;  // broken RTP packets still to send, one per video frame
    unsigned badRtpKind = 0;
    int badRtpOnly = -1;            // one kind of broken packet, -1 for all in turn
    size_t hugeBytes = 0;           // size of the oversized access unit to send, 0: none
    unsigned damagedAudioLeft = 0;  // AAC units still to send with undecodable data
    double speed = 1.0;
    bool stepMode = false;
    std::string bandwidth = "auto";
    std::shared_ptr<Source> liveSource;
    std::shared_ptr<Source> archiveSource;
    asio::steady_timer reportTimer;
};

void Impl::Source::deliver(const Frame &frame) {
    auto copy = subscribers;
    for (const auto &weak : copy) {
        if (auto session = weak.lock()) session->sendFrame(frame);
    }
}

void Impl::Source::deliverApp(const char *name) {
    auto copy = subscribers;
    for (const auto &weak : copy) {
        if (auto session = weak.lock()) session->sendApp(name);
    }
}

// ---------------------------------------------------------------------------
// One RTSP connection: requests, answers and interleaved data.

struct Impl::Connection : std::enable_shared_from_this<Impl::Connection> {
    Connection(Impl &server, tcp::socket socket)
        : server(server), socket(std::move(socket)), delay(server.io_) {}

    void start() { read(); }

    void read() {
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](const boost::system::error_code &ec, size_t got) {
                                   if (ec) {
                                       self->close();
                                       return;
                                   }
                                   self->input.append(self->buffer.data(), got);
                                   self->process();
                                   if (self->open) self->read();
                               });
    }

    void process() {
        while (open && !held) {
            if (input.empty()) return;
            if (input[0] == '$') {
                // Interleaved RTCP from the client: a sign of life.
                if (input.size() < 4) return;
                const size_t length = (static_cast<uint8_t>(input[2]) << 8) | static_cast<uint8_t>(input[3]);
                if (input.size() < 4 + length) return;
                const auto channel = static_cast<uint8_t>(input[1]);
                for (auto &[id, session] : server.sessions_) {
                    if (session->connection.lock().get() != this) continue;
                    for (auto &track : session->tracks) {
                        if (track.tcp && (track.channel == channel || track.channel + 1 == channel))
                            session->lastActivity = Clock::now();
                    }
                }
                input.erase(0, 4 + length);
                continue;
            }
            if (input[0] == '\r' || input[0] == '\n') {
                input.erase(0, 1);
                continue;
            }
            const size_t end = input.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (input.size() > kMaxRequestBytes) answerAndClose(400);
                return;
            }
            if (end > kMaxRequestBytes) {
                answerAndClose(400);
                return;
            }
            Request request;
            std::optional<size_t> contentLength;
            if (!parseHead(input.substr(0, end), request, contentLength)) {
                answerAndClose(400);
                return;
            }
            const size_t total = end + 4 + contentLength.value_or(0);
            if (contentLength.value_or(0) > kMaxRequestBytes) {
                answerAndClose(400);
                return;
            }
            if (input.size() < total) return;
            request.body = input.substr(end + 4, contentLength.value_or(0));
            input.erase(0, total);
            Response response = server.handle(*this, request);
            server.refreshSnapshot();
            respond(request.header("cseq").value_or("0"), std::move(response));
        }
    }

    static bool parseHead(const std::string &head, Request &request, std::optional<size_t> &contentLength) {
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t a = first.find(' ');
        const size_t b = first.rfind(' ');
        if (a == std::string::npos || b == a) return false;
        request.method = first.substr(0, a);
        request.url = first.substr(a + 1, b - a - 1);
        const std::string version = first.substr(b + 1);
        if (request.method.empty() || request.url.empty() || version.rfind("RTSP/", 0) != 0) return false;
        if (version != "RTSP/1.0") request.headers.emplace_back(":version", version);
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            if (next == std::string::npos) next = head.size();
            const std::string line = head.substr(at, next - at);
            at = next + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return false;
            request.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        if (auto length = request.header("content-length")) {
            auto value = parseNumber<size_t>(*length);
            if (!value) return false;
            contentLength = *value;
        }
        return true;
    }

    void respond(const std::string &cseq, Response response) {
        std::string text =
            "RTSP/1.0 " + std::to_string(response.status) + " " +
            (response.reason.empty() ? std::string(reasonOf(response.status)) : response.reason) + "\r\n";
        text += "CSeq: " + cseq + "\r\n";
        text += "Server: corvane-sim\r\n";
        for (const auto &[name, value] : response.headers) text += name + ": " + value + "\r\n";
        if (!response.body.empty()) {
            text += "Content-Type: " + response.contentType + "\r\n";
            text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        text += "\r\n" + response.body;
        auto finish = [self = shared_from_this(), text = std::move(text), close = response.closeAfter,
                       after = std::move(response.afterSend)]() mutable {
            self->queue(std::move(text), false);
            if (after) after();
            if (close) self->closeAfterWrite = true;
        };
        if (server.answerDelayMs_ == 0) {
            finish();
            return;
        }
        // A delayed answer holds the requests behind it; media keeps flowing.
        held = true;
        delay.expires_after(std::chrono::milliseconds(server.answerDelayMs_));
        delay.async_wait([self = shared_from_this(),
                          finish = std::move(finish)](const boost::system::error_code &ec) mutable {
            if (ec || !self->open) return;
            self->held = false;
            finish();
            self->process();
        });
    }

    void answerAndClose(unsigned status) {
        Response response;
        response.status = status;
        response.closeAfter = true;
        input.clear();
        respond("0", std::move(response));
        held = true;  // read nothing more
    }

    void queue(std::string bytes, bool droppable) {
        if (!open) return;
        if (droppable && queued > kMaxQueuedBytes) return;
        queued += bytes.size();
        out.push_back(std::move(bytes));
        if (!writing) write();
    }

    void sendInterleaved(uint8_t channel, const std::string &packet) {
        std::string frame;
        frame += '$';
        frame += static_cast<char>(channel);
        frame += static_cast<char>((packet.size() >> 8) & 0xFF);
        frame += static_cast<char>(packet.size() & 0xFF);
        queue(frame + packet, true);
    }

    void write() {
        writing = true;
        asio::async_write(socket, asio::buffer(out.front()),
                          [self = shared_from_this()](const boost::system::error_code &ec, size_t) {
                              self->writing = false;
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->queued -= self->out.front().size();
                              self->out.pop_front();
                              if (!self->out.empty()) {
                                  self->write();
                              } else if (self->closeAfterWrite) {
                                  self->close();
                              }
                          });
    }

    void close() {
        if (!open) return;
        open = false;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        delay.cancel();
        server.connectionClosed(*this);
    }

    Impl &server;
    tcp::socket socket;
    asio::steady_timer delay;
    std::array<char, 8192> buffer{};
    std::string input;
    std::deque<std::string> out;
    size_t queued = 0;
    bool writing = false;
    bool open = true;
    bool held = false;
    bool closeAfterWrite = false;
};

void Impl::Session::transmit(Track &track, bool rtcp, const std::string &packet) {
    if (!rtcp && (server.jitterMs_ > 0 || !track.delayed.empty())) {
        // Each media packet waits a random time up to the jitter, but never
        // overtakes the one before it: one path, varying queueing delay.
        auto due =
            Clock::now() + std::chrono::microseconds(server.random_() % (server.jitterMs_ * 1000ull + 1));
        if (!track.delayed.empty() && due < track.delayed.back().first) due = track.delayed.back().first;
        const bool idle = track.delayed.empty();
        track.delayed.emplace_back(due, packet);
        if (idle) armJitter(static_cast<size_t>(&track - tracks.data()));
        return;
    }
    sendNow(track, rtcp, packet);
}

void Impl::Session::armJitter(size_t index) {
    Track &track = tracks[index];
    if (!track.jitterTimer) track.jitterTimer = std::make_unique<asio::steady_timer>(server.io_);
    track.jitterTimer->expires_at(track.delayed.front().first);
    track.jitterTimer->async_wait([weak = weak_from_this(), index](const boost::system::error_code &ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        Track &t = self->tracks[index];
        const auto now = Clock::now();
        while (!t.delayed.empty() && t.delayed.front().first <= now) {
            self->sendNow(t, false, t.delayed.front().second);
            t.delayed.pop_front();
        }
        if (!t.delayed.empty()) self->armJitter(index);
    });
}

void Impl::Session::sendNow(Track &track, bool rtcp, const std::string &packet) {
    if (track.tcp) {
        auto conn = connection.lock();
        if (conn) conn->sendInterleaved(static_cast<uint8_t>(track.channel + (rtcp ? 1 : 0)), packet);
        return;
    }
    // Injected loss hits media packets only, as a lossy network would
    // most often do to the bulk of the traffic.
    if (!rtcp && server.dropPercent_ > 0 && server.random_() % 100 < server.dropPercent_) return;
    auto &socket = rtcp ? track.rtcpSocket : track.rtpSocket;
    if (!socket) return;
    boost::system::error_code ignored;
    socket->send_to(asio::buffer(packet), rtcp ? track.clientRtcp : track.clientRtp, 0, ignored);
}

// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Descriptions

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
        size_t code = data.find(std::string("\x00\x00\x01", 3), at);
        if (code == std::string::npos) break;
        size_t begin = code + 3;
        size_t next = data.find(std::string("\x00\x00\x01", 3), begin);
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
    const std::string query = url.query.empty() ? "" : "?" + url.query;
    std::string sdp = "v=0\r\n";
    sdp += "o=- " + std::to_string(unixNowUs()) + " 1 IN IP4 " + address_ + "\r\n";
    sdp += "s=" + target.object.name() + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\n";
    sdp += "t=0 0\r\n";
    if (!versionLine_.empty()) sdp += "a=tool:" + versionLine_ + "\r\n";
    sdp += "a=type:broadcast\r\n";
    sdp += "a=control:*\r\n";
    if (target.grant.archive) {
        sdp +=
            "a=range:npt=0-" + std::to_string(target.grant.endSeconds - target.grant.startSeconds) + "\r\n";
    } else {
        sdp += "a=range:npt=0-\r\n";
    }
    sdp += "m=video 0 RTP/AVP " + std::to_string(video.payloadType) + "\r\n";
    sdp += "a=rtpmap:" + std::to_string(video.payloadType) + " " + video.rtpmap + "\r\n";
    if (!video.fmtp.empty()) sdp += "a=fmtp:" + std::to_string(video.payloadType) + " " + video.fmtp + "\r\n";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", profile.frameRate);
    sdp += std::string("a=framerate:") + rate + "\r\n";
    sdp += "a=x-dimensions:" + std::to_string(profile.width) + "," + std::to_string(profile.height) + "\r\n";
    sdp += "a=control:" + url.base + "/track1" + query + "\r\n";
    if (target.audio) {
        TrackFormat audio = audioFormat(*target.audio);
        sdp += "m=audio 0 RTP/AVP " + std::to_string(audio.payloadType) + "\r\n";
        sdp += "a=rtpmap:" + std::to_string(audio.payloadType) + " " + audio.rtpmap + "\r\n";
        if (target.audio->audioCodec == "aac") {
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

// ---------------------------------------------------------------------------
// Requests

namespace {
Response status(unsigned code) {
    Response response;
    response.status = code;
    return response;
}
}  // namespace

std::optional<Response> Impl::refuseUrl(const std::string &url, std::optional<MediaUrl> &parsed,
                                        std::optional<StreamTarget> &target) {
    parsed = parseMediaUrl(url);
    if (!parsed) return status(404);
    auto authId = formValue(parseForm(parsed->query), "authorizationid");
    if (authId && !authId->empty()) target = lookupTarget(*authId);
    if (!target || target->grant.objId != parsed->objId) {
        Response refused = status(authFailureStatus_);
        if (authFailureStatus_ == 401)
            refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"corvane-sim\"");
        return refused;
    }
    return std::nullopt;
}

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
    const std::string id = trim(sessionHeader->substr(0, sessionHeader->find(';')));
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return status(454);
    auto session = it->second;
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
    if (method != "TEARDOWN" || response.status != 200)
        response.headers.emplace_back("Session",
                                      session->id + ";timeout=" + std::to_string(sessionTimeout_.count()));
    return response;
}

Response Impl::describe(const Request &request) {
    std::optional<MediaUrl> url;
    std::optional<StreamTarget> target;
    if (auto refused = refuseUrl(request.url, url, target)) return std::move(*refused);
    if (auto refusal = refusals_.find(url->objId); refusal != refusals_.end()) {
        // A streamer whose camera is not ready turns the viewer away.
        Response response = status(refusal->second.status);
        response.reason = refusal->second.reason;
        if (refusal->second.left > 0 && --refusal->second.left == 0) refusals_.erase(refusal);
        return response;
    }
    Response response;
    auto override = sdpOverrides_.find(url->objId);
    if (override == sdpOverrides_.end()) override = sdpOverrides_.find("");
    if (override != sdpOverrides_.end()) {
        // An injected description goes out as it was given, however broken.
        response.body = override->second;
        response.contentType = "application/sdp";
        response.headers.emplace_back("Content-Base",
                                      url->base + (url->query.empty() ? "" : "?" + url->query));
        return response;
    }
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

Response Impl::setup(Connection &connection, const Request &request) {
    std::optional<MediaUrl> url = parseMediaUrl(request.url);
    if (!url) return status(404);
    std::shared_ptr<Session> session;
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
        if (RAND_bytes(raw, sizeof raw) != 1) return status(500);
        std::string id = hex(std::string(reinterpret_cast<const char *>(raw), sizeof raw));
        for (auto &c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        session = std::make_shared<Session>(*this, id, std::move(*target));
        session->connection = connection.weak_from_this();
    }
    const int index = url->track == 0 ? 0 : url->track - 1;
    auto &track = session->tracks[static_cast<size_t>(index)];
    if (!track.present) return status(404);
    if (session->started && !track.setUp) return status(455);

    // The first transport of the list that the server can serve.
    auto transports = request.header("transport");
    if (!transports) return status(461);
    std::string answer;
    size_t at = 0;
    while (at <= transports->size() && answer.empty()) {
        size_t comma = transports->find(',', at);
        if (comma == std::string::npos) comma = transports->size();
        const std::string spec = trim(transports->substr(at, comma - at));
        at = comma + 1;
        std::vector<std::string> parts;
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
                if (part.rfind(key + "=", 0) != 0) return std::nullopt;
                const std::string value = part.substr(key.size() + 1);
                const size_t dash = value.find('-');
                auto first = parseNumber<unsigned>(value.substr(0, dash));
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
            unsigned channel = interleaved ? interleaved->first : static_cast<unsigned>(index * 2);
            if (channel > 254) continue;
            track.tcp = true;
            track.channel = static_cast<uint8_t>(channel);
            answer = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                     std::to_string(channel + 1) + ";ssrc=" + ssrc;
        } else if ((protocol == "RTP/AVP" || protocol == "RTP/AVP/UDP") && clientPort &&
                   clientPort->first > 0 && clientPort->first < 65536 && clientPort->second < 65536) {
            boost::system::error_code ec;
            const auto peer = connection.socket.remote_endpoint(ec);
            if (ec) continue;
            // An even RTP port and the odd one above it for RTCP.
            const auto local = asio::ip::make_address(address_);
            std::unique_ptr<udp::socket> rtp, rtcp;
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
            session->receiveRtcp(track);
            answer = "RTP/AVP;unicast;client_port=" + std::to_string(clientPort->first) + "-" +
                     std::to_string(clientPort->second) + ";server_port=" + std::to_string(serverPort) + "-" +
                     std::to_string(serverPort + 1) + ";ssrc=" + ssrc;
        }
    }
    if (answer.empty()) return status(461);
    track.setUp = true;
    sessions_[session->id] = session;
    session->lastActivity = Clock::now();
    Response response;
    response.headers.emplace_back("Transport", answer);
    response.headers.emplace_back("Session",
                                  session->id + ";timeout=" + std::to_string(sessionTimeout_.count()));
    return response;
}

Response Impl::play(Session &session, const Request &request) {
    const bool archive = session.target.grant.archive;
    auto self = session.shared_from_this();
    try {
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
    auto base = parseMediaUrl(request.url);
    for (size_t i = 0; i < session.tracks.size(); ++i) {
        const auto &track = session.tracks[i];
        if (!track.setUp) continue;
        if (!rtpInfo.empty()) rtpInfo += ",";
        const std::string trackUrl =
            (base ? base->base : "rtsp://" + address_ + "/media/" + session.target.object.obj) + "/track" +
            std::to_string(i + 1) + query;
        rtpInfo += "url=" + trackUrl + ";seq=" + std::to_string(track.seq) +
                   ";rtptime=" + std::to_string(session.rtpTime(track, now));
    }
    response.headers.emplace_back("RTP-Info", rtpInfo);
    if (archive) {
        char range[64];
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
        if (!session || sessions_.count(session->id) == 0) return;
        const bool first = !session->started;
        session->started = true;
        session->playing = true;
        session->waitForKey = true;
        if (session->archiveSource) {
            session->archiveSource->wantsRunning = true;
            session->archiveSource->forceKey = true;
            if (!session->archiveSource->ended) session->archiveSource->start();
        } else {
            if (!session->liveSource) {
                try {
                    session->liveSource = liveSource(session->target);
                    session->liveSource->subscribe(session);
                } catch (const std::exception &error) {
                    std::cerr << "corvane-sim: live source " << session->target.object.obj << ": "
                              << error.what() << "\n";
                }
            } else {
                session->liveSource->forceKey = true;
            }
        }
        if (first) {
            session->sendReports();
            session->scheduleReports();
        }
        refreshSnapshot();
    };
    return response;
}

Response Impl::pause(Session &session) {
    session.playing = false;
    if (session.archiveSource) {
        // The position stays where it is; PLAY continues from it.
        session.archiveSource->wantsRunning = false;
        session.archiveSource->stop();
    }
    return status(200);
}

Response Impl::teardown(Session &session) {
    Response response;
    response.headers.emplace_back("Session", session.id);
    destroySession(session.id, true);
    return response;
}

Response Impl::setParameter(Session &session, const Request &request) {
    // Parameters arrive as header lines (the streamer's form) or as
    // "name: value" lines of a text body.
    std::vector<std::pair<std::string, std::string>> parameters;
    static const std::set<std::string> known = {"videospeed", "jump2timestamp", "stepmode", "bandwidth"};
    for (const auto &[name, value] : request.headers) {
        if (known.count(name) != 0) parameters.emplace_back(name, value);
    }
    size_t at = 0;
    while (at < request.body.size()) {
        size_t end = request.body.find('\n', at);
        if (end == std::string::npos) end = request.body.size();
        const std::string line = trim(request.body.substr(at, end - at));
        at = end + 1;
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return status(451);
        parameters.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    if (parameters.empty()) return status(451);
    Source *archive = session.archiveSource.get();
    for (const auto &[name, value] : parameters) {
        if (name == "videospeed") {
            // Printed with "%f" in the C locale; from_chars ignores the locale.
            auto speed = parseNumber<double>(value);
            if (!speed || !std::isfinite(*speed) || *speed == 0.0 || std::fabs(*speed) > 64.0)
                return status(400);
            session.speed = *speed;
            if (archive) archive->speed = *speed;
        } else if (name == "jump2timestamp") {
            auto seconds = parseNumber<long long>(value);
            if (!seconds) return status(400);
            if (!session.target.grant.archive) return status(455);
            if (archive) {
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
                session.archiveSource->subscribers.push_back(session.shared_from_this());
                session.archiveSource->jump(*seconds * 1000000);
                archive = session.archiveSource.get();
            }
            session.waitForKey = true;
        } else if (name == "stepmode") {
            if (value != "0" && value != "1") return status(400);
            session.stepMode = value == "1";
        } else if (name == "bandwidth") {
            if (value != "full" && value != "auto" && !parseNumber<long long>(value)) return status(400);
            session.bandwidth = value;
        } else {
            return status(451);
        }
    }
    return status(200);
}

// ---------------------------------------------------------------------------
// Control endpoint. Operations are checked on the HTTP thread and applied
// on the RTSP thread; the HTTP thread never waits for the RTSP thread,
// which itself may wait for the HTTP thread (grants, PTZ views).

void Impl::applyControl(const ControlOp &op) {
    auto matches = [&](const Session &session) {
        return op.objId.empty() || session.target.object.obj == op.objId;
    };
    if (op.operation == "reset") {
        dropPercent_ = 0;
        answerDelayMs_ = 0;
        jitterMs_ = 0;
        sdpOverrides_.clear();
        refusals_.clear();
        for (auto &[id, session] : sessions_) {
            session->silentUntil = {};
            session->badRtpLeft = 0;
            session->hugeBytes = 0;
            session->damagedAudioLeft = 0;
        }
    } else if (op.operation == "jitter") {
        jitterMs_ = static_cast<unsigned>(op.number);
    } else if (op.operation == "sdp") {
        sdpOverrides_[op.objId] = op.text;
    } else if (op.operation == "refuse") {
        refusals_[op.objId] =
            Refusal{static_cast<unsigned>(op.kind), op.text, static_cast<unsigned>(op.number)};
    } else if (op.operation == "rtp") {
        for (auto &[id, session] : sessions_) {
            if (!matches(*session)) continue;
            session->badRtpLeft = static_cast<unsigned>(op.number);
            session->badRtpOnly = op.kind;
        }
    } else if (op.operation == "rtcp") {
        for (auto &[id, session] : sessions_) {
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
        if (op.text == "length") {
            // A frame header on the video channel that promises more than
            // follows, so the receiver's count runs into the next frames.
            bytes = std::string("$\x00\x07\xD0", 4) + std::string(16, '\x5A');
        } else {
            for (int i = 0; i < 8; ++i) bytes += "corvane-sim: bytes out of step\r\n";
        }
        std::set<Connection *> done;
        for (auto &[id, session] : sessions_) {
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
            session->silentUntil = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(op.number));
            session->waitForKey = true;
            if (session->liveSource) session->liveSource->forceKey = true;
            if (session->archiveSource) session->archiveSource->forceKey = true;
        }
    } else if (op.operation == "close") {
        std::vector<std::shared_ptr<Connection>> doomed;
        for (const auto &connection : connections_) {
            bool hit = op.objId.empty();
            for (const auto &[id, session] : sessions_) {
                if (session->connection.lock() == connection && matches(*session)) hit = true;
            }
            if (hit) doomed.push_back(connection);
        }
        for (auto &connection : doomed) connection->close();
    } else if (op.operation == "end") {
        // The camera's live source ends: EOS, then BYE on every track.
        for (auto &[id, session] : sessions_) {
            if (!matches(*session) || session->target.grant.archive || session->streamEnded) continue;
            session->sendApp("EOS");
            session->sendBye();
            session->streamEnded = true;
        }
    } else if (op.operation == "format" && op.format) {
        overrides_[op.objId] = *op.format;
        std::set<Source *> changed;
        for (auto &[key, source] : liveSources_) {
            if (source->object.obj == op.objId && changed.insert(source.get()).second)
                source->changeFormat(*op.format);
        }
        for (auto &[id, session] : sessions_) {
            if (session->target.object.obj != op.objId) continue;
            if (session->archiveSource && changed.insert(session->archiveSource.get()).second) {
                session->archiveSource->changeFormat(*op.format);
            }
            session->waitForKey = true;
        }
    }
    refreshSnapshot();
}

void Impl::refreshSnapshot() {
    JsonPtr list(cJSON_CreateArray());
    for (const auto &[id, session] : sessions_) {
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
        const MediaProfile encoded = profileFor(session->target);
        cJSON_AddNumberToObject(item, "width", encoded.width);
        cJSON_AddNumberToObject(item, "height", encoded.height);
        if (session->archiveSource) {
            cJSON_AddNumberToObject(item, "position_ms",
                                    static_cast<double>(session->archiveSource->positionUs / 1000));
        }
        cJSON_AddItemToArray(list.get(), item);
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "code", 200);
    cJSON_AddItemToObject(root.get(), "sessions", list.release());
    cJSON_AddNumberToObject(root.get(), "live_sources", static_cast<double>(liveSources_.size()));
    std::string text = printJson(root.get());
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(text);
}

// ---------------------------------------------------------------------------

RtspServer::RtspServer(boost::asio::io_context &stateIo, ServerState &state, const std::string &address,
                       uint16_t port)
    : impl_(std::make_shared<Impl>(stateIo, state, address, port)) {}

RtspServer::~RtspServer() {
    stop();
}

uint16_t RtspServer::port() const {
    return impl_->acceptor_.local_endpoint().port();
}

void RtspServer::start() {
    if (impl_->thread_.joinable()) return;
    impl_->accept();
    impl_->checkTimeouts();
    impl_->thread_ = std::thread([impl = impl_] {
        // One failing handler must not take the streams of everyone else down.
        while (true) {
            try {
                impl->io_.run();
                return;
            } catch (const std::exception &error) {
                std::cerr << "corvane-sim: RTSP: " << error.what() << "\n";
            }
        }
    });
}

void RtspServer::stop() {
    if (!impl_->thread_.joinable()) return;
    asio::post(impl_->io_, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor_.close(ignored);
        impl->housekeeping_.cancel();
        auto connections = impl->connections_;
        for (const auto &connection : connections) connection->close();
        std::vector<std::string> ids;
        for (const auto &[id, session] : impl->sessions_) ids.push_back(id);
        for (const auto &id : ids) impl->destroySession(id, false);
        impl->liveSources_.clear();
        impl->io_.stop();
    });
    impl_->thread_.join();
    // Completions of the operations cancelled above still hold the server;
    // run them here so that they let go of it.
    impl_->io_.restart();
    impl_->io_.poll();
}

std::optional<HttpReply> RtspServer::control(const HttpRequest &request) {
    static const std::string prefix = "/_control/rtsp/";
    if (request.path.rfind(prefix, 0) != 0) return std::nullopt;
    auto fail = [](unsigned status, const std::string &message) {
        return HttpReply::json(status, jsonError(static_cast<int>(status), message));
    };
    ControlOp op;
    op.operation = request.path.substr(prefix.size());
    static const std::set<std::string> writes = {"reset", "drop",   "delay",  "silence", "close",
                                                 "end",   "format", "jitter", "sdp",     "rtp",
                                                 "rtcp",  "huge",   "desync", "audio",   "refuse"};
    if (op.operation == "sessions") {
        if (request.method != "GET") return fail(405, "use GET for " + request.path);
        std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
        return HttpReply::json(200, impl_->snapshot_);
    }
    if (writes.count(op.operation) == 0) return fail(404, "unknown control operation " + request.path);
    if (request.method != "POST") return fail(405, "use POST for " + request.path);
    JsonPtr body = parseJson(request.body.empty() ? "{}" : request.body);
    if (!body || !cJSON_IsObject(body.get())) return fail(400, "body must be a JSON object");
    const cJSON *b = body.get();
    op.objId = jsonStringOr(b, "objid", "");
    // This runs on the HTTP thread, which owns the scenario.
    const ScenarioObject *object = op.objId.empty() ? nullptr : impl_->state_.scenario().object(op.objId);
    if (!op.objId.empty() && (object == nullptr || !object->isCamera())) {
        return fail(400, "\"objid\" must name a camera of the scenario");
    }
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
        if (object == nullptr || !object->media.audio || object->media.audioCodec != "aac")
            return fail(400, "\"objid\" must name a camera with AAC sound");
        op.number = *units;
    } else if (op.operation == "refuse") {
        if (object == nullptr) return fail(400, "\"objid\" must name a camera of the scenario");
        auto code = jsonNumber(b, "status");
        if (code && (*code < 400 || *code > 599 || *code != std::floor(*code)))
            return fail(400, "\"status\" must be a whole number from 400 to 599");
        op.kind = code ? static_cast<int>(*code) : 503;
        op.text = jsonStringOr(b, "reason", "Not Ready");
        if (op.text.empty() || op.text.find_first_of("\r\n") != std::string::npos)
            return fail(400, "\"reason\" must be one line of text");
        auto times = cJSON_GetObjectItemCaseSensitive(b, "times") != nullptr ? number("times", 1000)
                                                                             : std::optional<double>(0);
        if (!times || *times != std::floor(*times))
            return fail(400, "\"times\" must be a whole number from 0 to 1000");
        op.number = *times;
    } else if (op.operation == "desync") {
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
        profile.codec = jsonStringOr(b, "codec", profile.codec);
        profile.width = static_cast<unsigned>(jsonIntOr(b, "width", profile.width));
        profile.height = static_cast<unsigned>(jsonIntOr(b, "height", profile.height));
        profile.frameRate = jsonNumberOr(b, "fps", profile.frameRate);
        static const std::set<std::string> codecs = {"h264", "mpeg4", "mjpeg", "mpeg2video"};
        if (codecs.count(profile.codec) == 0 || profile.width < 64 || profile.width > 2032 ||
            profile.height < 48 || profile.height > 2032 || profile.width % 16 != 0 ||
            profile.height % 16 != 0 || !(profile.frameRate >= 0.5 && profile.frameRate <= 60)) {
            return fail(400,
                        "codec must be h264, mpeg4, mjpeg or mpeg2video; width and height multiples of 16 "
                        "from 64x48 to 2032x2032; fps from 0.5 to 60");
        }
        {
            std::lock_guard<std::mutex> lock(impl_->snapshotMutex_);
            impl_->formats_[op.objId] = profile;
        }
        op.format = profile;
    }
    asio::post(impl_->io_, [impl = impl_, op] { impl->applyControl(op); });
    return HttpReply::json(200, R"({"code":200})");
}

}  // namespace corvane::sim
