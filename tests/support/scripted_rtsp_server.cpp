/*
 * Runs a small RTSP server on a loopback address of its own, so that tests can script its replies
 * and inspect what a client sent. A serving thread accepts one connection at a time, cuts its
 * bytes into requests and interleaved frames, and asks the policy how to reply. After PLAY a
 * second thread sends the configured pictures as RTP. Meanwhile test threads read the records,
 * release held answers and send packets. m_ guards the records and track settings; writeMutex_
 * guards conn_ and keeps messages on it whole. Where both are held, writeMutex_ is taken first.
 */
#include "scripted_rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "AnnexB.h"
#include "loopback.h"

namespace corvane::test {

namespace {

// Counts NAL bytes only: a fragment adds two FU-A bytes, so a streamed packet is at most 12 + 2 +
// 1200 = 1214 bytes.
constexpr size_t kMaxPayload = 1200;  // larger NAL units go in fragments
constexpr uint32_t kStreamSsrc = 0x5C1A7ED0;

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 may have.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

sockaddr_in addressOf(const std::string &ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

uint16_t boundPort(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Appends x in network byte order, highest byte first: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

bool asksForTcp(const RtspRequest &r) {
    const std::string transport = r.header("transport");
    return transport.find("interleaved") != std::string::npos || transport.find("TCP") != std::string::npos;
}

// Track 2 when the SETUP names it, else track 1 (index 0).
int trackIndex(const RtspRequest &r) {
    return r.url.find("track2") != std::string::npos ? 1 : 0;
}

}  // namespace

// Finds the name in any letter case because serve() stores header names lowered. An absent header
// gives an empty string, the same as an empty one; has() tells the two apart.
std::string RtspRequest::header(const std::string &name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool RtspRequest::has(const std::string &name) const {
    return headers.count(lower(name)) != 0;
}

// The control names track1 and track2 are what trackIndex() looks for in the SETUP URL, so they
// must change together.
const char *const ScriptedRtspServer::kTwoTrackSdp =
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

// Video only. Payload type 96 and the 90000 clock must match the RTP header and the timestamps
// that stream() writes.
const char *const ScriptedRtspServer::kH264Sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=scripted\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:track1\r\n";

ScriptedRtspServer::ScriptedRtspServer() : ScriptedRtspServer(Options{}) {}

// The lambda is called on the spot, because the Options must exist before the delegated
// constructor starts.
ScriptedRtspServer::ScriptedRtspServer(Policy policy) : ScriptedRtspServer([&policy] {
    Options o;
    o.policy = std::move(policy);
    return o;
}()) {}

ScriptedRtspServer::ScriptedRtspServer(Options options)
    : options_(std::move(options)), address_(uniqueLoopback()) {
    // Split once here; the streaming thread later reads pictures_ without a lock, which holds as
    // long as nothing changes it after construction.
    for (const auto &au : options_.accessUnits) pictures_.push_back(annexBUnits(au));
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port, which boundPort() reads back below.
    sockaddr_in a = addressOf(address_, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here.
        if (listen_ >= 0) ::close(listen_);
        throw std::runtime_error("scripted RTSP server: cannot listen on " + address_);
    }
    port_ = boundPort(listen_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Both UDP sockets of every track are bound up front, so that usualAnswer() can name their
    // ports in the first SETUP answer.
    for (Track &t : tracks_) {
        t.rtpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        t.rtcpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = addressOf(address_, 0);
        ::bind(t.rtpSocket, reinterpret_cast<sockaddr *>(&any), sizeof any);
        ::bind(t.rtcpSocket, reinterpret_cast<sockaddr *>(&any), sizeof any);
        t.serverRtpPort = boundPort(t.rtpSocket);
        t.serverRtcpPort = boundPort(t.rtcpSocket);
    }
    // Started last, since run() uses the sockets, ports and pictures set up above.
    thread_ = std::thread([this] { run(); });
}

ScriptedRtspServer::~ScriptedRtspServer() {
    // Set before the wake-up write: readable() tests stop_ after its poll returns, so a thread
    // woken by the write is sure to see it.
    stop_ = true;
    // Wakes the serving thread at once (else it notices within 50 ms).
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t woken = ::write(wake_, &one, sizeof one);
    // The serving thread starts and stops the streamer without a lock, so it must have ended
    // before this thread touches streamer_. The descriptors are closed only when both threads are
    // done with them.
    thread_.join();
    stopStreaming();
    ::close(wake_);
    ::close(listen_);
    for (Track &t : tracks_) {
        ::close(t.rtpSocket);
        ::close(t.rtcpSocket);
    }
}

std::string ScriptedRtspServer::url(const std::string &path, const std::string &userinfo) const {
    return "rtsp://" + userinfo + address_ + ":" + std::to_string(port_) + path;
}

std::vector<RtspRequest> ScriptedRtspServer::requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
}

std::vector<std::string> ScriptedRtspServer::methods() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto &r : requests_) out.push_back(r.method);
    return out;
}

std::vector<std::string> ScriptedRtspServer::setUps() {
    std::lock_guard<std::mutex> g(m_);
    return setUps_;
}

int ScriptedRtspServer::count(const std::string &method) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto &r) { return r.method == method; }));
}

// Counts every request since the server was built, not since this call: to wait for a second PLAY,
// pass n = 2. Returns false if the timeout passes first.
bool ScriptedRtspServer::waitForCount(const std::string &method, int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] {
        return std::count_if(requests_.begin(), requests_.end(),
                             [&](const auto &r) { return r.method == method; }) >= n;
    });
}

std::vector<std::pair<uint8_t, std::string>> ScriptedRtspServer::interleaved() {
    std::lock_guard<std::mutex> g(m_);
    return interleaved_;
}

// Sends the held answers for this method in the order their requests came. An entry held with
// empty text gets the usual answer, worked out now rather than when the request arrived.
void ScriptedRtspServer::release(const std::string &method) {
    std::vector<std::pair<RtspRequest, std::string>> out;
    {
        // m_ is dropped before anything is written: answer() takes writeMutex_ and then m_, so the
        // opposite order here could deadlock. usualAnswer() also locks m_ itself for a SETUP.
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
    for (auto &h : out) {
        const std::string text = h.second.empty() ? usualAnswer(h.first) : h.second;
        std::lock_guard<std::mutex> w(writeMutex_);
        writeLocked(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
}

void ScriptedRtspServer::closeConnection() {
    std::lock_guard<std::mutex> w(writeMutex_);
    // Only shuts the connection down. run() owns the descriptor and closes it once serve() has
    // seen the end, so its number cannot be reused while still in use.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

// Records where the track's media go. For TCP, "interleaved=2-3" gives channel 2, and send() uses
// the next one for RTCP. For UDP, "client_port=5000-5001" gives both ports; without one they stay
// 0 and send() refuses.
void ScriptedRtspServer::noteSetUp(const RtspRequest &r) {
    const std::string transport = r.header("transport");
    std::lock_guard<std::mutex> g(m_);
    Track &t = tracks_[trackIndex(r)];
    t.setUp = true;
    t.tcp = asksForTcp(r);
    if (t.tcp) {
        size_t at = transport.find("interleaved=");
        t.channel =
            at == std::string::npos ? 0 : static_cast<uint8_t>(std::atoi(transport.c_str() + at + 12));
    } else {
        unsigned a = 0, b = 0;
        size_t cp = transport.find("client_port=");
        if (cp != std::string::npos) std::sscanf(transport.c_str() + cp, "client_port=%u-%u", &a, &b);
        t.clientRtpPort = static_cast<uint16_t>(a);
        t.clientRtcpPort = static_cast<uint16_t>(b);
    }
}

// Builds the default answer, echoing the request's CSeq. For a UDP SETUP it reads the client ports
// back from the track, so noteSetUp() must have run first. Must not be called with m_ held, since
// it locks m_ itself.
std::string ScriptedRtspServer::usualAnswer(const RtspRequest &r) {
    const std::string cseq = "CSeq: " + r.header("cseq") + "\r\n";
    std::string head = "RTSP/1.0 200 OK\r\n" + cseq;
    if (r.method == "DESCRIBE")
        return head + "Content-Type: application/sdp\r\nContent-Base: " + url() +
               "/\r\nContent-Length: " + std::to_string(options_.sdp.size()) + "\r\n\r\n" + options_.sdp;
    if (r.method == "SETUP") {
        const bool tcp = asksForTcp(r);
        // The two refusals are worded apart so that tests can tell which came first.
        if (tcp && options_.transports.refuseInterleaved)
            return "RTSP/1.0 461 Unsupported transport\r\n" + cseq + "\r\n";
        if (!tcp && options_.transports.refuseUdp)
            return "RTSP/1.0 461 Unsupported transport (no UDP)\r\n" + cseq + "\r\n";
        const std::string transport = r.header("transport");
        if (transport.find("client_port=") != std::string::npos) {
            Track t;
            {
                std::lock_guard<std::mutex> g(m_);
                t = tracks_[trackIndex(r)];
            }
            // The RTCP port need not be RTP + 1 here; clients must take the
            // pair as given.
            return head + "Session: 5555;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=" +
                   std::to_string(t.clientRtpPort) + "-" + std::to_string(t.clientRtcpPort) +
                   ";server_port=" + std::to_string(t.serverRtpPort) + "-" +
                   std::to_string(t.serverRtcpPort) + "\r\n\r\n";
        }
        return head + "Session: 5555;timeout=60\r\nTransport: " + transport + "\r\n\r\n";
    }
    return head + "Session: 5555\r\n\r\n";
}

// Records the request, then sends the text, or keeps both for release() when hold is set. Empty
// text without hold leaves the client with no answer.
void ScriptedRtspServer::answer(const RtspRequest &r, const std::string &text, bool hold) {
    // Held from before the request is recorded until its answer is written. A test woken by
    // waitForCount() thus cannot get its own bytes onto the connection ahead of this answer.
    std::lock_guard<std::mutex> w(writeMutex_);
    {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(r);
        // Added under the same lock as the record, so a test that has seen the request can release
        // it at once.
        if (hold) held_.emplace_back(r, text);
        // The rfind at position 0 is a prefix test: only SETUPs answered at once with a 200 are
        // listed.
        if (!hold && r.method == "SETUP" && text.rfind("RTSP/1.0 200", 0) == 0)
            setUps_.push_back(asksForTcp(r) ? "tcp" : "udp");
    }
    cv_.notify_all();
    if (!hold && !text.empty()) writeLocked(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// The caller must hold writeMutex_. Loops because send() may take only part of the data;
// MSG_NOSIGNAL makes a closed peer a false return instead of a SIGPIPE that would kill the test
// process.
bool ScriptedRtspServer::writeLocked(const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        if (conn_ < 0) return false;
        ssize_t n = ::send(conn_, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Waits at most 50 ms for fd and returns false once stopping. Hang-ups and errors count as
// readable, so that the caller's next accept or recv reports them. The wake descriptor is never
// read and so stays ready after the first write.
bool ScriptedRtspServer::readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    return ::poll(p, 2, 50) > 0 && !stop_ && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ScriptedRtspServer::run() {
    while (!stop_) {
        if (!readable(listen_)) continue;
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
            std::lock_guard<std::mutex> w(writeMutex_);
            conn_ = c;
        }
        serve(c);
        stopStreaming();
        {
            // Cleared before the close, so that no other thread writes to a descriptor number that
            // may already belong to something else.
            std::lock_guard<std::mutex> w(writeMutex_);
            conn_ = -1;
        }
        ::close(c);
        std::lock_guard<std::mutex> g(m_);
        // Otherwise a later release() would send these answers to the next client.
        held_.clear();  // their connection is gone
    }
}

// Collects bytes in buf and handles every complete message in it; an incomplete one stays there
// until more arrives. Returning ends the connection, which run() then closes.
void ScriptedRtspServer::serve(int conn) {
    std::string buf;
    while (!stop_) {
        if (!readable(conn)) continue;
        char tmp[4096];
        ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        if (buf.size() > (1u << 20)) return;  // nothing in these tests is this long
        while (!buf.empty()) {
            if (buf[0] == '$') {  // an interleaved frame from the client (RTCP)
                if (buf.size() < 4) break;
                // The length is 16 bits, high byte first: 00 1C means 28 bytes, so the whole frame
                // takes 32.
                size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
                if (buf.size() < 4 + len) break;
                {
                    std::lock_guard<std::mutex> g(m_);
                    interleaved_.emplace_back(static_cast<uint8_t>(buf[1]), buf.substr(4, len));
                }
                buf.erase(0, 4 + len);
                continue;
            }
            size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos) break;
            RtspRequest r;
            size_t lineEnd = buf.find("\r\n");
            std::string first = buf.substr(0, lineEnd);
            // The URL is whatever lies between the first and the last space, so a request line
            // needs at least two.
            size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            if (sp1 == std::string::npos || sp2 <= sp1) return;  // not RTSP: drop the connection
            r.method = first.substr(0, sp1);
            r.url = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = lineEnd + 2;
            while (pos < end) {
                // Finds a line end even for the last header, because the blank-line mark at end
                // starts with one. pos then becomes end + 2 and the loop stops. If a header is
                // repeated, the last value wins.
                size_t e = buf.find("\r\n", pos);
                std::string line = buf.substr(pos, e - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos)
                    r.headers[lower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
                pos = e + 2;
            }
            size_t bodyLen = 0;
            if (!r.header("content-length").empty()) bodyLen = std::stoul(r.header("content-length"));
            // The body is not all here yet; the headers are parsed again once more bytes come.
            if (buf.size() < end + 4 + bodyLen) break;
            r.text = buf.substr(0, end + 4 + bodyLen);
            buf.erase(0, r.text.size());

            if (r.method == "SETUP") {
                // The streamer reads the transport once, when it starts, so it is stopped before
                // the track settings change.
                stopStreaming();
                noteSetUp(r);
            } else if (r.method == "TEARDOWN") {
                stopStreaming();
            }
            // Called with no lock held, so a policy may itself use requests() or count(). A SETUP
            // has been noted by now, whatever the policy decides.
            Reply reply = options_.policy ? options_.policy(r) : Reply{};
            if (reply.kind == Reply::Answer) {
                answer(r, reply.text.empty() ? usualAnswer(r) : reply.text, false);
                if (reply.thenClose) return;
                // Comes after the answer is written, so the client gets the PLAY response before
                // the first packet. The check for pictures also keeps stream() from dividing by
                // zero. A held PLAY starts no stream.
                if (r.method == "PLAY" && !pictures_.empty() && !streaming_) startStreaming();
            } else {
                answer(r, reply.kind == Reply::Hold ? reply.text : std::string(), reply.kind == Reply::Hold);
            }
        }
    }
}

// Sends one packet on a track, numbered from 1, by the transport of its last SETUP. Returns false
// if the track was not set up, has no client port or the write fails.
bool ScriptedRtspServer::send(int track, bool rtcp, const std::vector<uint8_t> &packet) {
    Track t;
    std::string client;
    {
        // Copied out so that m_ is not held during the socket write or while waiting for
        // writeMutex_.
        std::lock_guard<std::mutex> g(m_);
        t = tracks_[track - 1];
        client = clientAddress_;
    }
    if (!t.setUp) return false;
    if (t.tcp) {
        // Interleaved framing: '$', the channel, then the length with its high byte first. A
        // 1214-byte packet has the length bytes 04 BE.
        std::vector<uint8_t> framed = {'$', static_cast<uint8_t>(t.channel + (rtcp ? 1 : 0)),
                                       static_cast<uint8_t>(packet.size() >> 8),
                                       static_cast<uint8_t>(packet.size())};
        framed.insert(framed.end(), packet.begin(), packet.end());
        std::lock_guard<std::mutex> w(writeMutex_);
        return writeLocked(framed.data(), framed.size());
    }
    const uint16_t port = rtcp ? t.clientRtcpPort : t.clientRtpPort;
    if (port == 0) return false;
    sockaddr_in to = addressOf(client, port);
    return ::sendto(rtcp ? t.rtcpSocket : t.rtpSocket, packet.data(), packet.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(packet.size());
}

bool ScriptedRtspServer::sendRtp(int track, const std::vector<uint8_t> &packet) {
    return send(track, false, packet);
}

bool ScriptedRtspServer::sendRtcp(int track, const std::vector<uint8_t> &packet) {
    return send(track, true, packet);
}

void ScriptedRtspServer::startStreaming() {
    // Joins a streamer that ended by itself; assigning to a std::thread that is still joinable
    // would terminate the program.
    stopStreaming();
    streaming_ = true;
    streamer_ = std::thread([this] { stream(); });
}

// Waits for the streamer to leave its loop, which can include the rest of its 40 ms sleep. After
// it returns, no more streamed packets go out.
void ScriptedRtspServer::stopStreaming() {
    streaming_ = false;
    if (streamer_.joinable()) streamer_.join();
}

// Sends the pictures in a loop on track 1 until stopped. Sequence numbers and timestamps start
// from 0 on each run.
void ScriptedRtspServer::stream() {
    bool tcp = false;
    {
        std::lock_guard<std::mutex> g(m_);
        tcp = tracks_[0].tcp;
    }
    if (!tcp && options_.transports.silentUdp) return;
    uint16_t seq = 0;
    uint32_t picture = 0;
    auto next = std::chrono::steady_clock::now();
    while (streaming_ && !stop_) {
        const auto &units = pictures_[picture % pictures_.size()];
        // 90000 / 25 = 3600 ticks a picture. All packets of a picture share this value, and the
        // marker bit is set on the last of them.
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
                    // For a header byte of 0x65 these are 0x7C and 0x05. The start bit turns the
                    // second into 0x85, the end bit into 0x45.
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
                    pkt[8 + b] = static_cast<uint8_t>(kStreamSsrc >> (24 - 8 * b));
                }
                std::memcpy(pkt.data() + 12, payload.data(), payload.size());
                // Advances even if the send below fails, so a lost datagram shows up as a gap in
                // the numbers.
                ++seq;
                // A lost connection ends the stream; a datagram nobody took does not.
                if (!send(1, false, pkt) && tcp) return;
            }
        }
        ++picture;
        // Added to the planned time rather than to the current one, so sending delays do not build
        // up; a late picture is followed by shorter waits.
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
}

std::vector<uint8_t> ScriptedRtspServer::rtcpBye(uint32_t ssrc) {
    // The length field counts 32-bit words less one: 8 bytes are two words, hence 1. The 12 bytes
    // of rtcpApp() give 2.
    std::vector<uint8_t> v = {0x81, 203, 0, 1};  // V=2, one source, BYE, length 1
    put32(v, ssrc);
    return v;
}

std::vector<uint8_t> ScriptedRtspServer::rtcpApp(uint32_t ssrc, const char name[4]) {
    std::vector<uint8_t> v = {0x81, 204, 0, 2};  // V=2, subtype 1, APP, length 2
    put32(v, ssrc);
    // Takes exactly four characters; the name needs no terminating null.
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(name[i]));
    return v;
}

}  // namespace corvane::test
