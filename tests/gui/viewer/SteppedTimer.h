// A reconnect policy's timer that the test fires itself: it records every
// delay asked for and keeps the call that is due, so a test steps through a
// back-off without waiting for it. The state is shared with the test, which
// keeps it after the policy (and its timer) are gone. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Classes/ReconnectPolicy.h"

struct SteppedTimer : ReconnectPolicy::Timer {
    struct State {
        std::vector<int> delays;  // asked for, in order, in ms
        std::function<void()> pending;
    };
    explicit SteppedTimer(std::shared_ptr<State> s) : state(std::move(s)) {}
    void start(int delayMs, std::function<void()> fire) override {
        state->delays.push_back(delayMs);
        state->pending = std::move(fire);
    }
    void cancel() override { state->pending = nullptr; }
    std::shared_ptr<State> state;
};
