// corvane-soak-driver: the client side of scripts/soak.
//
// One process plays N live streams through the player interface, re-opening
// a stream that stops or ends the way the video screen does (a fresh media
// URL, a fresh handle, two seconds later), and polls the alert log and takes
// snapshots through the session facade. It runs until SIGTERM or SIGINT and
// prints a status line every few seconds; the script injects the faults and
// samples this process from outside.
//
// Threads of its own: the supervisor (main), the event poller and the
// snapshot taker. Everything else belongs to the libraries under test.
//
// The password is read from the first line of standard input so that it
// never appears in the process list.
//
// Exit status: 0; 2 usage; 3 login failed; 5 no catalogue or no camera;
// 4 when player threads still ran 30 s after every handle was destroyed
// (qn_player_destroy() returns before a session thread has ended, and a
// process must not leave main() while those threads still use the
// libraries' static objects).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "media/ResultStatus.h"
#include "player/qn_player.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::media::MediaClient;
using corvane::media::ResultStatus;

constexpr QN_PLAYER_DECODE_MODE kDecodeSoftware = QN_PLAYER_DECODE_SOFTWARE;
constexpr QN_PLAYER_PIXEL_FORMAT kPixelFormatRgba = QN_PLAYER_PIXEL_FORMAT_RGBA;
// The video screen waits this long before it reconnects a stopped live stream.
constexpr auto kReopenDelay = std::chrono::seconds(2);
// An open that has not reached OPENED by then is abandoned and retried; the
// RTSP library's own limits normally end it much earlier.
constexpr auto kOpenLimit = std::chrono::seconds(60);
// A stream counts as playing when a picture arrived this recently.
constexpr auto kPlayingWindow = std::chrono::seconds(5);

std::atomic<bool> g_stop{false};

struct Options {
    std::string address;
    unsigned port = 0;
    bool tls = true;
    std::string caFile;
    std::string user = "admin";
    unsigned streams = 8;
    std::vector<std::string> cameras;  // empty: every camera of the role
    unsigned cacheMb = 1;
    unsigned jitterMs = 200;
    unsigned eventIntervalMs = 3000;
    unsigned snapshotIntervalMs = 2000;
    unsigned statusIntervalMs = 5000;
};

[[noreturn]] void usage(const std::string &message) {
    std::cerr << "corvane-soak-driver: " << message << "\n"
              << "usage: corvane-soak-driver --address A --port N [--no-tls] [--ca-file PEM] [--user NAME]\n"
              << "       [--streams N] [--cameras ID,ID,...] [--cache-mb N] [--jitter-ms N]\n"
              << "       [--event-interval-ms N] [--snapshot-interval-ms N] [--status-interval-ms N]\n"
              << "       (the password is read from standard input)\n";
    std::exit(2);
}

unsigned number(const char *text, const char *what, unsigned min, unsigned max) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < min || v > max)
        usage(std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
              std::to_string(max));
    return static_cast<unsigned>(v);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--address") {
            o.address = value();
        } else if (a == "--port") {
            o.port = number(value(), "--port", 1, 65535);
        } else if (a == "--no-tls") {
            o.tls = false;
        } else if (a == "--ca-file") {
            o.caFile = value();
        } else if (a == "--user") {
            o.user = value();
        } else if (a == "--streams") {
            o.streams = number(value(), "--streams", 1, 64);
        } else if (a == "--cameras") {
            std::string list = value();
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                if (comma > start) o.cameras.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--cache-mb") {
            o.cacheMb = number(value(), "--cache-mb", 0, 1024);
        } else if (a == "--jitter-ms") {
            o.jitterMs = number(value(), "--jitter-ms", 0, 10000);
        } else if (a == "--event-interval-ms") {
            o.eventIntervalMs = number(value(), "--event-interval-ms", 100, 600000);
        } else if (a == "--snapshot-interval-ms") {
            o.snapshotIntervalMs = number(value(), "--snapshot-interval-ms", 100, 600000);
        } else if (a == "--status-interval-ms") {
            o.statusIntervalMs = number(value(), "--status-interval-ms", 100, 600000);
        } else {
            usage("unknown argument " + a);
        }
    }
    if (o.address.empty() || o.port == 0) usage("--address and --port are required");
    return o;
}

// Ids of this process's threads, from the kernel's view of it.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Threads that run now but did not at `base`.
size_t threadsSince(const std::set<std::string> &base) {
    size_t n = 0;
    for (const auto &id : threadIds())
        if (base.count(id) == 0) ++n;
    return n;
}

// Sleeps in short steps so that a stop request ends the wait promptly.
void sleepUnlessStopped(std::chrono::milliseconds total) {
    auto until = Clock::now() + total;
    while (!g_stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// One viewer of one live camera. Callbacks fill in what happened; only the
// supervisor thread touches the handle.
struct Stream {
    unsigned index = 0;
    std::string objid;
    bool tcp = true;

    qn_player_context_t *ctx = nullptr;  // supervisor only
    Clock::time_point openedAt{};        // supervisor only
    Clock::time_point reopenAt{};        // supervisor only
    bool playRequested = false;          // supervisor only

    std::mutex m;
    bool opened = false;    // OPENED seen since the last open
    bool finished = false;  // STOPPED, or IDLE for a reason that ends reception
    std::string finishReason;
    Clock::time_point lastVideo{};

    std::atomic<uint64_t> videoFrames{0};
    std::atomic<uint64_t> audioFrames{0};
    std::atomic<uint64_t> logLines{0};
    std::string logLine;  // the part of a diagnostic line received so far
};

void onState(QN_PLAYER_STREAM_STATE state, const qn_player_result_status_t *status, void *u) {
    auto *s = static_cast<Stream *>(u);
    int code = status != nullptr ? status->code : 0;
    std::lock_guard<std::mutex> g(s->m);
    if (state == QN_PLAYER_OPENED) s->opened = true;
    // IDLE without a code is our own pause or the start; with one of these
    // codes the server ended reception (silence, end of stream, new format).
    bool ends = state == QN_PLAYER_STOPPED ||
                (state == QN_PLAYER_IDLE &&
                 (code == corvane::media::kResultServerSilent || code == corvane::media::kResultEndOfStream ||
                  code == corvane::media::kResultFormatChanged));
    if (ends && !s->finished) {
        s->finished = true;
        s->finishReason = std::string(qn_player_state_to_str(state)) + ":" + std::to_string(code);
    }
}

void onFrame(const qn_player_frame_t *f, const qn_player_cache_boundaries_t *, void *u) {
    auto *s = static_cast<Stream *>(u);
    if (f->stream_info == nullptr) return;
    if (f->stream_info->type == 1) {
        s->videoFrames.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(s->m);
        s->lastVideo = Clock::now();
    } else {
        s->audioFrames.fetch_add(1, std::memory_order_relaxed);
    }
}

void onLog(const char *text, void *u) {
    auto *s = static_cast<Stream *>(u);
    s->logLines.fetch_add(1, std::memory_order_relaxed);
    // The libraries log a line in pieces; whole lines, each with its stream,
    // go to standard error (the script keeps it in a file) in one write so
    // that the streams' lines do not mix. Callbacks of one handle are
    // serialised, so the partial line needs no lock.
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\n' || s->logLine.size() >= 4096) {
            std::string line = "[stream " + std::to_string(s->index) + "] " + s->logLine + "\n";
            std::fputs(line.c_str(), stderr);
            s->logLine.clear();
            if (*p == '\n') continue;
        }
        s->logLine += *p;
    }
}

struct Counters {
    std::atomic<uint64_t> opens{0};         // handles started
    std::atomic<uint64_t> reopens{0};       // of which after a stop or end
    std::atomic<uint64_t> openFailures{0};  // qn_player_open refused or OPENED never came
    std::atomic<uint64_t> urlFailures{0};   // no media URL from the server
    std::atomic<uint64_t> eventsOk{0};
    std::atomic<uint64_t> eventsFailed{0};
    std::atomic<uint64_t> eventsSeen{0};  // distinct event ids
    std::atomic<uint64_t> snapshotsOk{0};
    std::atomic<uint64_t> snapshotsFailed{0};
    std::mutex m;
    std::map<std::string, uint64_t> reasons;  // why streams ended, "STOPPED:10100" -> count
};

class Driver {
  public:
    explicit Driver(Options o) : o_(std::move(o)) {}

    int run() {
        if (!login()) return 3;
        if (!catalogue()) return 5;
        // main and the libraries' threads so far (the client's reactor):
        // every thread started later must be gone before main returns. Ids,
        // not a count, so that a transient thread here cannot stand in for
        // a player thread at the end.
        const std::set<std::string> baseThreads = threadIds();
        for (unsigned i = 0; i < o_.streams; ++i) {
            auto s = std::make_unique<Stream>();
            s->index = i;
            // Two viewers per camera in turn, one over TCP and one over UDP,
            // so that packet loss (UDP only) and shared encoders both get used.
            s->objid = cameras_[(i / 2) % cameras_.size()];
            s->tcp = (i % 2) == 0;
            streams_.push_back(std::move(s));
        }
        std::thread events([this] { pollEvents(); });
        std::thread snapshots([this] { takeSnapshots(); });
        std::cout << "soak-driver ready streams=" << o_.streams << " cameras=" << cameras_.size()
                  << std::endl;

        auto nextStatus = Clock::now();
        while (!g_stop) {
            for (auto &s : streams_) {
                if (g_stop) break;
                supervise(*s);
            }
            if (Clock::now() >= nextStatus) {
                printStatus("status");
                nextStatus += std::chrono::milliseconds(o_.statusIntervalMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        events.join();
        snapshots.join();
        for (auto &s : streams_) close(*s);
        auto until = Clock::now() + std::chrono::seconds(30);
        while (threadsSince(baseThreads) > 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        printStatus("final");
        const size_t lingering = threadsSince(baseThreads);
        if (lingering > 0) {
            std::cerr << "corvane-soak-driver: " << lingering
                      << " player thread(s) still run 30 s after their handles were destroyed\n";
            return 4;
        }
        return 0;
    }

  private:
    bool login() {
        std::string password;
        std::getline(std::cin, password);
        if (!o_.caFile.empty() && qn_client_set_ca_file(o_.caFile.c_str()) != 0) {
            std::cerr << "corvane-soak-driver: the CA file holds no certificate: " << o_.caFile << "\n";
            return false;
        }
        ResultStatus status;
        MediaClient::instance()->login(&status, o_.address, o_.port, o_.user, password, o_.tls, 10);
        std::fill(password.begin(), password.end(), 'X');
        if (status.code != 0) {
            std::cerr << "corvane-soak-driver: login failed: " << status.code << " " << status.message
                      << "\n";
            return false;
        }
        role_ = MediaClient::instance()->getUserRole();
        return true;
    }

    bool catalogue() {
        ResultStatus status;
        std::map<std::string, corvane::media::Role> roles;
        std::map<std::string, corvane::media::MediaObjectsSet> sets;
        std::map<std::string, corvane::media::MediaObject> objects;
        MediaClient::instance()->getMediaObjects(&status, &roles, &sets, &objects);
        if (status.code != 0) {
            std::cerr << "corvane-soak-driver: no resource tree: " << status.code << " " << status.message
                      << "\n";
            return false;
        }
        std::string joined;
        for (const auto &[id, object] : objects) {
            joined += (joined.empty() ? "" : "\",\"") + id;
            auto attr = [&](const char *name) {
                auto a = object.attributes.find(name);
                return a == object.attributes.end() ? std::string() : a->second;
            };
            if (o_.cameras.empty() && attr("otype") == "D" && attr("subtype") == "C") cameras_.push_back(id);
        }
        if (!o_.cameras.empty()) cameras_ = o_.cameras;
        if (cameras_.empty()) {
            std::cerr << "corvane-soak-driver: the role has no camera\n";
            return false;
        }
        eventFilter_ =
            "{\"filter\":{\"objid\":[\"" + joined +
            "\"]},\"pagebreak\":{\"pagesize\":50,\"page\":0,\"sort\":\"EVENTID\",\"sortasc\":false}}";
        return true;
    }

    // One step of a stream's life: start it, play it once opened, and
    // replace it when it ended or never opened.
    void supervise(Stream &s) {
        auto now = Clock::now();
        if (s.ctx == nullptr) {
            if (now >= s.reopenAt) open(s);
            return;
        }
        bool opened = false, finished = false;
        std::string reason;
        {
            std::lock_guard<std::mutex> g(s.m);
            opened = s.opened;
            finished = s.finished;
            reason = s.finishReason;
        }
        if (finished) {
            {
                std::lock_guard<std::mutex> g(counters_.m);
                ++counters_.reasons[reason];
            }
            close(s);
            s.reopenAt = now + kReopenDelay;
            reopenPending_.insert(s.index);
            return;
        }
        if (opened && !s.playRequested) {
            qn_player_play(s.ctx);
            s.playRequested = true;
            return;
        }
        if (!opened && now - s.openedAt > kOpenLimit) {
            counters_.openFailures++;
            close(s);
            s.reopenAt = now + kReopenDelay;
            reopenPending_.insert(s.index);
        }
    }

    void open(Stream &s) {
        ResultStatus status;
        std::string url;
        MediaClient::instance()->getMediaURL(&status, &url, s.objid, "", 0, 0, "", "");
        if (status.code != 0 || url.empty()) {
            counters_.urlFailures++;
            s.reopenAt = Clock::now() + kReopenDelay;
            return;
        }
        {
            std::lock_guard<std::mutex> g(s.m);
            s.opened = false;
            s.finished = false;
            s.finishReason.clear();
        }
        qn_player_config_t cfg{s.tcp ? QN_PLAYER_TRANSPORT_TCP : QN_PLAYER_TRANSPORT_UDP,
                               kDecodeSoftware,
                               kPixelFormatRgba,
                               o_.cacheMb,
                               o_.jitterMs,
                               &s};
        s.ctx = qn_player_create(&cfg);
        if (s.ctx == nullptr) {
            counters_.openFailures++;
            s.reopenAt = Clock::now() + kReopenDelay;
            return;
        }
        qn_player_callbacks_t cb{};
        cb.state_changed = onState;
        cb.new_frame = onFrame;
        cb.msg_log = onLog;
        qn_player_set_callbacks(s.ctx, &cb);
        s.playRequested = false;
        s.openedAt = Clock::now();
        counters_.opens++;
        if (reopenPending_.erase(s.index) != 0) counters_.reopens++;
        if (qn_player_open(s.ctx, url.c_str()) != 1) {
            counters_.openFailures++;
            close(s);
            s.reopenAt = Clock::now() + kReopenDelay;
            reopenPending_.insert(s.index);
        }
    }

    static void close(Stream &s) {
        if (s.ctx == nullptr) return;
        qn_player_destroy(s.ctx);  // no callback with &s after this returns
        s.ctx = nullptr;
    }

    void pollEvents() {
        std::set<unsigned> seen;
        while (!g_stop) {
            ResultStatus status;
            std::map<unsigned, corvane::media::Event> events;
            std::string role = role_, filter = eventFilter_;
            MediaClient::instance()->getEvents(&status, &events, role, filter);
            if (status.code == 0) {
                counters_.eventsOk++;
                for (const auto &[id, event] : events) seen.insert(id);
                // Bounded: the alert log holds a few events per minute.
                counters_.eventsSeen = seen.size();
            } else {
                counters_.eventsFailed++;
            }
            sleepUnlessStopped(std::chrono::milliseconds(o_.eventIntervalMs));
        }
    }

    void takeSnapshots() {
        for (size_t n = 0; !g_stop; ++n) {
            ResultStatus status;
            std::string image;
            const std::string &objid = cameras_[n % cameras_.size()];
            MediaClient::instance()->getSnapshot(&status, objid, 0,
                                                 static_cast<unsigned>((n / cameras_.size()) % 2), 0, &image);
            bool jpeg = image.size() > 4 && static_cast<unsigned char>(image[0]) == 0xFF &&
                        static_cast<unsigned char>(image[1]) == 0xD8;
            if (status.code == 0 && jpeg)
                counters_.snapshotsOk++;
            else
                counters_.snapshotsFailed++;
            sleepUnlessStopped(std::chrono::milliseconds(o_.snapshotIntervalMs));
        }
    }

    void printStatus(const char *kind) {
        auto now = Clock::now();
        uint64_t video = 0, audio = 0, logLines = 0;
        unsigned playing = 0;
        for (auto &s : streams_) {
            video += s->videoFrames.load();
            audio += s->audioFrames.load();
            logLines += s->logLines.load();
            std::lock_guard<std::mutex> g(s->m);
            if (s->lastVideo != Clock::time_point{} && now - s->lastVideo <= kPlayingWindow) ++playing;
        }
        std::string reasons;
        {
            std::lock_guard<std::mutex> g(counters_.m);
            for (const auto &[reason, count] : counters_.reasons)
                reasons += (reasons.empty() ? "" : ",") + reason + "=" + std::to_string(count);
        }
        // Bytes the program holds from the allocator (every arena, and the
        // blocks it mapped directly): unlike the resident size it does not
        // count memory that free() kept for reuse, which tells a leak from
        // arenas that grew once.
        struct mallinfo2 heap = mallinfo2();
        auto heapKb = static_cast<unsigned long long>((heap.uordblks + heap.hblkhd) / 1024);
        // What the allocator holds from the system, in use or kept free.
        auto heapHeldKb = static_cast<unsigned long long>((heap.arena + heap.hblkhd) / 1024);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
        std::printf(
            "%s t=%lld streams=%u playing=%u video=%llu audio=%llu opens=%llu reopens=%llu "
            "open_failures=%llu "
            "url_failures=%llu events_ok=%llu events_failed=%llu events_seen=%llu snapshots_ok=%llu "
            "snapshots_failed=%llu log_calls=%llu heap_kb=%llu heap_held_kb=%llu ended=%s\n",
            kind, static_cast<long long>(seconds), o_.streams, playing,
            static_cast<unsigned long long>(video), static_cast<unsigned long long>(audio),
            static_cast<unsigned long long>(counters_.opens.load()),
            static_cast<unsigned long long>(counters_.reopens.load()),
            static_cast<unsigned long long>(counters_.openFailures.load()),
            static_cast<unsigned long long>(counters_.urlFailures.load()),
            static_cast<unsigned long long>(counters_.eventsOk.load()),
            static_cast<unsigned long long>(counters_.eventsFailed.load()),
            static_cast<unsigned long long>(counters_.eventsSeen.load()),
            static_cast<unsigned long long>(counters_.snapshotsOk.load()),
            static_cast<unsigned long long>(counters_.snapshotsFailed.load()),
            static_cast<unsigned long long>(logLines), heapKb, heapHeldKb,
            reasons.empty() ? "-" : reasons.c_str());
        std::fflush(stdout);
    }

    Options o_;
    Clock::time_point start_ = Clock::now();
    std::string role_;
    std::string eventFilter_;
    std::vector<std::string> cameras_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::set<unsigned> reopenPending_;  // supervisor only
    Counters counters_;
};

}  // namespace

int main(int argc, char **argv) {
    Options options = parse(argc, argv);
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    // The client library's diagnostics join the player's on standard error.
    qn_client_set_log_handler([](int, const char *line, void *) { std::fputs(line, stderr); }, nullptr);
    Driver driver(std::move(options));
    return driver.run();
}
