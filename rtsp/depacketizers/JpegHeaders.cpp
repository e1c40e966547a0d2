/*
 * Rebuilds the JPEG headers that RTP leaves out, so that scan data can be appended right behind
 * them. makeScaledTables derives both quantisation tables from a quality factor, and
 * appendJpegHeaders writes them, or tables supplied by the sender, together with the frame,
 * Huffman and scan headers. The segment helpers append to the caller's vector and compute their
 * own length fields. Table ids tie the parts together: 0 serves luma and 1 both chroma components,
 * in the tables as well as in the headers that refer to them.
 */
#include "rtsp/depacketizers/JpegHeaders.h"

#include <cstddef>

namespace corvane::rtsp {

namespace {

// ITU-T T.81 tables K.1 and K.2 in natural (row) order.
constexpr uint8_t kLumaNatural[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaNatural[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Natural-order index of each zig-zag position.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Entry i of a length array is the number of codes that are i + 1 bits long. Its sum must equal
// the number of symbols, 12 for DC and 162 for AC, or a decoder would misread the segment.
constexpr uint8_t kLumDcLens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumAcLens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
    0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChmDcLens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kChmAcLens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
    0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// JPEG stores 16-bit values high byte first: 640 becomes 02 80. Bits above the lower 16 are lost.
void put16(std::vector<uint8_t> &v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// The table must already be in zig-zag order and, when wide, hold big-endian 16-bit entries,
// because its bytes are copied as they are.
void quantSegment(std::vector<uint8_t> &v, const uint8_t *table, int id, bool wide) {
    std::size_t len = wide ? 128 : 64;
    v.push_back(0xFF);
    v.push_back(0xDB);
    // The length counts itself and the id byte but not the marker: 2 + 1 + 64 = 67, or 131 for a
    // wide table.
    put16(v, static_cast<unsigned>(3 + len));
    v.push_back(static_cast<uint8_t>((wide ? 0x10 : 0) | id));
    v.insert(v.end(), table, table + len);
}

void huffmanSegment(std::vector<uint8_t> &v, int tableClass, int id) {
    HuffmanTable t = standardHuffmanTable(tableClass, id);
    v.push_back(0xFF);
    v.push_back(0xC4);
    // Two length bytes, the class and id byte, 16 counts and the symbols: 31 for a DC table, 181
    // for an AC table.
    put16(v, 3 + 16 + t.numSymbols);
    v.push_back(static_cast<uint8_t>((tableClass << 4) | id));
    v.insert(v.end(), t.codeLengths, t.codeLengths + 16);
    v.insert(v.end(), t.symbols, t.symbols + t.numSymbols);
}

}  // namespace

// Class 0 selects DC and other values AC; id 0 selects luma and other values chroma. The returned
// pointers refer to static arrays, so they stay valid and must not be freed. Both DC tables share
// one symbol list.
HuffmanTable standardHuffmanTable(int tableClass, int tableId) {
    if (tableClass == 0)
        return tableId == 0 ? HuffmanTable{kLumDcLens, kDcSymbols, 12}
                            : HuffmanTable{kChmDcLens, kDcSymbols, 12};
    return tableId == 0 ? HuffmanTable{kLumAcLens, kLumAcSymbols, 162}
                        : HuffmanTable{kChmAcLens, kChmAcSymbols, 162};
}

// Writes 64 one-byte entries to each output, in the zig-zag order the header needs. Values of q
// outside 1 to 99 are clamped first, which also prevents a division by zero.
void makeScaledTables(int q, uint8_t *lq, uint8_t *cq) {
    int factor = q < 1 ? 1 : (q > 99 ? 99 : q);
    // The scale is a percentage: q 25 gives 200, q 50 gives 100 and q 75 gives 50. The first luma
    // entry, 16, thus becomes 32, 16 or 8.
    int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (int i = 0; i < 64; ++i) {
        // Adding 50 rounds to the nearest integer. At i = 3 the zig-zag order picks natural index
        // 16, so the base value is 14, the start of the third row.
        int l = (kLumaNatural[kZigzag[i]] * scale + 50) / 100;
        int c = (kChromaNatural[kZigzag[i]] * scale + 50) / 100;
        // Both limits are reached: at q 1 the entry 16 scales to 800 and is cut to 255, and at q
        // 99 it rounds to 0 and is raised to 1, since a quantiser of 0 is not valid.
        lq[i] = static_cast<uint8_t>(l < 1 ? 1 : (l > 255 ? 255 : l));
        cq[i] = static_cast<uint8_t>(c < 1 ? 1 : (c > 255 ? 255 : c));
    }
}

// Appends everything from the start marker to the scan header. type must already be reduced to 0
// or 1. lq and cq need 128 readable bytes where their precision bit is set, 64 otherwise.
void appendJpegHeaders(std::vector<uint8_t> &v, int type, unsigned width, unsigned height, const uint8_t *lq,
                       const uint8_t *cq, unsigned precision, uint16_t dri) {
    v.push_back(0xFF);
    v.push_back(0xD8);
    quantSegment(v, lq, 0, precision & 1);
    quantSegment(v, cq, 1, precision & 2);
    // An interval of 0 means no restart markers, so the segment is left out.
    if (dri != 0) {
        v.push_back(0xFF);
        v.push_back(0xDD);
        put16(v, 4);
        put16(v, dri);
    }
    v.push_back(0xFF);
    v.push_back(0xC0);
    // 8 fixed bytes plus 3 for each of the three components: 17.
    put16(v, 17);
    v.push_back(8);
    // Height comes before width in this segment.
    put16(v, height);
    put16(v, width);
    v.push_back(3);
    v.push_back(0);
    // Luma sampling, horizontal factor in the high half: 0x21 is 4:2:2 and 0x22 is 4:2:0. Chroma
    // below is 0x11 in both cases, and the byte after each factor is the quantisation table id.
    v.push_back(type == 0 ? 0x21 : 0x22);
    v.push_back(0);
    v.push_back(1);
    v.push_back(0x11);
    v.push_back(1);
    v.push_back(2);
    v.push_back(0x11);
    v.push_back(1);
    // The ids written here are the ones the scan header selects: 0x00 for luma and 0x11 for
    // chroma, DC table in the high half and AC table in the low half.
    huffmanSegment(v, 0, 0);
    huffmanSegment(v, 1, 0);
    huffmanSegment(v, 0, 1);
    huffmanSegment(v, 1, 1);
    v.push_back(0xFF);
    v.push_back(0xDA);
    // 6 fixed bytes plus 2 for each component: 12.
    put16(v, 12);
    v.push_back(3);
    v.push_back(0);
    v.push_back(0x00);
    v.push_back(1);
    v.push_back(0x11);
    v.push_back(2);
    v.push_back(0x11);
    // A baseline scan covers all coefficients, 0 to 63, without successive approximation. Nothing
    // may be written after these three bytes, because the entropy-coded data must follow directly.
    v.push_back(0);
    v.push_back(63);
    v.push_back(0);
}

}  // namespace corvane::rtsp
