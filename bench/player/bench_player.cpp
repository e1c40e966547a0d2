// End-to-end live playback through the player interface: 1, 4 and 16
// simultaneous 1280x720 25 fps H.264 streams from corvane-sim, decoded to
// RGBA with the application's player configuration.
//
// Two processes, so that the player's figures are its own:
//   - this process starts the simulator, logs in, hands out media URLs, and
//     keeps one independent RTSP reader (the simulator tests' probe) per
//     camera, which records every frame the simulator sends with its in-band
//     time and the moment it arrived;
//   - a child (this program with --child) plays the URLs through qn_player_*
//     and reports every picture it was given with its frame time and the
//     moment of delivery, its CPU time and its resident memory.
// The simulator's CPU and the machine's load are measured over the same
// window, so a reader sees whether the machine was saturated.
//
// Figures per configuration, beside a reference from the same run:
//   - player CPU per stream, against ffmpeg receiving and decoding the same
//     streams to RGBA (one process per stream, started after the player);
//   - pictures delivered versus sent (target: none lost);
//   - delay from frame time to delivery minus the jitter-buffer length, 99th
//     percentile (target: under 5 ms), against the probe's arrival delay
//     (frame time to the frame's last packet on the wire);
//   - resident memory per stream (target: cache size plus at most 12 MB),
//     against ffmpeg's resident memory per process.
//
// With --diag the player process also breaks each picture's delay beyond the
// jitter length down, per stream, from what its jitter buffer reports (see
// "Where the delay goes" below). --anchor chooses the jitter buffers'
// AnchorPolicy (first-fill or earliest-arrival; default: the library's).
//
//   bench_player [--streams 1,4,16] [--seconds 20] [--cameras 1] [--jitter-ms 2000]
//                [--cache-mb 2] [--decode 1] [--udp] [--no-reference] [--scenario FILE]
//                [--diag] [--anchor first-fill|earliest-arrival]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "playout/PlayoutBuffer.h"
#include "player/qn_player.h"
#include "rtsp_probe.h"
#include "sim_process.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t wallUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double selfCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of another process so far, or -1.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/<pid>/status in kB, or -1.
long statusKb(pid_t pid, const char *field) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                              : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Busy and total jiffies of the whole machine, from /proc/stat.
struct MachineTicks {
    unsigned long long busy = 0, total = 0;
};
MachineTicks machineTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    MachineTicks t;
    unsigned long long v[8] = {};
    for (auto &x : v) in >> x;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // less idle and iowait
    return t;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---------------------------------------------------------------------------
// The player process.

struct ChildOptions {
    double seconds = 20;
    unsigned jitterMs = 2000;
    unsigned cacheMb = 2;
    int decode = 1;
    bool tcp = true;
    bool diag = false;
};

// ---------------------------------------------------------------------------
// Where the delay goes (--diag). Every jitter buffer reports its frames'
// arrivals, due times and hand-overs; per stream, each delivered picture's
// delay beyond the jitter length (delivery - frame time - jitter) is split
// into
//   - the fastest path: the stream's smallest arrival delay in the window
//     (frame time to the player's receipt of the frame's last packet);
//   - the schedule's lag behind the fastest path: due time - frame time -
//     jitter - fastest path. A schedule anchored for good at the frame that
//     filled the buffer makes this that frame's lateness (its arrival delay
//     minus the fastest path) plus the span's overshoot of the jitter length;
//   - wake-up: due time to the playout thread taking the frame up;
//   - hand-over: from there to the picture's delivery (decoding, conversion,
//     waiting for the decode lock).
// The buffers' clock is the steady clock; frame and delivery times are wall
// times, related through one offset taken at the start.

using corvane::media::PlayoutTraceEvent;

struct ThreadTrace {
    std::mutex m;  // guards events: written by its thread, read once at the end
    std::vector<PlayoutTraceEvent> events;
};
std::mutex traceRegistryMutex;  // guards traceRegistry
std::vector<std::shared_ptr<ThreadTrace>> traceRegistry;
thread_local std::shared_ptr<ThreadTrace> threadTrace;
// The buffer whose frame this playout thread is handing over: a picture
// delivered meanwhile belongs to that buffer's stream.
thread_local const void *handingOver = nullptr;
std::atomic<bool> tracing{true};

void onTrace(const PlayoutTraceEvent &e) {
    if (e.kind == PlayoutTraceEvent::Playing) handingOver = e.buffer;
    if (e.kind == PlayoutTraceEvent::Played) handingOver = nullptr;
    if (!tracing.load(std::memory_order_relaxed)) return;
    if (!threadTrace) {
        // One list per thread: the trace adds no lock hand-over between the
        // threads it watches.
        threadTrace = std::make_shared<ThreadTrace>();
        threadTrace->events.reserve(1 << 15);
        std::lock_guard<std::mutex> g(traceRegistryMutex);
        traceRegistry.push_back(threadTrace);
    }
    std::lock_guard<std::mutex> g(threadTrace->m);
    threadTrace->events.push_back(e);
}

int64_t steadyUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Wall time minus steady time, from the closest of a few paired readings.
int64_t wallMinusSteady() {
    int64_t best = 0, span = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const int64_t a = steadyUs(), w = wallUs(), b = steadyUs();
        if (b - a < span) {
            span = b - a;
            best = w - (a + b) / 2;
        }
    }
    return best;
}

struct PlayedStream {
    qn_player_context_t *ctx = nullptr;
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> frames;  // frame time, delivery time (us since the epoch)
    const void *buffer = nullptr;                     // its jitter buffer (--diag), as the trace names it
    std::vector<uint8_t> picture;                     // the display's memory, as the application owns it
    std::atomic<long> delivered{0};
    std::atomic<bool> opened{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> recording{true};
    std::string stopText;
};

void onFrame(const qn_player_frame_t *f, const qn_player_cache_boundaries_t *, void *user) {
    const int64_t now = wallUs();
    auto *s = static_cast<PlayedStream *>(user);
    if (f->stream_info == nullptr || f->stream_info->type != 1 || f->ts == nullptr) return;
    s->delivered.fetch_add(1, std::memory_order_relaxed);
    if (!s->recording.load(std::memory_order_relaxed)) return;
    const int64_t ts = static_cast<int64_t>(f->ts->tv_sec) * 1000000 + f->ts->tv_usec;
    std::lock_guard<std::mutex> g(s->m);
    s->frames.emplace_back(ts, now);
    if (handingOver != nullptr) s->buffer = handingOver;
}

void onState(QN_PLAYER_STREAM_STATE state, const qn_player_result_status_t *status, void *user) {
    auto *s = static_cast<PlayedStream *>(user);
    if (state == QN_PLAYER_OPENED) s->opened = true;
    if (state != QN_PLAYER_STOPPED) return;
    std::lock_guard<std::mutex> g(s->m);
    s->stopped = true;
    s->stopText = std::to_string(status->code) + " " + (status->message != nullptr ? status->message : "");
}

void *onCreateImage(int width, int height, float, void *user) {
    auto *s = static_cast<PlayedStream *>(user);
    if (width <= 0 || height <= 0) return nullptr;
    s->picture.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    return s->picture.data();
}

// Prints the breakdown of --diag as "diag" lines (see above).
void printDiagnosis(const ChildOptions &o, const std::vector<std::unique_ptr<PlayedStream>> &streams,
                    int64_t t0, int64_t t1, int64_t wallOffset) {
    struct Played {
        int64_t arrival, due, taken;  // steady clock
    };
    struct BufferTrace {
        std::map<int64_t, Played> played;  // video frame time ->
        std::vector<PlayoutTraceEvent> starts;
        int moves = 0;
        int64_t moved = 0;
    };
    std::map<const void *, BufferTrace> buffers;
    {
        std::lock_guard<std::mutex> g(traceRegistryMutex);
        for (auto &t : traceRegistry) {
            std::lock_guard<std::mutex> tg(t->m);
            for (const PlayoutTraceEvent &e : t->events) {
                BufferTrace &b = buffers[e.buffer];
                if (e.kind == PlayoutTraceEvent::Playing && e.mediaType == 1)
                    b.played[e.frameTime] = {e.arrival, e.due, e.at};
                else if (e.kind == PlayoutTraceEvent::Started)
                    b.starts.push_back(e);
                else if (e.kind == PlayoutTraceEvent::Moved) {
                    ++b.moves;
                    b.moved += e.moved;
                }
            }
        }
    }
    const double J = o.jitterMs;
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    std::vector<double> allTotal, allBehind, allFastest, allWake, allHand, allRest, anchorLate;
    for (size_t i = 0; i < streams.size(); ++i) {
        PlayedStream &s = *streams[i];
        std::lock_guard<std::mutex> g(s.m);
        auto bt = buffers.find(s.buffer);
        if (s.buffer == nullptr || bt == buffers.end()) {
            std::printf("diag stream %zu: no trace of its jitter buffer\n", i);
            continue;
        }
        BufferTrace &b = bt->second;
        struct Row {
            double total, due, wake, hand, lag;
        };
        std::vector<Row> rows;
        for (const auto &[ts, at] : s.frames) {
            if (ts < t0 || ts >= t1) continue;
            auto p = b.played.find(ts);
            if (p == b.played.end() || p->second.arrival <= 0) continue;
            const Played &pl = p->second;
            rows.push_back({ms(at - ts) - J, ms(pl.due + wallOffset - ts) - J, ms(pl.taken - pl.due),
                            ms(at - (pl.taken + wallOffset)), ms(pl.arrival + wallOffset - ts)});
        }
        if (rows.empty()) {
            std::printf("diag stream %zu: no traced picture in the window\n", i);
            continue;
        }
        double fastest = rows[0].lag;
        std::vector<double> lags, total, behind, wake, hand;
        for (const Row &r : rows) {
            fastest = std::min(fastest, r.lag);
            lags.push_back(r.lag);
        }
        for (const Row &r : rows) {
            total.push_back(r.total);
            behind.push_back(r.due - fastest);
            wake.push_back(r.wake);
            hand.push_back(r.hand);
            allTotal.push_back(r.total);
            allBehind.push_back(r.due - fastest);
            allWake.push_back(r.wake);
            allHand.push_back(r.hand);
            allRest.push_back(r.total - (r.due - fastest));
        }
        allFastest.push_back(fastest);
        double late = NAN, overshoot = NAN, anchorLag = NAN;
        if (!b.starts.empty()) {
            // The schedule the window played on started last before it.
            const PlayoutTraceEvent &a = b.starts.back();
            anchorLag = ms(a.arrival + wallOffset - a.frameTime);
            late = anchorLag - fastest;
            overshoot = ms(a.moved) - J;
            anchorLate.push_back(late);
        }
        std::printf(
            "diag stream %zu: %zu pictures; arrival delay fastest %.2f ms, median %.2f; anchor frame's delay "
            "%.2f ms (%.2f behind the fastest, span overshoot %.2f, %zu start%s); schedule behind the "
            "fastest "
            "path p50 %.2f p99 %.2f; delay beyond jitter p50 %.2f p99 %.2f; wake-up p50 %.2f p99 %.2f; "
            "hand-over p50 %.2f p99 %.2f; schedule moved %d times, %.2f ms in all\n",
            i, rows.size(), fastest, percentile(lags, 0.5), anchorLag, late, overshoot, b.starts.size(),
            b.starts.size() == 1 ? "" : "s", percentile(behind, 0.5), percentile(behind, 0.99),
            percentile(total, 0.5), percentile(total, 0.99), percentile(wake, 0.5), percentile(wake, 0.99),
            percentile(hand, 0.5), percentile(hand, 0.99), b.moves, ms(b.moved));
    }
    if (allTotal.empty()) return;
    std::printf(
        "diag all: delay beyond jitter p50 %.2f p99 %.2f ms = schedule behind the fastest path p50 %.2f p99 "
        "%.2f (anchor frames behind it: median %.2f, max %.2f) + fastest path per stream median %.2f max "
        "%.2f "
        "+ wake-up p50 %.2f p99 %.2f + hand-over p50 %.2f p99 %.2f; without the schedule's lag: p50 %.2f p99 "
        "%.2f\n",
        percentile(allTotal, 0.5), percentile(allTotal, 0.99), percentile(allBehind, 0.5),
        percentile(allBehind, 0.99), percentile(anchorLate, 0.5), percentile(anchorLate, 1.0),
        percentile(allFastest, 0.5), percentile(allFastest, 1.0), percentile(allWake, 0.5),
        percentile(allWake, 0.99), percentile(allHand, 0.5), percentile(allHand, 0.99),
        percentile(allRest, 0.5), percentile(allRest, 0.99));
}

int runChild(const ChildOptions &o) {
    // A player that hangs must not hang the benchmark: the default action of
    // SIGALRM ends this process, and the parent sees its output end early.
    alarm(static_cast<unsigned>(o.seconds) + o.jitterMs / 1000 + 90);
    std::vector<std::string> urls;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) urls.push_back(line);
    if (urls.empty()) return 2;
    const int64_t wallOffset = wallMinusSteady();
    if (o.diag) corvane::media::PlayoutBuffer::setTraceSink(onTrace);
    const long rss0 = statusKb(0, "VmRSS");
    const long anon0 = statusKb(0, "RssAnon"), file0 = statusKb(0, "RssFile");

    std::vector<std::unique_ptr<PlayedStream>> streams;
    for (const std::string &url : urls) {
        auto s = std::make_unique<PlayedStream>();
        s->frames.reserve(static_cast<size_t>((o.seconds + 60) * 30));
        qn_player_config_t cfg{o.tcp ? QN_PLAYER_TRANSPORT_TCP : QN_PLAYER_TRANSPORT_UDP,
                               static_cast<QN_PLAYER_DECODE_MODE>(o.decode),
                               QN_PLAYER_PIXEL_FORMAT_RGBA,
                               o.cacheMb,
                               o.jitterMs,
                               s.get()};
        s->ctx = qn_player_create(&cfg);
        qn_player_callbacks_t cb{};
        cb.new_frame = onFrame;
        cb.state_changed = onState;
        cb.create_image_buffer = onCreateImage;
        qn_player_set_callbacks(s->ctx, &cb);
        if (qn_player_open(s->ctx, url.c_str()) != 1) {
            std::fprintf(stderr, "bench_player: cannot open %s\n", url.c_str());
            return 1;
        }
        streams.push_back(std::move(s));
    }

    // The window starts once every stream delivers pictures: frames timed
    // after that were received by a running session.
    const auto startDeadline = Clock::now() + std::chrono::seconds(30);
    std::vector<bool> playAsked(streams.size(), false);
    auto allPlaying = [&] {
        bool all = true;
        for (size_t i = 0; i < streams.size(); ++i) {
            // Like the application: play once the session is set up.
            if (!playAsked[i] && streams[i]->opened.load()) {
                qn_player_play(streams[i]->ctx);
                playAsked[i] = true;
            }
            all = all && streams[i]->delivered.load() > 0;
        }
        return all;
    };
    while (!allPlaying() && Clock::now() < startDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int64_t t0 = wallUs();
    const double cpu0 = selfCpuSeconds();
    const auto w0 = Clock::now();
    std::printf("window %lld %.3f\n", static_cast<long long>(t0), o.seconds);
    std::fflush(stdout);
    std::this_thread::sleep_until(w0 + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6)));
    const double cpu1 = selfCpuSeconds();
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const long rss1 = statusKb(0, "VmRSS");
    const long anon1 = statusKb(0, "RssAnon"), file1 = statusKb(0, "RssFile");
    std::printf("window-end\n");
    std::fflush(stdout);
    // The window's last frames play a jitter length after their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.jitterMs + 1500));
    for (auto &s : streams) s->recording = false;
    tracing = false;
    const long hwm = statusKb(0, "VmHWM");

    const int64_t t1 = t0 + static_cast<int64_t>(o.seconds * 1e6);
    int failures = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        PlayedStream &s = *streams[i];
        std::lock_guard<std::mutex> g(s.m);
        if (s.delivered.load() == 0) ++failures;
        if (s.stopped) std::printf("stopped %zu %s\n", i, s.stopText.c_str());
        for (const auto &[ts, at] : s.frames)
            if (ts >= t0 && ts < t1)
                std::printf("f %zu %lld %lld\n", i, static_cast<long long>(ts), static_cast<long long>(at));
    }
    if (o.diag) printDiagnosis(o, streams, t0, t1, wallOffset);
    std::printf("child rss split anon0 %ld anon1 %ld file0 %ld file1 %ld\n", anon0, anon1, file0, file1);
    std::printf("child cpu %.4f wall %.4f rss0 %ld rss1 %ld hwm %ld failures %d\n", cpu1 - cpu0, wall, rss0,
                rss1, hwm, failures);
    std::printf("end\n");
    std::fflush(stdout);
    for (auto &s : streams) qn_player_destroy(s->ctx);
    // The session threads end on their own; give them a moment, then leave
    // without running static destructors under them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    _exit(0);
}

// ---------------------------------------------------------------------------
// The measuring process.

struct Options {
    std::vector<unsigned> streams{1, 4, 16};
    double seconds = 20;
    unsigned cameras = 1;
    unsigned jitterMs = 2000;
    unsigned cacheMb = 2;
    int decode = 1;
    bool tcp = true;
    bool reference = true;
    std::string scenario;
    bool diag = false;
    std::string anchor;  // empty: the library's default
};

// Reads one camera's live stream independently of the client libraries and
// notes each frame's in-band time and arrival.
class Prober {
  public:
    Prober(const corvane::test::SimProcess &sim, const std::string &url)
        : probe_(sim.address(), sim.rtspPort()) {
        if (!probe_.open(url, true)) throw std::runtime_error("probe did not open " + url);
        thread_ = std::thread([this] { run(); });
    }
    ~Prober() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Frame time -> arrival time (us since the epoch).
    std::map<int64_t, int64_t> frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }

  private:
    void run() {
        // Bounded: the owner stops it, and no run of this program lasts hours.
        const auto deadline = Clock::now() + std::chrono::hours(1);
        while (!stop_ && Clock::now() < deadline && !probe_.connectionClosed())
            probe_.pump(std::chrono::milliseconds(200), [this] {
                take();
                return stop_.load();
            });
    }
    // Called between reads: every frame completed so far arrived just now.
    void take() {
        if (probe_.rtp.empty()) return;
        const int64_t now = wallUs();
        for (auto &packet : probe_.rtp) {
            if (packet.track != 0) continue;
            if (!header_) {
                if (auto h = corvane::test::findHeader(packet.payload)) header_ = h->timeUs();
            }
            if (packet.marker) {
                if (header_) {
                    std::lock_guard<std::mutex> g(m_);
                    frames_.emplace(*header_, now);
                }
                header_.reset();
            }
        }
        probe_.rtp.clear();
        probe_.rtcp.clear();
    }

    corvane::test::RtspProbe probe_;
    std::optional<int64_t> header_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::map<int64_t, int64_t> frames_;
    std::thread thread_;
};

std::string mediaUrl(const std::string &objid) {
    corvane::media::ResultStatus status;
    std::string url;
    corvane::media::MediaClient::instance()->getMediaURL(&status, &url, objid, "", 0, 0, "", "");
    if (status.code != 0) throw std::runtime_error("no media URL for " + objid + ": " + status.message);
    return url;
}

struct Child {
    pid_t pid = -1;
    FILE *out = nullptr;
};

Child spawnChild(const Options &o, const std::vector<std::string> &urls) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"/proc/self/exe", "--child",
                                     "--seconds",      std::to_string(o.seconds),
                                     "--jitter-ms",    std::to_string(o.jitterMs),
                                     "--cache-mb",     std::to_string(o.cacheMb),
                                     "--decode",       std::to_string(o.decode)};
    if (!o.tcp) args.push_back("--udp");
    if (o.diag) args.push_back("--diag");
    if (!o.anchor.empty()) {
        args.push_back("--anchor");
        args.push_back(o.anchor);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    Child c;
    const int rc = posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) throw std::runtime_error("cannot start the player process");
    std::string text;
    for (const auto &u : urls) text += u + "\n";
    if (write(toChild[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot hand the URLs over");
    close(toChild[1]);
    c.out = fdopen(fromChild[0], "r");
    return c;
}

struct Row {
    std::string figure, ours, reference, ratio, target, met;
};

// A figure with `digits` decimals and an optional note after it; "-" when
// it could not be measured.
std::string fmt(double v, int digits, const std::string &note = "") {
    if (std::isnan(v) || std::isinf(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return note.empty() ? std::string(buf) : std::string(buf) + " " + note;
}

// ffmpeg receiving and decoding the same streams to RGBA, one process per
// stream: CPU per stream (share of one core) and resident memory per process.
struct Reference {
    double cpuPerStream = NAN;
    double rssMbPerStream = NAN;
};

Reference ffmpegReference(const Options &o, const std::vector<std::string> &urls) {
    std::vector<pid_t> pids;
    for (const std::string &url : urls) {
        std::vector<std::string> args = {"ffmpeg",
                                         "-nostdin",
                                         "-hide_banner",
                                         "-v",
                                         "error",
                                         "-rtsp_transport",
                                         o.tcp ? "tcp" : "udp",
                                         "-i",
                                         url,
                                         "-an",
                                         "-pix_fmt",
                                         "rgba",
                                         "-f",
                                         "null",
                                         "-"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    Reference r;
    if (pids.size() == urls.size()) {
        // Probing the stream and opening the decoder are not part of playing.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double cpu0 = 0;
        for (pid_t p : pids) cpu0 += processCpuSeconds(p);
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6)));
        double cpu1 = 0;
        long rss = 0;
        bool alive = true;
        for (pid_t p : pids) {
            const double c = processCpuSeconds(p);
            const long kb = statusKb(p, "VmRSS");
            alive = alive && c >= 0 && kb > 0;
            cpu1 += c;
            rss += kb;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        if (alive) {
            r.cpuPerStream = (cpu1 - cpu0) / wall / static_cast<double>(pids.size());
            r.rssMbPerStream = static_cast<double>(rss) / 1024.0 / static_cast<double>(pids.size());
        }
    }
    for (pid_t p : pids) kill(p, SIGTERM);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    return r;
}

std::vector<Row> runConfiguration(const Options &o, corvane::test::SimProcess &sim, unsigned n) {
    const unsigned cameras = std::max(1u, std::min(n, o.cameras));
    std::vector<std::string> objids;
    for (unsigned c = 0; c < cameras; ++c) objids.push_back(std::to_string(101 + c));

    std::vector<std::unique_ptr<Prober>> probers;
    for (const auto &obj : objids) probers.push_back(std::make_unique<Prober>(sim, mediaUrl(obj)));
    std::vector<std::string> urls;
    for (unsigned i = 0; i < n; ++i) urls.push_back(mediaUrl(objids[i % cameras]));

    Child child = spawnChild(o, urls);
    double simCpu0 = 0, simCpu1 = 0, windowWall = 0;
    MachineTicks m0, m1;
    Clock::time_point w0;
    int64_t t0 = 0;
    double seconds = o.seconds;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> delivered(n);
    double childCpu = NAN, childWall = NAN;
    long rss0 = -1, rss1 = -1, hwm = -1;
    long anon0 = -1, anon1 = -1, file0 = -1, file1 = -1;
    int failures = 0;
    bool ended = false;
    char line[512];
    while (std::fgets(line, sizeof line, child.out) != nullptr) {
        long long a = 0, b = 0;
        size_t idx = 0;
        if (std::sscanf(line, "window %lld %lf", &a, &seconds) == 2) {
            t0 = a;
            simCpu0 = processCpuSeconds(sim.pid());
            m0 = machineTicks();
            w0 = Clock::now();
        } else if (std::strncmp(line, "window-end", 10) == 0) {
            simCpu1 = processCpuSeconds(sim.pid());
            m1 = machineTicks();
            windowWall = std::chrono::duration<double>(Clock::now() - w0).count();
        } else if (std::sscanf(line, "f %zu %lld %lld", &idx, &a, &b) == 3 && idx < n) {
            delivered[idx].emplace_back(a, b);
        } else if (std::sscanf(line, "child rss split anon0 %ld anon1 %ld file0 %ld file1 %ld", &anon0,
                               &anon1, &file0, &file1) == 4) {
        } else if (std::sscanf(line, "child cpu %lf wall %lf rss0 %ld rss1 %ld hwm %ld failures %d",
                               &childCpu, &childWall, &rss0, &rss1, &hwm, &failures) == 6) {
        } else if (std::strncmp(line, "end", 3) == 0) {
            ended = true;
        } else if (std::strncmp(line, "diag ", 5) == 0) {
            std::fputs(line, stdout);
        } else {
            std::fprintf(stderr, "player process: %s", line);
        }
    }
    std::fclose(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    for (auto &p : probers) p->stop();
    if (!ended || t0 == 0) throw std::runtime_error("the player process ended early");

    // Sent: what the probe of the stream's camera saw inside the window.
    const int64_t t1 = t0 + static_cast<int64_t>(seconds * 1e6);
    std::vector<std::map<int64_t, int64_t>> sent;
    for (auto &p : probers) {
        std::map<int64_t, int64_t> all = p->frames(), inWindow;
        for (const auto &[ts, at] : all)
            if (ts >= t0 && ts < t1) inWindow.emplace(ts, at);
        sent.push_back(std::move(inWindow));
    }
    long sentTotal = 0, deliveredTotal = 0, unmatched = 0;
    long worstStreamLost = 0;
    std::vector<double> delays, playerAdded, wire;
    // Each stream's median delay past the wire: a spread between streams is
    // a schedule anchored late (when the buffer first filled), a spread
    // within one stream is lateness frame by frame.
    std::vector<double> streamMedians;
    for (const auto &cam : sent)
        for (const auto &[ts, at] : cam) wire.push_back(static_cast<double>(at - ts) / 1000.0);
    for (unsigned i = 0; i < n; ++i) {
        const auto &cam = sent[i % cameras];
        std::set<int64_t> seen;
        std::vector<double> own;
        for (const auto &[ts, at] : delivered[i]) {
            auto it = cam.find(ts);
            if (it == cam.end()) {
                ++unmatched;
                continue;
            }
            if (!seen.insert(ts).second) continue;
            const double d = static_cast<double>(at - ts) / 1000.0 - o.jitterMs;
            delays.push_back(d);
            playerAdded.push_back(static_cast<double>(at - it->second) / 1000.0 - o.jitterMs);
            own.push_back(playerAdded.back());
        }
        if (!own.empty()) streamMedians.push_back(percentile(own, 0.5));
        const long got = static_cast<long>(seen.size());
        sentTotal += static_cast<long>(cam.size());
        deliveredTotal += got;
        worstStreamLost = std::max(worstStreamLost, static_cast<long>(cam.size()) - got);
    }

    const double cpuShare = childCpu / childWall;
    const double simShare = (simCpu1 - simCpu0) / windowWall;
    const double machineBusy = m1.total > m0.total ? static_cast<double>(m1.busy - m0.busy) /
                                                         static_cast<double>(m1.total - m0.total)
                                                   : NAN;
    const double rssPerStreamMb = static_cast<double>(rss1 - rss0) / 1024.0 / n;
    // Growth split: private memory, and pages of mapped files (library code
    // run for the first time), which the first stream pays for all.
    const double anonPerStreamMb = static_cast<double>(anon1 - anon0) / 1024.0 / n;
    const double fileGrowthMb = static_cast<double>(file1 - file0) / 1024.0;
    const double p99 = percentile(delays, 0.99);
    const double wireP99 = percentile(wire, 0.99);

    std::printf(
        "== %u stream%s of 1280x720 25 fps H.264 from %u camera%s, %s, decode %d to RGBA, jitter %u ms, "
        "cache %u MB, %.0f s\n",
        n, n == 1 ? "" : "s", cameras, cameras == 1 ? "" : "s", o.tcp ? "TCP" : "UDP", o.decode, o.jitterMs,
        o.cacheMb, seconds);
    std::printf(
        "  player process: CPU %.1f %% of one core (%.2f %% per stream), RSS %.1f MB before opening, "
        "%.1f MB playing, peak %.1f MB\n",
        100 * cpuShare, 100 * cpuShare / n, rss0 / 1024.0, rss1 / 1024.0, hwm / 1024.0);
    std::printf(
        "  resident growth: private %.1f MB per stream; mapped files (library code paged in, once per "
        "process) %.1f MB\n",
        anonPerStreamMb, fileGrowthMb);
    std::printf(
        "  pictures: sent %ld, delivered %ld, lost %ld (worst stream %ld), not among those sent %ld%s\n",
        sentTotal, deliveredTotal, sentTotal - deliveredTotal, worstStreamLost, unmatched,
        failures ? ", SOME STREAMS NEVER PLAYED" : "");
    std::printf(
        "  delay minus jitter: p50 %.2f ms, p99 %.2f ms, max %.2f ms; past the probe's arrival: p50 %.2f ms, "
        "p99 %.2f ms\n",
        percentile(delays, 0.5), p99, percentile(delays, 1.0), percentile(playerAdded, 0.5),
        percentile(playerAdded, 0.99));
    std::printf("  per-stream median delay past the probe's arrival: lowest %.2f ms, highest %.2f ms\n",
                percentile(streamMedians, 0.0), percentile(streamMedians, 1.0));
    std::printf("  probe (wire) arrival after frame time: p50 %.2f ms, p99 %.2f ms\n", percentile(wire, 0.5),
                wireP99);
    std::printf("  simulator: CPU %.1f %% of one core; machine busy %.1f %% of %ld cores\n", 100 * simShare,
                100 * machineBusy, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    Reference ref;
    if (o.reference) {
        std::vector<std::string> refUrls;
        for (unsigned i = 0; i < n; ++i) refUrls.push_back(mediaUrl(objids[i % cameras]));
        const double simBefore = processCpuSeconds(sim.pid());
        const auto r0 = Clock::now();
        ref = ffmpegReference(o, refUrls);
        const double refSim = (processCpuSeconds(sim.pid()) - simBefore) /
                              std::chrono::duration<double>(Clock::now() - r0).count();
        std::printf(
            "  reference, %u ffmpeg process%s: CPU %.2f %% of one core per stream, RSS %.1f MB per process "
            "(simulator %.1f %% of one core meanwhile)\n",
            n, n == 1 ? "" : "es", 100 * ref.cpuPerStream, ref.rssMbPerStream, 100 * refSim);
        std::fflush(stdout);
    }

    const std::string tag = " (" + std::to_string(n) + " stream" + (n == 1 ? "" : "s") + ")";
    std::vector<Row> rows;
    rows.push_back({"player CPU per stream, % of one core" + tag, fmt(100 * cpuShare / n, 2),
                    fmt(100 * ref.cpuPerStream, 2, "ffmpeg"), fmt(cpuShare / n / ref.cpuPerStream, 2), "-",
                    "-"});
    const double deliveredRatio = sentTotal > 0 ? static_cast<double>(deliveredTotal) / sentTotal : NAN;
    rows.push_back({"pictures delivered / sent" + tag, std::to_string(deliveredTotal),
                    std::to_string(sentTotal) + " sent", fmt(deliveredRatio, 4), "none lost",
                    sentTotal > 0 && deliveredTotal == sentTotal && failures == 0 ? "yes" : "no"});
    rows.push_back({"delay p99 minus jitter, ms" + tag, fmt(p99, 2), fmt(wireP99, 2, "wire"),
                    fmt(p99 / wireP99, 2), "< 5 ms", !std::isnan(p99) && p99 < 5 ? "yes" : "no"});
    // The simulator's own rendering and encoding time is part of the figure
    // above; this is what the player adds after the frame was on the wire.
    const double addedP99 = percentile(playerAdded, 0.99);
    rows.push_back({"delay p99 past wire arrival minus jitter, ms" + tag, fmt(addedP99, 2), "-", "-",
                    "< 5 ms", !std::isnan(addedP99) && addedP99 < 5 ? "yes" : "no"});
    const double memLimit = o.cacheMb + 12.0;
    rows.push_back({"RSS per stream, MB" + tag, fmt(rssPerStreamMb, 1), fmt(ref.rssMbPerStream, 1, "ffmpeg"),
                    fmt(rssPerStreamMb / ref.rssMbPerStream, 2), "<= " + fmt(memLimit, 0) + " MB",
                    rssPerStreamMb <= memLimit ? "yes" : "no"});
    rows.push_back(
        {"RSS per stream, private memory only, MB" + tag, fmt(anonPerStreamMb, 1), "-", "-", "-", "-"});
    rows.push_back({"RSS growth from library code paged in, once per process, MB" + tag, fmt(fileGrowthMb, 1),
                    "-", "-", "-", "-"});
    rows.push_back({"simulator CPU, % of one core" + tag, fmt(100 * simShare, 1),
                    fmt(100 * machineBusy, 1, "machine busy %"), "-", "-", "-"});
    return rows;
}

std::vector<unsigned> parseList(const std::string &text) {
    std::vector<unsigned> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(static_cast<unsigned>(std::stoul(item)));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    ChildOptions co;
    bool child = false;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&]() -> std::string {
            if (v == nullptr) {
                std::fprintf(stderr, "bench_player: %s needs a value\n", k.c_str());
                std::exit(2);
            }
            ++i;
            return v;
        };
        if (k == "--child")
            child = true;
        else if (k == "--udp")
            o.tcp = co.tcp = false;
        else if (k == "--no-reference")
            o.reference = false;
        else if (k == "--streams")
            o.streams = parseList(take());
        else if (k == "--seconds")
            o.seconds = co.seconds = std::atof(take().c_str());
        else if (k == "--cameras")
            o.cameras = static_cast<unsigned>(std::atoi(take().c_str()));
        else if (k == "--jitter-ms")
            o.jitterMs = co.jitterMs = static_cast<unsigned>(std::atoi(take().c_str()));
        else if (k == "--cache-mb")
            o.cacheMb = co.cacheMb = static_cast<unsigned>(std::atoi(take().c_str()));
        else if (k == "--decode")
            o.decode = co.decode = std::atoi(take().c_str());
        else if (k == "--scenario")
            o.scenario = take();
        else if (k == "--diag")
            o.diag = co.diag = true;
        else if (k == "--anchor") {
            o.anchor = take();
            using Policy = corvane::media::PlayoutBuffer::AnchorPolicy;
            if (o.anchor == "first-fill")
                corvane::media::PlayoutBuffer::setProcessAnchorPolicy(Policy::FirstFill);
            else if (o.anchor == "earliest-arrival")
                corvane::media::PlayoutBuffer::setProcessAnchorPolicy(Policy::EarliestArrival);
            else {
                std::fprintf(stderr, "bench_player: --anchor first-fill or earliest-arrival\n");
                return 2;
            }
        } else {
            std::fprintf(
                stderr,
                "usage: bench_player [--streams 1,4,16] [--seconds 20] [--cameras 1] [--jitter-ms 2000]\n"
                "                    [--cache-mb 2] [--decode 1] [--udp] [--no-reference] [--scenario "
                "FILE]\n"
                "                    [--diag] [--anchor first-fill|earliest-arrival]\n");
            return 2;
        }
    }
    if (child) return runChild(co);
    if (o.seconds <= 0 || o.streams.empty() || o.cameras < 1 || o.cameras > 16) {
        std::fprintf(stderr, "bench_player: bad options\n");
        return 2;
    }
    if (o.scenario.empty()) o.scenario = BENCH_PLAYER_SCENARIO;

    try {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
        corvane::test::SimOptions simOptions;
        simOptions.scenario = o.scenario;
        corvane::test::SimProcess sim(simOptions);
        if (qn_client_set_ca_file(sim.caFile().c_str()) != 0)
            throw std::runtime_error("CA file not accepted");
        corvane::media::ResultStatus status;
        corvane::media::MediaClient::instance()->login(&status, sim.address(), sim.httpsPort(), "admin",
                                                       "admin", true, 10);
        if (status.code != 0) throw std::runtime_error("login failed: " + status.message);

        std::vector<Row> rows;
        for (unsigned n : o.streams) {
            auto r = runConfiguration(o, sim, n);
            rows.insert(rows.end(), r.begin(), r.end());
            // Live sources of the simulator stop once their last viewer left.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::printf("\nfigure\tours\treference\tratio\ttarget\tmet\n");
        for (const Row &r : rows)
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", r.figure.c_str(), r.ours.c_str(), r.reference.c_str(),
                        r.ratio.c_str(), r.target.c_str(), r.met.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_player: %s\n", e.what());
        return 1;
    }
}
