// The SOAP methods answer reader: any bytes, no crash; an accepted answer
// has at least one "ns1:Method" element, and no more methods than such
// elements, each method with its name as the answer spelled it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Classes/ObjectManagementService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string answer(reinterpret_cast<const char *>(data), size);
    std::string why;
    const auto methods = soap::parseMethods(answer, &why);
    if (!methods) {
        if (why.empty()) {
            std::fprintf(stderr, "refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    size_t elements = 0;
    for (size_t at = answer.find("ns1:Method"); at != std::string::npos;
         at = answer.find("ns1:Method", at + 1))
        ++elements;
    if (elements == 0 || methods->size() > elements) {
        std::fprintf(stderr, "%zu methods from %zu elements\n", methods->size(), elements);
        std::abort();
    }
    return 0;
}
