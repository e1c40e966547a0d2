/*
 * Plays the client side of an RTSP session and turns the media it receives back into frames that a
 * test can inspect. Bytes from the RTSP connection collect in one buffer, from which interleaved
 * media packets and text answers are cut; UDP datagrams bypass that buffer, and both routes end in
 * the same RTP and RTCP lists. A session is opened first, then pumped for media, and the collected
 * packets are grouped into frames by timestamp and marker. The remaining functions work on those
 * frames or packets: they strip the per-packet headers, find the embedded time text and rebuild a
 * JPEG file from its fragments.
 */
#include "rtsp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace corvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a signed char could produce.
std::string lower(std::string text) {
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A carriage return is stripped only at the end, so " 5 \r" becomes "5". Text made up of blanks
// alone gives an empty string.
std::string trim(const std::string &text) {
    const auto b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t\r") - b + 1);
}

// Without the cast a byte such as 0x80 could be negative and spoil the shifts and comparisons made
// with it. There is no bounds check here, so callers test the size first.
uint8_t at(const std::string &s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

uint32_t be32(const std::string &s, size_t i) {
    return (uint32_t(at(s, i)) << 24) | (uint32_t(at(s, i + 1)) << 16) | (uint32_t(at(s, i + 2)) << 8) |
           at(s, i + 3);
}

// Accepts only version 2 packets with the full 12-byte fixed header; other input gives nullopt,
// and the callers then drop the packet.
std::optional<RtpPacket> parseRtp(const std::string &bytes, int track) {
    if (bytes.size() < 12 || (at(bytes, 0) >> 6) != 2) return std::nullopt;
    const size_t csrc = at(bytes, 0) & 0x0F;
    // Each contributing source adds four bytes after the fixed header: a first byte of 0x82
    // announces two, so the payload starts at 12 + 8 = 20.
    size_t offset = 12 + 4 * csrc;
    if (bytes.size() < offset) return std::nullopt;
    RtpPacket p;
    p.track = track;
    // The second byte holds the marker in its top bit and the payload type in the other seven:
    // 0xE0 means marker set, type 96.
    p.marker = (at(bytes, 1) & 0x80) != 0;
    p.payloadType = at(bytes, 1) & 0x7F;
    p.seq = static_cast<uint16_t>((at(bytes, 2) << 8) | at(bytes, 3));
    p.timestamp = be32(bytes, 4);
    p.ssrc = be32(bytes, 8);
    p.payload = bytes.substr(offset);
    return p;
}

// The port is both input and output: with 0 the kernel picks a free one, and getsockname reports
// which. If the bind fails the result is -1 and the port keeps its old value. The caller owns the
// returned socket.
int udpSocket(const std::string &address, uint16_t &port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

// Lists the name and source id of each APP packet in a compound RTCP datagram, in their order
// there. One that has another shape than expected is still listed, under the name "?", so that a
// test can notice it.
std::vector<std::pair<std::string, uint32_t>> appPackets(const std::string &rtcp) {
    std::vector<std::pair<std::string, uint32_t>> out;
    size_t offset = 0;
    while (offset + 4 <= rtcp.size()) {
        // The RTCP length field counts 32-bit words less one, header included: a field of 2 means
        // 4 * (2 + 1) = 12 bytes.
        const size_t length = 4 * (((at(rtcp, offset + 2) << 8) | at(rtcp, offset + 3)) + 1);
        // A packet that claims more bytes than are left ends the walk; those before it are kept.
        if (offset + length > rtcp.size()) break;
        if (at(rtcp, offset + 1) == 204) {
            // 0x81 is version 2 without padding and with subtype 1. Twelve bytes leave room for
            // header, source id and the four-character name only, whose last character must be
            // NUL. The length is tested before byte 11 is read.
            const bool wellFormed = at(rtcp, offset) == 0x81 && length == 12 && at(rtcp, offset + 11) == 0;
            out.emplace_back(wellFormed ? rtcp.substr(offset + 8, 3) : "?", be32(rtcp, offset + 4));
        }
        offset += length;
    }
    return out;
}

// Looks only at the four-byte packet headers. Each step is at least four bytes, so the walk ends
// even on a length field of 0.
bool hasRtcpType(const std::string &rtcp, uint8_t type) {
    size_t offset = 0;
    while (offset + 4 <= rtcp.size()) {
        if (at(rtcp, offset + 1) == type) return true;
        offset += 4 * (((at(rtcp, offset + 2) << 8) | at(rtcp, offset + 3)) + 1);
    }
    return false;
}

RtspProbe::RtspProbe(const std::string &address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The server sends UDP media to the connection's source address, where
    // the probe's media sockets listen.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // The socket is closed by hand before the throw, because the destructor does not run for an
    // object whose constructor failed.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to the RTSP port");
    }
}

RtspProbe::~RtspProbe() {
    closeConnection();
    for (int fd : udp_) {
        if (fd >= 0) ::close(fd);
    }
}

// May be called repeatedly, since fd_ of -1 marks the connection as gone. The UDP sockets stay
// open, so datagrams can still be read afterwards.
void RtspProbe::closeConnection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

// Waits once for the connection and the UDP sockets together and does one recv on each that is
// ready. True means that poll reported something, which may be just the closing of the connection;
// false means time-out, poll error or no open socket. Bytes from the connection are only buffered
// here, while datagrams are sorted at once.
bool RtspProbe::readSome(std::chrono::milliseconds limit) {
    std::vector<pollfd> fds;
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    for (int fd : udp_) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    for (const auto &p : fds) {
        // Hang-up and error count as readable so that recv gets to report them and the connection
        // is closed; otherwise poll would return at once each time.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (p.fd == fd_) {
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                closeConnection();
                continue;
            }
            input_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        // The slot in udp_ tells what a datagram is: even slots carry RTP, odd ones RTCP, and half
        // the index is the track. Slot 3 is thus RTCP of track 1.
        const int index =
            static_cast<int>(std::find(std::begin(udp_), std::end(udp_), p.fd) - std::begin(udp_));
        const std::string datagram(buffer, static_cast<size_t>(got));
        if (index % 2 == 0) {
            if (auto packet = parseRtp(datagram, index / 2)) rtp.push_back(std::move(*packet));
        } else {
            rtcp.push_back({index / 2, datagram});
        }
    }
    return true;
}

// Cuts complete interleaved frames off the front of the buffer: '$', a channel byte, a 16-bit
// length, then the data. The bytes 24 01 00 1C announce 28 bytes on channel 1, which is RTCP of
// track 0, and 32 bytes are removed.
void RtspProbe::takeInterleaved() {
    while (input_.size() >= 4 && input_[0] == '$') {
        const size_t length = (at(input_, 2) << 8) | at(input_, 3);
        // An incomplete frame stays in the buffer until more bytes have arrived.
        if (input_.size() < 4 + length) return;
        const int channel = at(input_, 1);
        const std::string data = input_.substr(4, length);
        input_.erase(0, 4 + length);
        if (channel % 2 == 0) {
            if (auto packet = parseRtp(data, channel / 2)) rtp.push_back(std::move(*packet));
        } else {
            rtcp.push_back({channel / 2, data});
        }
    }
}

// Media may stand before an answer in the stream, so it is taken out first. False means the answer
// is not complete yet: its bytes then stay buffered, the output is untouched, and the next call
// parses from the start again.
bool RtspProbe::takeAnswer(RtspAnswer &answer) {
    takeInterleaved();
    // A '$' that is still in front belongs to a half-received media frame, and the answer can only
    // follow after it.
    if (input_.empty() || input_[0] == '$') return false;
    const size_t end = input_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = input_.substr(0, end);
    RtspAnswer parsed;
    size_t lineEnd = head.find("\r\n");
    const std::string status = head.substr(0, lineEnd);
    if (status.rfind("RTSP/1.0 ", 0) != 0) throw std::runtime_error("not an RTSP answer: " + status);
    // "RTSP/1.0 " is nine characters long, so the status number starts at index 9 and the reason
    // after the next space.
    parsed.status = std::atoi(status.c_str() + 9);
    if (const size_t gap = status.find(' ', 9); gap != std::string::npos)
        parsed.reason = status.substr(gap + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            parsed.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        pos = next + 2;
    }
    // atol yields 0 for text that is not a number, which means an answer without body.
    const size_t bodyLength = static_cast<size_t>(std::atol(parsed.header("content-length").c_str()));
    if (input_.size() < end + 4 + bodyLength) return false;
    parsed.body = input_.substr(end + 4, bodyLength);
    input_.erase(0, end + 4 + bodyLength);
    answer = std::move(parsed);
    return true;
}

// Gives back a default-constructed answer when the connection is closed, the send falls short or
// the time runs out. Media that arrives while waiting is kept in the lists.
RtspAnswer RtspProbe::raw(const std::string &bytes, std::chrono::milliseconds limit) {
    RtspAnswer answer;
    if (fd_ < 0) return answer;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return answer;
    // The deadline is fixed once, so a steady flow of media cannot prolong the wait.
    const auto deadline = Clock::now() + limit;
    while (!takeAnswer(answer)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || fd_ < 0) break;
        readSome(left);
    }
    return answer;
}

// Headers are given without line ends. The session id is added as soon as open() has learned it,
// and the answer is also kept in last_, from which open() reads body and session.
RtspAnswer RtspProbe::request(const std::string &method, const std::string &url,
                              const std::vector<std::string> &headers, const std::string &body) {
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    if (!session_.empty()) text += "Session: " + session_ + "\r\n";
    for (const auto &header : headers) text += header + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    last_ = raw(text);
    return last_;
}

// Runs DESCRIBE, a SETUP per chosen track, an optional SET_PARAMETER and PLAY, and stops with
// false at the first status other than 200. A negative onlyTrack selects the first two tracks.
bool RtspProbe::open(const std::string &url, bool tcp, const std::string &beforePlay, int onlyTrack) {
    tcp_ = tcp;
    if (request("DESCRIBE", url, {"Accept: application/sdp"}).status != 200) return false;
    description_ = last_.body;
    trackUrls_.clear();
    bool inMedia = false;
    size_t pos = 0;
    while (pos < description_.size()) {
        size_t next = description_.find("\r\n", pos);
        if (next == std::string::npos) next = description_.size();
        const std::string line = description_.substr(pos, next - pos);
        pos = next + 2;
        if (line.rfind("m=", 0) == 0) inMedia = true;
        // A control line before the first "m=" belongs to the whole presentation, not to a track,
        // and is skipped. "a=control:" has ten characters.
        if (inMedia && line.rfind("a=control:", 0) == 0) trackUrls_.push_back(line.substr(10));
    }
    for (size_t i = 0; i < trackUrls_.size() && i < 2; ++i) {
        // Channels and socket slots follow the track's index even when others are skipped: track 1
        // alone still uses channels 2-3, so the sorting by half the number stays right.
        if (onlyTrack >= 0 && i != static_cast<size_t>(onlyTrack)) continue;
        std::string transport;
        if (tcp) {
            transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                        std::to_string(2 * i + 1);
        } else {
            uint16_t rtpPort = 0, rtcpPort = 0;
            // Any free pair will do for the probe: it reads both sockets.
            udp_[2 * i] = udpSocket("127.0.0.1", rtpPort);
            udp_[2 * i + 1] = udpSocket("127.0.0.1", rtcpPort);
            transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                        std::to_string(rtcpPort);
        }
        if (request("SETUP", trackUrls_[i], {transport}).status != 200) return false;
        // The header may carry parameters after a semicolon, which must not be sent back. Storing
        // the id after the first SETUP puts the second track into the same session.
        if (session_.empty()) session_ = last_.header("session").substr(0, last_.header("session").find(';'));
    }
    // beforePlay is a complete header line. at() throws std::out_of_range if the description had
    // no such track.
    if (!beforePlay.empty() &&
        request("SET_PARAMETER", trackUrls_.at(onlyTrack >= 0 ? static_cast<size_t>(onlyTrack) : 0),
                {beforePlay})
                .status != 200)
        return false;
    return request("PLAY", url, {"Range: npt=0.000-"}).status == 200;
}

// Collects media until done() is true or the limit has passed; an empty function means waiting for
// the full limit. The condition is tested before the first read, so packets already collected can
// satisfy it.
void RtspProbe::pump(std::chrono::milliseconds limit, const std::function<bool()> &done) {
    const auto deadline = Clock::now() + limit;
    while (!(done && done())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Slices of at most 100 ms let done() be asked again even while nothing arrives.
        if (!readSome(std::min(left, std::chrono::milliseconds(100))) && fd_ < 0 && udp_[0] < 0) break;
        // readSome only buffers what the connection delivers, so the packets must be cut out here
        // before done() looks at the lists.
        takeInterleaved();
    }
}

// ---------------------------------------------------------------------------

std::vector<MediaFrame> framesOf(const std::vector<RtpPacket> &packets, int track) {
    // The frames hold pointers into the given vector, which must outlive them and must not grow
    // meanwhile. Timestamps 100, 100 with marker, 200, 300 with marker give two frames, 100 and
    // 300; packets at the end without a marker are left out.
    std::vector<MediaFrame> frames;
    MediaFrame current;
    bool open = false;
    for (const auto &packet : packets) {
        if (packet.track != track) continue;
        if (open && packet.timestamp != current.timestamp) {
            open = false;  // a frame whose marker was lost is dropped
            current.packets.clear();
        }
        current.timestamp = packet.timestamp;
        current.packets.push_back(&packet);
        open = true;
        if (packet.marker) {
            frames.push_back(current);
            current.packets.clear();
            open = false;
        }
    }
    return frames;
}

// Finds the first time header, or the last one with backward set. The text runs up to a NUL byte
// and the object data follows directly behind it; a missing NUL or field gives nullopt.
std::optional<TimeHeader> findHeader(const std::string &bytes, bool backward) {
    static const std::string key = "QNTime: ";
    const size_t offset = backward ? bytes.rfind(key) : bytes.find(key);
    if (offset == std::string::npos) return std::nullopt;
    const size_t nul = bytes.find('\0', offset);
    if (nul == std::string::npos) return std::nullopt;
    const std::string text = bytes.substr(offset, nul - offset);
    TimeHeader header;
    long long seconds = 0, micros = 0;
    // The digits after the point are read as a whole number: "12.000345" gives 12 seconds and 345
    // micros.
    if (std::sscanf(text.c_str(), "QNTime: %lld.%lld;Size: %ld;ObjsSize: %ld", &seconds, &micros,
                    &header.size, &header.objsSize) != 4) {
        return std::nullopt;
    }
    header.seconds = seconds;
    header.micros = micros;
    header.offset = offset;
    header.textLength = text.size();
    // A negative size counts as 0, and substr shortens the data if fewer bytes are there than
    // announced. A caller can compare objects.size() with objsSize to notice that.
    header.objects = bytes.substr(nul + 1, static_cast<size_t>(std::max(0L, header.objsSize)));
    return header;
}

std::optional<TimeHeader> h264Header(const MediaFrame &frame) {
    for (const auto *packet : frame.packets) {
        const std::string &p = packet->payload;
        // The low five bits of the first byte are the H.264 unit type, and 6 is supplemental
        // information. The 'Q' at index 3 is where the key must begin. The first packet that
        // matches decides the result.
        if (p.size() > 3 && (at(p, 0) & 0x1F) == 6 && at(p, 1) == 0x20 && p[3] == 'Q') return findHeader(p);
    }
    return std::nullopt;
}

std::string mpeg4Frame(const MediaFrame &frame) {
    std::string out;
    for (const auto *packet : frame.packets) out += packet->payload;
    return out;
}

// Each payload starts with a four-byte MPEG video header; bit 0x04 of its first byte announces
// four more bytes, so the data begins at 4 or 8.
std::string mpeg2Frame(const MediaFrame &frame) {
    std::string out;
    for (const auto *packet : frame.packets) {
        if (packet->payload.size() < 4) continue;
        const bool extension = (at(packet->payload, 0) & 0x04) != 0;
        out += packet->payload.substr(extension ? 8 : 4);
    }
    return out;
}

std::string aacUnit(const RtpPacket &packet) {
    const std::string &p = packet.payload;
    if (p.size() < 4) return "";
    const size_t headerBits = (at(p, 0) << 8) | at(p, 1);
    // The length is given in bits and rounded up to whole bytes: 16 bits make 2 bytes, and the
    // unit starts at index 4.
    const size_t headerBytes = (headerBits + 7) / 8;
    return p.size() < 2 + headerBytes ? "" : p.substr(2 + headerBytes);
}

namespace {

// RTP carries JPEG without its Huffman tables, so the receiver has to supply them. Each pair below
// lists how many codes there are of each length from 1 to 16, then the symbols in code order.
const uint8_t kLumDcCodelens[] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kLumDcSymbols[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kLumAcCodelens[] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kLumAcSymbols[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
    0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kChmDcCodelens[] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kChmDcSymbols[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kChmAcCodelens[] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kChmAcSymbols[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
    0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Appends one Huffman table segment. Its length counts itself, the class byte and both arrays, for
// example 3 + 16 + 12 = 31; the high byte is fixed at zero, so the sum must stay below 256.
template <size_t N, size_t M>
void huffman(std::string &out, const uint8_t (&codelens)[N], const uint8_t (&symbols)[M], int table,
             int cls) {
    out += "\xFF\xC4";
    out += '\0';
    out += static_cast<char>(3 + N + M);
    // The class (0 for DC, 1 for AC) goes into the high four bits and the table number into the
    // low ones: class 1, table 1 gives 0x11.
    out += static_cast<char>((cls << 4) | table);
    out.append(reinterpret_cast<const char *>(codelens), N);
    out.append(reinterpret_cast<const char *>(symbols), M);
}

}  // namespace

// Joins the fragments and writes the file headers that RTP leaves out. An empty string means the
// frame cannot be rebuilt; the size outputs may be null and are written only on success.
std::string rebuildJpeg(const MediaFrame &frame, unsigned *widthOut, unsigned *heightOut) {
    std::string scan, tables;
    int type = -1;
    unsigned width = 0, height = 0;
    size_t expected = 0;
    for (const auto *packet : frame.packets) {
        const std::string &p = packet->payload;
        if (p.size() < 8) return "";
        const size_t offset = (size_t(at(p, 1)) << 16) | (size_t(at(p, 2)) << 8) | at(p, 3);
        if (offset != expected) return "";  // a lost or reordered fragment
        type = at(p, 4);
        const uint8_t q = at(p, 5);
        // Sizes are sent in units of eight pixels: 40 means 320, and 2040 is the largest possible.
        width = at(p, 6) * 8u;
        height = at(p, 7) * 8u;
        size_t data = 8;
        // A q of 128 or more means that the first fragment brings its own quantisation tables,
        // behind a four-byte header. They must be two tables of 64 bytes.
        if (offset == 0 && q >= 128) {
            if (p.size() < 12) return "";
            const size_t length = (at(p, 10) << 8) | at(p, 11);
            if (p.size() < 12 + length || length != 128) return "";
            tables = p.substr(12, length);
            data = 12 + length;
        }
        scan += p.substr(data);
        // Offsets count scan data only, so headers and tables are left out of the sum.
        expected += p.size() - data;
    }
    // Frames with a q below 128 brought no tables and end here too.
    if (tables.size() != 128 || (type != 0 && type != 1)) return "";
    std::string out = "\xFF\xD8";
    for (int t = 0; t < 2; ++t) {
        out += "\xFF\xDB";
        out += '\0';
        // 67 is two length bytes, one table number and 64 values.
        out += static_cast<char>(67);
        out += static_cast<char>(t);
        out += tables.substr(64 * static_cast<size_t>(t), 64);
    }
    out += "\xFF\xC0";
    out += '\0';
    // 17 is 8 bytes of fixed fields, length included, plus 3 for each of the three components.
    out += static_cast<char>(17);
    out += static_cast<char>(8);
    out += static_cast<char>(height >> 8);
    out += static_cast<char>(height & 0xFF);
    out += static_cast<char>(width >> 8);
    out += static_cast<char>(width & 0xFF);
    out += static_cast<char>(3);
    // Type 0 halves the chroma horizontally (0x21), type 1 in both directions (0x22). The explicit
    // lengths keep the zero bytes, at which a plain literal would end.
    out += std::string("\x00", 1) + static_cast<char>(type == 0 ? 0x21 : 0x22) + std::string("\x00", 1);
    out += std::string("\x01\x11\x01\x02\x11\x01", 6);
    huffman(out, kLumDcCodelens, kLumDcSymbols, 0, 0);
    huffman(out, kLumAcCodelens, kLumAcSymbols, 0, 1);
    huffman(out, kChmDcCodelens, kChmDcSymbols, 1, 0);
    huffman(out, kChmAcCodelens, kChmAcSymbols, 1, 1);
    out += std::string("\xFF\xDA\x00\x0C\x03\x00\x00\x01\x11\x02\x11\x00\x3F\x00", 14);
    out += scan;
    // The end marker is added only if the sender's scan data did not already include it.
    if (scan.size() < 2 || at(scan, scan.size() - 2) != 0xFF || at(scan, scan.size() - 1) != 0xD9)
        out += "\xFF\xD9";
    if (widthOut != nullptr) *widthOut = width;
    if (heightOut != nullptr) *heightOut = height;
    return out;
}

}  // namespace corvane::test
