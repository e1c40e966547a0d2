// bench_rtsp_receive [window seconds] [runs]
//
// Receives an 8 Mbit/s 720p H.264 stream from GStreamer's RTSP server (on a
// loopback address), over UDP and over interleaved TCP, depacketizing every
// access unit, and measures the CPU time this costs per second of media.
// `ffmpeg -i URL -c copy -f null -` reads the same stream AT THE SAME TIME:
// the server's media is shared, so both receive the very same packets over
// the same window, under the same machine load, and the per-run ratio
// ours/ffmpeg compares like with like (lower is better; the target is 0.5
// or less).
//
// CPU times come from the kernel's scheduler clocks in nanoseconds
// (CLOCK_PROCESS_CPUTIME_ID for this process, the child's process CPU clock
// for ffmpeg), summed over all threads, dead ones included. The figures are
// a few milliseconds per second: the tick-based counters of /proc/<pid>/stat
// and getrusage() would be off by a tenth or more.
//
// Output: one line per run, then per transport
//   UDP|TCP <ours cpu/s> <ffmpeg cpu/s> <Mbit/s> <frames/window> <ratio> <min ratio> <max ratio> <runs>
// with medians over the runs (bench/run reads these lines).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_server.h"
#include "rtsp/MediaSession.h"
#include "rtsp/MediaSink.h"
#include "rtsp/NetUtil.h"
#include "rtsp/RTSPClient.h"

using namespace corvane::rtsp;

namespace {

double clockSeconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonicSeconds() {
    return clockSeconds(CLOCK_MONOTONIC);
}

// Context switches of every live thread of a process: a thread that sleeps
// in poll/epoll and is woken by a packet counts one voluntary switch, so
// this is the number of wake-ups.
struct Switches {
    uint64_t voluntary = 0, involuntary = 0;
};

Switches contextSwitches(pid_t pid) {
    Switches s;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return s;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                s.voluntary += std::strtoull(line.c_str() + 24, nullptr, 10);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                s.involuntary += std::strtoull(line.c_str() + 27, nullptr, 10);
        }
    }
    ::closedir(d);
    return s;
}

class CountingSink : public MediaSink {
  public:
    explicit CountingSink(UsageEnvironment &env) : MediaSink(env, "bench") {
        buffer_.resize(4 * 1024 * 1024);
    }
    uint64_t frames = 0, bytes = 0, truncated = 0;
    timeval last{};

  protected:
    bool continuePlaying() override {
        fSource->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), after, this,
                              onSourceClosure, this);
        return true;
    }

  private:
    static void after(void *p, unsigned size, unsigned truncatedBytes, timeval pts, unsigned) {
        auto *s = static_cast<CountingSink *>(p);
        s->last = pts;
        ++s->frames;
        s->bytes += size;
        if (truncatedBytes != 0) ++s->truncated;
        s->continuePlaying();
    }
    std::vector<uint8_t> buffer_;
};

// ffmpeg with its progress written to a file, read only at the window's
// edges (so that watching it costs neither process anything meanwhile).
class Ffmpeg {
  public:
    Ffmpeg(const std::string &url, bool tcp, double lifetime_s, const std::string &progressPath)
        : progress_(progressPath) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string t = std::to_string(lifetime_s);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-nostats", "-progress",
                     ("file:" + progressPath).c_str(), "-rtsp_transport", tcp ? "tcp" : "udp", "-i",
                     url.c_str(), "-t", t.c_str(), "-c", "copy", "-f", "null", "-",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0 && ::clock_getcpuclockid(pid_, &clock_) != 0) clock_ = -1;
    }
    ~Ffmpeg() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Ffmpeg(const Ffmpeg &) = delete;
    Ffmpeg &operator=(const Ffmpeg &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const {
        int status = 0;
        return pid_ > 0 && clock_ != -1 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    double cpu() const { return clockSeconds(clock_); }
    // Video frames ffmpeg has passed to its output so far (its last progress
    // report, written every half second), -1 before the first report.
    long long frames() const {
        std::ifstream f(progress_);
        std::string line;
        long long n = -1;
        while (std::getline(f, line))
            if (line.rfind("frame=", 0) == 0) n = std::atoll(line.c_str() + 6);
        return n;
    }

  private:
    pid_t pid_ = -1;
    clockid_t clock_ = -1;
    std::string progress_;
};

struct Run {
    bool ok = false;
    std::string error;
    double window_s = 0;
    double oursCpu_s = 0, ffCpu_s = 0;
    Switches oursSw, ffSw;
    uint64_t frames = 0, bytes = 0, packets = 0, truncated = 0;
    long long ffFrames = -1;
    double media_s = 0;
};

Switches minus(const Switches &a, const Switches &b) {
    return Switches{a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

void runLoopFor(TaskScheduler &sched, double seconds) {
    volatile char stop = 0;
    TaskScheduler::TaskToken t = sched.scheduleDelayedTask(
        static_cast<int64_t>(seconds * 1e6), [](void *p) { *static_cast<volatile char *>(p) = 1; },
        const_cast<char *>(&stop));
    sched.doEventLoop(&stop);
    sched.unscheduleDelayedTask(t);
}

// One run: ffmpeg and our client receive the stream side by side; after
// settle_s (ffmpeg's probing, the first key frame, socket buffers) both
// are measured over the same window_s.
Run runPair(const std::string &url, bool tcp, double settle_s, double window_s, const std::string &tmpDir,
            int index) {
    Run r;
    std::string progress = tmpDir + "/progress-" + std::to_string(index) + ".txt";
    Ffmpeg ff(url, tcp, settle_s + window_s + 30, progress);
    if (ff.pid() <= 0) {
        r.error = "could not start ffmpeg";
        return r;
    }
    auto sched = TaskScheduler::createNew();
    UsageEnvironment env(*sched);
    std::unique_ptr<RTSPClient, void (*)(RTSPClient *)> client(
        RTSPClient::createNew(env, url.c_str(), 0, "QN_MediaPlayer"),
        [](RTSPClient *c) { Medium::close(c); });
    std::string sdp;
    if (!client || !client->describe(sdp)) {
        r.error = std::string("DESCRIBE failed: ") + env.getResultMsg();
        return r;
    }
    std::unique_ptr<MediaSession, void (*)(MediaSession *)> session(
        MediaSession::createNew(env, sdp.c_str()), [](MediaSession *s) { Medium::close(s); });
    if (!session || session->subsessions().empty()) {
        r.error = "no media in the SDP";
        return r;
    }
    MediaSubsession &sub = *session->subsessions()[0];
    if (!sub.initiate(client->localAddress(), client->addressFamily())) {
        r.error = std::string("initiate failed: ") + env.getResultMsg();
        return r;
    }
    // As the application configures its receivers.
    sub.rtpSource()->setPacketReorderingThresholdTime(30000);
    increaseReceiveBufferTo(env, sub.rtpSource()->socketNum(), 2000000);
    if (!client->setupSubsession(sub, tcp)) {
        r.error = std::string("SETUP failed: ") + env.getResultMsg();
        return r;
    }
    CountingSink sink(env);
    sink.startPlaying(*sub.rtpSource(), nullptr, nullptr);
    if (!client->playMediaSession(*session)) {
        r.error = std::string("PLAY failed: ") + env.getResultMsg();
        return r;
    }
    runLoopFor(*sched, settle_s);
    if (!ff.running()) {
        r.error = "ffmpeg ended before the window";
        return r;
    }

    const pid_t self = ::getpid();
    uint64_t frames0 = sink.frames, bytes0 = sink.bytes, trunc0 = sink.truncated;
    uint64_t packets0 = sub.rtpSource()->receptionStats().packetsReceived;
    timeval first = sink.last;
    long long ffFrames0 = ff.frames();
    Switches oursSw0 = contextSwitches(self), ffSw0 = contextSwitches(ff.pid());
    double t0 = monotonicSeconds();
    double ff0 = ff.cpu();
    double cpu0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);

    runLoopFor(*sched, window_s);

    double cpu1 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double ff1 = ff.cpu();
    double t1 = monotonicSeconds();
    Switches oursSw1 = contextSwitches(self), ffSw1 = contextSwitches(ff.pid());
    long long ffFrames1 = ff.frames();
    bool ffAlive = ff.running();

    r.window_s = t1 - t0;
    r.oursCpu_s = cpu1 - cpu0;
    r.ffCpu_s = ff1 - ff0;
    r.oursSw = minus(oursSw1, oursSw0);
    r.ffSw = minus(ffSw1, ffSw0);
    r.frames = sink.frames - frames0;
    r.bytes = sink.bytes - bytes0;
    r.truncated = sink.truncated - trunc0;
    r.packets = sub.rtpSource()->receptionStats().packetsReceived - packets0;
    r.ffFrames = ffFrames0 >= 0 && ffFrames1 >= 0 ? ffFrames1 - ffFrames0 : -1;
    r.media_s = static_cast<double>(sink.last.tv_sec - first.tv_sec) +
                static_cast<double>(sink.last.tv_usec - first.tv_usec) / 1e6;
    if (!ffAlive || r.ffCpu_s <= 0) {
        r.error = "ffmpeg did not receive through the window";
    } else if (r.frames == 0 || r.media_s <= 0) {
        r.error = "no frames received";
    } else {
        r.ok = true;
    }
    sink.stopPlaying();
    client->teardownMediaSession(*session);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    double window = argc > 1 ? std::atof(argv[1]) : 10;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const double settle = 5;
    if (window <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_rtsp_receive [window seconds] [runs]\n");
        return 2;
    }
    if (std::getenv("CORVANE_SOURCE_DIR") == nullptr)
        setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR_DEFAULT, 1);
    char tmpl[] = "/tmp/bench-rtsp-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    std::string tmpDir = tmpl;
    PeerServer peer("127.0.88.1");
    if (!peer.error().empty()) {
        std::fprintf(stderr, "%s\n", peer.error().c_str());
        return 2;
    }
    std::string url = peer.url("/h264hi");
    std::printf(
        "RTSP receive + depacketize, H.264 720p30 ~8 Mbit/s from GStreamer; ours and ffmpeg side by side,\n"
        "%d runs per transport, %.0f s window after %.0f s settling; CPU from the scheduler clocks (ns)\n",
        runs, window, settle);
    std::printf("%-4s %10s %10s %8s %8s %7s %7s %7s %4s  (medians over the runs)\n", "", "ours cpu/s",
                "ffmpeg", "Mbit/s", "frames", "ratio", "min", "max", "runs");
    int rc = 0;
    int index = 0;
    for (bool tcp : {false, true}) {
        const char *name = tcp ? "TCP" : "UDP";
        std::vector<double> oursV, ffV, ratioV, rateV;
        std::vector<double> framesV;
        for (int i = 0; i < runs; ++i) {
            Run r = runPair(url, tcp, settle, window, tmpDir, index++);
            if (!r.ok) {
                std::printf("run %s %d: failed: %s\n", name, i + 1, r.error.c_str());
                continue;
            }
            double o = r.oursCpu_s / r.window_s, f = r.ffCpu_s / r.window_s;
            std::printf(
                "run %s %d: %.2f s window, media %.2f s; ours %.5f cpu/s, %.0f wake-ups/s, %.0f packets/s, "
                "%llu frames (%llu truncated); ffmpeg %.5f cpu/s, %.0f wake-ups/s, %lld frames; ratio %.3f\n",
                name, i + 1, r.window_s, r.media_s, o, r.oursSw.voluntary / r.window_s,
                r.packets / r.window_s, static_cast<unsigned long long>(r.frames),
                static_cast<unsigned long long>(r.truncated), f, r.ffSw.voluntary / r.window_s, r.ffFrames,
                o / f);
            std::fflush(stdout);
            oursV.push_back(o);
            ffV.push_back(f);
            ratioV.push_back(o / f);
            rateV.push_back(static_cast<double>(r.bytes) * 8 / r.media_s / 1e6);
            framesV.push_back(static_cast<double>(r.frames));
        }
        if (ratioV.empty()) {
            std::printf("%s runs failed\n", name);
            rc = 1;
            continue;
        }
        auto [lo, hi] = std::minmax_element(ratioV.begin(), ratioV.end());
        std::printf("%-4s %10.5f %10.5f %8.2f %8.0f %7.3f %7.3f %7.3f %4zu\n", name, median(oursV),
                    median(ffV), median(rateV), median(framesV), median(ratioV), *lo, *hi, ratioV.size());
        std::fflush(stdout);
    }
    std::string cleanup = tmpDir + "/progress-";
    for (int i = 0; i < index; ++i) ::unlink((cleanup + std::to_string(i) + ".txt").c_str());
    ::rmdir(tmpDir.c_str());
    return rc;
}
