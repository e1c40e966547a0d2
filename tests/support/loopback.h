// Loopback addresses of a test process's own.
#pragma once

#include <string>

namespace corvane::test {

// A loopback address 127.a.b.c unique to this process and call (derived
// from the process id and a counter; never 127.0.0.1).
std::string uniqueLoopback();

}  // namespace corvane::test
