// RTP and RTCP wire formats (RFC 3550). Pure parsing and building.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::rtsp {

struct RtpHeader {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t *payload = nullptr;  // after CSRCs, extension; before padding
    size_t payloadSize = 0;
};

// nullopt (with *error) for anything that is not a well-formed version 2
// packet: short header, CSRC list or extension past the end, bad padding.
std::optional<RtpHeader> parseRtp(const uint8_t *data, size_t size, std::string *error = nullptr);

// NTP time (RFC 3550 section 4) as a 64-bit fixed-point value.
struct NtpTime {
    uint32_t seconds = 0;  // since 1900
    uint32_t fraction = 0;
    uint64_t asUint64() const { return (static_cast<uint64_t>(seconds) << 32) | fraction; }
    // Microseconds since the Unix epoch.
    int64_t toUnix_us() const;
    static NtpTime fromUnix_us(int64_t us);
};

struct RtcpSenderReport {
    uint32_t ssrc = 0;
    NtpTime ntp;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct RtcpApp {
    uint32_t ssrc = 0;
    uint8_t subtype = 0;
    std::string name;  // the four name bytes with trailing NULs removed
    std::vector<uint8_t> data;
};

struct RtcpCompound {
    std::vector<RtcpSenderReport> senderReports;
    std::vector<uint32_t> byeSsrcs;
    bool sawBye = false;
    std::vector<RtcpApp> apps;
    std::vector<uint32_t> receiverReportSsrcs;
};

// Parses each packet of a compound packet. Packets before a malformed one
// are kept; *error tells what was wrong. Unknown packet types are skipped.
RtcpCompound parseRtcp(const uint8_t *data, size_t size, std::string *error = nullptr);

struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    uint32_t highestExtSeq = 0;
    uint32_t jitter = 0;
    uint32_t lastSr = 0;            // middle 32 bits of the last SR's NTP time
    uint32_t delaySinceLastSr = 0;  // units of 1/65536 s
};

// A receiver report with at most one block, followed by an SDES with CNAME
// (RFC 3550 requires both in every compound packet).
std::vector<uint8_t> buildReceiverReport(uint32_t ssrc, const std::optional<RtcpReportBlock> &block,
                                         const std::string &cname);
// RTCP BYE for ssrc, preceded by an empty receiver report.
std::vector<uint8_t> buildBye(uint32_t ssrc, const std::string &cname);

}  // namespace corvane::rtsp
