#include "rtsp/depacketizers/SimpleAssembler.h"

namespace corvane::rtsp {

void SimpleAssembler::finish(FrameOutput &out) {
    if (corrupt_ || frame_.empty())
        dropped(std::string("incomplete ") + what_ + " frame");
    else
        emit(out, frame_.data(), frame_.size(), ts_);
    open_ = false;
    corrupt_ = false;
    frame_.clear();
}

void SimpleAssembler::push(const OrderedRtpPacket &p, FrameOutput &out) {
    // A new timestamp without a marker before it: the sender left the marker
    // out; the frame is whole unless a packet went missing.
    if (open_ && p.timestamp != ts_) finish(out);
    if (p.lossBefore) {
        if (open_)
            corrupt_ = true;
        else {
            // The lost packets may have started this very frame.
            open_ = true;
            corrupt_ = true;
            ts_ = p.timestamp;
            frame_.clear();
        }
    }
    const uint8_t *d = p.header.payload;
    size_t n = p.header.payloadSize;
    size_t skip = 0;
    if (headerLength_ != nullptr) {
        skip = headerLength_(d, n);
        if (skip == SIZE_MAX) {
            invalid(std::string("malformed ") + what_ + " payload header");
            if (open_) corrupt_ = true;
            if (p.header.marker && open_) finish(out);
            return;
        }
    }
    if (!open_) {
        open_ = true;
        corrupt_ = false;
        ts_ = p.timestamp;
        frame_.clear();
    }
    if (frame_.size() + (n - skip) > kMaxAssembledFrame) corrupt_ = true;
    if (!corrupt_) frame_.insert(frame_.end(), d + skip, d + n);
    if (p.header.marker) finish(out);
}

}  // namespace corvane::rtsp
