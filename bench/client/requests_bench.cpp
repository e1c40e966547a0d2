// Request throughput: N small GET requests with 16 in flight through the
// client interface, side by side with the curl command doing the same
// requests with --parallel --parallel-max 16 against the same server.
//   bench_client_requests [--requests N] [--rounds R]
#include "client/qn_client.h"
#include "sim_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Compares the client library with the curl command on request rate and CPU time, both against one
// simulated server. Each round runs one side and then the other, and each run yields wall time,
// CPU time and a failure count. CPU time is the difference of two cumulative readings, taken from
// this process for the library and from finished children for curl. The fastest round of each side
// feeds the printed table, while a failure in either ends the program with status 1.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kernel adds a child to this total only once it has ended and been waited for, so the closing
// reading has to follow waitpid.
double cpuSecondsOfChildren() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of the process, so work the client does on threads of its own is counted too.
double cpuSecondsOfSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double wall = 0, cpu = 0;
    int failures = 0;
};

Figures runOurs(const corvane::test::SimProcess &sim, int requests) {
    qn_client_config_t config{};
    std::snprintf(config.host, sizeof config.host, "%s", sim.address().c_str());
    config.port = sim.httpPort();
    qn_client_t *client = qn_client_create(&config);
    std::vector<qn_asynch_result_t *> handles;
    handles.reserve(requests);
    // Both readings start after the client is created, which keeps its setup out of the figures.
    double cpu0 = cpuSecondsOfSelf();
    auto start = Clock::now();
    // The pool holds 16 transfer handles: the 17th request waits for one, so
    // 16 are in flight all along.
    for (int i = 0; i < requests; ++i) handles.push_back(qn_client_get_roles(client));
    Figures f;
    // Waiting in issue order costs nothing in wall time, because the loop ends only when the
    // slowest request is done. The result code is read before its handle is destroyed, and the
    // client goes after all handles.
    for (auto *h : handles) {
        qn_result_t *r = qn_asynch_result_get(h, 30000);
        if (r == nullptr || r->code != 10100) ++f.failures;  // the server answers 401 without a login
        qn_asynch_result_destroy(h);
    }
    f.wall = seconds(Clock::now() - start);
    f.cpu = cpuSecondsOfSelf() - cpu0;
    qn_client_destroy(client);
    return f;
}

Figures runCurl(const corvane::test::SimProcess &sim, int requests) {
    std::string config = "/tmp/corvane-bench-curl-" + std::to_string(getpid()) + ".cfg";
    {
        // The enclosing block closes the stream, which flushes the file before curl opens it.
        std::ofstream out(config);
        std::string url = "http://" + sim.address() + ":" + std::to_string(sim.httpPort()) +
                          "/api/call/getObjectList?type=role";
        // Each url is paired with its own output line, so every response body is discarded.
        for (int i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    double cpu0 = cpuSecondsOfChildren();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "--silent", "--parallel", "--parallel-max", "16", "--config", config.c_str(),
               static_cast<char *>(nullptr));
        // Reached only if execlp fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the status 127 is counted as a failure below.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Figures f;
    f.wall = seconds(Clock::now() - start);
    f.cpu = cpuSecondsOfChildren() - cpu0;
    // curl reports one exit status for the whole batch, so anything but a clean exit counts every
    // request as failed.
    f.failures = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : requests;
    unlink(config.c_str());
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    int requests = 2000;
    int rounds = 3;
    // Arguments are read in pairs; a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
    corvane::test::SimProcess sim{corvane::test::SimOptions{}};

    // Alternate the two so that both see the same machine state; keep the best round of each.
    Figures bestOurs{1e9, 1e9, 0}, bestCurl{1e9, 1e9, 0};
    for (int r = 0; r < rounds; ++r) {
        Figures ours = runOurs(sim, requests);
        Figures curl = runCurl(sim, requests);
        if (ours.failures || curl.failures) {
            std::fprintf(stderr, "failures: ours %d, curl %d\n", ours.failures, curl.failures);
            return 1;
        }
        // Only wall time decides, and the whole struct is copied, so the CPU figure comes from the
        // same round.
        if (ours.wall < bestOurs.wall) bestOurs = ours;
        if (curl.wall < bestCurl.wall) bestCurl = curl;
    }
    double oursRate = requests / bestOurs.wall;
    double curlRate = requests / bestCurl.wall;
    std::printf("figure\tours\treference(curl)\tratio\n");
    std::printf("requests/s (%d GETs, 16 in flight)\t%.0f\t%.0f\t%.2f\n", requests, oursRate, curlRate,
                oursRate / curlRate);
    // For example, 0.4 s of CPU over 2000 requests prints 0.200 ms. Here a ratio below 1 favours
    // the client, whereas in the rate row it is above 1.
    std::printf("client CPU ms per request\t%.3f\t%.3f\t%.2f\n", bestOurs.cpu * 1000 / requests,
                bestCurl.cpu * 1000 / requests, bestOurs.cpu / bestCurl.cpu);
    return 0;
}
