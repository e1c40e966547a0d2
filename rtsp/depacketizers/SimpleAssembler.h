// Formats whose payloads are consecutive pieces of a frame, ended by the
// marker bit, with an optional per-packet header to skip (MPEG-4 visual,
// MPEG-1/2 video).
//
// Some payloaders put several whole pictures into one packet (policy
// "split aggregated pictures"): the assembled bytes are cut before each
// start code that begins a new picture group (headers followed by a
// picture). The first picture keeps the packet's timestamp; the others get
// timestamps spread evenly up to the next frame's timestamp, so they are
// emitted when that arrives.
//
// Loss: the frame a loss interrupts is dropped, also when the packet after
// the loss already carries the next timestamp (the lost ones were its end).
// The frame after a loss is kept when its first packet begins with such a
// start code, since then its beginning arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rtsp/Depacketizer.h"

namespace corvane::rtsp {

class SimpleAssembler final : public Depacketizer {
  public:
    struct Format {
        const char *what;
        // Bytes to skip at the start of each payload, or SIZE_MAX for a
        // malformed payload; null when there is no header.
        size_t (*headerLength)(const uint8_t *, size_t);
        // For the start code value after 00 00 01: may it begin a new
        // picture group, and is it a picture itself?
        bool (*beginsGroup)(uint8_t code);
        bool (*isPicture)(uint8_t code);
    };
    explicit SimpleAssembler(const Format &format) : format_(format) {}

    void depacketize(const OrderedRtpPacket &p, FrameOutput &out) override;
    void reset() override {
        open_ = false;
        pending_.clear();
    }

    // Offsets at which the data splits into picture groups (always 0 first).
    static std::vector<size_t> splitPoints(const Format &format, const uint8_t *d, size_t n);

  private:
    void open(int64_t timestamp) {
        open_ = true;
        corrupt_ = false;
        ts_ = timestamp;
        frame_.clear();
    }
    // Does this elementary stream data start a frame (a start code that
    // begins a picture group)?
    bool beginsFrame(const uint8_t *d, size_t n) const;
    void finish(FrameOutput &out);
    void flushPending(FrameOutput &out, int64_t nextTimestamp);

    Format format_;
    std::vector<uint8_t> frame_;
    bool open_ = false;
    bool corrupt_ = false;
    int64_t ts_ = 0;
    // Pictures after the first of an aggregated packet, waiting for the next
    // timestamp.
    std::vector<std::vector<uint8_t>> pending_;
    int64_t pendingTs_ = 0;
};

}  // namespace corvane::rtsp
