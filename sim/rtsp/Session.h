// An RTSP session: one or two tracks, their transports and RTP state, the
// faults injected into it, RTCP reports.
#pragma once

#include "RtspServerImpl.h"
#include "Source.h"

namespace corvane::sim {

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
        if (endTimer) endTimer->cancel();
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

    // The live source ends for this viewer: EOS, then BYE on every track,
    // and no more media.
    void endStream() {
        if (target.grant.archive || streamEnded) return;
        sendApp("EOS");
        sendBye();
        streamEnded = true;
    }

    // Ends the stream `ms` milliseconds from now (replacing an end already
    // planned).
    void endAfter(unsigned ms) {
        if (!endTimer) endTimer = std::make_unique<asio::steady_timer>(server.io_);
        endTimer->expires_after(std::chrono::milliseconds(ms));
        endTimer->async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->endStream();
        });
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
    std::unique_ptr<asio::steady_timer> endTimer;  // a planned end of the live stream
};

}  // namespace corvane::sim
