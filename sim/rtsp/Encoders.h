// libavcodec encoders for the streamed media: one video encoder per
// camera timeline (H.264, MPEG-4 part 2, JPEG, MPEG-2 video) and a tone
// generator with an AAC or G.711 mu-law encoder for the audio track. Not
// thread-safe; each instance lives on the RTSP thread.
#pragma once

#include "Scenario.h"
#include "Scene.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace corvane::sim::rtsp {

struct EncodedPicture {
    std::string
        bytes;  // Annex B for H.264 (parameter sets in front of key pictures), else the elementary stream
    bool key = false;
};

class VideoEncoder {
  public:
    // Throws std::runtime_error when the codec is unknown or does not open.
    explicit VideoEncoder(const MediaProfile &profile);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder &) = delete;
    VideoEncoder &operator=(const VideoEncoder &) = delete;

    EncodedPicture encode(const YuvPicture &picture, bool forceKey);

    const std::string &codec() const { return codec_; }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    // H.264: SPS and PPS with start codes; MPEG-4: the configuration
    // headers up to the VOL; empty for the other codecs.
    const std::string &config() const { return config_; }

  private:
    std::string codec_;
    unsigned width_ = 0;
    unsigned height_ = 0;
    std::string config_;
    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int64_t pts_ = 0;
};

// Audio: a quiet 440 Hz tone, so decoders have something to decode.
struct EncodedAudio {
    int64_t firstSample = 0;  // index of its first sample on the encoder's timeline
    std::string bytes;        // one raw AAC access unit or G.711 bytes
};

class AudioEncoder {
  public:
    AudioEncoder(const std::string &codec, unsigned rate, unsigned channels);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder &) = delete;
    AudioEncoder &operator=(const AudioEncoder &) = delete;

    // Encodes the next frameSamples() samples; AAC may hold back its first
    // output (encoder delay), so zero or more units come out.
    std::vector<EncodedAudio> encodeNext();

    bool aac() const { return context_ != nullptr; }
    unsigned rate() const { return rate_; }
    unsigned channels() const { return channels_; }
    unsigned frameSamples() const { return frameSamples_; }
    // AudioSpecificConfig for AAC, empty for G.711.
    const std::string &config() const { return config_; }

  private:
    unsigned rate_;
    unsigned channels_;
    unsigned frameSamples_ = 160;
    std::string config_;
    int64_t nextSample_ = 0;
    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
};

uint8_t linearToMulaw(int16_t sample);

}  // namespace corvane::sim::rtsp
