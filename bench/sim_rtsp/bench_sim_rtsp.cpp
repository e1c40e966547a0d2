// CPU time the simulator spends on live RTSP streams of the default
// scenario: 32 viewers (8 per camera) beside the reference of a single
// viewer, each measured over the same wall time from /proc/<pid>/stat.
// Usage: bench_sim_rtsp [seconds] [viewers]
#include "http_client.h"
#include "rtsp_probe.h"
#include "sim_fixture.h"
#include "sim_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

using namespace corvane::test;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a fresh simulator for each of two runs, first with one viewer and then with many, and
// compares CPU share and packet rate. In each run, measure logs in over HTTPS through Viewers,
// opens the RTSP streams and drains them once to settle. It then reads the simulator's CPU time on
// both sides of a second, counted drain. Failures surface as exceptions, which main turns into
// exit code 2.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or ")", so the split starts
    // after the last one. An empty read makes rfind return npos, npos + 2 wraps to 1, and substr
    // throws out_of_range.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // Both counters are in clock ticks: at 100 ticks per second, 250 ticks give 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One login whose token authorises every stream opened through it. The simulator is held by
// reference and must outlive this object.
class Viewers {
  public:
    explicit Viewers(SimProcess &sim) : sim_(sim) {
        const std::string base = "https://" + sim.address() + ":" + std::to_string(sim.httpsPort());
        HttpResult info = get(base + "/api/call/getLoginInfo", sim.caFile());
        auto json = parseJson(info.body);
        const std::string key =
            cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "loginInfo"), "encryptionKey")->valuestring;
        const std::string cookie = info.header("set-cookie");
        // Skips the six characters before the value and stops at the first ";": with ";" at index
        // 38, characters 6 to 37 are kept. The login below posts this same token, and open() sends
        // it again.
        token_ = cookie.substr(6, cookie.find(';') - 6);
        HttpCall login;
        login.url = base + "/api/call/login";
        login.method = "POST";
        login.caFile = sim.caFile();
        login.headers = {"Content-Type: application/x-www-form-urlencoded"};
        // The password hash is hashed again between two copies of the key, so the credentials fit
        // only the key fetched above.
        login.body =
            "name=admin&credentials=" + sha512Hex(key + sha512Hex("admin") + key) + "&token=" + token_;
        if (perform(login).status != 200) throw std::runtime_error("login failed");
    }

    void open(const std::string &obj) {
        HttpResult r =
            get("https://" + sim_.address() + ":" + std::to_string(sim_.httpsPort()) +
                    "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=" + obj +
                    "&token=" + token_,
                sim_.caFile());
        auto json = parseJson(r.body);
        cJSON *result = cJSON_GetObjectItem(json.get(), "result");
        // Appending with "&" relies on the returned url already having a query part.
        const std::string url = std::string(cJSON_GetObjectItem(result, "url")->valuestring) +
                                "&authorizationid=" + cJSON_GetObjectItem(result, "authid")->valuestring;
        auto probe = std::make_unique<RtspProbe>(sim_.address(), sim_.rtspPort());
        if (!probe->open(url, true)) throw std::runtime_error("stream " + obj + " did not open");
        probes_.push_back(std::move(probe));
    }

    // Reads every stream for `seconds`; returns the packets received.
    size_t read(double seconds) {
        const auto end = Clock::now() +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        size_t packets = 0;
        // The deadline is checked only between full rounds over the probes, so a read can overrun;
        // measure therefore divides by the elapsed time, not the requested one.
        while (Clock::now() < end) {
            for (auto &probe : probes_) {
                probe->pump(std::chrono::milliseconds(5));
                packets += probe->rtp.size();
                // Cleared after counting so that no packet is counted again in the next round.
                probe->rtp.clear();
                probe->rtcp.clear();
            }
        }
        return packets;
    }

  private:
    SimProcess &sim_;
    std::string token_;
    std::vector<std::unique_ptr<RtspProbe>> probes_;
};

struct Figure {
    double cpuShare;  // of one core
    double packetsPerSecond;
};

// The simulator is declared before the viewers, so the streams are destroyed while it still
// exists.
Figure measure(unsigned viewers, double seconds) {
    SimProcess sim;
    sim.control("POST", "/_control/events/generation", R"({"per_minute":0})");
    Viewers set(sim);
    const char *cameras[] = {"101", "102", "103", "104"};
    // Cameras are dealt in turn: 6 viewers put two each on 101 and 102 and one each on 103 and
    // 104.
    for (unsigned i = 0; i < viewers; ++i) set.open(cameras[i % 4]);
    set.read(2.0);  // settle: encoders opened, first key pictures sent
    const double before = cpuSeconds(sim.pid());
    const auto start = Clock::now();
    const size_t packets = set.read(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // 3 s of CPU over 10 s of wall time is a share of 0.3; several busy threads can push it above
    // 1.
    return {(cpuSeconds(sim.pid()) - before) / wall, static_cast<double>(packets) / wall};
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const unsigned viewers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
    try {
        const Figure reference = measure(1, seconds);
        const Figure many = measure(viewers, seconds);
        std::printf("corvane-sim live RTSP, default scenario, %.0f s each\n", seconds);
        std::printf("  1 viewer (reference): %6.1f %% of one core, %7.0f RTP packets/s\n",
                    100 * reference.cpuShare, reference.packetsPerSecond);
        std::printf("  %u viewers:           %6.1f %% of one core, %7.0f RTP packets/s\n", viewers,
                    100 * many.cpuShare, many.packetsPerSecond);
        // The single viewer opens only camera 101, so from four viewers up the CPU ratio also
        // includes the work for three more cameras.
        std::printf("  ratio %u/1: CPU %.2f, packets %.2f\n", viewers, many.cpuShare / reference.cpuShare,
                    many.packetsPerSecond / reference.packetsPerSecond);
        // Exit code 0 means the larger run stayed below one full core; the ratios do not affect
        // it.
        return many.cpuShare < 1.0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_sim_rtsp: %s\n", error.what());
        return 2;
    }
}
