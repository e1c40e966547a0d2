// JPEG header reconstruction for RFC 2435 payloads (its Appendix A), kept
// apart from the depacketizer so tests can check the tables on their own.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::rtsp {

// Luma and chroma tables (zig-zag order, 64 bytes each) for Q 1..99.
void makeScaledTables(int q, uint8_t *lq, uint8_t *cq);

// Appends SOI, DQT (table 0 luma, table 1 chroma), DRI when dri != 0, SOF0,
// the four standard Huffman tables and SOS. type 0 is 4:2:2, 1 is 4:2:0.
// precision bit 0/1 marks 16-bit luma/chroma tables (128 bytes each).
void appendJpegHeaders(std::vector<uint8_t> &out, int type, unsigned width, unsigned height,
                       const uint8_t *lq, const uint8_t *cq, unsigned precision, uint16_t dri);

// The standard Huffman tables (ITU-T T.81 Annex K.3), exposed for tests.
struct HuffmanTable {
    const uint8_t *codeLengths;  // 16 counts
    const uint8_t *symbols;
    unsigned numSymbols;
};
HuffmanTable standardHuffmanTable(int tableClass, int tableId);

}  // namespace corvane::rtsp
