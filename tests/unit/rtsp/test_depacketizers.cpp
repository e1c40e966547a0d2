// Depacketizers, each fed hand-built packets in sequence order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtsp/Depacketizer.h"
#include "rtsp/depacketizers/JpegHeaders.h"

using namespace corvane::rtsp;

namespace {

using Bytes = std::vector<uint8_t>;

// Collects what a depacketizer emits. The bytes are copied, so a test can compare frames after
// further pushes; frames and ts grow together, and index i in both belongs to the same frame.
struct Out : FrameOutput {
    std::vector<Bytes> frames;
    std::vector<int64_t> ts;
    void frame(const uint8_t *d, size_t n, int64_t t) override {
        frames.emplace_back(d, d + n);
        ts.push_back(t);
    }
};

// Wraps raw payload bytes as ordered packets and hands them to the depacketizer under test, whose
// output lands in out. One Feeder stands for one stream, and state such as a half-built picture
// carries over from push to push.
struct Feeder {
    std::unique_ptr<Depacketizer> d;
    Out out;
    uint64_t seq = 100;
    void push(const Bytes &payload, int64_t ts, bool marker, bool lossBefore = false) {
        OrderedRtpPacket p;
        // Points into the caller's vector without a copy. Tests mostly pass temporaries that die
        // when the push statement ends, so a depacketizer has to copy whatever it keeps for a
        // later packet.
        p.header.payload = payload.data();
        p.header.payloadSize = payload.size();
        p.header.marker = marker;
        p.timestamp = ts;
        p.extSeq = seq++;
        p.lossBefore = lossBefore;
        if (lossBefore) ++p.extSeq;
        d->push(p, out);
    }
};

// Builds a Feeder by codec name through the same factory that rejects unknown codecs. The clock
// rate is 90000 for audio as well, so expected timestamps in the tests are plain RTP ticks.
Feeder make(const std::string &codec, std::map<std::string, std::string> fmtp = {}) {
    SdpMedia m;
    m.codecName = codec;
    m.clockRate_hz = 90000;
    m.fmtp = std::move(fmtp);
    Feeder f;
    std::string error;
    f.d = createDepacketizer(m, &error);
    EXPECT_TRUE(f.d) << error;
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The low five bits of the first byte give the unit type: 0x67 & 0x1F is 7, a sequence parameter
// set, and 0x68 gives 8, a picture parameter set.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
// IDR slice at macroblock 0 (first bit of the slice header set), and a
// second slice of the same picture further in.
const Bytes kIdr0 = {0x65, 0x88, 0x11, 0x22, 0x33, 0x44, 0x55};
// The second byte, 0x41, has its top bit clear, so this slice does not start at macroblock 0 and
// cannot open a picture. In kP0 below, 0x9a has that bit set, so that slice is a picture of its
// own.
const Bytes kIdr1 = {0x65, 0x41, 0x66, 0x77};
const Bytes kP0 = {0x41, 0x9a, 0x01, 0x02};
// Expected between the units of one access unit; the first unit of an emitted frame has none in
// front.
const Bytes kStart = {0, 0, 0, 1};

// Makes one FU-A fragment from nal[from, to). The unit's header byte is not sent but split over
// the two bytes in front, so a first fragment starts at 1, not 0. For kIdr0 (0x65) the first byte
// is 0x60 | 28 = 0x7C, and the second is 0x85 with the start bit and 0x45 with the end bit.
Bytes fu(const Bytes &nal, size_t from, size_t to, bool s, bool e) {
    Bytes p = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
               static_cast<uint8_t>((s ? 0x80 : 0) | (e ? 0x40 : 0) | (nal[0] & 0x1F))};
    p.insert(p.end(), nal.begin() + static_cast<long>(from), nal.begin() + static_cast<long>(to));
    return p;
}

// Packs several units into one packet of type 24, each behind its size as a 16-bit big-endian
// number: {0x09, 0xF0} becomes 00 02 09 F0.
Bytes stapA(std::initializer_list<Bytes> nals) {
    Bytes p = {24};
    for (const Bytes &n : nals) {
        p.push_back(static_cast<uint8_t>(n.size() >> 8));
        p.push_back(static_cast<uint8_t>(n.size()));
        p.insert(p.end(), n.begin(), n.end());
    }
    return p;
}

}  // namespace

// Covers the regular path: single units, a unit in three fragments, a second slice that ends the
// picture with the marker, and an aggregation packet.
TEST(H264, ParameterSetsAloneAndPicturesAsAccessUnits) {
    Feeder f = make("H264");
    f.push(kSps, 0, false);
    f.push(kPps, 0, true);  // marker on a parameter set: no picture follows from it
    // The fragments cover bytes 1 to 7 of kIdr0 without gaps; byte 0 has to be rebuilt from the
    // two FU bytes.
    f.push(fu(kIdr0, 1, 3, true, false), 0, false);
    f.push(fu(kIdr0, 3, 5, false, false), 0, false);
    f.push(fu(kIdr0, 5, 7, false, true), 0, false);
    f.push(kIdr1, 0, true);
    f.push(stapA({{0x09, 0xF0}, kP0}), 3000, true);  // access unit delimiter is dropped
    // Seven packets give four frames: the two parameter sets on their own, the picture of two
    // slices, and the P picture without its delimiter.
    ASSERT_EQ(f.out.frames.size(), 4u);
    EXPECT_EQ(f.out.frames[0], kSps);
    EXPECT_EQ(f.out.frames[1], kPps);
    EXPECT_EQ(f.out.frames[2], cat({kIdr0, kStart, kIdr1}));
    EXPECT_EQ(f.out.frames[3], kP0);
    EXPECT_EQ(f.out.ts[3], 3000);
}

// Feeds a damaged picture at timestamp 0 and then a whole one at 3000. The damaged one must not
// come out in part, and the whole one must not suffer from what the first left behind.
TEST(H264, DamagedAccessUnitsAreDroppedAndTheNextOneIsWhole) {
    struct Case {
        const char *name;
        std::function<void(Feeder &)> damage;  // feeds a damaged picture at ts 0
        bool lossBeforeNext = false;           // its last packets were lost
    };
    // In "last slice lost" the picture holds one complete slice and lacks its marker. A new
    // timestamp alone would complete such a picture, so the loss flag on the next packet is what
    // tells that something is missing. Without lossBeforeNext, the other rows must be recognised
    // as damaged from their own packets.
    const std::vector<Case> cases = {
        {"lost middle fragment",
         [](Feeder &f) {
             f.push(fu(kIdr0, 1, 3, true, false), 0, false);
             f.push(fu(kIdr0, 5, 7, false, true), 0, true, /*lossBefore=*/true);
         }},
        {"fragment without start", [](Feeder &f) { f.push(fu(kIdr0, 3, 7, false, true), 0, true); }},
        {"unit type changes between fragments",
         [](Feeder &f) {
             // The start fragment is of type 5 and the end fragment of type 1, so joining them
             // would mix two units although no loss is flagged.
             f.push(fu(kIdr0, 1, 3, true, false), 0, false);
             f.push(fu(kP0, 1, 4, false, true), 0, true);
         }},
        {"first slice lost, second arrives", [](Feeder &f) { f.push(kIdr1, 0, true); }},
        {"marker packet lost, timestamp moves on",
         [](Feeder &f) { f.push(fu(kIdr0, 1, 3, true, false), 0, false); }},
        {"STAP length past the end",
         [](Feeder &f) {
             // The size field says 50 while two bytes follow, so reading by the size would run
             // past the payload.
             f.push(Bytes{24, 0, 50, 0x65, 0x88}, 0, true);
         }},
        {"last slice lost, next picture follows", [](Feeder &f) { f.push(kIdr0, 0, false); }, true},
        {"last fragment lost, next picture follows",
         [](Feeder &f) {
             // The parameter set is emitted before the damage happens, which is the case the count
             // taken in the loop below allows for.
             f.push(kSps, 0, false);
             f.push(fu(kIdr0, 1, 3, true, false), 0, false);
             f.push(fu(kIdr0, 3, 5, false, false), 0, false);
         },
         true},
        {"second slice's fragments lost up to the next picture",
         [](Feeder &f) {
             f.push(kIdr0, 0, false);
             f.push(fu(kIdr1, 1, 2, true, false), 0, false);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f = make("H264");
        c.damage(f);
        size_t before = f.out.frames.size();  // parameter sets come out on their own
        // kP0 starts at macroblock 0, so it stays usable even with the loss flag set: the gap
        // belongs to the picture before it.
        f.push(kP0, 3000, true, c.lossBeforeNext);
        f.out.frames.erase(f.out.frames.begin(), f.out.frames.begin() + static_cast<long>(before));
        f.out.ts.erase(f.out.ts.begin(), f.out.ts.begin() + static_cast<long>(before));
        ASSERT_EQ(f.out.frames.size(), 1u);
        EXPECT_EQ(f.out.frames[0], kP0);
        EXPECT_EQ(f.out.ts[0], 3000);
        // Damage is counted as a dropped frame or as an invalid packet depending on where it is
        // noticed, so the sum is what holds for all rows.
        EXPECT_GE(f.d->stats().framesDropped + f.d->stats().packetsInvalid, 1u);
        if (c.lossBeforeNext) {
            // The unfinished picture must be counted once, and the whole picture that carries the
            // loss flag not at all.
            EXPECT_EQ(f.d->stats().framesDropped, 1u);
        }
    }
}

// Checks deviations that must be tolerated, with nothing lost: a fragment that is both first and
// last, start codes inside a packet, and a missing marker.
TEST(H264, ServerQuirksStillGiveWholePictures) {
    Feeder f = make("H264");
    // Start and end bit in one fragment.
    f.push(fu(kIdr0, 1, 7, true, true), 0, true);
    // Annex B start codes inside a single-unit packet.
    f.push(cat({kStart, kSps, {0, 0, 1}, kPps}), 3000, false);
    // No marker at all: the next timestamp completes the picture.
    f.push(kP0, 3000, false);
    // The new timestamp releases the picture of the previous packet, and its own marker then
    // releases this one, so a single push yields two frames.
    f.push(kP0, 6000, true);
    ASSERT_EQ(f.out.frames.size(), 5u);
    EXPECT_EQ(f.out.frames[0], kIdr0);
    EXPECT_EQ(f.out.frames[1], kSps);
    EXPECT_EQ(f.out.frames[2], kPps);
    EXPECT_EQ(f.out.frames[3], kP0);
    // The released picture keeps its own timestamp, not the 6000 of the packet that completed it.
    EXPECT_EQ(f.out.ts[3], 3000);
    EXPECT_EQ(f.out.frames[4], kP0);
}

// Uses AU headers of 16 bits, 13 for the size and 3 for the index, so a size appears shifted left
// by three. In front of them stands their total length in bits.
TEST(Aac, SeveralUnitsPerPacketAndFragmentedUnits) {
    Feeder f =
        make("MPEG4-GENERIC",
             {{"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"}, {"indexdeltalength", "3"}});
    // Two AU headers (16 bits each): sizes 3 and 2.
    f.push(Bytes{0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 'a', 'b', 'c', 'd', 'e'}, 1000, true);
    // The packet starts with 0x0020, which is 32 bits or two headers. 0x0018 >> 3 is 3 and 0x0010
    // >> 3 is 2, so "abcde" splits after the third byte.
    ASSERT_EQ(f.out.frames.size(), 2u);
    EXPECT_EQ(f.out.frames[0], (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(f.out.frames[1], (Bytes{'d', 'e'}));
    // Units in one packet share its RTP timestamp, so the later one is moved on by the 1024
    // samples of an AAC frame.
    EXPECT_EQ(f.out.ts[1] - f.out.ts[0], 1024);
    // One unit of 5 bytes in two fragments.
    f.push(Bytes{0x00, 0x10, 0x00, 0x28, 'v', 'w', 'x'}, 5000, false);
    // Both fragments announce the full size, 0x0028 >> 3 = 5, rather than their own. The unit is
    // complete once 3 + 2 bytes have arrived.
    f.push(Bytes{0x00, 0x10, 0x00, 0x28, 'y', 'z'}, 5000, true);
    ASSERT_EQ(f.out.frames.size(), 3u);
    EXPECT_EQ(f.out.frames[2], (Bytes{'v', 'w', 'x', 'y', 'z'}));
    // A lost fragment drops the unit; a header past the end is rejected and
    // the next packet is fine.
    f.push(Bytes{0x00, 0x10, 0x00, 0x28, 'v', 'w', 'x'}, 9000, false);
    f.push(Bytes{0x00, 0x10, 0x00, 0x28, 'y', 'z'}, 9000, true, true);
    // Announces 0x00F0 = 240 bits of headers, 30 bytes, with one byte left in the packet.
    f.push(Bytes{0x00, 0xF0, 0x00}, 10000, true);
    f.push(Bytes{0x00, 0x10, 0x00, 0x08, 'q'}, 11000, true);
    ASSERT_EQ(f.out.frames.size(), 4u);
    EXPECT_EQ(f.out.frames[3], (Bytes{'q'}));
    // Counts the packet with the impossible header length; the unit dropped for a lost fragment
    // does not count as an invalid packet.
    EXPECT_EQ(f.d->stats().packetsInvalid, 1u);
}

namespace {

// Writes the 8-byte JPEG payload header and appends extra, for restart and quantization table
// headers, and then scan data. The offset takes 24 bits and counts scan bytes, not extra. Width
// and height are sent in units of 8 pixels: 8 * 8 = 64 and 6 * 8 = 48.
Bytes jpegPacket(uint32_t offset, uint8_t type, uint8_t q, const Bytes &extra, const Bytes &data) {
    Bytes p = {0,
               static_cast<uint8_t>(offset >> 16),
               static_cast<uint8_t>(offset >> 8),
               static_cast<uint8_t>(offset),
               type,
               q,
               8,
               6};  // 64 x 48
    p.insert(p.end(), extra.begin(), extra.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Gives the position of the first match, or npos when there is none.
size_t find(const Bytes &hay, const Bytes &needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

}  // namespace

// The payload carries scan data without the JPEG headers, so the depacketizer has to write them
// from type, Q and size. The test looks for the segments in the result instead of comparing a
// whole header.
TEST(Jpeg, HeadersAreRebuiltAndTheScanKeptWithWhatFollowsIt) {
    Feeder f = make("JPEG");
    f.push(jpegPacket(0, 1, 50, {}, {1, 2, 3}), 0, false);
    // Offset 3 is the number of scan bytes in the first packet; the two fragments must join
    // without a gap.
    f.push(jpegPacket(3, 1, 50, {}, {4, 5}), 0, true);
    ASSERT_EQ(f.out.frames.size(), 1u);
    // A reference into the frame list, to be used before the next push: a further frame may move
    // the elements.
    const Bytes &j = f.out.frames[0];
    EXPECT_EQ(Bytes(j.begin(), j.begin() + 2), (Bytes{0xFF, 0xD8}));
    // Q 50 uses the standard tables unscaled: the first luma entries in
    // zig-zag order are 16 11 12 14.
    size_t dqt = find(j, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    ASSERT_NE(dqt, std::string::npos);
    // The 5 bytes skipped are the marker, the length and the table id. The length 0x43 is 67:
    // itself 2, the id 1 and the 64 entries.
    EXPECT_EQ(Bytes(j.begin() + static_cast<long>(dqt) + 5, j.begin() + static_cast<long>(dqt) + 9),
              (Bytes{16, 11, 12, 14}));
    // SOF0 with 48 x 64 and 4:2:0 luma sampling.
    EXPECT_NE(find(j, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 48, 0x00, 64, 0x03, 0x00, 0x22}),
              std::string::npos);
    EXPECT_EQ(find(j, {0xFF, 0xDD}), std::string::npos);  // no restart interval
    // The scan follows SOS directly, then the added end marker.
    EXPECT_EQ(Bytes(j.end() - 7, j.end()), (Bytes{1, 2, 3, 4, 5, 0xFF, 0xD9}));

    // A payload that ends with a comment and its own end marker keeps both
    // and gets no second end marker.
    Bytes tail = {9, 9, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i', 0xFF, 0xD9};
    f.push(jpegPacket(0, 1, 50, {}, tail), 3000, true);
    ASSERT_EQ(f.out.frames.size(), 2u);
    EXPECT_EQ(Bytes(f.out.frames[1].end() - static_cast<long>(tail.size()), f.out.frames[1].end()), tail);
}

// Type 65 is type 1 with a restart header, and a Q of 200 announces tables in the packet. Both
// headers go in front of the scan, the restart header first.
TEST(Jpeg, InBandTablesRestartIntervalsCachedTablesAndLoss) {
    Feeder f = make("JPEG");
    // Holds 1 to 128 so that no value repeats: the luma half is 1 to 64 and the chroma half 65 to
    // 128, and swapped or shifted halves are noticed.
    Bytes tables(128);
    for (size_t i = 0; i < 128; ++i) tables[i] = static_cast<uint8_t>(i + 1);
    // The table header ends in the length 128, two tables of 64 bytes.
    Bytes quant = cat({{0, 0, 0, 128}, tables});
    Bytes restart = {0x00, 0x10, 0xFF, 0xFF};  // interval 16
    f.push(jpegPacket(0, 65, 200, cat({restart, quant}), {7, 7}), 0, true);
    ASSERT_EQ(f.out.frames.size(), 1u);
    // A copy, unlike in the test before, because it is still compared after the next push has
    // added a frame.
    const Bytes j = f.out.frames[0];
    EXPECT_NE(find(j, cat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, Bytes(tables.begin(), tables.begin() + 64)})),
              std::string::npos);
    EXPECT_NE(find(j, cat({{0xFF, 0xDB, 0x00, 0x43, 0x01}, Bytes(tables.begin() + 64, tables.end())})),
              std::string::npos);
    EXPECT_NE(find(j, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10}), std::string::npos);

    // Same Q later without tables: the cached ones are used.
    f.push(jpegPacket(0, 65, 200, cat({restart, {0, 0, 0, 0}}), {8}), 3000, true);
    ASSERT_EQ(f.out.frames.size(), 2u);
    // The frames differ in their scans, so their ends are cut off first: one scan byte and the
    // 2-byte end marker here, two scan bytes and the end marker in the first frame.
    EXPECT_EQ(Bytes(f.out.frames[1].begin(), f.out.frames[1].end() - 3),
              Bytes(j.begin(), j.end() - 4));  // identical headers

    // A lost fragment drops the frame; a fragment with a wrong offset too.
    f.push(jpegPacket(0, 1, 50, {}, {1, 2}), 6000, false);
    f.push(jpegPacket(4, 1, 50, {}, {3}), 6000, true, true);
    f.push(jpegPacket(0, 1, 50, {}, {1, 2}), 9000, false);
    // No loss is flagged, but two bytes have arrived and this fragment claims offset 5, so the
    // offset alone must reveal the hole.
    f.push(jpegPacket(5, 1, 50, {}, {3}), 9000, true);
    f.push(jpegPacket(0, 1, 50, {}, {1}), 12000, true);
    // Two frames from before plus the whole one at 12000; neither of the damaged ones came out.
    EXPECT_EQ(f.out.frames.size(), 3u);
    EXPECT_EQ(f.d->stats().framesDropped, 2u);
}

// Checks the built-in Huffman tables for consistency and the scaled quantization tables at both
// ends of the Q range.
TEST(Jpeg, StandardTablesAreComplete) {
    // Each AC table holds every (run, size) pair once, plus EOB and ZRL.
    std::set<uint8_t> all = {0x00, 0xF0};
    // Adds 16 * 10 = 160 pairs to the two special symbols above, which have size 0 and are not
    // reached by the inner loop: 162 in total.
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size) all.insert(static_cast<uint8_t>(run << 4 | size));
    for (int id = 0; id < 2; ++id) {
        HuffmanTable t = standardHuffmanTable(1, id);
        unsigned counted = 0;
        for (int i = 0; i < 16; ++i) counted += t.codeLengths[i];
        // The 16 code length counts must add up to the number of symbols, or a decoder would
        // assign codes to the wrong ones.
        EXPECT_EQ(counted, t.numSymbols);
        EXPECT_EQ(std::set<uint8_t>(t.symbols, t.symbols + t.numSymbols), all);
        HuffmanTable dc = standardHuffmanTable(0, id);
        counted = 0;
        for (int i = 0; i < 16; ++i) counted += dc.codeLengths[i];
        // A DC symbol is a size category from 0 to 11, hence 12.
        EXPECT_EQ(counted, 12u);
    }
    // Scaling: Q 1 clamps to 255 where the tables are large, Q 99 to 1.
    uint8_t lq[64], cq[64];
    makeScaledTables(99, lq, cq);
    // With the usual scaling Q 99 means 2 percent, and 16 * 2 / 100 rounds to 0. A quantizer of 0
    // is not valid, so the result is raised to 1.
    EXPECT_EQ(lq[0], 1);
    makeScaledTables(1, lq, cq);
    EXPECT_EQ(cq[63], 255);
}

// Covers packets that hold more than one picture and the headers that MPEG-2 video puts in front
// of its data.
TEST(MpegVideo, PicturesSharingAPacketAreSplitWithSpreadTimestamps) {
    // MPEG-4: a packet with a VOP, then a packet with two VOPs.
    Feeder f = make("MP4V-ES");
    // Configuration data followed by a VOP in the same packet; the two must stay together as one
    // frame.
    Bytes vol = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10};
    Bytes vop = {0, 0, 1, 0xB6, 0x50, 0x77};
    f.push(vol, 0, true);
    // Both pictures arrive under timestamp 3600, and the second can be timed once the next packet
    // shows 10800: 3600 + (10800 - 3600) / 2 = 7200.
    f.push(cat({vop, vop}), 3600, true);
    f.push(vop, 10800, true);
    ASSERT_EQ(f.out.frames.size(), 4u);
    EXPECT_EQ(f.out.frames[0], vol);
    EXPECT_EQ(f.out.frames[1], vop);
    EXPECT_EQ(f.out.ts[1], 3600);
    EXPECT_EQ(f.out.frames[2], vop);
    EXPECT_EQ(f.out.ts[2], 7200);  // halfway to the next packet
    EXPECT_EQ(f.out.ts[3], 10800);

    // MPEG-2 (RFC 2250): the 4-byte header and, with T set, the 4-byte
    // extension are skipped; a lost packet drops the picture.
    Feeder m = make("MPV");
    // A picture header followed by a slice, cut after 6 bytes below so that the second packet
    // begins with the slice.
    Bytes pic = {0, 0, 1, 0x00, 0x00, 0x08, 0, 0, 1, 0x01, 0xAA};
    m.push(cat({{0, 0, 0, 0}, Bytes(pic.begin(), pic.begin() + 6)}), 0, false);
    // 0x04 in the first byte is the T bit, so 1, 2, 3, 4 are extension bytes and must not show up
    // in the picture.
    m.push(cat({{0x04, 0, 0, 0, 1, 2, 3, 4}, Bytes(pic.begin() + 6, pic.end())}), 0, true);
    m.push(cat({{0, 0, 0, 0}, pic}), 3600, false);
    m.push(cat({{0, 0, 0, 0}, {0xBB}}), 3600, true, true);
    ASSERT_EQ(m.out.frames.size(), 1u);
    EXPECT_EQ(m.out.frames[0], pic);
}

// Checks that a loss is charged to the right frame: a whole frame that follows the gap survives,
// and one whose start or end is missing does not.
TEST(MpegVideo, ALossDropsExactlyTheDamagedFrame) {
    // Frames of two packets each; "vop"/"pic" start with a picture start
    // code, their second halves do not.
    const Bytes vop = {0, 0, 1, 0xB6, 0x50, 0x77, 0x11, 0x22};
    const Bytes vopHead(vop.begin(), vop.begin() + 5), vopTail(vop.begin() + 5, vop.end());
    const Bytes pic = {0, 0, 1, 0x00, 0x00, 0x08, 0, 0, 1, 0x01, 0xAA};
    const Bytes picHead(pic.begin(), pic.begin() + 6), picTail(pic.begin() + 6, pic.end());
    // Prepends the 4-byte MPEG-2 video header with T clear, so no extension follows.
    auto mpv = [](const Bytes &es) { return cat({{0, 0, 0, 0}, es}); };
    struct Push {
        Bytes payload;
        int64_t ts;
        bool marker;
        // Set on the packet after the gap, so it may belong to the frame before, to its own or to
        // one that never arrived.
        bool loss;
    };
    struct Case {
        const char *name;
        const char *codec;
        std::vector<Push> pushes;
        std::vector<int64_t> emitted;  // timestamps of the frames that come out
        uint64_t dropped;
    };
    // A packet that has the flag but begins with a start code opens a new frame and is kept, while
    // the unfinished frame before it is dropped. With a whole frame lost in between nothing was
    // begun, so the expected drop count is 0. In the last row two bytes are too short for the
    // 4-byte header, and the slice after it has no picture to join.
    const std::vector<Case> cases = {
        {"MPEG-4: last packet lost, next frame follows",
         "MP4V-ES",
         {{vopHead, 0, false, false}, {vop, 3600, true, true}, {vop, 7200, true, false}},
         {3600, 7200},
         1},
        {"MPEG-4: middle packet lost",
         "MP4V-ES",
         {{vopHead, 0, false, false}, {vopTail, 0, true, true}, {vop, 3600, true, false}},
         {3600},
         1},
        {"MPEG-4: a whole frame lost between two whole ones",
         "MP4V-ES",
         {{vop, 0, true, false}, {vopHead, 7200, false, true}, {vopTail, 7200, true, false}},
         {0, 7200},
         0},
        {"MPEG-4: first packet of a frame lost",
         "MP4V-ES",
         {{vop, 0, true, false}, {vopTail, 3600, true, true}, {vop, 7200, true, false}},
         {0, 7200},
         1},
        {"MPEG-2: last packet lost, next picture follows",
         "MPV",
         {{mpv(picHead), 0, false, false},
          {mpv(picHead), 3600, false, true},
          {mpv(picTail), 3600, true, false}},
         {3600},
         1},
        {"MPEG-2: first packet lost, its slice arrives",
         "MPV",
         {{mpv(pic), 0, true, false}, {mpv(picTail), 3600, true, true}, {mpv(pic), 7200, true, false}},
         {0, 7200},
         1},
        {"MPEG-2: first packet's header malformed",
         "MPV",
         {{Bytes{0, 0}, 0, false, false}, {mpv(picTail), 0, true, false}, {mpv(pic), 3600, true, false}},
         {3600},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f = make(c.codec);
        for (const Push &p : c.pushes) f.push(p.payload, p.ts, p.marker, p.loss);
        EXPECT_EQ(f.out.ts, c.emitted);
        // A row feeds copies of one picture, so whatever comes out must equal it in full; a frame
        // joined across a gap would differ.
        for (const Bytes &frame : f.out.frames) EXPECT_EQ(frame, std::string(c.codec) == "MPV" ? pic : vop);
        EXPECT_EQ(f.d->stats().framesDropped, c.dropped);
    }
}

TEST(Aac, LowBitRateModeWithSeveralUnitsPerPacket) {
    // AAC-lbr: 8-bit AU headers (6 bits size, 2 bits index).
    for (const auto &fmtp : std::vector<std::map<std::string, std::string>>{
             {{"mode", "AAC-lbr"}, {"sizelength", "6"}, {"indexlength", "2"}, {"indexdeltalength", "2"}},
             {{"mode", "aac-lbr"}}}) {
        // The second parameter set gives the mode alone, in lower case, so the field lengths must
        // come from the mode itself.
        Feeder f = make("MPEG4-GENERIC", fmtp);
        // Three units of 3, 2 and 1 bytes.
        f.push(Bytes{0x00, 0x18, 3 << 2, 2 << 2, 1 << 2, 'a', 'b', 'c', 'd', 'e', 'f'}, 1000, true);
        // 0x0018 is 24 bits, three headers of one byte. A size is shifted left by two to leave
        // room for the index: 3 << 2 is 12 and stands for 3 bytes.
        ASSERT_EQ(f.out.frames.size(), 3u);
        EXPECT_EQ(f.out.frames[0], (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(f.out.frames[1], (Bytes{'d', 'e'}));
        EXPECT_EQ(f.out.frames[2], (Bytes{'f'}));
        EXPECT_EQ(f.out.ts, (std::vector<int64_t>{1000, 2024, 3048}));
        // A lost packet costs only its own units; a unit announced larger
        // than what arrived before the marker is dropped, the next packet
        // is fine.
        f.push(Bytes{0x00, 0x08, 2 << 2, 'g', 'h'}, 5096, true, true);
        // Announces 9 bytes and brings one with the marker set, so no further fragment can
        // complete the unit.
        f.push(Bytes{0x00, 0x08, 9 << 2, 'i'}, 6120, true);
        f.push(Bytes{0x00, 0x08, 1 << 2, 'j'}, 7144, true);
        ASSERT_EQ(f.out.frames.size(), 5u);
        EXPECT_EQ(f.out.frames[3], (Bytes{'g', 'h'}));
        EXPECT_EQ(f.out.frames[4], (Bytes{'j'}));
        // Counts the incomplete unit. The gap before "gh" adds nothing, since no unit was open
        // when it occurred.
        EXPECT_EQ(f.d->stats().framesDropped, 1u);
    }
}

// Payloads are passed on independently of marker and loss flag, as there is nothing to assemble.
TEST(G711, EveryPayloadIsAFrame) {
    Feeder f = make("PCMU");
    f.push(Bytes(160, 0x7F), 0, false);
    // An empty payload gives no frame and is the one invalid packet counted below.
    f.push(Bytes(), 160, false);
    f.push(Bytes(80, 0xFF), 160, false, true);
    ASSERT_EQ(f.out.frames.size(), 2u);
    EXPECT_EQ(f.out.frames[1].size(), 80u);
    EXPECT_EQ(f.d->stats().packetsInvalid, 1u);
    std::string error;
    SdpMedia unknown;
    unknown.codecName = "VP8";
    unknown.clockRate_hz = 90000;
    // An unknown codec gives a null result, and the error text must name the codec.
    EXPECT_FALSE(createDepacketizer(unknown, &error));
    EXPECT_NE(error.find("VP8"), std::string::npos);
}
