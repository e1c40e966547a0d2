// Overwrites secrets before their memory is released or reused.
#pragma once

#include <string>

namespace corvane::platform {

// Zeroes the whole buffer of `s` (capacity, not only size) and empties it.
void secureWipe(std::string &s);

}  // namespace corvane::platform
