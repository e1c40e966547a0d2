// Per-viewer sending: a timeline hands its frames to its sessions, and a
// session sends each packet over UDP or its RTSP connection, through the
// injected jitter and loss.
#include "Connection.h"
#include "Session.h"
#include "Source.h"

namespace corvane::sim {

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

}  // namespace corvane::sim
