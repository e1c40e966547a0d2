// The PTZ pad description reader: any bytes, no crash; every button it
// keeps has a name, and a rectangle (finite numbers only) whose text form
// reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Classes/PTZPad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string xml(reinterpret_cast<const char *>(data), size);
    const PTZPadDescription pad = parsePTZPad(xml);
    for (const PTZButton &b : pad.buttons) {
        if (b.name.empty()) {
            std::fprintf(stderr, "a button without a name\n");
            std::abort();
        }
    }
    // The rectangle form alone, on the same bytes.
    if (auto rect = parseRectText(xml)) {
        char text[256];
        std::snprintf(text, sizeof text, "{{%.17g, %.17g}, {%.17g, %.17g}}", rect->x(), rect->y(),
                      rect->width(), rect->height());
        auto again = parseRectText(text);
        if (!again || !(*again == *rect)) {
            std::fprintf(stderr, "a rectangle does not read back: %s\n", text);
            std::abort();
        }
    }
    return 0;
}
