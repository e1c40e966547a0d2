#include "support/AllocatorSettings.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::media {

namespace {

bool environmentSetsArenas() {
    const char *plain = std::getenv("MALLOC_ARENA_MAX");
    if (plain != nullptr && *plain != '\0') return true;
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr;
}

int arenaCap() {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(cores, 2, kMaxArenas));
}

}  // namespace

int limitAllocatorArenas() {
    static int applied = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        if (environmentSetsArenas()) return;
        int cap = arenaCap();
        if (mallopt(M_ARENA_MAX, cap) == 1) applied = cap;
    });
    return applied;
}

void returnFreedMemory() {
    malloc_trim(0);
}

// At start-up, before the program's threads exist: a cap set later would
// leave the arenas already made in place.
namespace {
[[maybe_unused]] const int kArenasAtStart = limitAllocatorArenas();
}

}  // namespace corvane::media
