// The allocator's settings made at start-up: big blocks stay mapped on their
// own after a bigger one was freed, so closing a stream gives its picture
// buffers back to the system instead of leaving them in the arenas.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "memory/AllocatorSettings.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;  // glibc's malloc is not the one in use
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Keeps the compiler from eliding an allocation the test only measures.
void *volatile held;

// Whether a block of `size` bytes, allocated now, is mapped on its own.
bool mappedOnItsOwn(std::size_t size) {
    const std::size_t before = mallinfo2().hblks;
    void *block = std::malloc(size);
    held = block;
    std::memset(block, 1, size);
    const bool mapped = mallinfo2().hblks == before + 1;
    std::free(block);
    return mapped;
}

TEST(AllocatorSettings, PictureSizedBlocksStayMappedAfterABiggerOneWasFreed) {
    if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr)
        GTEST_SKIP() << "the environment sets the allocator's threshold";
    EXPECT_EQ(corvane::media::fixMmapThreshold(), corvane::media::kMmapThreshold);
    // A decoder's pictures freed at a stream's close: with glibc's moving
    // threshold, blocks up to this size would come from the arenas afterwards.
    ASSERT_TRUE(mappedOnItsOwn(8 << 20));
    for (std::size_t size : {corvane::media::kMmapThreshold, std::size_t{1} << 20, std::size_t{3686400}})
        EXPECT_TRUE(mappedOnItsOwn(size)) << size << " bytes";
    // Small blocks stay in the arenas.
    EXPECT_FALSE(mappedOnItsOwn(corvane::media::kMmapThreshold / 4));
}

}  // namespace
