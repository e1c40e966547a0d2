// Decode times of one stream of a clip, kept strictly increasing whatever
// the incoming times do. Every writer of clips places its times through
// one of these.
#pragma once

#include <cstdint>

namespace corvane::media {

// A repeated time or a step back (for example where a stream's times
// switch from arrival times to the sender's clock) moves that frame and
// every later one forward, just enough to put it one frame step (the last
// step seen in order) after the frame before; steps forward are kept.
// Frames nudged only one tick apart would keep the clip's own order but
// fall on one tick for readers that count at the frame rate.
//
// Times are counted in ticks of ticksPerSecond (microseconds by default,
// 1000 for a stream with a millisecond time base). Pure: no clock, no I/O.
class ClipTimeline {
  public:
    explicit ClipTimeline(int64_t ticksPerSecond = 1000000);

    // The time to store for a frame that came with time `t`.
    int64_t place(int64_t t);
    // Frames moved so far, and the largest shift (in ticks).
    unsigned moved() const { return moved_; }
    int64_t shift() const { return shift_; }

  private:
    int64_t defaultStep_;  // 40 ms, until a step in order has been seen
    int64_t maxStep_;      // 1 s: longer steps are gaps, not the frame rate
    bool started_ = false;
    int64_t last_ = 0;
    int64_t step_;
    int64_t shift_ = 0;
    unsigned moved_ = 0;
};

}  // namespace corvane::media
