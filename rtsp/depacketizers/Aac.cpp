// MPEG-4 audio in MPEG4-GENERIC (RFC 3640), AAC-hbr and AAC-lbr modes and
// the generic form: an AU-headers section (sizes and index deltas in bits
// given by the format parameters), an optional auxiliary section, then the
// access units. Several units per packet are emitted one by one, the n-th
// with the timestamp plus n unit durations; a unit larger than one packet
// arrives in fragments that end with the marker bit.
#include "rtsp/Depacketizer.h"
#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

namespace {

// Reads big-endian bit fields, most significant bit first, from a buffer it does not own. The
// limit is in bits, so it can end inside a byte.
class BitReader {
  public:
    BitReader(const uint8_t *d, size_t bits) : d_(d), bits_(bits) {}
    // A read of 0 bits succeeds and yields 0, which lets the caller read absent fields without a
    // special case. A read past the limit fails without moving the position. Reading 13 bits from
    // 10 00 gives 512.
    bool read(unsigned n, uint32_t &v) {
        v = 0;
        if (n > 32 || pos_ + n > bits_) return false;
        for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        return true;
    }

  private:
    const uint8_t *d_;
    size_t bits_;
    size_t pos_ = 0;
};

// The format fields are filled in by makeAacDepacketizer before the first packet. Between packets
// only the fragment state carries over; everything else is worked out anew from each payload.
class AacDepacketizer final : public Depacketizer {
  public:
    // Widths in bits of the AU-header fields; 0 means the field is absent.
    unsigned sizeLength = 0, indexLength = 0, indexDeltaLength = 0, ctsDeltaLength = 0, dtsDeltaLength = 0;
    unsigned auxDataSizeLength = 0, constantSize = 0;
    bool randomAccess = false, streamState = false;
    // Timestamp units between consecutive access units of one packet.
    uint32_t auDuration = 1024;

    void depacketize(const OrderedRtpPacket &p, FrameOutput &out) override {
        const uint8_t *d = p.header.payload;
        size_t n = p.header.payloadSize;
        // A unit's fragments share one timestamp, so a new timestamp or a loss means the open unit
        // cannot be completed. The current packet is still processed afterwards.
        if (fragOpen_ && (p.lossBefore || p.timestamp != fragTs_)) {
            dropped("AAC access unit lost a fragment");
            fragOpen_ = false;
        }
        size_t pos = 0;
        std::vector<uint32_t> sizes;
        bool hasHeaders = sizeLength > 0 || indexLength > 0 || indexDeltaLength > 0;
        if (hasHeaders) {
            if (n < 2) {
                invalid("AAC payload without AU-headers-length");
                return;
            }
            size_t headerBits = (static_cast<size_t>(d[0]) << 8) | d[1];
            pos = 2;
            // The length field counts bits while the section is padded to whole bytes: 20 bits
            // take up 3 bytes.
            size_t headerBytes = (headerBits + 7) / 8;
            if (pos + headerBytes > n) {
                invalid("AAC AU headers past the end of the packet");
                fragOpen_ = false;
                return;
            }
            BitReader br(d + pos, headerBits);
            size_t consumed = 0;
            bool first = true;
            while (true) {
                // One AU-header: size, index (delta after the first), the
                // optional CTS/DTS deltas with their flags, RAP and state.
                unsigned idxBits = first ? indexLength : indexDeltaLength;
                // The fewest bits the next header can take, counting just the flags of the
                // optional deltas. In aac-hbr this is 13 + 3 = 16, so a 32-bit section yields two
                // headers.
                unsigned minBits = sizeLength + idxBits + (ctsDeltaLength ? 1 : 0) +
                                   (dtsDeltaLength ? 1 : 0) + (randomAccess ? 1 : 0) + streamStateLength_;
                // Leftover bits too few for a header end the list. The zero test is needed when
                // only indexLength is set: headers after the first would then need no bits, every
                // read would succeed and the loop would not end.
                if (minBits == 0 || headerBits - consumed < minBits) break;
                uint32_t size = 0, v = 0, flag = 0;
                // Only the size is used later. The other fields are read into v just to move past
                // them, and consumed follows the reader's position as long as the reads succeed.
                bool ok = br.read(sizeLength, size) && br.read(idxBits, v);
                consumed += sizeLength + idxBits;
                if (ok && ctsDeltaLength) {
                    ok = br.read(1, flag);
                    consumed += 1;
                    if (ok && flag) {
                        ok = br.read(ctsDeltaLength, v);
                        consumed += ctsDeltaLength;
                    }
                }
                if (ok && dtsDeltaLength) {
                    ok = br.read(1, flag);
                    consumed += 1;
                    if (ok && flag) {
                        ok = br.read(dtsDeltaLength, v);
                        consumed += dtsDeltaLength;
                    }
                }
                if (ok && randomAccess) {
                    ok = br.read(1, v);
                    consumed += 1;
                }
                if (ok && streamStateLength_) {
                    ok = br.read(streamStateLength_, v);
                    consumed += streamStateLength_;
                }
                if (!ok) break;
                sizes.push_back(sizeLength > 0 ? size : constantSize);
                first = false;
            }
            pos += headerBytes;
        } else if (constantSize > 0) {
            // Only whole units count: 100 bytes with a constant size of 30 give three units, and
            // the last 10 bytes are ignored.
            for (size_t off = 0; off + constantSize <= n; off += constantSize) sizes.push_back(constantSize);
        } else {
            sizes.push_back(static_cast<uint32_t>(n));
        }
        if (auxDataSizeLength > 0) {
            if (pos + 1 > n) {
                invalid("AAC auxiliary section past the end");
                return;
            }
            BitReader br(d + pos, (n - pos) * 8);
            uint32_t auxBits = 0;
            if (!br.read(auxDataSizeLength, auxBits)) {
                invalid("AAC auxiliary section past the end");
                return;
            }
            // The size field and the data it announces are padded together to a byte boundary. An
            // 8-bit field holding 12 makes 20 bits, so pos advances by 3 bytes.
            pos += (auxDataSizeLength + auxBits + 7) / 8;
            if (pos > n) {
                invalid("AAC auxiliary section past the end");
                return;
            }
        }
        if (sizes.empty()) {
            invalid("AAC packet without access units");
            return;
        }
        size_t dataLeft = n - pos;
        // One unit larger than what this packet carries: a fragment.
        if (sizes.size() == 1 && sizes[0] > dataLeft) {
            if (!fragOpen_) {
                fragOpen_ = true;
                fragTs_ = p.timestamp;
                // Each fragment's AU header repeats the size of the whole unit, so the first one
                // fixes the size that later ones must match.
                fragSize_ = sizes[0];
                frag_.clear();
            } else if (fragSize_ != sizes[0]) {
                dropped("AAC fragment sizes disagree");
                fragOpen_ = false;
                return;
            }
            frag_.insert(frag_.end(), d + pos, d + n);
            // A 1000-byte unit sent as 600 and 400 bytes is emitted when the second part arrives.
            // If the first packet of a unit was lost, collection starts in its middle; the marker
            // then finds fewer bytes than announced and the unit is dropped.
            if (frag_.size() >= fragSize_ || p.header.marker) {
                if (frag_.size() == fragSize_)
                    emit(out, frag_.data(), frag_.size(), fragTs_);
                else
                    dropped("AAC fragmented unit has the wrong size");
                fragOpen_ = false;
            }
            return;
        }
        // This packet holds complete units although a fragment with the same timestamp is still
        // open, so the rest of that fragment is not coming.
        if (fragOpen_) {
            dropped("AAC fragment not completed");
            fragOpen_ = false;
        }
        int64_t ts = p.timestamp;
        for (uint32_t size : sizes) {
            // pos does not exceed n here, so the subtraction cannot wrap. Units emitted before a
            // bad size stay emitted.
            if (size > n - pos) {
                invalid("AAC access unit past the end of the packet");
                return;
            }
            // An empty unit is not emitted but still takes up its duration. With timestamp 9000
            // and duration 1024, the third unit gets 11048 whether or not the second was empty.
            if (size > 0) emit(out, d + pos, size, ts);
            pos += size;
            ts += auDuration;
        }
    }

    // Clearing the flag is enough, because frag_ is emptied when the next fragment opens.
    void reset() override { fragOpen_ = false; }

    // Width in bits of the stream state at the end of each AU header; 0 when there is none.
    unsigned streamStateLength_ = 0;

  private:
    std::vector<uint8_t> frag_;
    bool fragOpen_ = false;
    int64_t fragTs_ = 0;
    uint32_t fragSize_ = 0;
};

// Values above 32 fall back to the default just like unparsable ones, because BitReader cannot
// read wider fields.
unsigned fmtpNumber(const SdpMedia &m, const char *key, unsigned dflt) {
    auto v = parseUnsigned(fmtpValue(m, key));
    return v && *v <= 32 ? static_cast<unsigned>(*v) : dflt;
}

}  // namespace

// Builds the depacketizer from the format parameters. A missing or unknown mode leaves the default
// widths at 0, so explicit parameters alone decide. Returns null when the parameters cannot work,
// with the reason in error if the caller passed one.
std::unique_ptr<Depacketizer> makeAacDepacketizer(const SdpMedia &m, std::string *error) {
    auto d = std::make_unique<AacDepacketizer>();
    std::string mode = toLower(fmtpValue(m, "mode"));
    // The modes fix the field widths; explicit parameters override them.
    unsigned dSize = 0, dIndex = 0, dDelta = 0;
    if (mode == "aac-hbr") {
        dSize = 13;
        dIndex = dDelta = 3;
    } else if (mode == "aac-lbr") {
        dSize = 6;
        dIndex = dDelta = 2;
    }
    d->sizeLength = fmtpNumber(m, "sizelength", dSize);
    d->indexLength = fmtpNumber(m, "indexlength", dIndex);
    d->indexDeltaLength = fmtpNumber(m, "indexdeltalength", dDelta);
    d->ctsDeltaLength = fmtpNumber(m, "ctsdeltalength", 0);
    d->dtsDeltaLength = fmtpNumber(m, "dtsdeltalength", 0);
    d->auxDataSizeLength = fmtpNumber(m, "auxiliarydatasizelength", 0);
    d->randomAccess = fmtpNumber(m, "randomaccessindication", 0) != 0;
    d->streamStateLength_ = fmtpNumber(m, "streamstateindication", 0);
    d->streamState = d->streamStateLength_ > 0;
    auto cs = parseUnsigned(fmtpValue(m, "constantsize"));
    d->constantSize = cs && *cs < 65536 ? static_cast<unsigned>(*cs) : 0;
    auto cd = parseUnsigned(fmtpValue(m, "constantduration"));
    // A duration outside 1 to 999999 is ignored and the default of 1024 stays.
    if (cd && *cd > 0 && *cd < 1000000) d->auDuration = static_cast<uint32_t>(*cd);
    // Without either size, each unit listed by a header would get length 0 and nothing would be
    // emitted.
    if (d->sizeLength == 0 && d->constantSize == 0 && (d->indexLength > 0 || d->indexDeltaLength > 0)) {
        if (error != nullptr)
            *error = "MPEG4-GENERIC with AU indices but neither sizeLength nor constantSize";
        return nullptr;
    }
    return d;
}

}  // namespace corvane::rtsp
