#include "Malformed.h"

#include "RtpWire.h"

namespace corvane::sim::rtsp {

namespace {

void put16(std::string &out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void put32(std::string &out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// A fixed header with the given first byte, so each kind can set V, P, X
// and CC as it needs.
std::string header(uint8_t first, bool marker, uint8_t payloadType, uint16_t seq, uint32_t timestamp,
                   uint32_t ssrc) {
    std::string p;
    p += static_cast<char>(first);
    p += static_cast<char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    put16(p, seq);
    put32(p, timestamp);
    put32(p, ssrc);
    return p;
}

}  // namespace

MalformedRtp malformedRtp(unsigned kind, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                          uint8_t payloadType) {
    MalformedRtp out;
    switch (kind % kMalformedRtpKinds) {
        case 0:
            out.packet = header(0x80, false, payloadType, seq, timestamp, ssrc).substr(0, 7);
            break;
        case 1:
            out.packet = header(0x40, true, payloadType, seq, timestamp, ssrc) + std::string(8, '\x11');
            break;
        case 2:
            // CC = 15 announces 60 bytes of CSRC list; 4 follow.
            out.packet = header(0x8F, true, payloadType, seq, timestamp, ssrc) + std::string(4, '\x22');
            break;
        case 3: {
            out.packet = header(0x90, true, payloadType, seq, timestamp, ssrc);
            put16(out.packet, 0xBEDE);
            put16(out.packet, 0xFFFF);  // 262140 bytes of extension
            out.packet += std::string(4, '\x33');
            break;
        }
        case 4:
            out.packet = header(0xA0, true, payloadType, seq, timestamp, ssrc) + std::string(7, '\x44');
            out.packet += static_cast<char>(200);  // padding count larger than the payload
            break;
        case 5:
            // FU indicator (NRI 3, type 28), FU header with S and E on an IDR
            // slice, then a few bytes: no decoder may see this as a picture.
            out.packet =
                header(0x80, true, payloadType, seq, timestamp, ssrc) + "\x7C\xC5" + std::string(6, '\x55');
            out.usesSequence = true;
            break;
        case 6:
            out.packet = header(0x80, true, payloadType, static_cast<uint16_t>(seq + 20000),
                                timestamp + 12345, ssrc ^ 0x5A5A5A5Au) +
                         std::string(16, '\x66');
            break;
        default:
            out.packet = header(0x80, true, 127, seq, timestamp, ssrc) + std::string(16, '\x77');
            out.usesSequence = true;
            break;
    }
    return out;
}

std::string malformedRtcp(unsigned kind, uint32_t ssrc) {
    std::string p;
    switch (kind % kMalformedRtcpKinds) {
        case 0:
            p = std::string("\x80\xC8", 2);
            break;
        case 1:
            p += '\x80';
            p += static_cast<char>(200);
            put16(p, 100);
            put32(p, ssrc);
            p += std::string(20, '\x01');
            break;
        case 2:
            p += '\x00';
            p += static_cast<char>(201);
            put16(p, 1);
            put32(p, ssrc);
            break;
        case 3:
            // The length covers the SSRC only; the name that follows belongs
            // to no packet.
            p += '\x81';
            p += static_cast<char>(204);
            put16(p, 1);
            put32(p, ssrc);
            p.append("EOS\0", 4);
            break;
        case 4:
            p += '\x9F';
            p += static_cast<char>(203);
            put16(p, 1);
            put32(p, ssrc);
            break;
        case 5:
            p += '\x9F';
            p += static_cast<char>(201);
            put16(p, 1);
            put32(p, ssrc);
            break;
        case 6:
            p += '\x81';
            p += static_cast<char>(202);
            put16(p, 2);
            put32(p, ssrc);
            p += '\x01';
            p += static_cast<char>(200);  // CNAME of 200 bytes in a 12-byte packet
            p += "ab";
            break;
        default:
            p = rtcpSenderReport(ssrc, 0, 0, 0, 0, "x") + "\x81\xCA\x00";
            break;
    }
    return p;
}

}  // namespace corvane::sim::rtsp
