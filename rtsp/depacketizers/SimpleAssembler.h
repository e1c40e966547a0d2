// Formats whose payloads are consecutive pieces of one frame, ended by the
// marker bit, with an optional per-packet header to skip (MPEG-4 visual,
// MPEG-1/2 video).
#pragma once

#include <cstdint>
#include <cstddef>

#include "rtsp/Depacketizer.h"

namespace corvane::rtsp {

class SimpleAssembler final : public Depacketizer {
  public:
    // headerLength returns the bytes to skip, or SIZE_MAX for a malformed
    // payload; null means there is no header.
    using HeaderLength = size_t (*)(const uint8_t *, size_t);
    SimpleAssembler(HeaderLength headerLength, const char *what) : headerLength_(headerLength), what_(what) {}

    void push(const OrderedRtpPacket &p, FrameOutput &out) override;
    void reset() override { open_ = false; }

  private:
    void finish(FrameOutput &out);
    HeaderLength headerLength_;
    const char *what_;
    std::vector<uint8_t> frame_;
    bool open_ = false;
    bool corrupt_ = false;
    int64_t ts_ = 0;
};

}  // namespace corvane::rtsp
