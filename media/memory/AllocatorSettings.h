// What the process's allocator may keep. Streams are opened and closed all
// day; with glibc's defaults every thread that ever decoded or received can
// end up with an arena of its own (eight per core), each keeping the free
// memory of the last stream it served, so resident memory swings by tens of
// megabytes as decoders come and go.
#pragma once

#include <cstddef>

namespace corvane::media {

// Caps the number of malloc arenas (at most kMaxArenas, at least 2, one per
// core in between) unless the environment already sets the cap
// (MALLOC_ARENA_MAX or glibc.malloc.arena_max in GLIBC_TUNABLES), which then
// wins. Runs once; later calls do nothing. Returns the cap it set, or 0 when
// it left the allocator alone.
int limitAllocatorArenas();

// Fixes the size from which a block is mapped on its own (and unmapped when
// freed) at kMmapThreshold, unless the environment sets it
// (MALLOC_MMAP_THRESHOLD_ or glibc.malloc.mmap_threshold). Left to itself,
// glibc raises that size to the largest mapped block ever freed (up to
// 32 MiB): once a decoder's picture buffers have been freed, the next
// stream's buffers come from the arenas instead, and every re-opened stream
// leaves holes there that the arenas keep for good. A fixed size keeps
// picture-sized blocks mapped, so closing a stream hands them back.
// Runs once; returns the size it set, or 0 when it left the allocator alone.
size_t fixMmapThreshold();

// Hands the free memory at the top of every arena and whole free pages inside
// them back to the system. For teardown paths (a stream closed), not timers.
void returnFreedMemory();

constexpr int kMaxArenas = 8;
constexpr size_t kMmapThreshold = 256 * 1024;

}  // namespace corvane::media
