/*
 * Draws a synthetic camera picture in 4:2:0 YUV and can read the scene data back out of it.
 * renderScene() paints a world that depends on the PTZ position, then a stripe of black and white
 * blocks across the top, then three lines of text. The stripe carries camera, time and position as
 * bits with a checksum, and decodeStripe() recovers them from luma alone. packStripe(),
 * drawStripe() and decodeStripe() share one byte layout, bit order and block size, so a change to
 * one must be made in the others.
 */
#include "Scene.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvane::sim {

// Leaves a black picture: luma 16 with neutral chroma 128. Old contents are discarded. The chroma
// sizes round down, so even dimensions are expected.
void YuvPicture::allocate(unsigned w, unsigned h) {
    width = w;
    height = h;
    y.assign(static_cast<size_t>(w) * h, 16);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    v.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
}

namespace {

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kMagic = 0xA7;
constexpr unsigned kStripeBits = kStripeColumns * kStripeRows;

// 5 x 7 glyphs, one byte per row, bit 4 is the leftmost column.
struct Glyph {
    char c;
    std::array<uint8_t, 7> rows;
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};
constexpr std::array<uint8_t, 7> kUnknownGlyph = {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04};

// Lower case is drawn with the capitals. Bytes that the font lacks get the unknown glyph one by
// one, so a multi-byte UTF-8 character takes several cells. The cast to unsigned char is needed
// because toupper is undefined for negative values other than EOF.
const std::array<uint8_t, 7> &glyphFor(char c) {
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto &glyph : kFont) {
        if (glyph.c == upper) return glyph.rows;
    }
    return kUnknownGlyph;
}

// Fills a half-open rectangle, cut off at the right and bottom edges; x0 itself must lie within
// the row. Chroma is made neutral for each 2 x 2 block the rectangle touches, rounding outwards: x
// from 3 to 5 clears chroma columns 1 and 2.
void fillRect(YuvPicture &p, unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t luma) {
    x1 = std::min(x1, p.width);
    y1 = std::min(y1, p.height);
    for (unsigned y = y0; y < y1; ++y) {
        std::fill(p.y.begin() + y * p.width + x0, p.y.begin() + y * p.width + std::max(x0, x1), luma);
    }
    for (unsigned y = y0 / 2; y < (y1 + 1) / 2 && y < p.height / 2; ++y) {
        for (unsigned x = x0 / 2; x < (x1 + 1) / 2 && x < p.width / 2; ++x) {
            p.u[y * (p.width / 2) + x] = 128;
            p.v[y * (p.width / 2) + x] = 128;
        }
    }
}

// One line of text on a black box, glyphs scaled by `scale`.
void drawText(YuvPicture &p, unsigned x, unsigned y, unsigned scale, const std::string &text) {
    // Five glyph columns and one of spacing. x must not exceed the picture width, or the unsigned
    // subtraction below wraps.
    const unsigned cell = 6 * scale;
    unsigned maxChars = (p.width - x) / cell;
    std::string shown = text.substr(0, maxChars);
    // Seven glyph rows plus a margin above and below make nine. A line that does not fit in height
    // is left out whole, while one too wide was cut above.
    if (shown.empty() || y + 9 * scale > p.height) return;
    fillRect(p, x, y, x + static_cast<unsigned>(shown.size()) * cell + scale, y + 9 * scale, kBlack);
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto &rows = glyphFor(shown[i]);
        for (unsigned row = 0; row < 7; ++row) {
            for (unsigned col = 0; col < 5; ++col) {
                if ((rows[row] & (0x10 >> col)) == 0) continue;
                // At scale 3, column 2 of the second character starts at x + 3 + 18 + 6 = x + 27.
                unsigned px = x + scale + static_cast<unsigned>(i) * cell + col * scale;
                unsigned py = y + scale + row * scale;
                for (unsigned dy = 0; dy < scale; ++dy) {
                    std::fill_n(p.y.begin() + (py + dy) * p.width + px, scale, kWhite);
                }
            }
        }
    }
}

// Kept fractional so that the blocks fill the full width even when it is not a multiple of the
// column count.
double stripeSide(unsigned width) {
    return static_cast<double>(width) / kStripeColumns;
}

// CRC-8 with polynomial 0x07, highest bit first, starting from 0. All-zero data gives 0, so the
// checksum alone would accept a black stripe; the magic byte rules that out.
uint8_t crc8(const uint8_t *data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Layout, high byte first: magic 1, camera 2, time 6, pan 2, tilt 2, zoom 2, checksum 1. These 16
// bytes must fill the array exactly, as decodeStripe() expects the checksum in the last one.
std::array<uint8_t, kStripeBits / 8> packStripe(const SceneInfo &info) {
    std::array<uint8_t, kStripeBits / 8> bytes{};
    auto tenths = [](double value, double limit) {
        // Clamping first keeps the result within 16 bits: a pan of 200 is stored as 1800, and
        // -12.34 as -123.
        return static_cast<int16_t>(std::lround(std::clamp(value, -limit, limit) * 10.0));
    };
    const int16_t pan = tenths(info.ptz.pan, 180.0);
    const int16_t tilt = tenths(info.ptz.tilt, 90.0);
    // The limit of 655.35 becomes 65535, the largest value two bytes hold.
    const auto zoom = static_cast<uint16_t>(std::lround(std::clamp(info.ptz.zoom, 0.0, 655.35) * 100.0));
    const uint64_t time = static_cast<uint64_t>(info.timeMs) & 0xFFFFFFFFFFFFull;
    size_t i = 0;
    bytes[i++] = kMagic;
    bytes[i++] = static_cast<uint8_t>(info.camera >> 8);
    bytes[i++] = static_cast<uint8_t>(info.camera);
    for (int shift = 40; shift >= 0; shift -= 8) bytes[i++] = static_cast<uint8_t>(time >> shift);
    // The casts keep the two's complement bits of negative angles: -123 is stored as 0xFF85.
    for (uint16_t value : {static_cast<uint16_t>(pan), static_cast<uint16_t>(tilt), zoom}) {
        bytes[i++] = static_cast<uint8_t>(value >> 8);
        bytes[i++] = static_cast<uint8_t>(value);
    }
    bytes[i] = crc8(bytes.data(), i);
    return bytes;
}

void drawStripe(YuvPicture &p, const SceneInfo &info) {
    const auto bytes = packStripe(info);
    const double side = stripeSide(p.width);
    for (unsigned bit = 0; bit < kStripeBits; ++bit) {
        const bool one = (bytes[bit / 8] & (0x80 >> (bit % 8))) != 0;
        const unsigned col = bit % kStripeColumns;
        const unsigned row = bit / kStripeColumns;
        // Neighbouring blocks round the same product for their common edge, so they neither
        // overlap nor leave a gap. With a side of 13.33, the second block covers pixels 13 to 26
        // and the third starts at 27.
        fillRect(p, static_cast<unsigned>(std::lround(col * side)),
                 static_cast<unsigned>(std::lround(row * side)),
                 static_cast<unsigned>(std::lround((col + 1) * side)),
                 static_cast<unsigned>(std::lround((row + 1) * side)), one ? kWhite : kBlack);
    }
}

// The virtual world: 10-degree cells in a checkerboard whose hue turns with
// the azimuth, and a bright horizon. What the head sees depends on pan,
// tilt and zoom, so a PTZ move visibly changes the picture.
void drawWorld(YuvPicture &p, const PtzPosition &ptz, unsigned top) {
    const double zoom = std::max(ptz.zoom, 0.01);
    // Zoom 1 shows 60 degrees across and zoom 2 shows 30. The lower bound above prevents a
    // division by zero.
    const double fov = 60.0 / zoom;
    const double vfov = fov * p.height / p.width;
    const double pixelDeg = fov / p.width;
    // Pan is the centre of the picture, and the half added to x aims at the middle of the pixel.
    auto azimuth = [&](double x) { return ptz.pan + ((x + 0.5) / p.width - 0.5) * fov; };
    auto elevation = [&](double y) { return ptz.tilt - ((y + 0.5) / p.height - 0.5) * vfov; };
    for (unsigned y = top; y < p.height; ++y) {
        const double el = elevation(y);
        // floor, unlike a plain cast, puts -5 degrees in cell -1; otherwise the cells on both
        // sides of zero would merge into one.
        const long cellY = static_cast<long>(std::floor(el / 10.0));
        // Picks the single row whose centre is at or above zero elevation while the next one is
        // below. At tilt 0 and a height of 480 that is row 239.
        const bool horizon = el >= 0.0 && elevation(y + 1.0) < 0.0;
        uint8_t *row = p.y.data() + static_cast<size_t>(y) * p.width;
        for (unsigned x = 0; x < p.width; ++x) {
            const double az = azimuth(x);
            const long cellX = static_cast<long>(std::floor(az / 10.0));
            const bool light = ((cellX + cellY) & 1) != 0;
            const double inCell = az / 10.0 - std::floor(az / 10.0);
            // True within one pixel's width of the cell's left edge, so the grid line stays about
            // one pixel wide at any zoom.
            const bool line = inCell < pixelDeg / 10.0;
            row[x] = horizon ? kWhite : line ? 40 : light ? 150 : 80;
        }
    }
    for (unsigned y = top / 2; y < p.height / 2; ++y) {
        for (unsigned x = 0; x < p.width / 2; ++x) {
            // The point midway between luma columns 2x and 2x + 1, which share this chroma sample.
            const double az = azimuth(2.0 * x + 0.5);
            const long cellX = static_cast<long>(std::floor(az / 10.0));
            // The hue repeats every nine cells, so the 36 cells of a full circle make four turns
            // and the colours meet where the azimuth wraps.
            const double hue = static_cast<double>(cellX) * 0.6981317;  // 40 degrees of hue per cell
            p.u[y * (p.width / 2) + x] = static_cast<uint8_t>(128 + 50 * std::cos(hue));
            p.v[y * (p.width / 2) + x] = static_cast<uint8_t>(128 + 50 * std::sin(hue));
        }
    }
}

std::string formatTime(int64_t timeMs) {
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(timeMs % 1000));
    return text;
}

}  // namespace

YuvPicture renderScene(unsigned width, unsigned height, const SceneInfo &info, const std::string &name) {
    YuvPicture picture;
    picture.allocate(width, height);
    const unsigned stripeBottom = static_cast<unsigned>(std::lround(kStripeRows * stripeSide(width)));
    // The world goes first: if the stripe ends on an odd row, the world colours a chroma row that
    // the two share, and drawing the stripe makes it neutral again.
    drawWorld(picture, info.ptz, stripeBottom);
    drawStripe(picture, info);

    // A width of 640 gives scale 3 and 1920 gives 9; widths below 200 still get 1.
    const unsigned scale = std::max(1u, width / 200);
    const unsigned lineHeight = 10 * scale;
    unsigned y = stripeBottom + 2 * scale;
    char ptz[64];
    // Signs and zero padding keep the columns in place as values change: pan -12.3, tilt 5 and
    // zoom 1 read "P-012.3 T+05.0 Z01.00".
    std::snprintf(ptz, sizeof ptz, "P%+06.1f T%+05.1f Z%05.2f", info.ptz.pan, info.ptz.tilt, info.ptz.zoom);
    drawText(picture, 2 * scale, y, scale, "#" + std::to_string(info.camera) + " " + name);
    drawText(picture, 2 * scale, y + lineHeight, scale, formatTime(info.timeMs));
    drawText(picture, 2 * scale, y + 2 * lineHeight, scale, ptz);
    return picture;
}

// Averages 2 x 2 blocks in each plane. The output size is rounded down to even numbers, so a width
// of 642 gives 320. The input must be at least 4 x 4, or the box would read outside the chroma
// planes.
YuvPicture downscaleHalf(const YuvPicture &in) {
    YuvPicture out;
    const unsigned w = std::max(2u, (in.width / 2) & ~1u);
    const unsigned h = std::max(2u, (in.height / 2) & ~1u);
    out.allocate(w, h);
    auto box = [](const std::vector<uint8_t> &plane, unsigned stride, unsigned x, unsigned y) {
        const size_t i = static_cast<size_t>(2 * y) * stride + 2 * x;
        // Adding 2 rounds to nearest: 10, 11, 11 and 11 give 45 / 4 = 11, where plain division
        // would give 10.
        return static_cast<uint8_t>(
            (plane[i] + plane[i + 1] + plane[i + stride] + plane[i + stride + 1] + 2) / 4);
    };
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) out.y[y * w + x] = box(in.y, in.width, x, y);
    }
    for (unsigned y = 0; y < h / 2; ++y) {
        for (unsigned x = 0; x < w / 2; ++x) {
            out.u[y * (w / 2) + x] = box(in.u, in.width / 2, x, y);
            out.v[y * (w / 2) + x] = box(in.v, in.width / 2, x, y);
        }
    }
    return out;
}

std::optional<SceneInfo> decodeStripe(const uint8_t *luma, unsigned width, unsigned height,
                                      std::size_t stride) {
    // Blocks narrower than two pixels are not read.
    if (luma == nullptr || width < kStripeColumns * 2) return std::nullopt;
    const double side = stripeSide(width);
    if (kStripeRows * side > height) return std::nullopt;
    std::array<uint8_t, kStripeBits / 8> bytes{};
    for (unsigned bit = 0; bit < kStripeBits; ++bit) {
        const unsigned col = bit % kStripeColumns;
        const unsigned row = bit / kStripeColumns;
        // Average the middle half of the block: its edges blur under compression.
        const unsigned x0 = static_cast<unsigned>(std::lround((col + 0.25) * side));
        // At least one pixel is sampled however small the block. With a side of 13.33, the first
        // block is read from pixel 3 to 9.
        const unsigned x1 = std::max(x0 + 1, static_cast<unsigned>(std::lround((col + 0.75) * side)));
        const unsigned y0 = static_cast<unsigned>(std::lround((row + 0.25) * side));
        const unsigned y1 = std::max(y0 + 1, static_cast<unsigned>(std::lround((row + 0.75) * side)));
        unsigned sum = 0, count = 0;
        for (unsigned y = y0; y < y1 && y < height; ++y) {
            for (unsigned x = x0; x < x1 && x < width; ++x) {
                sum += luma[y * stride + x];
                ++count;
            }
        }
        // The threshold lies about midway between the black of 16 and the white of 235.
        if (count > 0 && sum / count > 125) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    // Rejects pictures without a stripe as well as stripes in which compression flipped a bit.
    if (bytes[0] != kMagic || crc8(bytes.data(), bytes.size() - 1) != bytes.back()) return std::nullopt;
    SceneInfo info;
    info.camera = static_cast<uint16_t>((bytes[1] << 8) | bytes[2]);
    uint64_t time = 0;
    for (int i = 3; i < 9; ++i) time = (time << 8) | bytes[i];
    info.timeMs = static_cast<int64_t>(time);
    auto word = [&](int i) { return static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]); };
    // Going through int16_t restores the sign: 0xFF85 becomes -123 and then -12.3. Zoom stays
    // unsigned.
    info.ptz.pan = static_cast<int16_t>(word(9)) / 10.0;
    info.ptz.tilt = static_cast<int16_t>(word(11)) / 10.0;
    info.ptz.zoom = word(13) / 100.0;
    return info;
}

}  // namespace corvane::sim
