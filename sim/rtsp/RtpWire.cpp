/*
 * Turns encoded frames into RTP payload strings and builds RTP headers and RTCP packets, with
 * multi-byte numbers written most significant byte first. When a packetizer gets a TimeHeader, it
 * wraps the output of TimeHeader::block in an element of the codec's own syntax and places that in
 * the frame data before any cutting to packet size. The Size in that text therefore describes the
 * picture or unit without the inserted element. The packetizers return payloads only, so the bytes
 * of rtpHeader have to be put in front by the caller. Nothing is remembered between calls:
 * sequence numbers, timestamps and counters come in as arguments.
 */
#include "RtpWire.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace corvane::sim::rtsp {

namespace {

void put16(std::string &out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put32(std::string &out, uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// Plain char may be signed, in which case 0xFF would read as -1 and spoil comparisons and shifts.
// The index must lie inside the string.
uint8_t byteAt(const std::string &s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// Offsets of the 3-byte start codes 00 00 01 in a byte stream.
std::vector<size_t> startCodes(const std::string &data) {
    std::vector<size_t> out;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes. For
    // 00 00 00 01 the reported offset is 1, so the extra zero stays with whatever precedes the
    // code.
    for (size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            out.push_back(i);
            i += 2;
        }
    }
    return out;
}

// Splits `data` into pieces of at most `max` bytes.
std::vector<std::string> split(const std::string &data, size_t max) {
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size(); at += max) out.push_back(data.substr(at, max));
    // Empty input still gives one empty piece, so a caller gets at least one payload per frame.
    // max must not be zero, or the loop above would not advance.
    if (out.empty()) out.emplace_back();
    return out;
}

// Inserts emulation prevention bytes so that no 00 00 0x (x <= 3) remains.
std::string escapeRbsp(const std::string &rbsp) {
    std::string out;
    int zeros = 0;
    for (char c : rbsp) {
        const auto b = static_cast<uint8_t>(c);
        // The count restarts after an insertion and then includes the current byte, so 00 00 00 00
        // 00 becomes 00 00 03 00 00 03 00.
        if (zeros >= 2 && b <= 3) {
            out += '\x03';
            zeros = 0;
        }
        out += c;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace

std::string TimeHeader::block(size_t size) const {
    char text[128];
    const int64_t seconds = timeUs / 1000000;
    const int64_t micros = timeUs % 1000000;
    // The microseconds are padded to six digits: 1000042 gives 1.000042, where an unpadded 1.42
    // would read as another time.
    std::snprintf(text, sizeof text, "QNTime: %lld.%06lld;Size: %zu;ObjsSize: %zu",
                  static_cast<long long>(seconds), static_cast<long long>(micros), size, objects.size());
    std::string out = text;
    // Assigning from text stops at its terminator, so the NUL that separates text and objects is
    // added by hand.
    out += '\0';
    out += objects;
    return out;
}

// ---------------------------------------------------------------------------
// H.264

std::vector<std::string> packetizeH264(const std::string &annexB, const std::optional<TimeHeader> &header) {
    // NAL units without their start codes (3 or 4 bytes).
    std::vector<std::string> units;
    const auto codes = startCodes(annexB);
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t begin = codes[k] + 3;
        size_t end = k + 1 < codes.size() ? codes[k + 1] : annexB.size();
        // Removes all zeros before the next start code, which loses nothing because a NAL unit
        // does not end in a zero byte. The last unit keeps its tail.
        while (end > begin && annexB[end - 1] == 0 && k + 1 < codes.size())
            --end;  // zero byte of a 4-byte code
        // Dropping empty units guarantees that the reads of byte 0 further down have a byte to
        // read.
        if (end > begin) units.push_back(annexB.substr(begin, end - begin));
    }
    if (header) {
        size_t pictureBytes = 0;
        // Counts each unit with a 4-byte start code, whatever the input used: units of 10 and 100
        // bytes give 118. The SEI unit is not in the list yet and so is not counted.
        for (const auto &unit : units) pictureBytes += unit.size() + 4;
        const std::string block = header->block(pictureBytes);
        // Payload type 0x20 with a one-byte size, so the key starts at the
        // fourth byte of the unit; the scenario keeps metadata short enough.
        std::string rbsp;
        rbsp += '\x20';
        // 254 is the largest size one byte can state, since 255 announces a further size byte. A
        // longer block is cut to match, and the size is that before escaping.
        rbsp += static_cast<char>(std::min<size_t>(block.size(), 254));
        rbsp += block.substr(0, 254);
        rbsp += '\x80';  // rbsp trailing bits
        std::string sei = "\x06" + escapeRbsp(rbsp);
        auto firstSlice = std::find_if(units.begin(), units.end(), [](const std::string &unit) {
            const unsigned type = byteAt(unit, 0) & 0x1F;
            return type >= 1 && type <= 5;
        });
        // Goes after any parameter sets that precede the picture. Without a slice, find_if returns
        // the end and the unit is appended last.
        units.insert(firstSlice, std::move(sei));
    }
    std::vector<std::string> payloads;
    for (const auto &unit : units) {
        if (unit.size() <= kMaxPayload) {
            payloads.push_back(unit);
            continue;
        }
        const auto nal = byteAt(unit, 0);
        // Keeps the top three bits of the NAL header and replaces the type with 28 (FU-A). The
        // original type moves to the FU header, so for 0x65 the indicator is 0x7C, the first FU
        // header 0x85 and the last 0x45.
        const char indicator = static_cast<char>((nal & 0xE0) | 28);
        const std::string body = unit.substr(1);
        // Two bytes are reserved for indicator and FU header. A unit of 1401 bytes has a body of
        // 1400, cut into 1398 and 2, so there are always at least two fragments and the start and
        // end bits never meet in one.
        const auto pieces = split(body, kMaxPayload - 2);
        for (size_t i = 0; i < pieces.size(); ++i) {
            uint8_t fu = nal & 0x1F;
            if (i == 0) fu |= 0x80;
            if (i + 1 == pieces.size()) fu |= 0x40;
            payloads.push_back(std::string(1, indicator) + static_cast<char>(fu) + pieces[i]);
        }
    }
    return payloads;
}

// ---------------------------------------------------------------------------
// MPEG-4 part 2 and MPEG-1/2 video

namespace {
std::string userData(const TimeHeader &header, size_t frameSize) {
    // The explicit length is needed because the literal begins with NUL and would otherwise give
    // an empty string.
    return std::string("\x00\x00\x01\xB2", 4) + header.block(frameSize);
}
}  // namespace

std::vector<std::string> packetizeMpeg4(const std::string &frame, const std::optional<TimeHeader> &header) {
    std::string data = frame;
    if (header) {
        // Without a VOP start code the user data goes to the very front.
        size_t at = 0;
        for (size_t code : startCodes(frame)) {
            if (code + 3 < frame.size() && byteAt(frame, code + 3) == 0xB6) {
                at = code;
                break;
            }
        }
        data.insert(at, userData(*header, frame.size()));
    }
    return split(data, kMaxPayload);
}

std::vector<std::string> packetizeMpeg2(const std::string &frame, const std::optional<TimeHeader> &header) {
    std::string data = frame;
    unsigned temporalRef = 0;
    unsigned pictureType = 1;
    // If no slice is found, the user data is appended at the end of the frame.
    size_t firstSlice = frame.size();
    for (size_t code : startCodes(frame)) {
        if (code + 5 >= frame.size()) break;
        const uint8_t id = byteAt(frame, code + 3);
        if (id == 0x00) {
            // The temporal reference is 10 bits long, followed by 3 bits of picture type: bytes 01
            // 50 give reference 5 and type 2, a P picture.
            temporalRef = (byteAt(frame, code + 4) << 2) | (byteAt(frame, code + 5) >> 6);
            pictureType = (byteAt(frame, code + 5) >> 3) & 7;
        } else if (id >= 0x01 && id <= 0xAF) {
            firstSlice = code;
            break;
        }
    }
    if (header) data.insert(firstSlice, userData(*header, frame.size()));
    const bool sequenceHeader =
        data.size() > 4 && data.compare(0, 4, std::string("\x00\x00\x01\xB3", 4)) == 0;
    std::vector<std::string> payloads;
    const auto pieces = split(data, kMaxPayload - 4);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool begins =
            pieces[i].size() >= 3 && pieces[i][0] == 0 && pieces[i][1] == 0 && pieces[i][2] == 1;
        const bool ends = i + 1 == pieces.size();
        std::string mpv;
        mpv += static_cast<char>((temporalRef >> 8) & 0x03);  // MBZ, T = 0
        mpv += static_cast<char>(temporalRef & 0xFF);
        mpv += static_cast<char>(((i == 0 && sequenceHeader) ? 0x20 : 0) | (begins ? 0x10 : 0) |
                                 (ends ? 0x08 : 0) | (pictureType & 7));
        mpv += '\0';  // no motion vector information for I and P pictures of MPEG-2
        payloads.push_back(mpv + pieces[i]);
    }
    return payloads;
}

// ---------------------------------------------------------------------------
// JPEG

std::optional<std::vector<std::string>> packetizeJpeg(const std::string &jfif,
                                                      const std::optional<TimeHeader> &header) {
    if (jfif.size() < 4 || byteAt(jfif, 0) != 0xFF || byteAt(jfif, 1) != 0xD8) return std::nullopt;
    std::map<int, std::string> tables;
    unsigned width = 0, height = 0;
    int type = -1;
    size_t scanBegin = 0;
    size_t at = 2;
    while (at + 4 <= jfif.size() && scanBegin == 0) {
        if (byteAt(jfif, at) != 0xFF) return std::nullopt;
        const uint8_t marker = byteAt(jfif, at + 1);
        // The length counts its own two bytes but not the marker, hence the next segment at at + 2
        // + length.
        const size_t length = (byteAt(jfif, at + 2) << 8) | byteAt(jfif, at + 3);
        if (length < 2 || at + 2 + length > jfif.size()) return std::nullopt;
        const size_t body = at + 4;
        const size_t end = at + 2 + length;
        if (marker == 0xDB) {
            // One segment may hold several tables, each an id byte plus 64 values; a later table
            // with the same id replaces the earlier one.
            for (size_t p = body; p < end;) {
                const uint8_t pq = byteAt(jfif, p) >> 4;
                const int id = byteAt(jfif, p) & 0x0F;
                if (pq != 0 || p + 65 > end)
                    return std::nullopt;  // 16-bit tables do not fit Q 255 precision 0
                tables[id] = jfif.substr(p + 1, 64);
                p += 65;
            }
        } else if (marker == 0xC0) {
            if (length < 17 || byteAt(jfif, body + 5) != 3) return std::nullopt;
            height = (byteAt(jfif, body + 1) << 8) | byteAt(jfif, body + 2);
            width = (byteAt(jfif, body + 3) << 8) | byteAt(jfif, body + 4);
            const uint8_t sampling = byteAt(jfif, body + 7);
            // The first component's sampling selects the RTP type: 2x2 is type 1, 2x1 is type 0.
            // Anything else stays -1 and is refused after the loop.
            type = sampling == 0x22 ? 1 : sampling == 0x21 ? 0 : -1;
        } else if (marker == 0xDD ||
                   (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)) {
            return std::nullopt;  // restart intervals or a non-baseline process
        } else if (marker == 0xDA) {
            scanBegin = end;
        }
        at = end;
    }
    // Encoders that quantise chroma like luma write one table; receivers
    // expect two.
    if (tables.count(1) == 0 && tables.count(0) != 0) tables[1] = tables[0];
    if (scanBegin == 0 || type < 0 || tables.count(0) == 0) return std::nullopt;
    // The RTP header holds each dimension in one byte as a multiple of 8, so 255 * 8 = 2040 is the
    // limit; 1920x1080 is sent as 240 and 135.
    if (width == 0 || height == 0 || width > 2040 || height > 2040 || width % 8 != 0 || height % 8 != 0)
        return std::nullopt;
    size_t scanEnd = jfif.size();
    if (scanEnd >= 2 && byteAt(jfif, scanEnd - 2) == 0xFF && byteAt(jfif, scanEnd - 1) == 0xD9) scanEnd -= 2;
    std::string data = jfif.substr(scanBegin, scanEnd - scanBegin);
    if (header) {
        // The 2 stands for the end marker stripped above: 10000 bytes of scan data give 605 +
        // 10000 + 2 = 10607.
        const std::string block = header->block(kRebuiltJpegHeaderSize + data.size() + 2);
        data += "\xFF\xFE";
        put16(data, static_cast<unsigned>(block.size() + 2));
        data += block;
        data += "\xFF\xD9";
    }

    // Fragments are cut from the end, so that the last packet holds the
    // whole comment segment.
    std::vector<std::pair<size_t, size_t>> ranges;  // offset, length
    // The first packet also carries 4 bytes of table header and 128 of tables, which leaves 1260
    // bytes of data against 1392 in the others.
    const size_t firstRoom = kMaxPayload - 8 - 132;
    size_t end = data.size();
    while (end > firstRoom) {
        // Leave at least one byte for the first packet, which also carries the tables.
        const size_t begin = end - std::min(end - 1, kMaxPayload - 8);
        ranges.emplace_back(begin, end - begin);
        end = begin;
    }
    ranges.emplace_back(0, end);
    std::reverse(ranges.begin(), ranges.end());

    std::vector<std::string> payloads;
    for (const auto &[offset, length] : ranges) {
        std::string p;
        p += '\0';  // type-specific
        p += static_cast<char>((offset >> 16) & 0xFF);
        put16(p, static_cast<unsigned>(offset & 0xFFFF));
        p += static_cast<char>(type);
        p += static_cast<char>(255);
        p += static_cast<char>(width / 8);
        p += static_cast<char>(height / 8);
        if (offset == 0) {
            p += '\0';  // MBZ
            p += '\0';  // precision: 8-bit tables
            put16(p, 128);
            p += tables[0];
            p += tables[1];
        }
        p += data.substr(offset, length);
        payloads.push_back(std::move(p));
    }
    return payloads;
}

// ---------------------------------------------------------------------------
// AAC

std::string packetizeAac(const std::string &rawAu, const std::optional<TimeHeader> &header) {
    std::string au;
    if (header) {
        const std::string block = header->block(rawAu.size());
        // Data stream element: id 4, instance tag 0, no byte alignment flag,
        // then the count (with its escape byte beyond 254).
        au += '\x80';
        // The count byte and its escape byte reach 510 at most; the rest of a longer block is
        // dropped. A count of 300 is written FF 2D, and exactly 255 still needs its escape byte,
        // FF 00.
        const size_t count = std::min<size_t>(block.size(), 255 + 255);
        if (count < 255) {
            au += static_cast<char>(count);
        } else {
            au += '\xFF';
            au += static_cast<char>(count - 255);
        }
        au += block.substr(0, count);
    }
    au += rawAu;
    std::string payload;
    put16(payload, 16);  // AU-headers-length in bits
    // The AU header is a 13-bit size above a 3-bit index of zero, so 200 bytes give 0x0640.
    put16(payload, static_cast<unsigned>(au.size() << 3));
    return payload + au;
}

std::string damageAac(const std::string &payload) {
    // One AU header (4 bytes), then the unit; a time header rides in front
    // of the raw data as a data stream element (0x80, count, text).
    size_t raw = 4;
    if (payload.size() > raw + 1 && static_cast<uint8_t>(payload[raw]) == 0x80) {
        const size_t countByte = static_cast<uint8_t>(payload[raw + 1]);
        // Skips the element written by packetizeAac. For FF 2D that is 3 + 255 + 45 bytes, so the
        // raw data starts at 307.
        raw += countByte < 255
                   ? 2 + countByte
                   : 3 + 255 + (payload.size() > raw + 2 ? static_cast<uint8_t>(payload[raw + 2]) : 0);
    }
    std::string out = payload;
    // The length stays the same, so the AU header still matches. Nothing is filled when the
    // payload ends with the time header.
    if (raw < out.size()) std::fill(out.begin() + static_cast<std::ptrdiff_t>(raw), out.end(), '\xFF');
    return out;
}

// ---------------------------------------------------------------------------
// RTP and RTCP

std::string rtpHeader(bool marker, uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
    std::string h;
    h += '\x80';
    h += static_cast<char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    put16(h, seq);
    put32(h, timestamp);
    put32(h, ssrc);
    return h;
}

uint64_t ntpFromUnixUs(int64_t unixUs) {
    constexpr uint64_t kEpochOffset = 2208988800ull;  // 1900 to 1970
    const uint64_t seconds = static_cast<uint64_t>(unixUs / 1000000) + kEpochOffset;
    // Shifting before dividing keeps the precision, and a value below 1000000 still fits 64 bits
    // after the shift. Half a second gives 0x80000000. The time must not be negative.
    const uint64_t fraction = (static_cast<uint64_t>(unixUs % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

std::string rtcpSenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, uint32_t packets, uint32_t octets,
                             const std::string &cname) {
    std::string p;
    p += '\x80';
    p += static_cast<char>(200);
    // RTCP lengths count 32-bit words minus one: the report is 28 bytes, 7 words.
    put16(p, 6);
    put32(p, ssrc);
    put32(p, static_cast<uint32_t>(ntp >> 32));
    put32(p, static_cast<uint32_t>(ntp));
    put32(p, rtpTime);
    put32(p, packets);
    put32(p, octets);
    // SDES with the CNAME, so the report is a valid compound packet.
    std::string sdes;
    put32(sdes, ssrc);
    sdes += '\x01';
    const std::string name = cname.substr(0, 255);
    sdes += static_cast<char>(name.size());
    sdes += name;
    // One NUL is mandatory to end the item list, and padding then fills the word. A 4-character
    // name gives 11 bytes, padded to 12.
    sdes += '\0';
    while (sdes.size() % 4 != 0) sdes += '\0';
    p += '\x81';
    p += static_cast<char>(202);
    // No minus one here, because sdes leaves out the 4-byte packet header.
    put16(p, static_cast<unsigned>(sdes.size() / 4));
    return p + sdes;
}

std::string rtcpBye(uint32_t ssrc) {
    std::string p;
    p += '\x81';
    p += static_cast<char>(203);
    put16(p, 1);
    put32(p, ssrc);
    return p;
}

std::string rtcpApp(uint32_t ssrc, const char name[4]) {
    std::string p;
    p += '\x81';  // version 2, subtype 1
    p += static_cast<char>(204);
    put16(p, 2);
    put32(p, ssrc);
    // Copies exactly four bytes, so the name needs no terminator but must not be shorter.
    p.append(name, 4);
    return p;
}

}  // namespace corvane::sim::rtsp
