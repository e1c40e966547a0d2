// Encoded test material made on the spot with libavcodec's encoders, cut
// into the payloads the decoder stages receive from the network: H.264 as one
// payload per parameter set and per picture (units without leading start
// code, further slices behind 00 00 00 01), MPEG-4, MPEG-2 and motion JPEG as
// one payload per picture, AAC as raw access units with their configuration.
// Every picture is flat: its luma level tells which picture it is, and its
// chroma is grey unless the VideoSpec gives a colour.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace corvane::media::test {

using Bytes = std::vector<uint8_t>;

struct VideoSpec {
    AVCodecID codec = AV_CODEC_ID_H264;
    int width = 96;
    int height = 64;
    int frames = 6;
    int gop = 3;  // pictures from one key picture to the next
    // Luma level of picture i (0..255 in the encoder's range).
    std::function<int(int)> level;
    int firstIndex = 0;      // index of the first picture (its level)
    std::string x264Params;  // extra options for H.264
    // B-pictures between references (H.264 only): payloads then come in
    // decode order, and `picture` gives each one's presentation index.
    int bFrames = 0;
    // Chroma of every picture (Cb, Cr in the encoder's range); 128 is grey.
    int cb = 128;
    int cr = 128;
    // Sample aspect ratio written into the stream; 0:1 writes none.
    int sarNum = 0;
    int sarDen = 1;
};

struct EncodedVideo {
    std::vector<Bytes> payloads;
    // Per payload: the picture index it carries, or -1 (parameter sets, SEI).
    std::vector<int> picture;
    // Per payload: whether it starts a key picture.
    std::vector<bool> key;
    std::string codecName;  // as the stream description names it
};

// Default level of picture i: distinct, well inside studio range.
int defaultLevel(int i);

EncodedVideo encodeVideo(const VideoSpec &spec);

// Splits an Annex B byte stream into its units (start codes removed).
std::vector<Bytes> splitAnnexB(const uint8_t *data, size_t len);

struct AudioSpec {
    int sampleRate = 44100;
    int channels = 2;
    int frames = 8;
    bool forcePce = false;  // describe the channels in a program config element
};

struct EncodedAudio {
    std::vector<Bytes> payloads;  // raw access units
    Bytes config;                 // AudioSpecificConfig
    int frameSamples = 0;         // samples per channel in one access unit
};

EncodedAudio encodeAac(const AudioSpec &spec);

// A data stream element in front of a raw AAC block, carrying `text` (at
// most 255 bytes); the result is still one valid raw block.
Bytes prependDataElement(const Bytes &rawBlock, const Bytes &text);

}  // namespace corvane::media::test
