// A producer that produces nothing, for driving the engine's frame path
// (controller, consumers, decoder stages) without a network. Every operation
// is accepted; the few that the engine reads back or that tests check are
// remembered. Tests that record more derive from it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/MediaStreamProducer.h"
#include "media/MediaStreamProducerImpl.h"

namespace corvane::media::test {

class NullProducer : public MediaStreamProducerImpl {
  public:
    // serverVersion: see MediaStreamProducerImpl::serverVersion().
    explicit NullProducer(MediaStreamHandler *handler = nullptr, int serverVersion = 0)
        : MediaStreamProducerImpl(handler, "rtsp://127.0.0.1/test", 0, false, 0, 0) {
        serverVersion_ = serverVersion;
    }
    // With the parameters a producer factory is given.
    explicit NullProducer(const ProducerParams &p)
        : MediaStreamProducerImpl(p.handler, p.url, p.cacheSize, p.streamOverTCP, p.streamTag,
                                  p.jitterBufferLen) {}

    void open() override {}
    void play() override {}
    void pause() override {}
    void teardown() override {}
    void setPlayDirection(int) override {}
    void setStepMode(bool on) override { stepMode = on; }
    void setSpeed(float) override {}
    void setJitterBufferLen(unsigned) override {}
    void jumpToTimestamp(int seconds, bool tryCache) override {
        std::lock_guard<std::mutex> g(m);
        jumps.emplace_back(seconds, tryCache);
    }
    void moveToTimestamp(long seconds) override { jumpToTimestamp(static_cast<int>(seconds), true); }
    void changeState(STREAM_STATE, int) override {}
    bool isPlayingArchive() const override { return false; }
    bool isStepMode() const override { return stepMode; }
    void noteLiveness() override { ++livenessNotes; }

    void setServerVersion(int version) { serverVersion_ = version; }

    std::atomic<bool> stepMode{false};
    std::atomic<int> livenessNotes{0};
    std::mutex m;  // guards jumps; no other lock is taken under it
    // Each jump asked for: seconds, tryCache.
    std::vector<std::pair<int, bool>> jumps;
};

}  // namespace corvane::media::test
