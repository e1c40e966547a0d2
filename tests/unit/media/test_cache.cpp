// The frame cache: byte budget, cursor, jumps, marks.
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "playout/Cache.h"

namespace corvane::media::test {
namespace {

// Fills a Cache with small numbered frames, moves its cursor by steps and jumps, and compares
// frame count, cursor position and the byte counter with worked values. Frames are numbered from 0
// in the order they are added, so in a test's first cache a frame's number is also its index until
// something is trimmed. The counter is shared by the frames and the caches of one test, and
// GoogleTest builds a new fixture for each test, so both start again at zero.
class CacheTest : public ::testing::Test {
  protected:
    // Frames of `secs` (whole seconds), 100 bytes each, 40 ms apart within a second.
    std::vector<MediaFramePtr> fill(Cache &c, std::initializer_list<long> secs) {
        // Frames already made per second: {10, 10, 11} gives 10.00, 10.04 and 11.00 s. The map is
        // local, so a later call for the same second starts at .00 again.
        std::map<long, int> n;
        std::vector<MediaFramePtr> added;
        for (long s : secs) {
            MediaFramePtr f = makeFrame(1, sec(s) + ms(40) * n[s]++, 0, 100, counter);
            f->seqNo = seq++;
            c.add(f, false);
            added.push_back(f);
        }
        return added;
    }
    // Moves the cursor as a side effect. The status is dropped, so checks that depend on it call
    // advance() directly; -1 stands for no frame.
    int64_t seqAt(Cache &c, int direction) {
        Cache::CACHE_STATUS st;
        MediaFramePtr f = c.advance(direction, &st);
        return f ? f->seqNo : -1;
    }

    EnvFixture f;
    std::shared_ptr<MemCounter> counter = std::make_shared<MemCounter>();
    int64_t seq = 0;
};

TEST_F(CacheTest, ByteBudgetAndTheCountAfterTheLastHandleDies) {
    Cache c(*f.env, 250, counter);
    // The third frame takes the total from 200 to 300, past the 250 budget, and is still kept.
    // Trimming shows only with the next frame added.
    fill(c, {1, 1, 1});
    EXPECT_EQ(counter->value(), 300);
    MediaFramePtr held;
    {
        Cache::CACHE_STATUS st;
        held = c.head(&st);
    }
    fill(c, {2});  // over budget: the oldest goes, but a holder keeps it alive
    EXPECT_EQ(c.frameCount(), 3u);
    EXPECT_EQ(counter->value(), 400);
    held.reset();  // the last handle: exactly its size comes off
    EXPECT_EQ(counter->value(), 300);

    // A frame that never reached the cache gives nothing back.
    makeFrame(1, 0, 0, 5000, counter).reset();
    EXPECT_EQ(counter->value(), 300);

    counter->subtract(1000);
    EXPECT_EQ(counter->value(), 0);  // never below zero
}

TEST_F(CacheTest, CursorSteppingAndFollowing) {
    Cache c(*f.env, 1 << 20, counter);
    fill(c, {1});  // cursor was at the end: follows onto the new frame
    fill(c, {1, 1});
    EXPECT_EQ(c.cursorPosition(), 0u);  // not moved without moveCursor
    // The cursor behaves like a gap between frames: forward returns the frame after it, backward
    // the one before it. Three steps forward therefore reach position 3, and the first step back
    // returns frame 2 again.
    EXPECT_EQ(seqAt(c, Cache::FORWARD), 0);
    EXPECT_EQ(seqAt(c, Cache::FORWARD), 1);
    EXPECT_EQ(seqAt(c, Cache::FORWARD), 2);
    Cache::CACHE_STATUS st;
    EXPECT_EQ(c.advance(Cache::FORWARD, &st), nullptr);
    EXPECT_EQ(st, Cache::NO_FRAME);
    EXPECT_EQ(seqAt(c, Cache::BACKWARD), 2);  // from the end: the newest
    EXPECT_EQ(seqAt(c, Cache::BACKWARD), 1);
    EXPECT_EQ(seqAt(c, Cache::BACKWARD), 0);
    EXPECT_EQ(c.advance(Cache::BACKWARD, &st), nullptr);
    EXPECT_EQ(st, Cache::NO_FRAME);

    c.add(makeFrame(1, sec(2), 0, 100, counter), true);
    EXPECT_EQ(c.cursorPosition(), 3u);
}

TEST_F(CacheTest, JumpsByWholeSeconds) {
    struct Case {
        const char *name;
        long target;
        bool clear;
        bool found;
        size_t framesAfter;
        size_t cursorAfter;
    };
    // Seconds 10 10 11 13 13: a gap at 12.
    const std::vector<Case> cases = {
        {"first frame of a second", 11, false, true, 5, 2},
        {"oldest second", 10, true, true, 5, 0},
        {"into the gap trims after it", 12, true, false, 3, 3},
        {"before the oldest, clearing", 9, true, false, 0, 0},
        {"before the oldest, keeping", 9, false, false, 5, 1},
        {"after the newest", 20, false, false, 5, 5},
    };
    // A new cache for each case, because a clearing jump trims frames and would change the next
    // case's start.
    for (const auto &k : cases) {
        Cache c(*f.env, 1 << 20, counter);
        fill(c, {10, 10, 11, 13, 13});
        EXPECT_EQ(c.jumpToTimestamp(k.target, k.clear), k.found) << k.name;
        EXPECT_EQ(c.frameCount(), k.framesAfter) << k.name;
        EXPECT_EQ(c.cursorPosition(), k.cursorAfter) << k.name;
    }
    Cache empty(*f.env, 1 << 20, counter);
    EXPECT_FALSE(empty.jumpToTimestamp(10, true));
}

TEST_F(CacheTest, JumpBeyondTheNewestMarksItsSecondAndForwardStopsThere) {
    Cache c(*f.env, 1 << 20, counter);
    fill(c, {10, 10, 11, 11});
    // Second 30 is not there, so the newest second, 11, is marked: frames 2 and 3. The later walk
    // from second 10 passes frames 0 and 1 and meets the mark at frame 2.
    EXPECT_FALSE(c.jumpToTimestamp(30, true));
    ASSERT_TRUE(c.jumpToTimestamp(10, false));
    EXPECT_EQ(seqAt(c, Cache::FORWARD), 0);
    EXPECT_EQ(seqAt(c, Cache::FORWARD), 1);
    Cache::CACHE_STATUS st;
    MediaFramePtr marked = c.advance(Cache::FORWARD, &st);
    EXPECT_EQ(st, Cache::JUMP_MARK);
    EXPECT_EQ(marked->seqNo, 2);
    EXPECT_EQ(c.frameCount(), 2u);  // the marked frame and all after it are gone
    EXPECT_EQ(c.cursorPosition(), 2u);
}

TEST_F(CacheTest, MarkJumpCoversTheCursorsWholeSecond) {
    Cache c(*f.env, 1 << 20, counter);
    auto frames = fill(c, {10, 11, 11, 11, 12});
    // Puts the cursor at index 1, the first frame of second 11; the step forward then takes it to
    // index 2.
    ASSERT_TRUE(c.jumpToTimestamp(11, false));
    seqAt(c, Cache::FORWARD);  // cursor on the middle frame of second 11
    c.markJump();
    std::vector<int> marks;
    for (auto &fr : frames) marks.push_back(fr->jumpMark);
    EXPECT_EQ(marks, (std::vector<int>{0, 1, 1, 1, 0}));
}

TEST_F(CacheTest, DisabledCacheHoldsNothing) {
    Cache c(*f.env, 0, counter);
    fill(c, {1, 2});
    EXPECT_EQ(c.frameCount(), 0u);
    EXPECT_EQ(counter->value(), 0);
    // Preset to nonzero values so that the checks show boundaries() clearing them even when it
    // returns false.
    timeval a{5, 5}, b{5, 5};
    EXPECT_FALSE(c.boundaries(&a, &b));
    EXPECT_EQ(a.tv_sec, 0);
    EXPECT_EQ(b.tv_usec, 0);
    Cache::CACHE_STATUS st;
    EXPECT_EQ(c.advance(Cache::FORWARD, &st), nullptr);
    EXPECT_EQ(st, Cache::NO_FRAME);

    Cache on(*f.env, 1 << 20, counter);
    fill(on, {7, 8});
    ASSERT_TRUE(on.boundaries(&a, &b));
    EXPECT_EQ(a.tv_sec, 7);
    EXPECT_EQ(b.tv_sec, 8);
}

}  // namespace
}  // namespace corvane::media::test
