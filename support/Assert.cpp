/*
 * Ends the process on a failed check, flushing the message first because abort() need not flush
 * streams.
 */
#include "support/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace corvane {

void fatalAssertion(const char *conditionText, const char *module, int line) {
    std::fprintf(stderr, "%s:%d: Assertion \"%s\" failed\n", module, line, conditionText);
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvane
