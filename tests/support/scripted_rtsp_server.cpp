#include "scripted_rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim_process.h"
#include "AnnexB.h"

namespace corvane::test {

namespace {

constexpr size_t kMaxPayload = 1200;  // larger NAL units go in fragments
constexpr uint32_t kSsrc = 0x5C1A7ED0;

std::string headerValue(const std::string &head, const std::string &name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at >= name.size() + 1 && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
            head[at + name.size()] == ':') {
            size_t begin = head.find_first_not_of(' ', at + name.size() + 1);
            size_t end = head.find("\r\n", at);
            if (begin == std::string::npos || begin > end) return "";
            return head.substr(begin, end - begin);
        }
    }
    return "";
}

}  // namespace

ScriptedRtspServer::ScriptedRtspServer(Script script, std::vector<std::vector<uint8_t>> accessUnits)
    : script_(script), address_(uniqueLoopback()) {
    for (const auto &au : accessUnits) pictures_.push_back(annexBUnits(au));
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 4) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("scripted RTSP server cannot listen on " + address_);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedRtspServer::~ScriptedRtspServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::string ScriptedRtspServer::url() const {
    return "rtsp://" + address_ + ":" + std::to_string(port_) + "/stream";
}

std::vector<std::string> ScriptedRtspServer::setUps() {
    std::lock_guard<std::mutex> g(logMutex_);
    return setUps_;
}

std::vector<std::string> ScriptedRtspServer::methods() {
    std::lock_guard<std::mutex> g(logMutex_);
    return methods_;
}

void ScriptedRtspServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        stopStreaming();
        ::close(c);
        if (udpFd_ >= 0) ::close(udpFd_);
        udpFd_ = -1;
    }
}

void ScriptedRtspServer::serve(int fd) {
    std::string buf;
    while (!stop_) {
        // Interleaved packets from the client (receiver reports) are skipped.
        while (!buf.empty() && buf[0] == '$') {
            if (buf.size() < 4) break;
            size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
            if (buf.size() < 4 + len) break;
            buf.erase(0, 4 + len);
        }
        size_t end = buf.empty() || buf[0] == '$' ? std::string::npos : buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buf.substr(0, end + 2);
            size_t bodyLen = static_cast<size_t>(std::atoi(headerValue(head, "Content-Length").c_str()));
            if (buf.size() >= end + 4 + bodyLen) {
                buf.erase(0, end + 4 + bodyLen);
                std::string reply = answer(head);
                if (!reply.empty()) {
                    std::lock_guard<std::mutex> g(writeMutex_);
                    if (!writeAll(fd, reinterpret_cast<const uint8_t *>(reply.data()), reply.size())) return;
                }
                if (head.rfind("PLAY ", 0) == 0 && !streaming_) startStreaming(fd);
                continue;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.size() > (1u << 20)) return;  // nothing in these tests is this long
    }
}

std::string ScriptedRtspServer::answer(const std::string &head) {
    const std::string method = head.substr(0, head.find(' '));
    {
        std::lock_guard<std::mutex> g(logMutex_);
        methods_.push_back(method);
    }
    const std::string cseq = "CSeq: " + headerValue(head, "CSeq") + "\r\n";
    const std::string session = "Session: 5C1A7ED0;timeout=60\r\n";
    auto reply = [&](const std::string &status, const std::string &headers = "", const std::string &body = "") {
        std::string r = "RTSP/1.0 " + status + "\r\n" + cseq + headers;
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    };
    if (method == "OPTIONS") return reply("200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
    if (method == "DESCRIBE") {
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + address_ +
                                "\r\ns=scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                "a=fmtp:96 packetization-mode=1\r\na=control:track1\r\n";
        return reply("200 OK", "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\n", sdp);
    }
    if (method == "SETUP") {
        const std::string transport = headerValue(head, "Transport");
        const bool tcp = transport.find("interleaved") != std::string::npos || transport.find("TCP") != std::string::npos;
        // The two refusals are worded apart so that tests can tell which came first.
        if (tcp && script_.refuseInterleaved) return reply("461 Unsupported transport");
        if (!tcp && script_.refuseUdp) return reply("461 Unsupported transport (no UDP)");
        stopStreaming();
        tcp_ = tcp;
        std::string answerTransport;
        if (tcp) {
            size_t at = transport.find("interleaved=");
            rtpChannel_ = at == std::string::npos ? 0 : static_cast<uint8_t>(std::atoi(transport.c_str() + at + 12));
            answerTransport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtpChannel_) + "-" +
                              std::to_string(rtpChannel_ + 1);
        } else {
            size_t at = transport.find("client_port=");
            if (at == std::string::npos) return reply("461 Unsupported transport");
            clientRtpPort_ = static_cast<uint16_t>(std::atoi(transport.c_str() + at + 12));
            if (udpFd_ < 0) {
                udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
                ::bind(udpFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            }
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            ::getsockname(udpFd_, reinterpret_cast<sockaddr *>(&sa), &len);
            const unsigned serverPort = ntohs(sa.sin_port);
            answerTransport = "RTP/AVP;unicast;client_port=" + std::to_string(clientRtpPort_) + "-" +
                              std::to_string(clientRtpPort_ + 1) + ";server_port=" + std::to_string(serverPort) +
                              "-" + std::to_string(serverPort + 1);
        }
        {
            std::lock_guard<std::mutex> g(logMutex_);
            setUps_.push_back(tcp ? "tcp" : "udp");
        }
        return reply("200 OK", "Transport: " + answerTransport + "\r\n" + session);
    }
    if (method == "PLAY") return reply("200 OK", session + "Range: npt=0.000-\r\n");
    if (method == "TEARDOWN") {
        stopStreaming();
        return reply("200 OK", session);
    }
    return reply("200 OK", session);
}

void ScriptedRtspServer::startStreaming(int fd) {
    stopStreaming();
    streaming_ = true;
    streamer_ = std::thread([this, fd] { stream(fd); });
}

void ScriptedRtspServer::stopStreaming() {
    streaming_ = false;
    if (streamer_.joinable()) streamer_.join();
}

void ScriptedRtspServer::stream(int fd) {
    if (!tcp_ && script_.silentUdp) return;
    uint16_t seq = 0;
    uint32_t picture = 0;
    auto next = std::chrono::steady_clock::now();
    while (streaming_ && !stop_ && !pictures_.empty()) {
        const auto &units = pictures_[picture % pictures_.size()];
        const uint32_t ts = picture * 3600;  // 90 kHz, 25 a second
        for (size_t u = 0; u < units.size(); ++u) {
            const auto &nal = units[u];
            const bool lastUnit = u + 1 == units.size();
            std::vector<std::vector<uint8_t>> payloads;
            if (nal.size() <= kMaxPayload) {
                payloads.push_back(nal);
            } else {
                // FU-A fragments.
                for (size_t at = 1; at < nal.size(); at += kMaxPayload) {
                    size_t n = std::min(kMaxPayload, nal.size() - at);
                    std::vector<uint8_t> fu = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                                               static_cast<uint8_t>(nal[0] & 0x1F)};
                    if (at == 1) fu[1] |= 0x80;
                    if (at + n == nal.size()) fu[1] |= 0x40;
                    fu.insert(fu.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + n));
                    payloads.push_back(std::move(fu));
                }
            }
            for (size_t k = 0; k < payloads.size(); ++k) {
                const bool marker = lastUnit && k + 1 == payloads.size();
                const std::vector<uint8_t> &payload = payloads[k];
                std::vector<uint8_t> pkt(12 + payload.size());
                pkt[0] = 0x80;
                pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
                pkt[2] = static_cast<uint8_t>(seq >> 8);
                pkt[3] = static_cast<uint8_t>(seq);
                for (int b = 0; b < 4; ++b) {
                    pkt[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
                    pkt[8 + b] = static_cast<uint8_t>(kSsrc >> (24 - 8 * b));
                }
                std::memcpy(pkt.data() + 12, payload.data(), payload.size());
                ++seq;
                if (!sendPacket(fd, pkt)) return;
            }
        }
        ++picture;
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
}

bool ScriptedRtspServer::sendPacket(int fd, const std::vector<uint8_t> &packet) {
    if (tcp_) {
        std::vector<uint8_t> framed = {'$', rtpChannel_, static_cast<uint8_t>(packet.size() >> 8),
                                       static_cast<uint8_t>(packet.size())};
        framed.insert(framed.end(), packet.begin(), packet.end());
        std::lock_guard<std::mutex> g(writeMutex_);
        return writeAll(fd, framed.data(), framed.size());
    }
    // The client listens on its end of the connection's address.
    sockaddr_in to{};
    socklen_t len = sizeof to;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&to), &len) != 0) return false;
    to.sin_port = htons(clientRtpPort_);
    ::sendto(udpFd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return true;
}

bool ScriptedRtspServer::writeAll(int fd, const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace corvane::test
