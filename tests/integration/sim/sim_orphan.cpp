// Starts a simulator, prints its process id and dies without cleaning up,
// as a crashing test would. Used by test_sim_transport.
#include <signal.h>

#include <cstdio>

#include "sim_process.h"

int main() {
    corvane::test::SimProcess sim;
    std::printf("%d\n", static_cast<int>(sim.pid()));
    std::fflush(stdout);
    ::raise(SIGKILL);
    return 1;
}
