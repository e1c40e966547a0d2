// The server's own RTP and RTCP bytes: the in-band time header, one
// packetizer per payload format (each returns the RTP payloads of one
// frame, in order, the last one carrying the marker), and the RTCP
// packets. Pure functions without I/O, so tests and fuzzers can call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim::rtsp {

// Largest RTP payload; with the 12-byte RTP header and the IP/UDP headers
// the datagrams stay below a 1500-byte link MTU.
constexpr size_t kMaxPayload = 1400;

// The time header that rides inside every frame when the server announces
// its version: "QNTime: <s>.<us>;Size: <n>;ObjsSize: <m>", a NUL, then the
// object metadata bytes.
struct TimeHeader {
    int64_t timeUs = 0;  // microseconds since the epoch
    std::string objects;
    std::string block(size_t size) const;  // text, NUL and objects
};

// H.264 (RFC 6184, packetization mode 1): Annex B access unit in; single
// NAL unit packets and FU-A fragments out. The header, when given, travels
// in an SEI unit (type 6, payload type 0x20) placed before the first slice.
std::vector<std::string> packetizeH264(const std::string &annexB, const std::optional<TimeHeader> &header);

// MPEG-4 part 2 (RFC 3016): the header as user data (00 00 01 B2) in front
// of the VOP start code.
std::vector<std::string> packetizeMpeg4(const std::string &frame, const std::optional<TimeHeader> &header);

// MPEG-1/2 video (RFC 2250): the header as user data in front of the first
// slice; every payload starts with the 4-byte video-specific header.
std::vector<std::string> packetizeMpeg2(const std::string &frame, const std::optional<TimeHeader> &header);

// JPEG (RFC 2435): a baseline 4:2:0 or 4:2:2 JFIF picture with standard
// Huffman tables in; type 1 or 0, Q 255 with the quantisation tables in the
// first packet. The header becomes a comment segment at the end of the scan
// data of the last packet, its Size being the length of the picture a
// receiver rebuilds (headers, scan data, end marker). nullopt when the
// picture cannot be carried.
std::optional<std::vector<std::string>> packetizeJpeg(const std::string &jfif,
                                                      const std::optional<TimeHeader> &header);
// Length of the headers a receiver builds for a picture without restart
// intervals: SOI, two DQT, SOF0, four DHT and SOS.
constexpr size_t kRebuiltJpegHeaderSize = 605;

// AAC (RFC 3640, AAC-hbr): one access unit per packet; the header as a
// data stream element at the start of the raw data block.
std::string packetizeAac(const std::string &rawAu, const std::optional<TimeHeader> &header);
// The same payload with the access unit's raw data block, after its time
// header, overwritten by 0xFF bytes: a unit no decoder accepts, whose time
// a receiver still reads.
std::string damageAac(const std::string &payload);

// RTP and RTCP packets.
std::string rtpHeader(bool marker, uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc);
std::string rtcpSenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, uint32_t packets, uint32_t octets,
                             const std::string &cname);
std::string rtcpBye(uint32_t ssrc);
std::string rtcpApp(uint32_t ssrc, const char name[4]);
// 64-bit NTP time (seconds since 1900 in the high word) of a wall-clock time.
uint64_t ntpFromUnixUs(int64_t unixUs);

}  // namespace corvane::sim::rtsp
