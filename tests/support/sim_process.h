// Starts corvane-sim as a child process for a test and talks to its
// control endpoint. This is test infrastructure, independent of the
// client library: control calls go through libcurl directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace corvane::test {

struct SimOptions {
    std::string scenario;  // empty: the default scenario
    std::string address;   // empty: uniqueLoopback()
    bool control = true;
    std::vector<std::string> extraArgs;
};

class SimProcess {
  public:
    // Starts corvane-sim ($CORVANE_BINARY_DIR/sim/corvane-sim) and waits at
    // most 20 s for its ready line; throws std::runtime_error on failure.
    // The simulator gets SIGTERM when the thread that started it ends (the
    // kernel's parent-death signal follows the forking thread): a crashed
    // test leaves no simulator behind. Start it from a thread that outlives
    // this object.
    explicit SimProcess(SimOptions options = {});
    ~SimProcess();  // SIGTERM, bounded wait, then SIGKILL
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &address() const { return address_; }
    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }
    uint16_t rtspPort() const { return rtspPort_; }
    const std::string &caFile() const { return caFile_; }
    pid_t pid() const { return pid_; }

    // Control call on the HTTP port; returns the body; throws on transport
    // failure or a non-2xx status.
    std::string control(const std::string &method, const std::string &path, const std::string &body = "");
    void kill();  // SIGKILL now (fault tests)

  private:
    void reap(bool expectKill);

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::thread stdoutDrain_;  // keeps the child from blocking on a full pipe
    std::string address_;
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    uint16_t rtspPort_ = 0;
    std::string caFile_;
};

}  // namespace corvane::test
