// JPEG encoding of scene pictures with libavcodec's encoder, and the
// matching decoder that tests use to read pictures back.
#pragma once

#include "Scene.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sim {

class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder &) = delete;
    JpegEncoder &operator=(const JpegEncoder &) = delete;

    // Baseline JFIF bytes (FF D8 ... FF D9); throws std::runtime_error when
    // the encoder fails. quality: libavcodec quantiser scale, 2 (best) to 31.
    std::string encode(const YuvPicture &picture, int quality = 3);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::optional<YuvPicture> decodeJpeg(std::string_view bytes);
std::optional<SceneInfo> decodeStripeFromJpeg(std::string_view bytes);

}  // namespace corvane::sim
