// Memory blocks, lists, result records and asynchronous results.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

extern "C" int c_api_roundtrip(void);

namespace {

using corvane::client::Reactor;

// Makes a string block that a list can own. It must come from qn_malloc, since destroying the list
// releases its keys and values through the library, and the extra byte is for the NUL.
char *text(const char *s) {
    auto *p = static_cast<char *>(qn_malloc(std::strlen(s) + 1, nullptr));
    std::strcpy(p, s);
    return p;
}

int gDestroyed = 0;
// Counts the call and then frees the block itself. The count is a global because a destructor is
// given nothing but the block.
void countingDestructor(void *p) {
    ++gDestroyed;
    qn_free(p);
}

// Blocks until every task queued on the reactor so far has run.
void drainReactor() {
    std::atomic<bool> done{false};
    ASSERT_TRUE(Reactor::instance().post([&] { done = true; }));
    // Sleeps 1 ms up to 5000 times, so a stuck reactor fails the test after some five seconds
    // instead of hanging it.
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.load());
}

TEST(ClientCApi, CallableFromC) {
    EXPECT_EQ(c_api_roundtrip(), 0) << "the check on this line of c_api_test.c failed";
}

TEST(Lists, NestedValuesOfEveryKindAreFreedOnce) {
    gDestroyed = 0;
    qn_kv_t **outer = qn_kv_list_create(3);
    qn_kv_t **inner = qn_kv_list_create(1);
    inner[0]->key = text("k");
    inner[0]->value = qn_malloc(4, countingDestructor);  // a block with its own destructor
    outer[0]->key = text("nested");
    outer[0]->value = inner;
    auto *number = static_cast<uint32_t *>(qn_malloc(sizeof(uint32_t), nullptr));
    *number = 42;
    outer[1]->key = number;
    outer[1]->value = text("integer key");
    outer[2]->key = qn_malloc(16, countingDestructor);
    outer[2]->value = nullptr;  // absent value is allowed
    EXPECT_EQ(qn_kv_list_size(outer), 3u);
    EXPECT_EQ(outer[3], nullptr);
    qn_kv_list_destroy(outer);  // ASan reports any double free or leak
    // The two are the value inside the nested list and the key of the third pair, so the destroy
    // went down into the inner list and also handled a pair without a value.
    EXPECT_EQ(gDestroyed, 2);

    // A list has one slot more than its pairs for the closing null, so even an empty one is a real
    // block that must be destroyed.
    qn_kv_t **empty = qn_kv_list_create(0);
    EXPECT_EQ(empty[0], nullptr);
    qn_kv_list_destroy(empty);
}

TEST(Results, MessageIsNeverNullAndLongMessagesAreWhole) {
    qn_result_t *r = qn_result_create(5, nullptr);
    ASSERT_NE(r->message, nullptr);
    EXPECT_STREQ(r->message, "");
    EXPECT_EQ(r->data, nullptr);

    // A buffer of 1024 bytes holds 1023 characters and the NUL, so 1023 and 1024 lie on either
    // side of that size. The closing 'z' shows up a lost last character. Each call replaces the
    // message of the same record.
    for (size_t length : {1023u, 1024u, 5000u}) {
        std::string longText(length, 'a');
        longText.back() = 'z';
        EXPECT_EQ(qn_result_set_error(r, 10100, "%s", longText.c_str()), static_cast<int>(length));
        EXPECT_EQ(r->code, 10100);
        EXPECT_EQ(std::string(r->message), longText);
    }
    qn_result_destroy(r);
}

TEST(AsynchResult, PendingGetReturnsAtOnceAndTimesOut) {
    qn_asynch_result_t *h = qn_asynch_result_create();
    EXPECT_EQ(qn_asynch_result_get(h, 0), nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qn_asynch_result_get(h, 50), nullptr);
    // The bound is 45 ms for a wait of 50, which leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_FALSE(qn_asynch_result_is_ready(h));
    qn_asynch_result_destroy(h);
}

// Only `calls` is atomic. The other two fields are plain, so a test must read them after joining
// the completing thread or on the thread that ran the callback.
struct CallbackRecord {
    std::atomic<int> calls{0};
    std::thread::id thread;
    qn_result_t *seen = nullptr;
};

void recordCallback(qn_asynch_result_t *h, void *user) {
    auto *record = static_cast<CallbackRecord *>(user);
    record->thread = std::this_thread::get_id();
    // With a timeout of 0 this cannot wait, so a non-null result proves that it was stored before
    // the callback began.
    record->seen = qn_asynch_result_get(h, 0);
    ++record->calls;
}

TEST(AsynchResult, CompletionWakesWaiterAndRunsCallbackOnCompletingThread) {
    qn_asynch_result_t *h = qn_asynch_result_create();
    CallbackRecord record;
    EXPECT_EQ(qn_asynch_result_set_callback(h, recordCallback, &record), 0);
    qn_result_t *r = qn_result_create(0, "ok");
    std::thread::id completer;
    std::thread t([&] {
        completer = std::this_thread::get_id();
        h->completion->set(r);
    });
    qn_result_t *got = qn_asynch_result_get(h, 10000);
    // The waiter can wake while the callback is still running. Joining first makes sure that
    // `record` is complete before it is read.
    t.join();
    EXPECT_EQ(got, r);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.thread, completer);
    EXPECT_EQ(record.seen, r);  // the slot is filled before the callback runs

    // Registered after completion: runs here, before the call returns, which says 1.
    qn_asynch_result_t *late = qn_asynch_result_create();
    late->completion->set(qn_result_create(7, "late"));
    CallbackRecord lateRecord;
    EXPECT_EQ(qn_asynch_result_set_callback(late, recordCallback, &lateRecord), 1);
    EXPECT_EQ(lateRecord.calls, 1);
    EXPECT_EQ(lateRecord.thread, std::this_thread::get_id());
    ASSERT_NE(lateRecord.seen, nullptr);
    EXPECT_EQ(lateRecord.seen->code, 7);

    qn_asynch_result_destroy(h);
    qn_asynch_result_destroy(late);
    drainReactor();
}

TEST(AsynchResult, DestroyedHandleGetsNoCallbackAndItsResultIsReleased) {
    qn_asynch_result_t *h = qn_asynch_result_create();
    CallbackRecord record;
    qn_asynch_result_set_callback(h, recordCallback, &record);
    // The request in flight holds its own reference to the completion object.
    std::shared_ptr<corvane::client::QN_Asynch_Result> inFlight = h->completion;
    // The order matters: the handle goes first, the reactor finishes its queued work, and only
    // then does the late result arrive, which must not reach the callback.
    qn_asynch_result_destroy(h);
    drainReactor();
    inFlight->set(qn_result_create(0, "too late"));  // freed with the completion object (ASan checks)
    EXPECT_EQ(record.calls, 0);
    inFlight.reset();
}

// The count lives outside the handle, as nothing may touch `h` after the destroy.
void destroyInCallback(qn_asynch_result_t *h, void *user) {
    ++*static_cast<int *>(user);
    qn_asynch_result_destroy(h);
}

TEST(AsynchResult, CallbackMayDestroyItsOwnHandle) {
    qn_asynch_result_t *h = qn_asynch_result_create();
    int calls = 0;
    qn_asynch_result_set_callback(h, destroyInCallback, &calls);
    // The callback destroys the handle while set() is still running. This extra reference keeps
    // the completion object alive until set() has returned.
    auto completion = h->completion;
    completion->set(qn_result_create(0, ""));
    EXPECT_EQ(calls, 1);
    drainReactor();
    completion.reset();
}

}  // namespace
