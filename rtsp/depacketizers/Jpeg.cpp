// JPEG (RFC 2435). Each frame travels as fragments of the entropy-coded scan
// behind an 8-byte main header (plus restart and quantisation headers); the
// JPEG headers are rebuilt as the RFC's Appendix A does: SOI, the two
// quantisation tables, a restart interval when present, SOF0, the four
// standard Huffman tables, SOS. The payload after the scan (for instance a
// trailing comment segment) is kept; the end marker is added only when the
// payload does not already end with one.
#include <array>
#include <cstring>
#include <map>

#include "rtsp/Depacketizer.h"
#include "rtsp/depacketizers/JpegHeaders.h"

namespace corvane::rtsp {

namespace {

// Holds one frame at a time. The fragment at offset 0 opens it by writing the rebuilt headers into
// frame_, later fragments append scan data, and the marker bit emits it.
class JpegDepacketizer final : public Depacketizer {
  public:
    void depacketize(const OrderedRtpPacket &p, FrameOutput &out) override {
        const uint8_t *d = p.header.payload;
        size_t n = p.header.payloadSize;
        // This also applies when the packet begins a new frame. Processing goes on: offset 0 opens
        // the next frame, while another offset is skipped because nothing is open.
        if (open_ && (p.timestamp != ts_ || p.lossBefore)) {
            dropped(p.lossBefore ? "JPEG frame lost a fragment" : "JPEG frame without marker");
            open_ = false;
        }
        if (n < 8) {
            invalid("JPEG payload shorter than its main header");
            abandon();
            return;
        }
        uint32_t offset = (static_cast<uint32_t>(d[1]) << 16) | (d[2] << 8) | d[3];
        uint8_t type = d[4];
        uint8_t q = d[5];
        // Dimensions travel in units of 8 pixels: 80 stands for 640, and the largest possible size
        // is 2040.
        unsigned width = d[6] * 8u, height = d[7] * 8u;
        size_t pos = 8;
        uint16_t dri = 0;
        // Types 64 to 127 carry the restart header in every fragment, so it must be skipped even
        // where dri is not used. Only its first two bytes, the interval, are kept.
        if (type >= 64 && type <= 127) {
            if (n < pos + 4) {
                invalid("JPEG restart marker header past the end");
                abandon();
                return;
            }
            dri = static_cast<uint16_t>((d[pos] << 8) | d[pos + 1]);
            pos += 4;
        }
        if (offset == 0) {
            if (open_) {
                dropped("JPEG frame restarted before its end");
                open_ = false;
            }
            // The low six bits select the sampling layout, and only 0 and 1 can be rebuilt. With
            // the restart range this admits types 0, 1, 64 and 65.
            if ((type & 0x3F) > 1 || type > 127) {
                invalid("unsupported JPEG type " + std::to_string(type));
                abandon();
                return;
            }
            if (width == 0 || height == 0 || q == 0 || (q >= 100 && q < 128)) {
                invalid("JPEG header with zero size or reserved Q");
                abandon();
                return;
            }
            std::array<uint8_t, 128> lq{}, cq{};
            unsigned precision = 0;
            // From 128 up, Q identifies tables sent in the stream; below 100 it is a quality
            // factor from which the tables are computed.
            if (q >= 128) {
                if (n < pos + 4) {
                    invalid("JPEG quantisation header past the end");
                    abandon();
                    return;
                }
                precision = d[pos + 1];
                size_t len = (static_cast<size_t>(d[pos + 2]) << 8) | d[pos + 3];
                pos += 4;
                if (n < pos + len) {
                    invalid("JPEG quantisation tables past the end");
                    abandon();
                    return;
                }
                if (len == 0) {
                    // Tables for this Q were sent earlier.
                    auto it = tableCache_.find(q);
                    if (it == tableCache_.end()) {
                        invalid("JPEG without quantisation tables and none cached for this Q");
                        abandon();
                        return;
                    }
                    lq = it->second.lq;
                    cq = it->second.cq;
                    precision = it->second.precision;
                } else {
                    // Bit 0 of precision makes the first table 16 bits wide and bit 1 the second,
                    // doubling 64 bytes to 128.
                    size_t lqLen = (precision & 1) ? 128 : 64;
                    size_t cqLen = (precision & 2) ? 128 : 64;
                    if (len < lqLen) {
                        invalid("JPEG quantisation table too short");
                        abandon();
                        return;
                    }
                    std::memcpy(lq.data(), d + pos, lqLen);
                    if (len >= lqLen + cqLen) {
                        std::memcpy(cq.data(), d + pos + lqLen, cqLen);
                    } else {
                        // One table for all components.
                        std::memcpy(cq.data(), d + pos, lqLen);
                        // The chroma table is now a copy of the luma table, so its width bit must
                        // match. With precision 1 and 128 bytes sent, 192 would be needed for two
                        // tables; the one table is shared and precision becomes 3.
                        precision = (precision & 1) ? 3 : 0;
                    }
                    // Q 255 means tables that may change with each frame, so they are not
                    // remembered. A packet with Q 255 and no tables is therefore rejected above.
                    if (q != 255) tableCache_[q] = Tables{lq, cq, precision};
                    pos += len;
                }
            } else {
                makeScaledTables(q, lq.data(), cq.data());
            }
            frame_.clear();
            appendJpegHeaders(frame_, type & 0x3F, width, height, lq.data(), cq.data(), precision, dri);
            headerLen_ = frame_.size();
            open_ = true;
            ts_ = p.timestamp;
        } else if (!open_) {
            // The first fragment was lost; wait for the next frame.
            return;
        }
        // Offsets count scan bytes only, so the rebuilt headers are subtracted. After a first
        // fragment of 1400 bytes the next must have offset 1400; a gap, repeat or reordering
        // abandons the frame.
        if (frame_.size() - headerLen_ != offset) {
            noteError("JPEG fragment offset does not follow the previous fragment");
            abandon();
            return;
        }
        if (frame_.size() + (n - pos) > kMaxAssembledFrame) {
            noteError("JPEG frame larger than the assembly limit");
            abandon();
            return;
        }
        frame_.insert(frame_.end(), d + pos, d + n);
        if (p.header.marker) {
            size_t sz = frame_.size();
            // The size test makes sure that the two bytes compared come from the payload and not
            // from the rebuilt headers.
            if (sz < headerLen_ + 2 || frame_[sz - 2] != 0xFF || frame_[sz - 1] != 0xD9) {
                frame_.push_back(0xFF);
                frame_.push_back(0xD9);
            }
            emit(out, frame_.data(), frame_.size(), ts_);
            open_ = false;
        }
    }

    // The cached tables are kept, so a sender that does not repeat them can still be decoded after
    // a reset.
    void reset() override { open_ = false; }

  private:
    // Counts a drop only if a frame was open, so a rejected first fragment adds none here.
    void abandon() {
        if (open_) ++stats_.framesDropped;
        open_ = false;
    }
    struct Tables {
        std::array<uint8_t, 128> lq, cq;
        unsigned precision;
    };
    std::vector<uint8_t> frame_;
    // Length of the rebuilt headers at the front of frame_.
    size_t headerLen_ = 0;
    bool open_ = false;
    int64_t ts_ = 0;
    // Last tables received for each Q from 128 to 254, used when a packet announces a table length
    // of 0.
    std::map<uint8_t, Tables> tableCache_;
};

}  // namespace

std::unique_ptr<Depacketizer> makeJpegDepacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<JpegDepacketizer>();
}

}  // namespace corvane::rtsp
