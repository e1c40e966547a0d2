#include "rtsp/depacketizers/SimpleAssembler.h"

namespace corvane::rtsp {

std::vector<size_t> SimpleAssembler::splitPoints(const Format &format, const uint8_t *d, size_t n) {
    std::vector<size_t> points{0};
    bool havePicture = false;
    size_t groupStart = SIZE_MAX;  // first header code after the last picture
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        uint8_t code = d[i + 3];
        if (format.beginsGroup(code) && havePicture) {
            if (groupStart == SIZE_MAX) groupStart = i;
            if (format.isPicture(code)) {
                points.push_back(groupStart);
                groupStart = SIZE_MAX;
            }
        } else if (format.isPicture(code)) {
            havePicture = true;
        } else if (!format.beginsGroup(code)) {
            // Slice or extension data of the current picture: any headers
            // seen since belong to it after all.
            groupStart = SIZE_MAX;
        }
        i += 3;
    }
    return points;
}

void SimpleAssembler::flushPending(FrameOutput &out, int64_t nextTimestamp) {
    if (pending_.empty()) return;
    // Spread the waiting pictures between their packet's timestamp and the
    // next one; with B-frames the next may be earlier: keep the packet's.
    int64_t span = nextTimestamp - pendingTs_;
    int64_t k = static_cast<int64_t>(pending_.size()) + 1;
    for (size_t i = 0; i < pending_.size(); ++i) {
        int64_t ts = span > 0 ? pendingTs_ + span * static_cast<int64_t>(i + 1) / k : pendingTs_;
        emit(out, pending_[i].data(), pending_[i].size(), ts);
    }
    pending_.clear();
}

void SimpleAssembler::finish(FrameOutput &out) {
    flushPending(out, ts_);
    if (corrupt_ || frame_.empty()) {
        dropped(std::string("incomplete ") + format_.what + " frame");
    } else {
        std::vector<size_t> points = splitPoints(format_, frame_.data(), frame_.size());
        points.push_back(frame_.size());
        emit(out, frame_.data(), points[1], ts_);
        for (size_t i = 1; i + 1 < points.size(); ++i)
            pending_.emplace_back(frame_.begin() + static_cast<std::ptrdiff_t>(points[i]),
                                  frame_.begin() + static_cast<std::ptrdiff_t>(points[i + 1]));
        pendingTs_ = ts_;
    }
    open_ = false;
    corrupt_ = false;
    frame_.clear();
}

bool SimpleAssembler::beginsFrame(const uint8_t *d, size_t n) const {
    return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && format_.beginsGroup(d[3]);
}

void SimpleAssembler::depacketize(const OrderedRtpPacket &p, FrameOutput &out) {
    if (open_ && p.timestamp != ts_) {
        // A new timestamp without a marker before it. Without a loss the
        // sender left the marker out and the frame is whole; after a loss
        // its last packets (the marker among them) are what went missing.
        if (p.lossBefore) corrupt_ = true;
        finish(out);
    } else if (open_ && p.lossBefore) {
        corrupt_ = true;
    }
    if (!open_) flushPending(out, p.timestamp);
    const uint8_t *d = p.header.payload;
    size_t n = p.header.payloadSize;
    size_t skip = 0;
    if (format_.headerLength != nullptr) {
        skip = format_.headerLength(d, n);
        if (skip == SIZE_MAX) {
            invalid(std::string("malformed ") + format_.what + " payload header");
            // Its piece of the frame is missing: the frame cannot be whole.
            if (!open_) open(p.timestamp);
            corrupt_ = true;
            if (p.header.marker) finish(out);
            return;
        }
    }
    if (!open_) {
        open(p.timestamp);
        // After a loss a frame is whole only if this packet is its start;
        // otherwise the lost packets were its beginning.
        if (p.lossBefore && !beginsFrame(d + skip, n - skip)) corrupt_ = true;
    }
    if (frame_.size() + (n - skip) > kMaxAssembledFrame) corrupt_ = true;
    if (!corrupt_) frame_.insert(frame_.end(), d + skip, d + n);
    if (p.header.marker) finish(out);
}

}  // namespace corvane::rtsp
