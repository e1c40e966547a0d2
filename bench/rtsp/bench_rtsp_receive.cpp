// bench_rtsp_receive [seconds]
//
// Receives an 8 Mbit/s 720p H.264 stream from GStreamer's RTSP server (on a
// loopback address) for the given time, over UDP and over interleaved TCP,
// depacketizing every access unit, and measures the CPU time this costs per
// second of media. The same stream is read by `ffmpeg -i URL -c copy -f null -`
// and its CPU time measured the same way; the ratio ours/ffmpeg is printed
// (lower is better; the target is 0.5 or less).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peer_server.h"
#include "rtsp/MediaSession.h"
#include "rtsp/MediaSink.h"
#include "rtsp/NetUtil.h"
#include "rtsp/RTSPClient.h"

using namespace corvane::rtsp;

namespace {

double cpuSeconds(const rusage &r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

class CountingSink : public MediaSink {
  public:
    explicit CountingSink(UsageEnvironment &env) : MediaSink(env, "bench") {
        buffer_.resize(4 * 1024 * 1024);
    }
    uint64_t frames = 0, bytes = 0;
    timeval first{}, last{};

  protected:
    bool continuePlaying() override {
        fSource->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), after, this,
                              onSourceClosure, this);
        return true;
    }

  private:
    static void after(void *p, unsigned size, unsigned, timeval pts, unsigned) {
        auto *s = static_cast<CountingSink *>(p);
        if (s->frames == 0) s->first = pts;
        s->last = pts;
        ++s->frames;
        s->bytes += size;
        s->continuePlaying();
    }
    std::vector<uint8_t> buffer_;
};

struct Measure {
    double cpu_s = 0;
    double media_s = 0;
    double mbit_s = 0;
    uint64_t frames = 0;
    bool ok = false;
};

Measure ours(const std::string &url, bool tcp, double seconds) {
    Measure m;
    auto sched = TaskScheduler::createNew();
    UsageEnvironment env(*sched);
    std::unique_ptr<RTSPClient, void (*)(RTSPClient *)> client(
        RTSPClient::createNew(env, url.c_str(), 0, "QN_MediaPlayer"),
        [](RTSPClient *c) { Medium::close(c); });
    std::string sdp;
    if (!client || !client->describe(sdp)) {
        std::fprintf(stderr, "DESCRIBE failed: %s\n", env.getResultMsg());
        return m;
    }
    std::unique_ptr<MediaSession, void (*)(MediaSession *)> session(
        MediaSession::createNew(env, sdp.c_str()), [](MediaSession *s) { Medium::close(s); });
    MediaSubsession &sub = *session->subsessions()[0];
    if (!sub.initiate(client->localAddress(), client->addressFamily())) return m;
    sub.rtpSource()->setPacketReorderingThresholdTime(30000);
    increaseReceiveBufferTo(env, sub.rtpSource()->socketNum(), 2000000);
    if (!client->setupSubsession(sub, tcp)) return m;
    CountingSink sink(env);
    sink.startPlaying(*sub.rtpSource(), nullptr, nullptr);
    if (!client->playMediaSession(*session)) return m;
    // Let the stream settle (first key frame, buffers) before measuring.
    volatile char stop = 0;
    sched->scheduleDelayedTask(
        1000000, [](void *p) { *static_cast<volatile char *>(p) = 1; }, const_cast<char *>(&stop));
    sched->doEventLoop(&stop);
    uint64_t frames0 = sink.frames, bytes0 = sink.bytes;
    timeval first = sink.last;
    double cpu0 = selfCpu();
    stop = 0;
    sched->scheduleDelayedTask(
        static_cast<int64_t>(seconds * 1e6), [](void *p) { *static_cast<volatile char *>(p) = 1; },
        const_cast<char *>(&stop));
    sched->doEventLoop(&stop);
    m.cpu_s = selfCpu() - cpu0;
    m.frames = sink.frames - frames0;
    m.media_s = (sink.last.tv_sec - first.tv_sec) + (sink.last.tv_usec - first.tv_usec) / 1e6;
    m.mbit_s = m.media_s > 0 ? (sink.bytes - bytes0) * 8 / m.media_s / 1e6 : 0;
    m.ok = m.media_s > 0;
    sink.stopPlaying();
    client->teardownMediaSession(*session);
    return m;
}

// CPU seconds (user + system) a child has used so far, from /proc.
double childCpu(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name, which is in parentheses.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ffmpeg's start-up (probing the stream, opening the muxer) is not part of
// receiving: like ours, it is measured over a window of steady reception
// that starts after a settling time.
Measure ffmpeg(const std::string &url, bool tcp, double seconds) {
    Measure m;
    pid_t pid = fork();
    if (pid == 0) {
        std::string t = std::to_string(seconds + 30);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", tcp ? "tcp" : "udp", "-i",
               url.c_str(), "-t", t.c_str(), "-c", "copy", "-f", "null", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(4000000);
    double c0 = childCpu(pid);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    double c1 = childCpu(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    m.ok = c0 >= 0 && c1 > c0;
    m.cpu_s = c1 - c0;
    m.media_s = seconds;
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    if (std::getenv("CORVANE_SOURCE_DIR") == nullptr)
        setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR_DEFAULT, 1);
    PeerServer peer("127.0.88.1");
    if (!peer.error().empty()) {
        std::fprintf(stderr, "%s\n", peer.error().c_str());
        return 2;
    }
    std::string url = peer.url("/h264hi");
    std::printf("RTSP receive + depacketize, H.264 720p30 ~8 Mbit/s from GStreamer, %.0f s per run\n",
                seconds);
    std::printf("%-6s %12s %12s %14s %14s %8s\n", "", "ours cpu/s", "ffmpeg cpu/s", "ours Mbit/s",
                "ours frames", "ratio");
    int rc = 0;
    // Three alternating runs each; medians, since the encoder in the server
    // shares this machine's two cores.
    for (bool tcp : {false, true}) {
        std::vector<double> oursV, ffV, rate;
        uint64_t frames = 0;
        for (int i = 0; i < 3; ++i) {
            Measure a = ours(url, tcp, seconds);
            Measure b = ffmpeg(url, tcp, seconds);
            if (!a.ok || !b.ok) continue;
            oursV.push_back(a.cpu_s / a.media_s);
            ffV.push_back(b.cpu_s / b.media_s);
            rate.push_back(a.mbit_s);
            frames = a.frames;
        }
        if (oursV.empty()) {
            std::printf("%-6s runs failed\n", tcp ? "TCP" : "UDP");
            rc = 1;
            continue;
        }
        double o = median(oursV), f = median(ffV);
        std::printf("%-6s %12.4f %12.4f %14.2f %14llu %8.2f\n", tcp ? "TCP" : "UDP", o, f, median(rate),
                    static_cast<unsigned long long>(frames), o / f);
    }
    return rc;
}
