// Broken RTP and RTCP packets for the fault injections of the control
// endpoint: each kind breaks one rule of RFC 3550 that a receiver must check
// before it trusts a field. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::sim::rtsp {

struct MalformedRtp {
    std::string packet;
    // The packet carries the stream's own SSRC and takes the next sequence
    // number, so the sender must advance its counter past it.
    bool usesSequence = false;
};

constexpr unsigned kMalformedRtpKinds = 8;
constexpr unsigned kMalformedRtcpKinds = 8;

// Kind (taken modulo kMalformedRtpKinds): 0 a cut-off header, 1 version 1,
// 2 a CSRC count past the end, 3 a header extension past the end, 4 a
// padding count past the payload, 5 an FU-A fragment with both start and end
// bits and a cut-off payload, 6 a foreign SSRC, 7 an unknown payload type.
MalformedRtp malformedRtp(unsigned kind, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                          uint8_t payloadType);

// Kind (modulo kMalformedRtcpKinds): 0 a cut-off header, 1 a sender report
// whose length runs past the datagram, 2 version 0, 3 an APP "EOS" shorter
// than its name, 4 a BYE counting 31 sources in one word, 5 a receiver report
// counting 31 blocks without any, 6 an SDES item running past its packet, 7 a
// valid sender report followed by three stray bytes.
std::string malformedRtcp(unsigned kind, uint32_t ssrc);

}  // namespace corvane::sim::rtsp
