// Fatal checks for programming errors in the media engine. A failed check
// names the module it sits in and the condition that did not hold, then
// aborts: these are never caused by stream content, only by callers.
#pragma once

namespace corvane::media {

[[noreturn]] void fatalAssertion(const char *conditionText, const char *module, int line);

}  // namespace corvane::media

#define CORVANE_MEDIA_ASSERT(cond, conditionText, module)                               \
    do {                                                                                \
        if (!(cond)) ::corvane::media::fatalAssertion(conditionText, module, __LINE__); \
    } while (0)
