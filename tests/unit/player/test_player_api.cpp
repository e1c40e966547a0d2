// The player interface over scripted producers: session threads, the resume
// handshake, destruction while threads run, callback translation and the
// record layout seen from C.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NullProducer.h"
#include "player/qn_player.h"
#include "player/qn_player_stream_handler.h"
#include "player_layout.h"

namespace {

using namespace corvane::media;
using namespace std::chrono_literals;

// Polls `cond` for at most 10 s.
bool eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 1000; ++i) {
        // The condition is called on the test's own thread and may take locks itself, so callers
        // must not hold a mutex that the condition needs.
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check, so that a condition that came true during the final sleep still counts.
    return cond();
}

// Whether the handle has a session, read under its API lock as the
// interface's own threads do.
bool hasSession(qn_player_context_t *ctx) {
    // Session threads change the producer pointer under this lock. The answer is a snapshot: a
    // session may end right after the guard is released.
    corvane::MutexGuard g(ctx->apiLock);
    return ctx->producer != nullptr;
}

// What the scripted producers did, outliving them.
struct Script {
    // Guards what changes while threads run: calls, producersMade and playReleased. The switches
    // below are set by a test before it opens the player, and the producers then read them without
    // the lock.
    std::mutex m;
    std::condition_variable cv;
    // Whole strings are compared, so the texts that the producer writes here are part of what the
    // tests check.
    std::vector<std::string> calls;
    int producersMade = 0;
    // Moves the blocking from open() to play(), and takes precedence over holdPlay there.
    bool openReturnsAtOnce = false;  // like the HTTP and file producers
    bool holdPlay = false;           // play() waits until released (a long cache play)
    bool playReleased = false;
    std::vector<std::string> statusMessages;  // reported as STOPPED by open() before it blocks
    bool chatter = false;                     // log from a thread of the producer until destroyed

    void note(const std::string &c) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
        cv.notify_all();
    }
    bool has(const std::string &c) {
        std::lock_guard<std::mutex> g(m);
        // Matches a complete entry, not a part of one: "play" would not find "play direction=1".
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
    size_t count(const std::string &c) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), c));
    }
    void releasePlay() {
        std::lock_guard<std::mutex> g(m);
        playReleased = true;
        // Waiters in open() and play() share this condition variable but wait for different
        // things. Waking just one could pick a thread whose predicate is still false and leave the
        // right one asleep.
        cv.notify_all();
    }
};

// Notes in the Script what the player asks of it and blocks where a real producer would stream. By
// default open() reports its states and waits for teardown() while play() returns at once. It
// keeps a reference to the Script, which must therefore outlive it.
class ScriptedProducer : public corvane::media::test::NullProducer {
  public:
    ScriptedProducer(const ProducerParams &p, Script &s) : NullProducer(p), s_(s) {
        // Puts the parameters into the text so that tests can check how the player translated its
        // configuration, for example a cache of 3 MB into cache=3145728 bytes.
        s_.note("made " + p.url + " cache=" + std::to_string(p.cacheSize) +
                " tcp=" + std::to_string(p.streamOverTCP) + " jitter=" + std::to_string(p.jitterBufferLen));
        // Started in the constructor body, when the base class and the stop flag are already
        // initialised, because the thread uses both at once.
        if (s_.chatter)
            chatter_ = std::thread([this] {
                while (!stopChatter_) {
                    handler_->log("chatter");
                    std::this_thread::sleep_for(1ms);
                }
            });
    }
    ~ScriptedProducer() override {
        // The thread is stopped and joined before "destroyed" is noted, so nothing is logged by it
        // after that entry. Destroying a std::thread that is still joinable would also end the
        // process.
        stopChatter_ = true;
        if (chatter_.joinable()) chatter_.join();
        s_.note("destroyed");
    }
    void open() override {
        s_.note("open");
        handler_->stateChanged(OPENING, ResultStatus(0, ""));
        // These come between OPENING and OPENED, so a test that has seen OPENED knows that the
        // scripted messages have been delivered.
        for (const auto &m : s_.statusMessages) handler_->stateChanged(STOPPED, ResultStatus(10100, m));
        handler_->stateChanged(OPENED, ResultStatus(0, ""));
        if (s_.openReturnsAtOnce) return;
        std::unique_lock<std::mutex> g(s_.m);
        // The predicate is checked before sleeping, so a teardown() that came first is not missed.
        // The flag is set under the same mutex, which rules out a lost wakeup between check and
        // sleep.
        s_.cv.wait(g, [this] { return tornDown_.load(); });
    }
    void play() override {
        // Records the direction in force when play() starts, which shows whether the player had
        // set it beforehand.
        s_.note("play direction=" + std::to_string(direction_.load()));
        if (s_.openReturnsAtOnce) {  // streams until teardown
            std::unique_lock<std::mutex> g(s_.m);
            s_.cv.wait(g, [this] { return tornDown_.load(); });
        } else if (s_.holdPlay) {
            std::unique_lock<std::mutex> g(s_.m);
            // Waits for the release alone and takes no notice of teardown(), so that play() can
            // outlast open(). A test that sets holdPlay has to call releasePlay(), or this thread
            // never finishes.
            s_.cv.wait(g, [this] { return s_.playReleased; });
        }
        s_.note("play returned");
    }
    void pause() override { s_.note("pause"); }
    void teardown() override {
        // Adds its entry directly instead of through note(), which would lock the same
        // non-recursive mutex again and deadlock. It only signals and does not wait for open() or
        // play() to return.
        std::lock_guard<std::mutex> g(s_.m);
        tornDown_ = true;
        s_.calls.push_back("teardown");
        s_.cv.notify_all();
    }
    // Leaves no entry of its own; the value shows up in the text of the next play().
    void setPlayDirection(int d) override { direction_ = d; }
    void setStepMode(bool on) override { s_.note(std::string("step ") + (on ? "1" : "0")); }
    void setSpeed(float v) override { s_.note("speed " + std::to_string(v)); }
    void setJitterBufferLen(unsigned ms) override { s_.note("jitter " + std::to_string(ms)); }
    void jumpToTimestamp(int t, bool tryCache) override {
        s_.note("jump " + std::to_string(t) + (tryCache ? " cache" : ""));
    }
    // Noted like a jump that tries the cache, so moving to 1700000000 reads "jump 1700000000
    // cache".
    void moveToTimestamp(long t) override { jumpToTimestamp(static_cast<int>(t), true); }
    void enableDecoding(unsigned mode, PIXEL_FORMAT f) override {
        s_.note("decode " + std::to_string(mode) + " " + std::to_string(f));
    }

  private:
    Script &s_;
    std::atomic<bool> tornDown_{false};
    std::atomic<int> direction_{1};
    std::atomic<bool> stopChatter_{false};
    std::thread chatter_;
};

// Collects what the callbacks deliver.
struct Received {
    // Guards the states. The counters and the flag are atomic because callbacks arrive on the
    // player's threads while the test reads them.
    std::mutex m;
    std::vector<std::pair<int, std::string>> states;
    std::atomic<int> logs{0};
    // Counts callbacks that begin while the destroyed flag is set; the tests about destruction
    // expect it to stay 0.
    std::atomic<int> afterDestroy{0};
    std::atomic<bool> destroyed{false};
    void state(int s, const char *msg) {
        std::lock_guard<std::mutex> g(m);
        // Building a std::string from a null pointer is undefined, so a missing message gets a
        // visible text instead.
        states.emplace_back(s, msg != nullptr ? msg : "(null)");
    }
    bool sawState(int s) {
        std::lock_guard<std::mutex> g(m);
        for (auto &p : states)
            if (p.first == s) return true;
        return false;
    }
};

qn_player_callbacks_t callbacksFor() {
    // Zeroed first, so callbacks that are not assigned below stay null.
    qn_player_callbacks_t cb{};
    // A C function pointer accepts only a lambda without captures, so the Received object has to
    // come in through the user pointer given in the configuration.
    cb.state_changed = [](QN_PLAYER_STREAM_STATE s, const qn_player_result_status_t *st, void *u) {
        auto *r = static_cast<Received *>(u);
        if (r->destroyed) ++r->afterDestroy;
        r->state(s, st->message);
    };
    cb.msg_log = [](const char *, void *u) {
        auto *r = static_cast<Received *>(u);
        if (r->destroyed) ++r->afterDestroy;
        ++r->logs;
    };
    return cb;
}

// A player handle wired to scripted producers and to a Received. The factory captures this
// object's address, so it must not be copied or moved. The handle is not released automatically:
// each test ends it through destroyAndWait() or destroys it itself.
struct Player {
    Script script;
    Received received;
    qn_player_context_t *ctx = nullptr;

    explicit Player(uint32_t cacheMb = 4, QN_PLAYER_TRANSPORT transport = QN_PLAYER_TRANSPORT_TCP,
                    QN_PLAYER_DECODE_MODE decode = QN_PLAYER_DECODE_NONE) {
        qn_player_config_t cfg{transport, decode, QN_PLAYER_PIXEL_FORMAT_RGBA, cacheMb, 2000, &received};
        ctx = qn_player_create(&cfg);
        auto cb = callbacksFor();
        qn_player_set_callbacks(ctx, &cb);
        // Installed before any open, so sessions get a scripted producer whatever the URL scheme
        // is.
        corvane::player::setProducerFactory(ctx, [this](ProducerKind, const ProducerParams &p) {
            {
                // The inner block gives the mutex back before the producer is built, because its
                // constructor calls note(), which locks it again. Counting first also means that a
                // producer under construction is already waited for.
                std::lock_guard<std::mutex> g(script.m);
                ++script.producersMade;
            }
            return std::make_unique<ScriptedProducer>(p, script);
        });
    }
    // Destroys and waits until every producer made for this player is gone,
    // so that no session thread outlives the script it reports to.
    void destroyAndWait() {
        qn_player_destroy(ctx);
        // Set only once the call has returned, since callbacks that run during it are allowed
        // here.
        received.destroyed = true;  // from here on nothing may arrive
        ctx = nullptr;
        // The number made is read again on each round, as a session thread may still be creating
        // its producer. Without any producer 0 equals 0 and the wait ends at once. The lock is
        // released before count() takes it.
        EXPECT_TRUE(eventually([&] {
            size_t made = 0;
            {
                std::lock_guard<std::mutex> g(script.m);
                made = static_cast<size_t>(script.producersMade);
            }
            return script.count("destroyed") == made;
        }));
    }
};

// Compares offsets and sizes reported by C code with fixed numbers. In the configuration five
// 4-byte members end at 20 and the pointer follows there, giving 28 bytes; natural alignment would
// move it to 24 and make the record 32 bytes.
TEST(PlayerLayout, RecordsAsSeenFromC) {
    struct Expected {
        const char *name;
        size_t value;
    };
    // 4-byte packing on LP64: pointers and timevals follow 32-bit members
    // without padding.
    const Expected expected[] = {
        {"qn_player_config_t.transport", 0},
        {"qn_player_config_t.decode", 4},
        {"qn_player_config_t.pixel_format", 8},
        {"qn_player_config_t.cache_size_mb", 12},
        {"qn_player_config_t.jitter_buffer_len", 16},
        {"qn_player_config_t.user_data", 20},
        {"sizeof qn_player_config_t", 28},
        {"qn_player_stream_info_t.type", 0},
        {"qn_player_stream_info_t.tag", 4},
        {"qn_player_stream_info_t.duration", 8},
        {"qn_player_stream_info_t.codec", 12},
        {"qn_player_stream_info_t.sample_rate", 20},
        {"qn_player_stream_info_t.bits_per_sample", 24},
        {"qn_player_stream_info_t.channels", 28},
        {"qn_player_stream_info_t.extradata", 32},
        {"qn_player_stream_info_t.extradata_size", 40},
        {"sizeof qn_player_stream_info_t", 44},
        {"qn_player_frame_t.stream_info", 0},
        {"qn_player_frame_t.data", 8},
        {"qn_player_frame_t.linesize", 40},
        {"qn_player_frame_t.width", 56},
        {"qn_player_frame_t.height", 60},
        {"qn_player_frame_t.aspect", 64},
        {"qn_player_frame_t.ts", 68},
        {"qn_player_frame_t.metadata", 76},
        {"qn_player_frame_t.metadata_len", 84},
        {"sizeof qn_player_frame_t", 88},
        {"qn_player_cache_boundaries_t.begin", 0},
        {"qn_player_cache_boundaries_t.end", 16},
        {"sizeof qn_player_cache_boundaries_t", 32},
        {"qn_player_result_status_t.code", 0},
        {"qn_player_result_status_t.message", 4},
        {"sizeof qn_player_result_status_t", 12},
        {"qn_player_callbacks_t.new_frame", 0},
        {"qn_player_callbacks_t.msg_log", 64},
        {"sizeof qn_player_callbacks_t", 72},
    };
    size_t n = 0;
    const layout_entry *fromC = player_layout(&n);
    // Must stop the test on a mismatch, because the loop below indexes both tables up to n.
    ASSERT_EQ(n, std::size(expected));
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(fromC[i].name, expected[i].name);
        EXPECT_EQ(fromC[i].value, expected[i].value) << expected[i].name;
    }
}

TEST(PlayerLayout, StateNames) {
    // The position in this table is the numeric state, so STOPPED has to be 3 and OPENED 6. The
    // spelling is compared literally, including "OPENNING".
    const char *names[] = {
        "IDLE", "PLAY_FROM_SERVER", "PLAY_FROM_BUFFER", "STOPPED", "OPENNING", "BUFFERING", "OPENED"};
    for (int s = 0; s < 7; ++s) EXPECT_STREQ(player_state_name_from_c(s), names[s]);
    // 7 and -1 lie just outside the range of 0 to 6 on either side.
    for (int s : {7, 8, -1, 1000}) EXPECT_STREQ(player_state_name_from_c(s), "UNKNOWN") << s;
}

TEST(PlayerHandle, NullHandleIsIgnoredAndForeignHandleIsFatal) {
    EXPECT_EQ(qn_player_open(nullptr, "rtsp://127.0.0.1/x"), 0);
    EXPECT_EQ(qn_player_resume(nullptr, 1), 0);
    qn_player_play(nullptr);
    qn_player_pause(nullptr);
    qn_player_destroy(nullptr);

    qn_player_context_t *ctx = qn_player_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->magic, QN_PLAYER_MAGIC);
    // Makes the handle look like something the library did not create.
    ctx->magic = 0x12345678;
    // The death test runs the call in a child process, so the abort does not touch this process or
    // its handle.
    EXPECT_DEATH(qn_player_pause(ctx), "qn_player.*ctx->magic == QN_PLAYER_MAGIC");
    // Put back so that destroy accepts the handle.
    ctx->magic = QN_PLAYER_MAGIC;
    qn_player_destroy(ctx);  // never opened: released at once
}

TEST(PlayerSession, OpenBuildsTheProducerFromTheConfigurationAndASecondOpenChangesNothing) {
    Player p(/*cacheMb=*/3, QN_PLAYER_TRANSPORT_TCP, QN_PLAYER_DECODE_SOFTWARE);
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));
    // Returns 1 although the URL differs, while the count below stays at one producer: an existing
    // session is kept as it is.
    EXPECT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/other"), 1);
    EXPECT_EQ(p.script.producersMade, 1);
    EXPECT_TRUE(p.script.has("made rtsp://127.0.0.1/live cache=3145728 tcp=1 jitter=2000"));
    EXPECT_TRUE(p.script.has("decode 2 4"));

    // Operations reach the producer; moving goes through the cache first.
    qn_player_set_step_mode(p.ctx, 5);
    qn_player_set_playback_speed(p.ctx, 2.0f);
    qn_player_set_jitter_buffer_len(p.ctx, 300);
    qn_player_move_to_ts(p.ctx, 1700000000);
    qn_player_pause(p.ctx);
    // Checked without polling, so each operation must have reached the producer by the time its
    // call returns. The step mode 5 arrives as a plain true, hence "step 1".
    for (const char *c : {"step 1", "speed 2.000000", "jitter 300", "jump 1700000000 cache", "pause"})
        EXPECT_TRUE(p.script.has(c)) << c;
    p.destroyAndWait();
}

TEST(PlayerSession, UdpTransportAndNoDecoding) {
    Player p(1, QN_PLAYER_TRANSPORT_UDP, QN_PLAYER_DECODE_NONE);
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return p.script.has("open"); }));
    EXPECT_TRUE(p.script.has("made rtsp://127.0.0.1/live cache=1048576 tcp=0 jitter=2000"));
    // Searching backwards from position 0 can match only at the start, so this tests that no entry
    // begins with "decode".
    for (const auto &c : p.script.calls) EXPECT_EQ(c.rfind("decode", 0), std::string::npos);
    p.destroyAndWait();
}

TEST(PlayerCallbacks, LibraryMessagesAreBlankedOthersPassUnchanged) {
    Player p;
    // Only a message that starts with "liveMedia" is blanked, and then entirely. The second is one
    // letter short, the third has the word further on, and the last is empty to begin with.
    p.script.statusMessages = {"liveMedia0 No such session", "liveMedi", "Failed: liveMedia", ""};
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));
    std::vector<std::string> stopped;
    {
        // The session is still running in open() and may report at any time, so the list is read
        // under its lock.
        std::lock_guard<std::mutex> g(p.received.m);
        for (auto &s : p.received.states)
            if (s.first == STOPPED) stopped.push_back(s.second);
    }
    EXPECT_EQ(stopped, (std::vector<std::string>{"", "liveMedi", "Failed: liveMedia", ""}));
    p.destroyAndWait();
}

// At namespace scope because the callback below cannot capture anything. The test resets it first,
// so a repeated run in one process starts from zero.
std::atomic<int> secondRecordStates{0};

TEST(PlayerCallbacks, CallbacksSetAfterOpenApplyFromTheNextSession) {
    secondRecordStates = 0;
    Player p;
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));

    qn_player_callbacks_t second{};
    second.state_changed = [](QN_PLAYER_STREAM_STATE, const qn_player_result_status_t *, void *) {
        ++secondRecordStates;
    };
    qn_player_set_callbacks(p.ctx, &second);
    size_t before = 0;
    {
        std::lock_guard<std::mutex> g(p.received.m);
        // Remembered so that the end of the test can show that exactly one more state, the IDLE
        // sent next, went to the first record.
        before = p.received.states.size();
    }
    // The running session keeps the record it was opened with.
    p.ctx->handler->stateChanged(IDLE, ResultStatus(0, "x"));
    EXPECT_EQ(secondRecordStates, 0);

    // End this session (its open() returns on teardown) and open again.
    p.ctx->producer->teardown();
    ASSERT_TRUE(eventually([&] { return p.script.has("destroyed"); }));
    // The producer's "destroyed" entry does not by itself prove that the handle has dropped its
    // session. An open that still found one would return 1 and start nothing.
    ASSERT_TRUE(eventually([&] { return !hasSession(p.ctx); }));
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return secondRecordStates >= 2; }));  // OPENING, OPENED
    {
        std::lock_guard<std::mutex> g(p.received.m);
        EXPECT_EQ(p.received.states.size(), before + 1);
    }
    p.destroyAndWait();
}

TEST(PlayerDestroy, NoCallbackAfterDestroyReturnsAndTheOpenThreadReleasesTheHandle) {
    Player p;
    p.script.chatter = true;  // a producer thread logs continuously
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    // Makes sure that the logging thread is in full flow when destroy is called.
    ASSERT_TRUE(eventually([&] { return p.received.logs > 50; }));
    p.destroyAndWait();
    EXPECT_TRUE(p.script.has("teardown"));
    // The chatter goes on until the producer's destructor, which may run after destroy has
    // returned. Such late logs must be dropped before they reach the callback, and
    // destroyAndWait() has given them time to arrive.
    EXPECT_EQ(p.received.afterDestroy, 0);
}

TEST(PlayerDestroy, DestroyFromInsideACallback) {
    Player p;
    // Static, because the callback has no captures and its user pointer is already taken by the
    // Received.
    static std::atomic<qn_player_context_t *> target{nullptr};
    target = p.ctx;
    qn_player_callbacks_t cb = callbacksFor();
    cb.state_changed = [](QN_PLAYER_STREAM_STATE s, const qn_player_result_status_t *, void *u) {
        auto *r = static_cast<Received *>(u);
        if (r->destroyed) ++r->afterDestroy;
        if (s == QN_PLAYER_OPENED) {
            // Set before the call here, so a callback made while destroy runs counts as well. This
            // callback is itself running on the session's thread, so a destroy that waited for it
            // to finish would never return.
            r->destroyed = true;
            qn_player_destroy(target.exchange(nullptr));
        }
    };
    qn_player_set_callbacks(p.ctx, &cb);
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    // The callback may already have destroyed the handle at this point, so it must not be used
    // again. For the same reason the test waits for the producer itself instead of calling
    // destroyAndWait().
    p.ctx = nullptr;
    ASSERT_TRUE(eventually([&] { return p.script.has("destroyed"); }));
    EXPECT_EQ(p.received.afterDestroy, 0);
}

TEST(PlayerSession, SessionThatEndsByItselfLeavesTheHandleReusable) {
    Player p;
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/a"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));
    p.ctx->producer->teardown();  // as when the server ends the session
    ASSERT_TRUE(eventually([&] { return p.script.count("destroyed") == 1; }));
    ASSERT_TRUE(eventually([&] { return !hasSession(p.ctx); }));
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/b"), 1);
    // Counted instead of using has(), which the first session's entry would already satisfy.
    ASSERT_TRUE(eventually([&] { return p.script.count("open") == 2; }));
    EXPECT_EQ(p.script.producersMade, 2);
    p.received.destroyed = true;
    qn_player_destroy(p.ctx);
    p.ctx = nullptr;
    EXPECT_TRUE(eventually([&] { return p.script.count("destroyed") == 2; }));
}

TEST(PlayerResume, DirectionIsSetBeforePlayRunsOnTheResumeThread) {
    Player p;
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live?start=1"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));
    EXPECT_EQ(qn_player_resume(p.ctx, -1), 1);
    // Resume returns without waiting for play(), hence the polling. This entry is written after
    // the direction, so the next check needs no wait.
    ASSERT_TRUE(eventually([&] { return p.script.has("play returned"); }));
    EXPECT_TRUE(p.script.has("play direction=-1"));
    EXPECT_EQ(qn_player_resume(p.ctx, 1), 1);
    ASSERT_TRUE(eventually([&] { return p.script.has("play direction=1"); }));
    p.destroyAndWait();
}

TEST(PlayerResume, SessionEndingDuringAResumeIsRemovedByTheResumeThread) {
    Player p;
    p.script.holdPlay = true;
    ASSERT_EQ(qn_player_open(p.ctx, "rtsp://127.0.0.1/live"), 1);
    ASSERT_TRUE(eventually([&] { return p.received.sawState(OPENED); }));
    ASSERT_EQ(qn_player_resume(p.ctx, 1), 1);
    // Two resumes at once: the session must outlive both.
    ASSERT_EQ(qn_player_resume(p.ctx, 1), 1);
    // Both plays must be inside the producer before the handle is destroyed, or the test would not
    // cover a session that ends under them.
    ASSERT_TRUE(eventually([&] { return p.script.count("play direction=1") == 2; }));

    p.received.destroyed = true;
    qn_player_context_t *ctx = p.ctx;
    p.ctx = nullptr;
    qn_player_destroy(ctx);  // open() returns now, both plays still run
    // That something does not happen cannot be polled for, so a premature destruction gets 50 ms
    // to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(p.script.has("destroyed"));
    p.script.releasePlay();
    ASSERT_TRUE(eventually([&] { return p.script.has("destroyed"); }));
    // Both plays had noted their return, so the producer was not destroyed under either of them.
    EXPECT_EQ(p.script.count("play returned"), 2u);
    EXPECT_EQ(p.received.afterDestroy, 0);
}

TEST(PlayerResume, ResumeWithoutSessionDoesNothing) {
    Player p;
    // Returns 1 since the handle is valid, even though there is nothing to resume; a null handle
    // gives 0.
    EXPECT_EQ(qn_player_resume(p.ctx, 1), 1);
    EXPECT_EQ(p.script.producersMade, 0);
    p.destroyAndWait();
}

TEST(PlayerSession, ProducersThatStreamInPlayAreDrivenOnTheOpenThread) {
    Player p;
    p.script.openReturnsAtOnce = true;
    ASSERT_EQ(qn_player_open(p.ctx, "http://127.0.0.1/mjpeg"), 1);
    // The test has called neither play nor resume yet, so this play() comes from the player itself
    // once open() has returned.
    ASSERT_TRUE(eventually([&] { return p.script.has("play direction=1"); }));
    qn_player_play(p.ctx);  // already streaming: not a second play()
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.script.count("play direction=1"), 1u);
    EXPECT_FALSE(p.script.has("destroyed"));
    p.destroyAndWait();
    // Teardown is what wakes the blocked play(), and the producer is destroyed only after it has
    // returned.
    EXPECT_TRUE(p.script.has("play returned"));
}

TEST(PlayerSession, UrlWithoutKnownSchemeEndsWithUnsupported) {
    // Set up by hand because Player would install the scripted factory, which accepts any URL.
    Received r;
    qn_player_config_t cfg{
        QN_PLAYER_TRANSPORT_TCP, QN_PLAYER_DECODE_NONE, QN_PLAYER_PIXEL_FORMAT_RGBA, 1, 0, &r};
    qn_player_context_t *ctx = qn_player_create(&cfg);
    auto cb = callbacksFor();
    qn_player_set_callbacks(ctx, &cb);
    ASSERT_EQ(qn_player_open(ctx, "udp://127.0.0.1:5000"), 1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(r.m);
        return !r.states.empty();
    }));
    {
        std::lock_guard<std::mutex> g(r.m);
        // STOPPED is the very first state, so no OPENING was reported before the URL was refused.
        EXPECT_EQ(r.states.front().first, STOPPED);
    }
    // Waits until the session is gone before destroying the handle, as the callbacks write into a
    // Received on this test's stack.
    ASSERT_TRUE(eventually([&] { return !hasSession(ctx); }));
    qn_player_destroy(ctx);
}

}  // namespace
