/*
 * Finds, checks and strips the text header that streams carry inside their payloads, and sorts
 * video payloads into key and other frames. VideoHeaderReader::read() locates the key by the
 * codec's rule, parses the text and returns a HeaderDecision, which copyKeptPayload() then applies
 * to the bytes. For H.264, takeHeaderSei() must see the SEI unit before the pictures it describes,
 * since read() searches the copy kept from it. readAudioHeader() is the shorter path for AAC.
 * appendJpegFrameHeader() writes the layout that read() checks for JPEG, so the two must change
 * together.
 */
#include "decode/FrameHeader.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "playout/Clock.h"

namespace corvane::media {

MediaCodec codecFromName(const std::string &name) {
    if (name == "JPEG") return MediaCodec::Jpeg;
    if (name == "H264") return MediaCodec::H264;
    if (name == "MP4V-ES") return MediaCodec::Mpeg4;
    if (name == "MPV") return MediaCodec::Mpeg12;
    if (name == "MPEG4-GENERIC") return MediaCodec::Aac;
    return MediaCodec::Other;
}

// Relies on the four-byte start codes that VideoFrameConsumer::addData() puts in front of each
// unit it assembles.
static uint16_t classifyH264(const uint8_t *d, size_t len) {
    // Access unit delimiters and SEI units say nothing about the picture;
    // the first other unit after a start code decides.
    for (size_t i = 0; i + 4 < len; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
            uint8_t type = d[i + 4] & 0x1F;
            if (type == 9 || type == 6) {
                // With the loop's own increment this resumes at i + 4, the type byte of the
                // skipped unit.
                i += 3;
                continue;
            }
            return (type & 0x1D) == 5 ? 0 : 1;  // IDR slice (5) or SPS (7)
        }
    }
    uint8_t type = d[len - 1] & 0x1F;
    return (type & 0x1D) == 5 ? 0 : 1;
}

static uint16_t classifyMpeg4(const uint8_t *d, size_t len) {
    for (size_t i = 0; i + 4 < len; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            uint8_t code = d[i + 3];
            if (code == 0xB0 || code == 0xB3 || code == 0xB5) return 0;
            // The top two bits of the byte after the start code: 0x40 >> 6 gives 1, predicted. The
            // loop bound i + 4 < len keeps this read inside the payload.
            if (code == 0xB6) return static_cast<uint16_t>(d[i + 4] >> 6);  // vop_coding_type
        }
    }
    return 1;
}

static uint16_t classifyMpeg12(const uint8_t *d, size_t len) {
    for (size_t i = 0; i + 5 < len; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            uint8_t code = d[i + 3];
            if (code == 0xB3 || code == 0xB8) return 0;
            if (code == 0x00) return ((d[i + 5] >> 3) & 0x07) == 1 ? 0 : 1;  // picture_coding_type I
        }
    }
    return 1;
}

uint16_t classifyVideoFrame(const uint8_t *data, size_t len, MediaCodec codec) {
    // classifyH264() may read data[len - 1], so an empty payload must not reach it.
    if (data == nullptr || len == 0) return 0;
    switch (codec) {
        case MediaCodec::H264:
            return classifyH264(data, len);
        case MediaCodec::Mpeg4:
            return classifyMpeg4(data, len);
        case MediaCodec::Mpeg12:
            return classifyMpeg12(data, len);
        default:
            return 0;
    }
}

const uint8_t *findFrameHeaderForward(const uint8_t *data, size_t len, size_t startLimit) {
    if (data == nullptr || len < kFrameHeaderKeyLen) return nullptr;
    size_t last = len - kFrameHeaderKeyLen;  // last start lying wholly within
    // Must come before the next line, where startLimit - 1 would wrap round to a huge value.
    if (startLimit == 0) return nullptr;
    if (last > startLimit - 1) last = startLimit - 1;
    // The range ends one key length after the last allowed start, so memmem cannot report a later
    // one. With len 100 and startLimit 10, last drops from 92 to 9 and 17 bytes are searched.
    const void *hit = memmem(data, last + kFrameHeaderKeyLen, kFrameHeaderKey, kFrameHeaderKeyLen);
    return static_cast<const uint8_t *>(hit);
}

const uint8_t *findFrameHeaderBackward(const uint8_t *data, size_t len) {
    if (data == nullptr || len < kFrameHeaderKeyLen) return nullptr;
    // p is tested before it is decremented, so the unsigned counter runs from len - 8 down to 0
    // without wrapping. For len 8 only offset 0 is tried.
    for (size_t p = len - kFrameHeaderKeyLen + 1; p-- > 0;) {
        if (data[p] == 'Q' && std::memcmp(data + p, kFrameHeaderKey, kFrameHeaderKeyLen) == 0)
            return data + p;
    }
    return nullptr;
}

const uint8_t *findFrameHeader(MediaCodec codec, const uint8_t *data, size_t len, bool transcode) {
    switch (codec) {
        case MediaCodec::Jpeg:
            return findFrameHeaderBackward(data, len);
        case MediaCodec::Mpeg4:
        case MediaCodec::Mpeg12:
            // The key's first letter lies at least 9 bytes before the end.
            return len >= 9 ? findFrameHeaderForward(data, len, len - 9 + 1) : nullptr;
        case MediaCodec::H264:
            return transcode ? findFrameHeaderForward(data, len, len) : findFrameHeaderBackward(data, len);
        case MediaCodec::Aac:
            return findFrameHeaderForward(data, len, 10);
        default:
            return nullptr;
    }
}

bool isHeaderSei(const uint8_t *unit, size_t len) {
    // Byte 2, the SEI payload size, is not compared, and of the key only the first letter is;
    // read() later searches the kept copy for the whole key.
    return unit != nullptr && len >= 4 && (unit[0] & 0x1F) == 6 && unit[1] == 0x20 && unit[3] == 'Q';
}

namespace {

// A small scanner with the matching rules of sscanf for the header's format:
// blanks in the format match any run of white space (none included), other
// characters must match exactly, numbers may be preceded by white space and a
// sign. Numbers saturate instead of overflowing.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // On a mismatch pos_ stays where matching stopped. parseFrameHeader() gives up at the first
    // failure, so nothing needs rewinding.
    bool literal(const char *lit) {
        for (; *lit != '\0'; ++lit) {
            if (std::isspace(static_cast<unsigned char>(*lit))) {
                skipSpace();
            } else {
                if (pos_ >= s_.size() || s_[pos_] != *lit) return false;
                ++pos_;
            }
        }
        return true;
    }

    bool number(long long *out) {
        skipSpace();
        size_t p = pos_;
        bool neg = false;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
            neg = s_[p] == '-';
            ++p;
        }
        if (p >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[p]))) return false;
        long long v = 0;
        bool saturated = false;
        while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
            int digit = s_[p] - '0';
            // Tested before multiplying, so v * 10 + digit stays within LLONG_MAX. After
            // saturation the remaining digits are still consumed, which leaves pos_ just behind
            // the number.
            if (!saturated && (v > (LLONG_MAX - digit) / 10)) saturated = true;
            if (!saturated) v = v * 10 + digit;
            ++p;
        }
        if (saturated) v = LLONG_MAX;
        *out = neg ? -v : v;
        pos_ = p;
        return true;
    }

  private:
    void skipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string_view s_;
    size_t pos_ = 0;
};

long clampLong(long long v) {
    if (v > LONG_MAX) return LONG_MAX;
    if (v < LONG_MIN) return LONG_MIN;
    return static_cast<long>(v);
}

// Keeps Size and ObjsSize small enough that the long long sums in read() cannot overflow.
long long clampInt(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return v;
}

// Header seconds and microseconds as a normalised time. Absurd values are
// limited to about ±31,000 years so that the arithmetic cannot overflow.
timeval headerTime(long sec, long usec) {
    constexpr long long kLimit = 1000000000000LL;
    auto clamp = [](long long v) { return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v); };
    // The inner limit keeps the addition from overflowing, the outer one holds the sum to kLimit.
    // 10 seconds and 2500000 microseconds become 12 seconds with 500000 microseconds left over.
    long long s = clamp(clamp(sec) + usec / kMicrosPerSecond);
    return fromMicros(s * kMicrosPerSecond + usec % kMicrosPerSecond);
}

}  // namespace

FrameHeaderFields parseFrameHeader(const uint8_t *key, const uint8_t *end) {
    FrameHeaderFields f;
    if (key == nullptr || end <= key) return f;
    size_t avail = static_cast<size_t>(end - key);
    // Without a NUL the text runs to the end of the area; the string_view's length, not a
    // terminator, then stops the scanner.
    const void *nul = std::memchr(key, 0, avail);
    f.terminated = nul != nullptr;
    f.textLen = f.terminated ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - key) : avail;
    f.text = std::string_view(reinterpret_cast<const char *>(key), f.textLen);

    Scanner sc(f.text);
    long long v = 0;
    // count rises only after a field is stored, so callers can tell how far the text was valid;
    // later fields stay 0. "QNTime: 12.000345;Size: 1000;ObjsSize: 5" gives 12, 345, 1000 and 5
    // with count 4.
    if (!sc.literal("QNTime: ") || !sc.number(&v)) return f;
    f.sec = clampLong(v);
    f.count = 1;
    if (!sc.literal(".") || !sc.number(&v)) return f;
    f.usec = clampLong(v);
    f.count = 2;
    if (!sc.literal(";Size: ") || !sc.number(&v)) return f;
    f.size = clampInt(v);
    f.count = 3;
    if (!sc.literal(";ObjsSize: ") || !sc.number(&v)) return f;
    f.objsSize = clampInt(v);
    f.count = 4;
    return f;
}

static std::string unexpectedHeaderLine(const FrameHeaderFields &f) {
    return "Unexpected extra headers (" + std::string(f.text) + ") Skiping..\n";
}

static const char kNoHeaderLine[] = "Frame does not have extra headers. Skiping..\n";

void copyKeptPayload(const HeaderDecision &decision, const uint8_t *payload, uint8_t *out) {
    if (decision.payloadLen == 0) return;
    std::memcpy(out, payload, decision.payloadLen);
    // The last two kept bytes are the comment marker FF FE. Only the copy is changed; the received
    // payload stays as it was.
    if (decision.jpegCut && decision.payloadLen >= 2) {
        out[decision.payloadLen - 2] = 0xFF;
        out[decision.payloadLen - 1] = 0xD9;
    }
}

bool VideoHeaderReader::takeHeaderSei(const uint8_t *unit, size_t len) {
    if (codec_ != MediaCodec::H264 || !isHeaderSei(unit, len)) return false;
    // Replaces the previous copy. A unit longer than kMaxHeaderSei is cut, so read() may then find
    // fewer object bytes than declared.
    seiLen_ = len < kMaxHeaderSei ? len : kMaxHeaderSei;
    std::memcpy(sei_, unit, seiLen_);
    return true;
}

// The kept SEI is not used up here: pictures read before the next header SEI get the same time and
// objects.
HeaderDecision VideoHeaderReader::read(const uint8_t *payload, size_t len, bool requireHeaders) const {
    HeaderDecision d;
    d.payloadLen = len;
    // For H.264 the header lives in the latest header SEI; a stream that never
    // sent one may still carry the text inside its picture units.
    const uint8_t *area = payload;
    size_t areaLen = len;
    if (codec_ == MediaCodec::H264 && seiLen_ > 0) {
        area = sei_;
        areaLen = seiLen_;
    }
    const uint8_t *key = findFrameHeader(codec_, area, areaLen, transcode_);
    if (key == nullptr) {
        if (requireHeaders) {
            d.outcome = HeaderDecision::Dropped;
            d.logLine = kNoHeaderLine;
        }
        return d;
    }
    const uint8_t *areaEnd = area + areaLen;
    FrameHeaderFields f = parseFrameHeader(key, areaEnd);
    // A header that is present but incomplete drops the payload even when headers are not
    // required.
    if (f.count < 4 || f.objsSize < 0 || f.size < 0) {
        d.outcome = HeaderDecision::Dropped;
        d.logLine = unexpectedHeaderLine(f);
        return d;
    }
    if (codec_ == MediaCodec::Jpeg) {
        // Picture of Size bytes whose FF D9 became FF FE, 2 length bytes, the
        // text, NUL, the objects and a new FF D9: Size + text + objects + 5.
        long long hl = static_cast<long long>(f.textLen);
        long long total = static_cast<long long>(len);
        // For JPEG the area is the payload itself, so this difference is the key's offset in it.
        size_t keyPos = static_cast<size_t>(key - payload);
        // Example: a 1000-byte picture with 40 characters of text and 5 object bytes makes 1050
        // bytes, and 1050 - 40 - 5 equals 1000 + 5. The key lies at 1002, behind FF FE at 998 and
        // the length bytes at 1000, so keyPos - 2 is 1000 as well.
        bool sizesAddUp = total - hl - f.objsSize == f.size + 5;
        // The cut must land exactly on the comment marker in front of the key.
        bool markerInPlace = keyPos >= 4 && payload[keyPos - 4] == 0xFF && payload[keyPos - 3] == 0xFE &&
                             static_cast<long long>(keyPos) - 2 == f.size;
        if (!sizesAddUp || !markerInPlace) {
            d.outcome = HeaderDecision::Dropped;
            d.logLine = "frame's size (" + std::to_string(total - hl - 1 - f.objsSize) +
                        ") is not corresponding to declared size (" + std::to_string(f.size) + ".. skip it\n";
            return d;
        }
        // Keeps everything up to and including FF FE, which copyKeptPayload() turns back into FF
        // D9.
        d.payloadLen = keyPos - 2;
        d.jpegCut = true;
    }
    d.outcome = HeaderDecision::Accepted;
    d.time = headerTime(f.sec, f.usec);
    // Objects follow the NUL, bounded by the end of the area that holds them.
    const uint8_t *objs = key + f.textLen + (f.terminated ? 1 : 0);
    // Zero when the text has no NUL, since it then reaches areaEnd.
    size_t availObjs = static_cast<size_t>(areaEnd - objs);
    // objsSize was checked to be non-negative, so the unsigned cast keeps its value. A size beyond
    // the area is cut to the bytes present.
    size_t n =
        static_cast<unsigned long long>(f.objsSize) < availObjs ? static_cast<size_t>(f.objsSize) : availObjs;
    d.objects.assign(reinterpret_cast<const char *>(objs), n);
    return d;
}

HeaderDecision readAudioHeader(const uint8_t *payload, size_t len, bool requireHeaders) {
    HeaderDecision d;
    d.payloadLen = len;
    const uint8_t *key = findFrameHeader(MediaCodec::Aac, payload, len);
    if (key == nullptr) {
        if (requireHeaders) {
            d.outcome = HeaderDecision::Dropped;
            d.logLine = kNoHeaderLine;
        }
        return d;
    }
    FrameHeaderFields f = parseFrameHeader(key, payload + len);
    // Only the time is needed, so text that breaks off after the microseconds is still accepted.
    if (f.count < 2) {
        d.outcome = HeaderDecision::Dropped;
        d.logLine = unexpectedHeaderLine(f);
        return d;
    }
    d.outcome = HeaderDecision::Accepted;
    d.time = headerTime(f.sec, f.usec);
    return d;
}

size_t appendJpegFrameHeader(uint8_t *buf, size_t len, size_t cap, const timeval &time) {
    if (buf == nullptr || len < 2 || buf[len - 2] != 0xFF || buf[len - 1] != 0xD9) return 0;
    // Every reader takes the digits after the point as microseconds, so all
    // six are written.
    char text[71];
    int n = std::snprintf(text, sizeof text, "QNTime: %ld.%06ld;Size: %zu;ObjsSize: %d",
                          static_cast<long>(time.tv_sec), static_cast<long>(time.tv_usec), len, 0);
    // snprintf returns the length it wanted to write, so a value of sizeof text or more means the
    // text was cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return 0;
    size_t textLen = static_cast<size_t>(n);
    // The old FF D9 is overwritten in place; two length bytes, the NUL and the new end marker make
    // the 5. A 1000-byte picture with 40 characters of text becomes 1045 bytes.
    size_t newLen = len + textLen + 5;
    // The last check before the first write, so a return of 0 leaves the buffer unchanged.
    if (newLen > cap) return 0;
    uint8_t *p = buf + len - 2;
    size_t segLen = textLen + 3;  // length bytes, text and NUL
    *p++ = 0xFF;
    *p++ = 0xFE;
    *p++ = static_cast<uint8_t>(segLen >> 8);
    *p++ = static_cast<uint8_t>(segLen & 0xFF);
    std::memcpy(p, text, textLen + 1);
    p += textLen + 1;
    *p++ = 0xFF;
    *p++ = 0xD9;
    return newLen;
}

}  // namespace corvane::media
