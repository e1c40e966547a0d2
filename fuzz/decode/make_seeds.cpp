// Writes small seed inputs for the decoder fuzz targets: valid streams of
// every codec in the targets' input form, a few of them with damage.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "DecodeMaterial.h"

using namespace corvane::media::test;

namespace {

// Builds one input as the decoder target reads it. A payload's length must fit 16 bits, and a
// configuration must stay within 63 bytes, because the target masks that length with 0x3F and
// replaces a zero length with its own stereo configuration.
Bytes frame(uint8_t control, const std::vector<Bytes> &payloads, const Bytes *config = nullptr) {
    Bytes out{control};
    if (config != nullptr) {
        out.push_back(static_cast<uint8_t>(config->size()));
        out.insert(out.end(), config->begin(), config->end());
    }
    for (const Bytes &p : payloads) {
        // Big-endian: 300 bytes are announced as 0x01 0x2C.
        out.push_back(static_cast<uint8_t>(p.size() >> 8));
        out.push_back(static_cast<uint8_t>(p.size() & 0xFF));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void write(const std::filesystem::path &dir, const std::string &name, const Bytes &b) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root(argv[1]);
    struct V {
        const char *dir;
        AVCodecID id;
    } videos[] = {{"decode_h264", AV_CODEC_ID_H264},
                  {"decode_mpeg4", AV_CODEC_ID_MPEG4},
                  {"decode_jpeg", AV_CODEC_ID_MJPEG},
                  {"decode_mpv", AV_CODEC_ID_MPEG2VIDEO}};
    for (const V &v : videos) {
        EncodedVideo e = encodeVideo({v.id, 48, 32, 4, 2, nullptr, 0, ""});
        // Bit 0x80 asks for the step replay, and 0x84 % 5 = 2 selects the pixel format.
        write(root / v.dir, "stream-rgba-step.bin", frame(0x84, e.payloads));
        // Bit 0x08 makes the owner supply picture memory; 9 % 5 = 4 is the format.
        write(root / v.dir, "stream-yuv-owner-memory.bin", frame(0x09, e.payloads));
        std::vector<Bytes> cut = e.payloads;
        // Cutting before framing keeps the length prefixes true, so only codec data is damaged:
        // 100 bytes become 66.
        for (Bytes &p : cut) p.resize(p.size() * 2 / 3);
        write(root / v.dir, "stream-truncated.bin", frame(0x82, cut));
    }
    EncodedAudio a = encodeAac({44100, 2, 3, false});
    write(root / "decode_aac", "stereo.bin", frame(0x80, a.payloads, &a.config));
    Bytes header{'Q', 'N', 'T', 'i', 'm', 'e', ':', ' ', '1', '.', '2', 0};
    std::vector<Bytes> withHeader;
    for (const Bytes &p : a.payloads) withHeader.push_back(prependDataElement(p, header));
    // Bit 0x10 makes the target require headers, so every payload gets one.
    write(root / "decode_aac", "stereo-headers.bin", frame(0x90, withHeader, &a.config));
    EncodedAudio seven = encodeAac({48000, 7, 2, true});
    // The target announces 44,100 Hz and two channels for any AAC input, so this configuration
    // contradicts it.
    write(root / "decode_aac", "seven-channels.bin", frame(0x00, seven.payloads, &seven.config));
    return 0;
}
