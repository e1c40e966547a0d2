// The scheduler, the environment and the pull model that everything else of
// the RTSP library and the media engine stand on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/FramedSource.h"
#include "rtsp/LogThrottle.h"
#include "rtsp/MediaSink.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

using namespace corvane::rtsp;

namespace {

struct Fixture : ::testing::Test {
    std::unique_ptr<TaskScheduler> sched = TaskScheduler::createNew();
    UsageEnvironment env{*sched};
    volatile char watch = 0;
};

struct Recorder {
    std::vector<int> order;
    volatile char *watch = nullptr;
    int stopAfter = 0;
};

}  // namespace

TEST_F(Fixture, DelayedTasksRunInDeadlineOrderAndCancelledOnesNever) {
    Recorder rec;
    rec.watch = &watch;
    rec.stopAfter = 3;
    struct Item {
        Recorder *rec;
        int id;
    };
    static auto run = [](void *p) {
        auto *item = static_cast<Item *>(p);
        item->rec->order.push_back(item->id);
        if (static_cast<int>(item->rec->order.size()) == item->rec->stopAfter) *item->rec->watch = 1;
    };
    Item a{&rec, 1}, b{&rec, 2}, c{&rec, 3}, d{&rec, 4};
    sched->scheduleDelayedTask(30000, run, &c);
    sched->scheduleDelayedTask(0, run, &a);
    auto cancelled = sched->scheduleDelayedTask(1000, run, &d);
    sched->scheduleDelayedTask(10000, run, &b);
    EXPECT_NE(cancelled, 0u);
    sched->unscheduleDelayedTask(cancelled);
    EXPECT_EQ(cancelled, 0u);
    TaskScheduler::TaskToken unknown = 12345;
    sched->unscheduleDelayedTask(unknown);  // ignored, but zeroed
    EXPECT_EQ(unknown, 0u);
    sched->doEventLoop(&watch);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Fixture, WatchByteSetFromAnotherThreadEndsTheLoopWithoutWakeUp) {
    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TaskScheduler::setWatch(&watch);
    });
    sched->doEventLoop(&watch);  // bounded by the periodic re-check
    setter.join();
    EXPECT_EQ(watch, 1);
}

TEST_F(Fixture, TriggersFromOtherThreadsRunOnTheLoopThreadWithTheirData) {
    struct Ctx {
        std::thread::id ranOn;
        void *data = nullptr;
        volatile char *watch = nullptr;
        int runs = 0;
    } ctx;
    ctx.watch = &watch;
    static Ctx *current = nullptr;
    current = &ctx;
    auto id = sched->createEventTrigger([](void *d) {
        current->ranOn = std::this_thread::get_id();
        current->data = d;
        ++current->runs;
        *current->watch = 1;
    });
    ASSERT_NE(id, 0u);
    int marker = 7;
    std::thread firer([&] { sched->triggerEvent(id, &marker); });
    sched->doEventLoop(&watch);
    firer.join();
    EXPECT_EQ(ctx.ranOn, std::this_thread::get_id());
    EXPECT_EQ(ctx.data, &marker);
    EXPECT_EQ(ctx.runs, 1);

    // A deleted trigger never runs, even when fired afterwards.
    sched->deleteEventTrigger(id);
    sched->triggerEvent(id, &marker);
    watch = 0;
    sched->scheduleDelayedTask(
        20000, [](void *w) { *static_cast<volatile char *>(w) = 1; }, const_cast<char *>(&watch));
    sched->doEventLoop(&watch);
    EXPECT_EQ(ctx.runs, 1);
}

TEST_F(Fixture, SocketHandlersSeeReadableDataAndCanRemoveEachOther) {
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    struct Ctx {
        TaskScheduler *sched;
        volatile char *watch;
        int otherFd;
        int calls = 0;
        int readFd;
    };
    Ctx c1{sched.get(), &watch, b[0], 0, a[0]};
    Ctx c2{sched.get(), &watch, a[0], 0, b[0]};
    auto handler = [](void *p, int mask) {
        auto *c = static_cast<Ctx *>(p);
        ++c->calls;
        EXPECT_TRUE(mask & TaskScheduler::SOCKET_READABLE);
        char buf[8];
        [[maybe_unused]] auto n = ::read(c->readFd, buf, sizeof buf);
        // The first one to run removes the other: the other must not run
        // although its socket became readable in the same pass.
        c->sched->disableBackgroundHandling(c->otherFd);
        c->sched->disableBackgroundHandling(c->readFd);
        *c->watch = 1;
    };
    sched->setBackgroundHandling(a[0], TaskScheduler::SOCKET_READABLE, handler, &c1);
    sched->setBackgroundHandling(b[0], TaskScheduler::SOCKET_READABLE, handler, &c2);
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sched->doEventLoop(&watch);
    EXPECT_EQ(c1.calls + c2.calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST_F(Fixture, ResultMessagesAndWideIntegersReachTheTextOutput) {
    env.setResultMsg("a", "b", "c");
    EXPECT_STREQ(env.getResultMsg(), "abc");
    env.appendToResultMsg("d");
    EXPECT_STREQ(env.getResultMsg(), "abcd");
    env.setResultErrMsg("open: ", ENOENT);
    EXPECT_EQ(std::string(env.getResultMsg()), std::string("open: ") + std::strerror(ENOENT));

    struct Capture : UsageEnvironment {
        using UsageEnvironment::UsageEnvironment;
        using UsageEnvironment::operator<<;
        std::string text;
        UsageEnvironment &operator<<(const char *s) override {
            text += s;
            return *this;
        }
    } cap(*sched);
    UsageEnvironment &base = cap;
    base << "t=" << 1234567890123L << " u=" << 5ul;
    EXPECT_EQ(cap.text, "t=1234567890123 u=5");
}

namespace {

// A source that serves a fixed list of frames, one per request, delivered
// from the loop so that the reader's re-request happens inside the callback.
class ListSource : public FramedSource {
  public:
    ListSource(UsageEnvironment &env, std::vector<std::string> frames) : FramedSource(env), frames_(frames) {}
    void doGetNextFrame() override {
        if (next_ == frames_.size()) {
            handleClosure();
            return;
        }
        const std::string &f = frames_[next_++];
        fFrameSize = std::min<unsigned>(f.size(), fMaxSize);
        fNumTruncatedBytes = f.size() - fFrameSize;
        std::memcpy(fTo, f.data(), fFrameSize);
        fPresentationTime = timeval{static_cast<time_t>(next_), 0};
        afterGetting(this);
    }

  private:
    std::vector<std::string> frames_;
    size_t next_ = 0;
};

class CollectSink : public MediaSink {
  public:
    using MediaSink::MediaSink;
    std::vector<std::string> got;
    std::vector<unsigned> truncated;
    uint8_t buf[4];

  protected:
    bool continuePlaying() override {
        if (fSource == nullptr) return false;
        fSource->getNextFrame(buf, sizeof buf, after, this, onSourceClosure, this);
        return true;
    }

  private:
    static void after(void *p, unsigned size, unsigned trunc, timeval, unsigned) {
        auto *s = static_cast<CollectSink *>(p);
        s->got.emplace_back(reinterpret_cast<char *>(s->buf), size);
        s->truncated.push_back(trunc);
        s->continuePlaying();
    }
};

}  // namespace

TEST_F(Fixture, SinkPullsUntilTheSourceEndsAndSeesTrueSizesOfLargeFrames) {
    ListSource src(env, {"ab", "abcdef", "wxyz"});
    CollectSink sink(env);
    int ended = 0;
    ASSERT_TRUE(sink.startPlaying(
        src, [](void *p) { ++*static_cast<int *>(p); }, &ended));
    EXPECT_EQ(sink.got, (std::vector<std::string>{"ab", "abcd", "wxyz"}));
    EXPECT_EQ(sink.truncated, (std::vector<unsigned>{0, 2, 0}));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(sink.source(), nullptr);
    EXPECT_FALSE(src.isCurrentlyAwaitingData());
    // The sink can be started again on another source once the first ended.
    ListSource second(env, {});
    EXPECT_TRUE(sink.startPlaying(second, nullptr, nullptr));
}

// One line per interval; the events between are counted and told with the
// next line, or taken for a summary once the interval is over.
TEST(LogThrottle, OneLinePerIntervalWithTheWithheldCount) {
    LogThrottle t(1000000);
    uint64_t withheld = 99;
    EXPECT_TRUE(t.admit(5000000, &withheld));
    EXPECT_EQ(withheld, 0u);
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(t.admit(5000000 + i * 1000, &withheld));
    EXPECT_EQ(t.withheld(), 7u);
    EXPECT_EQ(t.intervalEnd_us(), 6000000);
    EXPECT_EQ(t.takeWithheld(5999999), 0u);  // the interval is not over
    // The next event after the interval: a line that tells the 7.
    EXPECT_TRUE(t.admit(6000000, &withheld));
    EXPECT_EQ(withheld, 7u);
    EXPECT_EQ(t.withheld(), 0u);

    // A burst that ends: its count is taken once, as the interval's line.
    EXPECT_FALSE(t.admit(6500000, &withheld));
    EXPECT_FALSE(t.admit(6600000, &withheld));
    EXPECT_EQ(t.takeWithheld(7000000), 2u);
    EXPECT_EQ(t.takeWithheld(9000000), 0u);
    EXPECT_FALSE(t.admit(7500000, &withheld));  // within the summary's interval
    EXPECT_TRUE(t.admit(8000000, &withheld));
    EXPECT_EQ(withheld, 1u);
}
