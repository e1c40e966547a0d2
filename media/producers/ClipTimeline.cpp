#include "media/ClipTimeline.h"

#include <algorithm>

namespace corvane::media {

ClipTimeline::ClipTimeline(int64_t ticksPerSecond)
    : defaultStep_(std::max<int64_t>(1, ticksPerSecond / 25)),
      maxStep_(std::max<int64_t>(1, ticksPerSecond)),
      step_(defaultStep_) {}

int64_t ClipTimeline::place(int64_t t) {
    int64_t out = t + shift_;
    if (!started_) {
        started_ = true;
    } else if (out <= last_) {
        // A repeat or a step back: this frame and the later ones move forward.
        const int64_t shift = last_ + step_ - out;
        shift_ += shift;
        out += shift;
        ++moved_;
    } else if (out - last_ <= maxStep_) {
        step_ = out - last_;
    }
    last_ = out;
    return out;
}

}  // namespace corvane::media
