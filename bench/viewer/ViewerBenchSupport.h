// Small helpers the viewer benchmarks share: clocks, the process's CPU time,
// the measured window, percentiles and the login to the simulator.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "client/MediaClient.h"

namespace viewer_bench {

// Nanoseconds on `clock`.
inline int64_t nowNs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// User and system CPU seconds of this process so far.
inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The value at fraction p (0 to 1) of the sorted values, the nearest rank
// rounded; -1 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Runs the event loop, as the application's own does, for `ms`
// milliseconds. QTest's waits sleep up to 10 ms between batches of events,
// which would hold every picture hand-over of the players waiting on this
// thread for that long: a benchmark must not throttle what it measures.
inline void runEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `condition` holds (checked every 5 ms) or
// `timeoutMs` have passed; returns the condition's last value.
template <class F>
bool runEventLoopUntil(F &&condition, int timeoutMs) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    check.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

// The measured window: its start and end announced on stdout for the
// runner, which samples the reference side by side; `measuring` is true
// while it lasts. Returns its wall-clock and CPU seconds.
struct WindowFigures {
    double wallSeconds;
    double cpuSeconds;
};
inline WindowFigures measureWindow(int seconds, bool &measuring) {
    measuring = true;
    std::printf("window start\n");
    std::fflush(stdout);
    const double cpuBefore = cpuSeconds();
    const int64_t started = nowNs(CLOCK_MONOTONIC);
    runEventLoopFor(seconds * 1000);
    const WindowFigures figures{(nowNs(CLOCK_MONOTONIC) - started) / 1e9, cpuSeconds() - cpuBefore};
    measuring = false;
    std::printf("window end\n");
    std::fflush(stdout);
    return figures;
}

// Logs in as the simulator's administrator; false (and a line on stderr)
// when refused.
inline bool loginToSimulator(const std::string &address, unsigned port) {
    corvane::media::ResultStatus status;
    corvane::media::MediaClient::instance()->login(&status, address, port, "admin", "admin", false, 20);
    if (status.code != 0) std::fprintf(stderr, "login failed: %s\n", status.message.c_str());
    return status.code == 0;
}

}  // namespace viewer_bench
