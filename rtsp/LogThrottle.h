// Rate limit for a log line that bad input can repeat at packet rate: one
// line per interval goes out, the rest are counted, and the count is told
// with the next line or in a summary once the interval is over. Pure: times
// are passed in.
#pragma once

#include <cstdint>

namespace corvane::rtsp {

class LogThrottle {
  public:
    explicit LogThrottle(int64_t interval_us = 1000000) : interval_us_(interval_us) {}

    // An event at now_us. True: log it now; *withheldBefore receives the
    // events withheld since the last line, which that line reports. False:
    // withheld and counted.
    bool admit(int64_t now_us, uint64_t *withheldBefore) {
        if (logged_ && now_us - last_us_ < interval_us_) {
            ++withheld_;
            return false;
        }
        *withheldBefore = withheld_;
        withheld_ = 0;
        logged_ = true;
        last_us_ = now_us;
        return true;
    }
    // The events withheld, once their interval is over (a summary line
    // counts as the interval's line); 0 before then or when there are none.
    uint64_t takeWithheld(int64_t now_us) {
        if (withheld_ == 0 || now_us - last_us_ < interval_us_) return 0;
        uint64_t n = withheld_;
        withheld_ = 0;
        last_us_ = now_us;
        return n;
    }
    uint64_t withheld() const { return withheld_; }
    // When the current interval ends.
    int64_t intervalEnd_us() const { return last_us_ + interval_us_; }

  private:
    int64_t interval_us_;
    bool logged_ = false;
    int64_t last_us_ = 0;
    uint64_t withheld_ = 0;
};

}  // namespace corvane::rtsp
