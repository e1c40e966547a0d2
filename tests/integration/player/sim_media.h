// A running corvane-sim (default scenario) with the session facade logged
// in, handing out authorised media URLs as the application gets them.
#pragma once

#include <memory>
#include <string>

#include "sim_process.h"

namespace corvane::test {

class SimMedia {
  public:
    SimMedia();
    // Live when start is 0, else the archive span [start, end] (seconds).
    std::string url(const std::string &objid, long start = 0, long end = 0, const std::string &audio = "");
    SimProcess &sim() { return *sim_; }
    // GET /_control/rtsp/sessions, as text.
    std::string sessions() { return sim_->control("GET", "/_control/rtsp/sessions"); }

  private:
    std::unique_ptr<SimProcess> sim_;
};

}  // namespace corvane::test
