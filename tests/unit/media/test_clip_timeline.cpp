// The rule every writer of clips places its times with: strictly
// increasing, a repeat or step back moved one frame step past the frame
// before (with every later frame), steps forward kept.
#include <gtest/gtest.h>

#include <vector>

#include "media/ClipTimeline.h"

using corvane::media::ClipTimeline;

TEST(ClipTimeline, PlacesTimesInOrder) {
    struct Case {
        const char *what;
        int64_t ticksPerSecond;
        std::vector<int64_t> in, out;
        unsigned moved;
    };
    const std::vector<Case> cases = {
        {"in order, kept", 1000, {0, 40, 80, 120}, {0, 40, 80, 120}, 0},
        {"a repeat moves one step on, later frames follow", 1000, {0, 40, 80, 80, 120}, {0, 40, 80, 120, 160}, 1},
        {"a step back of 40 ms", 1000, {0, 40, 80, 40, 80}, {0, 40, 80, 120, 160}, 1},
        {"the step is the last one seen in order", 1000, {0, 33, 66, 66, 99}, {0, 33, 66, 99, 132}, 1},
        {"a forward step of 2 s is kept", 1000, {0, 40, 2040, 2080}, {0, 40, 2040, 2080}, 0},
        {"a gap is not taken for the step", 1000, {0, 40, 2040, 2040}, {0, 40, 2040, 2080}, 1},
        {"a repeat first moves by 40 ms", 1000, {500, 500, 540}, {500, 540, 580}, 1},
        {"microseconds", 1000000, {0, 40000, 40000, 80000}, {0, 40000, 80000, 120000}, 1},
        {"shifts add up", 1000, {0, 40, 40, 40, 80}, {0, 40, 80, 120, 160}, 2},
        {"a step back before the first frame", 1000, {1000, 1040, 0, 40}, {1000, 1040, 1080, 1120}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClipTimeline t(c.ticksPerSecond);
        std::vector<int64_t> out;
        for (int64_t v : c.in) out.push_back(t.place(v));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(t.moved(), c.moved);
        EXPECT_EQ(t.shift(), c.out.back() - c.in.back());
    }
}
