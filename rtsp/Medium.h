// Common base of the library's long-lived objects (sources, sinks, sessions,
// clients): each belongs to one environment and is destroyed through close().
#pragma once

#include <string>

#include "rtsp/UsageEnvironment.h"

namespace corvane::rtsp {

class Medium {
  public:
    explicit Medium(UsageEnvironment &env, const char *name = "Medium");
    virtual ~Medium();
    Medium(const Medium &) = delete;
    Medium &operator=(const Medium &) = delete;

    UsageEnvironment &env() const { return env_; }
    const char *name() const { return name_.c_str(); }
    void setName(const char *name) { name_ = name != nullptr ? name : ""; }

    // Destroys the object; null is ignored.
    static void close(Medium *medium);

  private:
    UsageEnvironment &env_;
    std::string name_;
};

}  // namespace corvane::rtsp
