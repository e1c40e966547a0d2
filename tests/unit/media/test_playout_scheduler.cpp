// The timer queue shared by the jitter buffers: due order across timers,
// one run at a time per timer, cancellation and removal of timers that are
// due or running. Time is a manual clock; real-time waits only bound how
// long a test waits for a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestSupport.h"
#include "playout/PlayoutScheduler.h"

namespace corvane::media::test {
namespace {

// Names of the timers whose actions ran, in the order they ran.
class RunLog {
  public:
    void add(const std::string &name) {
        {
            std::lock_guard<std::mutex> g(m_);
            runs_.push_back(name);
        }
        cv_.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return runs_.size() >= n; });
    }
    std::vector<std::string> runs() {
        std::lock_guard<std::mutex> g(m_);
        return runs_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> runs_;
};

// Holds an action until the test opens it.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lk(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> g(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// The earliest deadline the scheduler's timer thread waits for, once it is
// `expected`: a thread that changed the queue a moment ago may not have
// woken the timer thread yet. Returns the last deadline seen otherwise.
Micros settledDeadline(ManualClock &clock, Micros expected) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Micros seen = -1;
    while (std::chrono::steady_clock::now() < until) {
        seen = clock.nextDeadline(100);
        if (seen == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen;
}

TEST(PlayoutScheduler, ServesManyTimersInDueOrderWithOneWait) {
    auto clock = std::make_shared<ManualClock>(sec(10));
    PlayoutScheduler s(clock, 1);  // one playout thread: the run order is the due order
    RunLog log;
    std::vector<std::unique_ptr<PlayoutScheduler::Timer>> timers;
    auto timer = [&](const std::string &name) -> PlayoutScheduler::Timer & {
        timers.push_back(std::make_unique<PlayoutScheduler::Timer>([&log, name] { log.add(name); }));
        return *timers.back();
    };
    PlayoutScheduler::Timer &a = timer("a"), &b = timer("b"), &c = timer("c"), &d = timer("d"),
                            &e = timer("e");
    s.schedule(a, sec(10) + ms(30));
    s.schedule(b, sec(10) + ms(10));
    s.schedule(c, sec(10) + ms(20));
    s.schedule(d, sec(10) + ms(10));  // same due time as b, scheduled later
    s.schedule(e, sec(10) + ms(5));
    s.schedule(e, sec(10) + ms(25));  // replaces its earlier due time
    // The thread waits for the earliest only, not for e's replaced time.
    ASSERT_EQ(settledDeadline(*clock, sec(10) + ms(10)), sec(10) + ms(10));

    clock->set(sec(10) + ms(20));
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(settledDeadline(*clock, sec(10) + ms(25)), sec(10) + ms(25));
    clock->set(sec(11));
    ASSERT_TRUE(log.waitFor(5));
    EXPECT_EQ(log.runs(), (std::vector<std::string>{"b", "d", "c", "e", "a"}));
    for (auto &t : timers) s.remove(*t);
}

TEST(PlayoutScheduler, BuffersOnOneClockShareOneSchedulerAndPlayInTimeOrder) {
    EnvFixture f;
    NullProducer producer;
    auto clock = std::make_shared<ManualClock>(sec(50));
    struct Stream {
        std::unique_ptr<TestConsumer> video;
        std::unique_ptr<AudioVideoPlaybackController> controller;  // goes first, with its buffer
    };
    std::vector<Stream> streams(3);
    for (auto &st : streams) {
        st.controller = std::make_unique<AudioVideoPlaybackController>(*f.env, &producer, &f.handler, 1 << 20, 100,
                                                                       PlaybackTiming{clock, nullptr});
        st.video = std::make_unique<TestConsumer>(*f.env, st.controller.get(), 1);
        st.controller->addSink(st.video.get(), AudioVideoPlaybackController::VIDEO_SINK);
    }
    auto shared = PlayoutScheduler::forClock(clock);
    EXPECT_EQ(shared.use_count(), 4);  // three buffers and this test
    EXPECT_NE(PlayoutScheduler::forClock(steadyClock()), shared);

    // Stream i starts playing at 50 s + 10 ms * i; frames 40 ms apart.
    for (size_t i = 0; i < streams.size(); ++i) {
        clock->set(sec(50) + ms(10) * static_cast<Micros>(i));
        for (int n = 0; n < 8; ++n) {
            MediaFramePtr fr = makeFrame(1, sec(1000) + ms(40) * n, 0, 100, streams[i].controller->memCounter());
            fr->seqNo = n;
            streams[i].controller->addFrame(fr);
        }
        ASSERT_TRUE(streams[i].video->waitForPlayed(1)) << "stream " << i;
    }
    // Every due time of every buffer, earliest first, from the one scheduler.
    for (int n = 1; n <= 3; ++n) {
        for (size_t i = 0; i < streams.size(); ++i) {
            // A buffer schedules its next frame just after playing one.
            Micros due = settledDeadline(*clock, sec(50) + ms(40) * n + ms(10) * static_cast<Micros>(i));
            ASSERT_EQ(due, sec(50) + ms(40) * n + ms(10) * static_cast<Micros>(i)) << "frame " << n;
            clock->set(due);
            ASSERT_TRUE(streams[i].video->waitForPlayed(static_cast<size_t>(n) + 1));
            EXPECT_EQ(streams[i].video->played()[static_cast<size_t>(n)].playedAt, due);
        }
    }
    for (auto &st : streams) st.controller.reset();
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(PlayoutScheduler, RemovingOrCancellingATimerThatIsDueButNotStartedDropsItsRun) {
    for (bool removeIt : {true, false}) {
        SCOPED_TRACE(removeIt ? "remove" : "cancel");
        auto clock = std::make_shared<ManualClock>(sec(10));
        PlayoutScheduler s(clock, 1);
        Gate gate;
        RunLog log;
        PlayoutScheduler::Timer busy([&] {
            gate.pass();
            log.add("busy");
        });
        PlayoutScheduler::Timer due([&] { log.add("due"); });
        s.schedule(busy, sec(10));  // the only playout thread is held in here
        ASSERT_TRUE(gate.waitEntered());
        s.schedule(due, sec(10) + ms(40));
        ASSERT_EQ(settledDeadline(*clock, sec(10) + ms(40)), sec(10) + ms(40));
        clock->set(sec(11));  // due now, but no thread is free to run it

        if (removeIt) {
            auto removed = std::async(std::launch::async, [&] { s.remove(due); });
            // Not running, so removal does not wait for the held thread.
            ASSERT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            s.schedule(due, sec(11));  // ignored once removed
        } else {
            s.cancel(due);
        }
        gate.open();
        ASSERT_TRUE(log.waitFor(1));
        // A sentinel scheduled after it runs only after the dropped run would have.
        PlayoutScheduler::Timer sentinel([&] { log.add("sentinel"); });
        s.schedule(sentinel, sec(11));
        ASSERT_TRUE(log.waitFor(2));
        EXPECT_EQ(log.runs(), (std::vector<std::string>{"busy", "sentinel"}));
        if (!removeIt) {
            s.schedule(due, sec(11));  // a cancelled timer can be scheduled again
            ASSERT_TRUE(log.waitFor(3));
            EXPECT_EQ(log.runs().back(), "due");
        }
        s.remove(busy);
        s.remove(due);
        s.remove(sentinel);
    }
}

TEST(PlayoutScheduler, RemovalWaitsForARunningActionAndAnActionMayRemoveItself) {
    auto clock = std::make_shared<ManualClock>(sec(10));
    PlayoutScheduler s(clock, 2);
    Gate gate;
    std::atomic<bool> finished{false};
    PlayoutScheduler::Timer running([&] {
        gate.pass();
        finished = true;
    });
    s.schedule(running, 0);
    ASSERT_TRUE(gate.waitEntered());
    auto removed = std::async(std::launch::async, [&] {
        s.remove(running);
        return finished.load();
    });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(removed.get());  // returned only after the action had finished

    // One playout thread: a wrongly repeated run would come before the
    // sentinel scheduled after it.
    PlayoutScheduler one(clock, 1);
    std::atomic<int> runs{0};
    RunLog log;
    PlayoutScheduler::Timer *self = nullptr;
    PlayoutScheduler::Timer selfRemoving([&] {
        one.remove(*self);  // from its own run: does not wait for itself
        one.schedule(*self, 0);
        ++runs;
        log.add("self");
    });
    self = &selfRemoving;
    one.schedule(selfRemoving, 0);
    ASSERT_TRUE(log.waitFor(1));
    PlayoutScheduler::Timer sentinel([&] { log.add("sentinel"); });
    one.schedule(sentinel, 0);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.runs(), (std::vector<std::string>{"self", "sentinel"}));
    EXPECT_EQ(runs.load(), 1);
    one.remove(sentinel);
}

TEST(PlayoutScheduler, ATimerDueAgainWhileItRunsIsNeverRunTwiceAtOnce) {
    auto clock = std::make_shared<ManualClock>(sec(10));
    PlayoutScheduler s(clock, 4);
    constexpr int kTimers = 3, kRuns = 200;
    struct Chain {
        std::atomic<int> inside{0};
        std::atomic<int> runs{0};
        std::atomic<bool> overlapped{false};
        std::unique_ptr<PlayoutScheduler::Timer> timer;
    };
    std::vector<Chain> chains(kTimers);
    std::mutex m;
    std::condition_variable done;
    for (auto &c : chains) {
        c.timer = std::make_unique<PlayoutScheduler::Timer>([&s, &c, &m, &done] {
            if (c.inside.fetch_add(1) != 0) c.overlapped = true;
            // Due again at once from inside the run, twice, as a buffer does
            // when it skips frames.
            if (c.runs.load() < kRuns) {
                s.schedule(*c.timer, 0);
                s.schedule(*c.timer, 0);
            }
            std::this_thread::yield();
            c.inside.fetch_sub(1);
            if (c.runs.fetch_add(1) + 1 > kRuns) {
                std::lock_guard<std::mutex> g(m);
                done.notify_all();
            }
        });
        s.schedule(*c.timer, 0);
    }
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(done.wait_for(lk, std::chrono::seconds(20), [&] {
            for (auto &c : chains)
                if (c.runs.load() <= kRuns) return false;
            return true;
        }));
    }
    for (auto &c : chains) {
        s.remove(*c.timer);
        EXPECT_FALSE(c.overlapped.load());
        EXPECT_EQ(c.runs.load(), kRuns + 1);  // the last run scheduled one more
    }
}

}  // namespace
}  // namespace corvane::media::test
