// The settings file reader. Whatever it accepts must write back and read
// again to the same values, or a store could turn a file it read into one it
// cannot read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace corvane::platform;
    PropertyDictionary first;
    if (!plist::parse(std::string_view(reinterpret_cast<const char *>(data), size), first).ok()) return 0;
    std::string written;
    if (Status st = plist::serialize(first, written); !st.ok()) {
        std::fprintf(stderr, "accepted a file that cannot be written back: %s\n", st.message.c_str());
        std::abort();
    }
    PropertyDictionary second;
    if (Status st = plist::parse(written, second); !st.ok()) {
        std::fprintf(stderr, "cannot read what was written: %s\n", st.message.c_str());
        std::abort();
    }
    if (!(second == first)) {
        std::fprintf(stderr, "values changed on the way through the file\n");
        std::abort();
    }
    return 0;
}
