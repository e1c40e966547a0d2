#include "platform/SecureWipe.h"

#include <string.h>

namespace corvane::platform {

void secureWipe(std::string &s) {
    // The capacity covers bytes of earlier, longer contents too.
    s.resize(s.capacity());
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace corvane::platform
