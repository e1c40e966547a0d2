#include "memory/AllocatorSettings.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::media {

namespace {

// True when the environment sets the allocator's parameter itself, as the
// plain variable or as a glibc tunable; the environment then wins.
bool environmentSets(const char *variable, const char *tunable) {
    const char *plain = std::getenv(variable);
    if (plain != nullptr && *plain != '\0') return true;
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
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
        if (environmentSets("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) return;
        int cap = arenaCap();
        if (mallopt(M_ARENA_MAX, cap) == 1) applied = cap;
    });
    return applied;
}

size_t fixMmapThreshold() {
    static size_t applied = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        if (environmentSets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) return;
        if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1) applied = kMmapThreshold;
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
[[maybe_unused]] const size_t kMmapThresholdAtStart = fixMmapThreshold();
}

}  // namespace corvane::media
