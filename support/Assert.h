// Fatal checks for programming errors. A failed check names the module it
// sits in and the condition that did not hold, then aborts: these are never
// caused by input (stream content, answers, files), only by callers.
#pragma once

namespace corvane {

[[noreturn]] void fatalAssertion(const char *conditionText, const char *module, int line);

}  // namespace corvane

#define CORVANE_ASSERT(cond, conditionText, module)                              \
    do {                                                                         \
        if (!(cond)) ::corvane::fatalAssertion(conditionText, module, __LINE__); \
    } while (0)
