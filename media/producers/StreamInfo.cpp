/*
 * Decodes a hex string into the bytes of the stream's `config`, which stays empty if the text is
 * refused.
 */
#include "media/MediaStreamHandler.h"

#include <cstring>

namespace corvane::media {

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StreamInfo::setConfigFromHex(const char *hex) {
    config.clear();
    if (hex == nullptr) return false;
    size_t n = std::strlen(hex);
    if (n % 2 != 0) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(n / 2);
    for (size_t i = 0; i < n; i += 2) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The shift binds tighter than the OR: "1F" gives 1 << 4 | 15 = 31.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // Stored only after every pair has parsed, so no partial result remains.
    config = std::move(bytes);
    return true;
}

}  // namespace corvane::media
