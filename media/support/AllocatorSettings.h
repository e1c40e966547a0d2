// What the process's allocator may keep. Streams are opened and closed all
// day; with glibc's defaults every thread that ever decoded or received can
// end up with an arena of its own (eight per core), each keeping the free
// memory of the last stream it served, so resident memory swings by tens of
// megabytes as decoders come and go.
#pragma once

namespace corvane::media {

// Caps the number of malloc arenas (at most kMaxArenas, at least 2, one per
// core in between) unless the environment already sets the cap
// (MALLOC_ARENA_MAX or glibc.malloc.arena_max in GLIBC_TUNABLES), which then
// wins. Runs once; later calls do nothing. Returns the cap it set, or 0 when
// it left the allocator alone.
int limitAllocatorArenas();

// Hands the free memory at the top of every arena and whole free pages inside
// them back to the system. For teardown paths (a stream closed), not timers.
void returnFreedMemory();

constexpr int kMaxArenas = 8;

}  // namespace corvane::media
