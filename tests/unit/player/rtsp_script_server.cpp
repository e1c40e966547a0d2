/*
 * Runs a small RTSP server on a background thread while the test drives it from its own. The
 * constructor opens the sockets and starts run(), which accepts one client at a time and hands it
 * to serve(); that parses each request, asks the policy, records it and answers, holds or ignores
 * it. m_ guards the request log, the held answers and the client's address and ports, while
 * writeMutex_ guards conn_ and keeps each message whole on the wire. The two locks are never held
 * together. Both loops poll for 50 ms at a time so that they notice stop_.
 */
#include "rtsp_script_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace corvane::test {

namespace {

// Every socket here binds port 0, so tests running at once share the
// address without colliding.
constexpr char kAddress[] = "127.0.83.1";

std::string lower(std::string s) {
    // tolower() is undefined for negative values, hence the step through unsigned char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    // A string of nothing but blanks gives an empty result.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

sockaddr_in addressOf(const std::string &ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// After a bind to port 0 the kernel has picked the port, and getsockname() is the way to learn it.
uint16_t boundPort(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Appends in network byte order: 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

}  // namespace

// usualAnswer() tells the tracks apart by looking for "track2" in the SETUP URL, so the control
// names here must keep matching it.
const char *const RtspScriptServer::kTwoTrackSdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=scripted\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:track1\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:track2\r\n";

RtspScriptServer::RtspScriptServer(std::string sdp, Policy policy)
    : sdp_(std::move(sdp)), policy_(std::move(policy)), address_(kAddress) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addressOf(address_, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0)
        throw std::runtime_error("scripted RTSP server: cannot listen on " + address_);
    port_ = boundPort(listen_);
    for (Track &t : tracks_) {
        t.rtpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        t.rtcpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = addressOf(address_, 0);
        ::bind(t.rtpSocket, reinterpret_cast<sockaddr *>(&any), sizeof any);
        ::bind(t.rtcpSocket, reinterpret_cast<sockaddr *>(&any), sizeof any);
        t.serverRtpPort = boundPort(t.rtpSocket);
    }
    // Started last, because run() uses the sockets and ports set up above. The socket is already
    // listening, so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

RtspScriptServer::~RtspScriptServer() {
    // The order matters: the thread has to see the flag and be joined before the descriptors it
    // polls are closed.
    stop_ = true;
    thread_.join();
    ::close(listen_);
    for (Track &t : tracks_) {
        ::close(t.rtpSocket);
        ::close(t.rtcpSocket);
    }
}

std::string RtspScriptServer::url(const std::string &path) const {
    return "rtsp://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<ScriptRequest> RtspScriptServer::requests() {
    std::lock_guard<std::mutex> g(m_);
    // Returns a copy, since the server thread may append to the log as soon as the lock is
    // released.
    return requests_;
}

int RtspScriptServer::count(const std::string &method) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto &r) { return r.method == method; }));
}

// Counts from the start of the log, so n is a total and not a number of new requests. Returns true
// at once if enough have already arrived, and false on timeout.
bool RtspScriptServer::waitForCount(const std::string &method, int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] {
        return std::count_if(requests_.begin(), requests_.end(),
                             [&](const auto &r) { return r.method == method; }) >= n;
    });
}

void RtspScriptServer::release(const std::string &method) {
    // Matching answers are moved out under the lock and sent after it is released, because
    // usualAnswer() locks m_ again for a SETUP and would deadlock. Their order of arrival is kept.
    std::vector<std::pair<ScriptRequest, std::string>> out;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first.method == method) {
                out.push_back(*it);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A held SETUP without policy text stores the client's ports only here, so sendRtp() and
    // sendRtcp() cannot use them before the release.
    for (auto &h : out) sendText(h.second.empty() ? usualAnswer(h.first) : h.second);
}

void RtspScriptServer::closeConnection() {
    std::lock_guard<std::mutex> g(writeMutex_);
    // Shuts down without closing: recv() in serve() then returns and run() closes the descriptor,
    // which stays its only owner.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

std::string RtspScriptServer::usualAnswer(const ScriptRequest &r) {
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + r.header("cseq") + "\r\n";
    if (r.method == "DESCRIBE")
        return head + "Content-Type: application/sdp\r\nContent-Base: " + url() +
               "/\r\nContent-Length: " + std::to_string(sdp_.size()) + "\r\n\r\n" + sdp_;
    std::string session = "Session: 5555\r\n";
    if (r.method == "SETUP") {
        std::string transport = r.header("transport");
        // A SETUP for any URL without "track2" counts as track 1.
        int index = r.url.find("track2") != std::string::npos ? 1 : 0;
        Track &t = tracks_[index];
        size_t cp = transport.find("client_port=");
        if (cp != std::string::npos) {
            // For "client_port=5000-5001" a becomes 5000 and b 5001. A port that cannot be parsed
            // stays 0, which sendTo() refuses.
            unsigned a = 0, b = 0;
            std::sscanf(transport.c_str() + cp, "client_port=%u-%u", &a, &b);
            {
                std::lock_guard<std::mutex> g(m_);
                t.clientRtpPort = static_cast<uint16_t>(a);
                t.clientRtcpPort = static_cast<uint16_t>(b);
            }
            // The RTCP port need not be RTP + 1 here; clients must take the
            // pair as given.
            return head +
                   "Session: 5555;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(a) +
                   "-" + std::to_string(b) + ";server_port=" + std::to_string(t.serverRtpPort) + "-" +
                   std::to_string(boundPort(t.rtcpSocket)) + "\r\n\r\n";
        }
        // Without client ports, as with interleaved transport, the client's own Transport header
        // is echoed, which grants the channels it asked for.
        return head + "Session: 5555;timeout=60\r\nTransport: " + transport + "\r\n\r\n";
    }
    return head + session + "\r\n";
}

void RtspScriptServer::sendText(const std::string &text) {
    // Held for the whole text, because release() on the test's thread and serve() may send at the
    // same moment.
    std::lock_guard<std::mutex> g(writeMutex_);
    size_t off = 0;
    while (off < text.size() && conn_ >= 0) {
        // send() may take only part of the text, so the loop carries on from off. MSG_NOSIGNAL
        // makes a vanished client an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(conn_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void RtspScriptServer::run() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
            // Media go to the address the client connected from.
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ::getpeername(c, reinterpret_cast<sockaddr *>(&peer), &len);
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            std::lock_guard<std::mutex> g(m_);
            clientAddress_ = text;
        }
        {
            std::lock_guard<std::mutex> g(writeMutex_);
            conn_ = c;
        }
        // Blocks until this client is done; others wait in the listen backlog meanwhile.
        serve(c);
        {
            std::lock_guard<std::mutex> g(writeMutex_);
            // Cleared before the close, so that no other thread can use a descriptor number the
            // system may already have given away again.
            conn_ = -1;
        }
        ::close(c);
        std::lock_guard<std::mutex> g(m_);
        held_.clear();  // their connection is gone
    }
}

void RtspScriptServer::serve(int conn) {
    // TCP keeps no message boundaries, so bytes collect here until a whole request or interleaved
    // packet is present; one read may also bring several.
    std::string buf;
    while (!stop_) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        char tmp[4096];
        ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        while (!buf.empty()) {
            if (buf[0] == '$') {  // interleaved RTCP from the client
                if (buf.size() < 4) break;
                // The length is big-endian and excludes the four leading bytes: 00 1C means 28, so
                // 32 bytes are removed.
                size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
                if (buf.size() < 4 + len) break;
                buf.erase(0, 4 + len);
                continue;
            }
            size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos) break;
            ScriptRequest r;
            size_t lineEnd = buf.find("\r\n");
            std::string first = buf.substr(0, lineEnd);
            size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            if (sp1 == std::string::npos || sp2 <= sp1) return;  // not RTSP: drop the connection
            r.method = first.substr(0, sp1);
            r.url = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = lineEnd + 2;
            while (pos < end) {
                // Always found, because pos lies before end and a line break starts at end.
                size_t e = buf.find("\r\n", pos);
                std::string line = buf.substr(pos, e - pos);
                size_t colon = line.find(':');
                // Splitting at the first colon keeps values such as URLs whole. A repeated header
                // overwrites the earlier one.
                if (colon != std::string::npos)
                    r.headers[lower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
                pos = e + 2;
            }
            size_t bodyLen = 0;
            if (!r.header("content-length").empty()) bodyLen = std::stoul(r.header("content-length"));
            // The body is still incomplete; nothing has been removed yet, so the request is parsed
            // afresh after the next read.
            if (buf.size() < end + 4 + bodyLen) break;
            r.text = buf.substr(0, end + 4 + bodyLen);
            buf.erase(0, r.text.size());
            // Called on the server thread with no lock held, so a policy may itself call count()
            // or requests().
            Reply reply = policy_ ? policy_(r) : Reply{};
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(r);
                // Logged and held under one lock, so a test woken by waitForCount() finds the
                // answer ready to release.
                if (reply.kind == Reply::Hold) held_.emplace_back(r, reply.text);
            }
            cv_.notify_all();
            if (reply.kind == Reply::Answer) sendText(reply.text.empty() ? usualAnswer(r) : reply.text);
        }
    }
}

bool RtspScriptServer::sendTo(int socket, uint16_t port, const std::vector<uint8_t> &packet) {
    // Zero means that no SETUP has named a client port for this track yet.
    if (port == 0) return false;
    std::string client;
    {
        std::lock_guard<std::mutex> g(m_);
        client = clientAddress_;
    }
    sockaddr_in to = addressOf(client, port);
    // True means the kernel took the whole datagram, not that the client received it.
    return ::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
}

bool RtspScriptServer::sendRtp(int track, const std::vector<uint8_t> &packet) {
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        // Tracks are numbered from 1 and the number is not checked, so anything but 1 or 2 reads
        // outside the array.
        port = tracks_[track - 1].clientRtpPort;
    }
    return sendTo(tracks_[track - 1].rtpSocket, port, packet);
}

bool RtspScriptServer::sendRtcp(int track, const std::vector<uint8_t> &packet) {
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        port = tracks_[track - 1].clientRtcpPort;
    }
    return sendTo(tracks_[track - 1].rtcpSocket, port, packet);
}

std::vector<uint8_t> RtspScriptServer::rtcpBye(uint32_t ssrc) {
    // RTCP counts its length in 32-bit words minus one: these 8 bytes are two words, hence 1.
    std::vector<uint8_t> v = {0x81, 203, 0, 1};  // V=2, one source, BYE, length 1
    put32(v, ssrc);
    return v;
}

std::vector<uint8_t> RtspScriptServer::rtcpApp(uint32_t ssrc, const char name[4]) {
    std::vector<uint8_t> v = {0x81, 204, 0, 2};  // V=2, subtype 1, APP, length 2
    put32(v, ssrc);
    // Reads exactly four bytes; with a three-letter literal the terminating zero is the fourth.
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(name[i]));
    return v;
}

}  // namespace corvane::test
