/*
 * Reads RTP headers and RTCP compounds out of raw datagrams and builds the RTCP reports that go
 * back. The parsers check each length before reading the bytes it covers, then collect fields
 * through the big-endian readers; the builders append to one byte vector, so each packet's length
 * field must match what is pushed after it. NtpTime converts between the wire's clock format and
 * Unix microseconds. No state is kept between calls.
 */
#include "rtsp/RtpPacket.h"

namespace corvane::rtsp {

namespace {

// Network byte order, with no bounds check: callers must have proved that the bytes exist.
uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void wr16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void wr32(std::vector<uint8_t> &v, uint32_t x) {
    wr16(v, static_cast<uint16_t>(x >> 16));
    wr16(v, static_cast<uint16_t>(x));
}

// Seconds from 1900 to 1970: 25567 days of 86400 s.
constexpr int64_t kNtpToUnix_s = 2208988800LL;

}  // namespace

// The returned payload points into data, so it is valid only as long as the caller's buffer. On
// success *error is left untouched.
std::optional<RtpHeader> parseRtp(const uint8_t *data, size_t size, std::string *error) {
    auto fail = [&](const char *msg) -> std::optional<RtpHeader> {
        if (error != nullptr) *error = msg;
        return std::nullopt;
    };
    if (size < 12) return fail("RTP packet shorter than its fixed header");
    if ((data[0] >> 6) != 2) return fail("RTP version is not 2");
    RtpHeader h;
    bool padding = data[0] & 0x20;
    bool extension = data[0] & 0x10;
    size_t csrcCount = data[0] & 0x0F;
    h.marker = data[1] & 0x80;
    h.payloadType = data[1] & 0x7F;
    h.seq = rd16(data + 2);
    h.timestamp = rd32(data + 4);
    h.ssrc = rd32(data + 8);
    // The count is four bits, so at most 15 CSRCs put the offset at 72, which a packet that passed
    // the 12-byte check may not reach.
    size_t offset = 12 + 4 * csrcCount;
    if (offset > size) return fail("RTP CSRC list past the end of the packet");
    if (extension) {
        if (offset + 4 > size) return fail("RTP header extension past the end of the packet");
        size_t extWords = rd16(data + offset + 2);
        // The length field leaves out the extension's own 4-byte header: a value of 2 moves the
        // offset by 12.
        offset += 4 + 4 * extWords;
        if (offset > size) return fail("RTP header extension past the end of the packet");
    }
    size_t end = size;
    if (padding) {
        size_t pad = data[size - 1];
        // The pad count includes its own byte, so 0 is invalid. The upper bound keeps payloadSize
        // from wrapping below zero; a pad that fills the rest gives an empty payload.
        if (pad == 0 || pad > end - offset) return fail("bad RTP padding length");
        end -= pad;
    }
    h.payload = data + offset;
    h.payloadSize = end - offset;
    return h;
}

int64_t NtpTime::toUnix_us() const {
    int64_t s = static_cast<int64_t>(seconds) - kNtpToUnix_s;
    // The fraction counts 1/2^32 s: 0x80000000 gives 500000 us. The product stays below 2^52, so
    // it cannot overflow.
    int64_t us = static_cast<int64_t>((static_cast<uint64_t>(fraction) * 1000000ULL) >> 32);
    return s * 1000000 + us;
}

NtpTime NtpTime::fromUnix_us(int64_t us) {
    NtpTime t;
    int64_t s = us / 1000000;
    int64_t rem = us % 1000000;
    // Division truncates toward zero, but the fraction cannot be negative. For -1 us, s becomes -1
    // and rem 999999.
    if (rem < 0) {
        rem += 1000000;
        --s;
    }
    t.seconds = static_cast<uint32_t>(s + kNtpToUnix_s);
    // Rounds down, as toUnix_us does, so a round trip can lose a microsecond: 1 us becomes
    // fraction 4294, which reads back as 0.
    t.fraction = static_cast<uint32_t>((static_cast<uint64_t>(rem) << 32) / 1000000ULL);
    return t;
}

// Walks the datagram packet by packet, using each length field to find the next. *error is never
// cleared here and a later problem overwrites an earlier one, so callers should pass it in empty.
RtcpCompound parseRtcp(const uint8_t *data, size_t size, std::string *error) {
    RtcpCompound out;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t *p = data + pos;
        if ((p[0] >> 6) != 2) {
            if (error != nullptr) *error = "RTCP version is not 2";
            return out;
        }
        uint8_t count = p[0] & 0x1F;
        uint8_t type = p[1];
        // The field holds 32-bit words minus one. Even 0 gives 4 bytes, so the loop always
        // advances.
        size_t len = (static_cast<size_t>(rd16(p + 2)) + 1) * 4;
        if (pos + len > size) {
            if (error != nullptr) *error = "RTCP packet length past the end of the datagram";
            return out;
        }
        // A padded last packet: the pad count is inside the length.
        size_t bodyEnd = len;
        if ((p[0] & 0x20) && pos + len == size) {
            size_t pad = p[len - 1];
            // A pad count that would reach into the 4-byte header is ignored and the body keeps
            // its full length.
            if (pad <= len - 4) bodyEnd = len - pad;
        }
        switch (type) {
            case 200:  // SR
                // 28 bytes are the header, the SSRC and the sender information; report blocks
                // after them are not read.
                if (bodyEnd >= 28) {
                    RtcpSenderReport sr;
                    sr.ssrc = rd32(p + 4);
                    sr.ntp.seconds = rd32(p + 8);
                    sr.ntp.fraction = rd32(p + 12);
                    sr.rtpTimestamp = rd32(p + 16);
                    sr.packetCount = rd32(p + 20);
                    sr.octetCount = rd32(p + 24);
                    out.senderReports.push_back(sr);
                } else if (error != nullptr) {
                    *error = "RTCP sender report too short";
                }
                break;
            case 201:  // RR
                if (bodyEnd >= 8) out.receiverReportSsrcs.push_back(rd32(p + 4));
                break;
            case 203:  // BYE
                // A source count that runs past the packet makes it invalid:
                // ending a session on a damaged packet would be worse than
                // ignoring it (the liveness watch still catches a dead peer).
                if (4 + 4 * static_cast<size_t>(count) > bodyEnd) {
                    // This break leaves only the switch, so the packets after the bad BYE are
                    // still parsed.
                    if (error != nullptr) *error = "RTCP BYE source count past its length";
                    break;
                }
                // Set apart from byeSsrcs because a BYE with a count of 0 is accepted and names no
                // source.
                out.sawBye = true;
                for (size_t i = 0; i < count; ++i) out.byeSsrcs.push_back(rd32(p + 4 + 4 * i));
                break;
            case 204:  // APP
                if (bodyEnd >= 12) {
                    RtcpApp app;
                    // In an APP packet the five count bits carry the subtype.
                    app.subtype = count;
                    app.ssrc = rd32(p + 4);
                    app.name.assign(reinterpret_cast<const char *>(p + 8), 4);
                    while (!app.name.empty() && app.name.back() == '\0') app.name.pop_back();
                    app.data.assign(p + 12, p + bodyEnd);
                    out.apps.push_back(std::move(app));
                } else if (error != nullptr) {
                    *error = "RTCP APP packet too short";
                }
                break;
            default:
                break;  // SDES and anything newer: not needed here
        }
        pos += len;
    }
    if (pos != size && error != nullptr) *error = "trailing bytes after the last RTCP packet";
    return out;
}

static void appendSdes(std::vector<uint8_t> &v, uint32_t ssrc, const std::string &cname) {
    // The vector already holds the report, so padding and length are measured from here.
    size_t start = v.size();
    v.push_back(0x81);  // V=2, one chunk
    v.push_back(202);
    wr16(v, 0);  // length, patched below
    wr32(v, ssrc);
    // The item length is a single byte, so longer names are cut at 255.
    std::string name = cname.substr(0, 255);
    v.push_back(1);  // CNAME
    v.push_back(static_cast<uint8_t>(name.size()));
    v.insert(v.end(), name.begin(), name.end());
    // End of the item list, then pad to a 32-bit boundary.
    v.push_back(0);
    while ((v.size() - start) % 4 != 0) v.push_back(0);
    // For a 3-byte name, 13 bytes plus the terminator are padded to 16, giving 4 words and a
    // length field of 3.
    uint16_t words = static_cast<uint16_t>((v.size() - start) / 4 - 1);
    v[start + 2] = static_cast<uint8_t>(words >> 8);
    v[start + 3] = static_cast<uint8_t>(words);
}

std::vector<uint8_t> buildReceiverReport(uint32_t ssrc, const std::optional<RtcpReportBlock> &block,
                                         const std::string &cname) {
    std::vector<uint8_t> v;
    v.push_back(static_cast<uint8_t>(0x80 | (block ? 1 : 0)));
    v.push_back(201);
    // Words minus one: header and SSRC give 1, and the block's six words raise it to 7.
    wr16(v, block ? 7 : 1);
    wr32(v, ssrc);
    if (block) {
        wr32(v, block->ssrc);
        int32_t lost = block->cumulativeLost;
        // Clamped to the signed 24-bit range. The mask below then keeps the sign bits of a
        // negative count out of the fractionLost byte: -1 is sent as 0xFFFFFF.
        if (lost > 0x7FFFFF) lost = 0x7FFFFF;
        if (lost < -0x800000) lost = -0x800000;
        wr32(v,
             (static_cast<uint32_t>(block->fractionLost) << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
        wr32(v, block->highestExtSeq);
        wr32(v, block->jitter);
        wr32(v, block->lastSr);
        wr32(v, block->delaySinceLastSr);
    }
    appendSdes(v, ssrc, cname);
    return v;
}

std::vector<uint8_t> buildBye(uint32_t ssrc, const std::string &cname) {
    // The report must come first, since a compound packet has to start with one.
    std::vector<uint8_t> v = buildReceiverReport(ssrc, std::nullopt, cname);
    v.push_back(0x81);
    v.push_back(203);
    // Two words in all, the header and the one SSRC that the count in 0x81 announces.
    wr16(v, 1);
    wr32(v, ssrc);
    return v;
}

}  // namespace corvane::rtsp
