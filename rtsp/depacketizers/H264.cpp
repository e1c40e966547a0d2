// H.264 (RFC 6184): single NAL unit packets, STAP-A/STAP-B aggregates and
// FU-A/FU-B fragments.
//
// Output, the form the video stage consumes:
//  - parameter sets (SPS 7, PPS 8), SEI (6) and other non-picture units each
//    as a frame of their own: the NAL unit without start code;
//  - each picture (all slice units of one access unit) as one frame: the
//    first unit without start code, every further unit preceded by
//    00 00 00 01, so that the stage's own leading start code makes the whole
//    frame an Annex B access unit;
//  - access unit delimiters (9), end of sequence/stream (10, 11) and filler
//    (12) are dropped: they carry nothing the decoder needs.
// A picture is complete at the marker bit or when the timestamp moves on
// without a loss in between; it is dropped when a packet of it was lost
// (also its last ones, seen as a loss right before the next picture), when a
// fragment is missing or inconsistent, or when it does not begin with the
// slice at macroblock 0. The picture after a loss is kept when it begins with
// that slice.
#include <cstring>

#include "rtsp/Depacketizer.h"

namespace corvane::rtsp {

namespace {

bool isVcl(uint8_t type) {
    return type >= 1 && type <= 5;
}

class H264Depacketizer final : public Depacketizer {
  public:
    void depacketize(const OrderedRtpPacket &p, FrameOutput &out) override {
        const uint8_t *d = p.header.payload;
        size_t n = p.header.payloadSize;
        if (fuOpen_ && p.timestamp != fuTs_) {
            // The end of that unit never came.
            fuOpen_ = false;
            if (picOpen_) {
                noteError("fragmented unit left unfinished");
                picCorrupt_ = true;
            } else if (isVcl(fuType_)) {
                dropped("fragmented unit left unfinished");
            }
        }
        if (p.lossBefore) {
            // Whatever was being assembled misses packets: the rest of an
            // open picture (even when this packet starts the next one, the
            // lost packets may have been its last slices) and an open
            // fragment.
            if (fuOpen_ && !picOpen_ && isVcl(fuType_)) markCorrupt(fuTs_);
            if (picOpen_) picCorrupt_ = true;
            fuOpen_ = false;
        }
        if (picOpen_ && p.timestamp != picTs_) finishPicture(out, /*markerSeen=*/false);
        if (n == 0) {
            invalid("empty H.264 payload");
            return;
        }
        uint8_t type = d[0] & 0x1F;
        if (fuOpen_ && type != 28 && type != 29) {
            noteError("fragmented unit interrupted by another packet");
            abandonFragment();
        }
        // Type 0 is what a payload that starts with an Annex B start code
        // looks like; single() splits those.
        if (type <= 23) {
            single(d, n, p.timestamp, out);
        } else if (type == 24 || type == 25) {
            aggregate(d, n, type == 25, p.timestamp, out);
        } else if (type == 28 || type == 29) {
            fragment(d, n, type == 29, p.timestamp, out);
        } else {
            invalid("unsupported H.264 packet type " + std::to_string(type));
        }
        if (p.header.marker && picOpen_ && !fuOpen_) finishPicture(out, true);
    }

    void reset() override {
        picOpen_ = false;
        picCorrupt_ = false;
        fuOpen_ = false;
        pic_.clear();
        fu_.clear();
    }

  private:
    void single(const uint8_t *d, size_t n, int64_t ts, FrameOutput &out) {
        // Some servers put Annex B start codes inside single-unit packets:
        // split at them.
        if (n >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1))) {
            splitAnnexB(d, n, ts, out);
            return;
        }
        if ((d[0] & 0x1F) == 0) {
            invalid("H.264 unit of type 0");
            return;
        }
        nal(d, n, ts, out);
    }

    void splitAnnexB(const uint8_t *d, size_t n, int64_t ts, FrameOutput &out) {
        size_t i = 0, start = std::string::npos;
        while (i + 3 <= n) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                if (start != std::string::npos) {
                    size_t end = i;
                    while (end > start && d[end - 1] == 0) --end;  // trailing zero of a 4-byte code
                    if (end > start) nal(d + start, end - start, ts, out);
                }
                i += 3;
                start = i;
            } else {
                ++i;
            }
        }
        if (start != std::string::npos && start < n) nal(d + start, n - start, ts, out);
    }

    void aggregate(const uint8_t *d, size_t n, bool withDon, int64_t ts, FrameOutput &out) {
        size_t pos = 1 + (withDon ? 2 : 0);
        if (pos > n) {
            invalid("truncated STAP");
            if (picOpen_) picCorrupt_ = true;
            return;
        }
        while (pos + 2 <= n) {
            size_t len = (static_cast<size_t>(d[pos]) << 8) | d[pos + 1];
            pos += 2;
            if (len == 0) continue;
            if (pos + len > n) {
                invalid("STAP unit past the end of the packet");
                if (picOpen_) picCorrupt_ = true;
                return;
            }
            nal(d + pos, len, ts, out);
            pos += len;
        }
    }

    void fragment(const uint8_t *d, size_t n, bool withDon, int64_t ts, FrameOutput &out) {
        size_t hdr = 2 + (withDon ? 2 : 0);
        if (n < 2 || (d[1] & 0x80 && n < hdr)) {
            invalid("truncated FU");
            abandonFragment();
            return;
        }
        bool start = d[1] & 0x80;
        bool end = d[1] & 0x40;
        uint8_t type = d[1] & 0x1F;
        size_t skip = start ? hdr : 2;
        if (n < skip) skip = n;
        if (start) {
            if (fuOpen_) {
                noteError("FU start while another fragment unit was open");
                if (picOpen_) picCorrupt_ = true;
            }
            fu_.clear();
            fu_.push_back(static_cast<uint8_t>((d[0] & 0xE0) | type));
            fuType_ = type;
            fuTs_ = ts;
            fuOpen_ = true;
        } else if (!fuOpen_) {
            // Middle or end of a unit whose start we never saw.
            noteError("FU continuation without its start");
            markCorrupt(ts);
            return;
        } else if (type != fuType_) {
            noteError("NAL type changed between fragments");
            abandonFragment();
            markCorrupt(ts);
            return;
        }
        if (fu_.size() + (n - skip) > kMaxAssembledFrame) {
            noteError("H.264 unit larger than the assembly limit");
            abandonFragment();
            markCorrupt(ts);
            return;
        }
        fu_.insert(fu_.end(), d + skip, d + n);
        if (end) {
            fuOpen_ = false;
            // Both S and E in one fragment is against the RFC but harmless.
            nal(fu_.data(), fu_.size(), ts, out);
        }
    }

    void abandonFragment() {
        if (fuOpen_ && picOpen_) picCorrupt_ = true;
        fuOpen_ = false;
    }

    // The picture at ts cannot be complete any more.
    void markCorrupt(int64_t ts) {
        if (!picOpen_) {
            picOpen_ = true;
            picTs_ = ts;
            pic_.clear();
        }
        picCorrupt_ = true;
    }

    void nal(const uint8_t *d, size_t n, int64_t ts, FrameOutput &out) {
        if (n == 0) return;
        if (d[0] & 0x80) {
            // forbidden_zero_bit: the sender says the unit is damaged.
            noteError("H.264 unit with forbidden bit set");
            if (isVcl(d[0] & 0x1F)) markCorrupt(ts);
            return;
        }
        uint8_t type = d[0] & 0x1F;
        if (type == 0 || type >= 24) {
            // Packet-level types cannot appear inside an aggregate or a
            // fragment; type 0 is unspecified.
            invalid("H.264 unit of type " + std::to_string(type) + " inside a packet");
            return;
        }
        if (type == 9 || type == 10 || type == 11 || type == 12) return;
        if (!isVcl(type)) {
            // Keep decode order: a parameter set or SEI after slices belongs
            // to the next picture.
            if (picOpen_) finishPicture(out, false);
            emit(out, d, n, ts);
            return;
        }
        if (!picOpen_) {
            picOpen_ = true;
            picCorrupt_ = false;
            picTs_ = ts;
            pic_.clear();
            // first_mb_in_slice is ue(v); its first bit is 1 exactly when it
            // is 0. A picture must start with its first slice, otherwise its
            // beginning was lost.
            if (n < 2 || !(d[1] & 0x80)) picCorrupt_ = true;
        } else if (!pic_.empty()) {
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            pic_.insert(pic_.end(), kStart, kStart + 4);
        }
        if (pic_.size() + n > kMaxAssembledFrame) {
            picCorrupt_ = true;
            return;
        }
        if (!picCorrupt_) pic_.insert(pic_.end(), d, d + n);
    }

    void finishPicture(FrameOutput &out, bool markerSeen) {
        if (fuOpen_) {
            // Timestamp moved on inside a fragmented unit.
            picCorrupt_ = true;
            fuOpen_ = false;
        }
        if (picCorrupt_ || pic_.empty()) {
            dropped(markerSeen ? "incomplete H.264 access unit" : "incomplete H.264 access unit (no marker)");
        } else {
            emit(out, pic_.data(), pic_.size(), picTs_);
        }
        picOpen_ = false;
        picCorrupt_ = false;
        pic_.clear();
    }

    std::vector<uint8_t> pic_;
    bool picOpen_ = false;
    bool picCorrupt_ = false;
    int64_t picTs_ = 0;
    std::vector<uint8_t> fu_;
    bool fuOpen_ = false;
    uint8_t fuType_ = 0;
    int64_t fuTs_ = 0;
};

}  // namespace

std::unique_ptr<Depacketizer> makeH264Depacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<H264Depacketizer>();
}

}  // namespace corvane::rtsp
