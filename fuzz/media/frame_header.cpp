// Random payloads through the frame classification and the in-band header
// search, validation and motion-JPEG cut of every codec. Besides memory
// safety (under the sanitizers) it checks the invariants callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/FrameHeader.h"

using namespace corvane::media;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkDecision(const HeaderDecision &d, const uint8_t *payload, size_t len) {
    check(d.payloadLen <= len);
    if (d.outcome == HeaderDecision::Dropped) check(!d.logLine.empty());
    if (d.outcome != HeaderDecision::Accepted) {
        check(d.payloadLen == len && !d.jpegCut);
        return;
    }
    check(d.time.tv_usec >= 0 && d.time.tv_usec < 1000000);
    std::vector<uint8_t> kept(d.payloadLen + 1);
    copyKeptPayload(d, payload, kept.data());
    if (d.jpegCut) {
        check(d.payloadLen >= 2);
        check(kept[d.payloadLen - 2] == 0xFF && kept[d.payloadLen - 1] == 0xD9);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const uint8_t *payload = data + 1;
    const size_t len = size - 1;
    const bool transcode = flags & 1;
    const bool require = flags & 2;

    for (MediaCodec codec : {MediaCodec::Other, MediaCodec::Jpeg, MediaCodec::H264, MediaCodec::Mpeg4,
                             MediaCodec::Mpeg12, MediaCodec::Aac}) {
        uint16_t type = classifyVideoFrame(payload, len, codec);
        check(type <= (codec == MediaCodec::Mpeg4 ? 3 : 1));

        const uint8_t *key = findFrameHeader(codec, payload, len, transcode);
        if (key != nullptr) {
            check(key >= payload && key + kFrameHeaderKeyLen <= payload + len);
            check(std::memcmp(key, kFrameHeaderKey, kFrameHeaderKeyLen) == 0);
            FrameHeaderFields f = parseFrameHeader(key, payload + len);
            check(f.textLen == f.text.size() && key + f.textLen <= payload + len);
        }

        VideoHeaderReader reader(codec, transcode);
        checkDecision(reader.read(payload, len, require), payload, len);
        if (codec == MediaCodec::H264) {
            // The first half as a header SEI, the rest as the picture it times.
            size_t half = len / 2;
            reader.takeHeaderSei(payload, half);
            checkDecision(reader.read(payload + half, len - half, require), payload + half, len - half);
        }
    }
    checkDecision(readAudioHeader(payload, len, require), payload, len);

    // A stamped picture must read back as a clean cut of itself.
    std::vector<uint8_t> buf(payload, payload + len);
    buf.resize(len + 80);
    timeval t{static_cast<time_t>(flags) * 1000, static_cast<suseconds_t>(flags) * 3000};
    size_t n = appendJpegFrameHeader(buf.data(), len, buf.size(), t);
    if (n != 0 && findFrameHeaderBackward(payload, len) == nullptr) {
        HeaderDecision d = VideoHeaderReader(MediaCodec::Jpeg, false).read(buf.data(), n, true);
        check(d.outcome == HeaderDecision::Accepted && d.jpegCut && d.payloadLen == len);
        check(d.time.tv_sec == t.tv_sec && d.time.tv_usec == t.tv_usec);
    }
    return 0;
}
