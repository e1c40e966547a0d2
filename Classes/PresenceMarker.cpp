/*
 * Sends presence requests from detached threads on a repeating timer. Both start() and the timer
 * go through locationPeriodicallyMark(), which claims the shared `out` flag before it spawns a
 * worker. The worker gives the flag back as its last step.
 */
#include "Classes/PresenceMarker.h"

#include <cstdio>
#include <map>
#include <thread>

#include "media/NetIO.h"

namespace media = corvane::media;

namespace {
constexpr const char *kPresencePath = "/usr/banner-small.txt";
}

PresenceMarker::PresenceMarker(QObject *parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, [this] { locationPeriodicallyMark(); });
}

PresenceMarker::~PresenceMarker() {
    timer_.stop();
}

void PresenceMarker::start(Target target, std::chrono::milliseconds interval) {
    timer_.stop();
    target_ = std::move(target);
    // Skipped like a timer's mark if the old schedule's request is still out; the new target then
    // waits one interval.
    locationPeriodicallyMark();
    timer_.start(interval);
}

void PresenceMarker::stop() {
    timer_.stop();
}

void PresenceMarker::locationPeriodicallyMark() {
    // A server that holds the last request gets no second one meanwhile.
    if (counters_->out.exchange(true)) {
        counters_->skipped.fetch_add(1);
        return;
    }
    counters_->started.fetch_add(1);
    std::thread([target = target_, counters = counters_] {
        media::ResultStatus status;
        const std::map<std::string, std::string> headers{{"Content-Type", "charset=UTF-8"}};
        std::string body;
        // Port 0: the port of the session's server.
        media::performHTTPGET(&status, target.host, 0, kPresencePath, &headers, nullptr, &body,
                              media::HttpTls{target.tls, target.caFile});
        if (status.code != 0)
            fprintf(stderr, "Request %s\n failed: %s\n", kPresencePath, status.message.c_str());
        // Counted before the flag drops, so requestOut() turning false means this request is in
        // completed().
        counters->completed.fetch_add(1);
        counters->out.store(false);
    }).detach();
}
