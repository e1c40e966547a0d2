// Memory blocks, key/value lists, result records and asynchronous results.
#include "client/qn_client_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The header in front of every block: its destructor, padded so that the
// caller's address stays aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
    // Null for a block that owns no other blocks and can simply be freed.
    qn_destructor_t destructor;
};

// Valid only for addresses returned by qn_malloc; for any other pointer the bytes in front are not
// a header.
BlockHeader *headerOf(void *p) { return reinterpret_cast<BlockHeader *>(static_cast<char *>(p) - sizeof(BlockHeader)); }

// Frees each key, value and entry up to the null end mark. Going through qn_free lets a value that
// is a list run its own destructor, so nested lists go as well.
void kvListDestructor(void *p) {
    auto **list = static_cast<qn_kv_t **>(p);
    for (size_t i = 0; list[i] != nullptr; ++i) {
        if (list[i]->key != nullptr) qn_free(list[i]->key);
        if (list[i]->value != nullptr) qn_free(list[i]->value);
        qn_free(list[i]);
    }
    // The header's destructor is already cleared, so this call frees the block and does not
    // recurse.
    qn_free(p);
}

void resultDestructor(void *p) {
    auto *r = static_cast<qn_result_t *>(p);
    if (r->message != nullptr) qn_free(r->message);
    if (r->data != nullptr) qn_kv_list_destroy(r->data);
    qn_free(p);
}

}  // namespace

extern "C" {

void *qn_malloc(size_t size, qn_destructor_t destructor) {
    // The zero fill is relied on elsewhere: it ends the strings from copyText, ends key/value
    // lists, and makes new entries start with null key and value.
    void *raw = std::calloc(1, sizeof(BlockHeader) + size);
    if (raw == nullptr) throw std::bad_alloc();
    auto *header = static_cast<BlockHeader *>(raw);
    header->destructor = destructor;
    // The caller sees the address just past the header: with a 16-byte header, 0x1000 becomes
    // 0x1010.
    return static_cast<char *>(raw) + sizeof(BlockHeader);
}

void qn_free(void *p) {
    if (p == nullptr) return;
    BlockHeader *header = headerOf(p);
    if (header->destructor != nullptr) {
        // Cleared first: the destructor ends by calling qn_free(p) again,
        // which then releases the block itself.
        qn_destructor_t destructor = header->destructor;
        header->destructor = nullptr;
        destructor(p);
        return;
    }
    std::free(header);
}

qn_kv_t **qn_kv_list_create(size_t n) {
    // For n = 2 three slots are allocated and the third stays null as the end mark; n = 0 gives a
    // valid empty list.
    auto **list = static_cast<qn_kv_t **>(qn_malloc((n + 1) * sizeof(qn_kv_t *), kvListDestructor));
    for (size_t i = 0; i < n; ++i) list[i] = static_cast<qn_kv_t *>(qn_malloc(sizeof(qn_kv_t), nullptr));
    return list;
}

void qn_kv_list_destroy(qn_kv_t **list) { qn_free(list); }

size_t qn_kv_list_size(qn_kv_t *const *list) {
    size_t n = 0;
    // Counting stops at a null entry, not at a null key, so a pair without a key still counts. A
    // null list has size 0.
    if (list != nullptr)
        while (list[n] != nullptr) ++n;
    return n;
}

qn_result_t *qn_result_create(int32_t code, const char *message) {
    auto *r = static_cast<qn_result_t *>(qn_malloc(sizeof(qn_result_t), resultDestructor));
    r->code = code;
    // A null message becomes empty text, so a new result always has a message.
    r->message = corvane::client::copyText(message != nullptr ? message : "");
    r->data = nullptr;
    return r;
}

void qn_result_destroy(qn_result_t *r) { qn_free(r); }

// Replaces code and message, leaves data alone and returns the message length. The old message is
// freed before formatting, so the arguments must not point into it.
int qn_result_set_error(qn_result_t *r, int32_t code, const char *format, ...) {
    r->code = code;
    if (r->message != nullptr) qn_free(r->message);
    // If the allocation below throws, the result must not keep a freed pointer that its destructor
    // would free again.
    r->message = nullptr;

    size_t size = 1024;
    for (;;) {
        auto *buffer = static_cast<char *>(qn_malloc(size, nullptr));
        va_list args;
        // Formatting uses up the argument list, so each round starts it anew.
        va_start(args, format);
        int n = std::vsnprintf(buffer, size, format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < size) {
            r->message = buffer;
            return n;
        }
        qn_free(buffer);
        // The count excludes the end mark: a text of 2070 characters fails with 1024 bytes, and
        // the second round allocates 2071, which fits.
        size = n >= 0 ? static_cast<size_t>(n) + 1 : size * 2;
    }
}

}  // extern "C"

namespace corvane::client {

char *copyText(const std::string &text) {
    auto *copy = static_cast<char *>(qn_malloc(text.size() + 1, nullptr));
    std::memcpy(copy, text.data(), text.size());
    return copy;
}

// The result is owned here, so pointers handed out by result() or through the handle end with this
// object.
QN_Asynch_Result::~QN_Asynch_Result() {
    if (result_ != nullptr) qn_result_destroy(result_);
}

// Takes ownership of the result and destroys an earlier, different one. The handle is filled
// before ready_ is set, so whoever sees ready also finds the result.
void QN_Asynch_Result::set(qn_result_t *result) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (result_ != nullptr && result_ != result) qn_result_destroy(result_);
    result_ = result;
    // After clear() the handle may be gone; the result is then only kept for the destructor to
    // free.
    if (owner_ == nullptr) return;
    owner_->result = result;
    value_ = owner_;
    ready_ = true;
    cond_.notify_all();
    // Observers run with the future's lock held; the lock is recursive, so a
    // callback may read the handle and even queue its destruction.
    auto observers = observers_;
    for (auto &observer : observers) observer->update(value_);
}

void QN_Asynch_Result::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    owner_ = nullptr;
}

bool QN_Asynch_Result::ready() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return ready_;
}

bool QN_Asynch_Result::waitUntil(std::chrono::system_clock::time_point deadline) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // The condition is tested before waiting and after each wake-up, so an early completion
    // returns at once and a stray wake-up is ignored. False means the deadline passed.
    return cond_.wait_until(lock, deadline, [this] { return ready_; });
}

bool QN_Asynch_Result::attach(const std::shared_ptr<QN_Asynch_Result_Observer> &observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Registering and testing ready_ under the lock that set() takes leaves no gap: the observer
    // is either called here or found by set().
    observers_.push_back(observer);
    if (ready_) {
        observer->update(value_);
        return true;
    }
    return false;
}

void QN_Asynch_Result::detach(const std::shared_ptr<QN_Asynch_Result_Observer> &observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase(observers_, observer);
}

qn_result_t *QN_Asynch_Result::result() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return result_;
}

}  // namespace corvane::client

using corvane::client::QN_Asynch_Result;
using corvane::client::QN_Asynch_Result_Observer;

extern "C" {

qn_asynch_result_t *qn_asynch_result_create(void) {
    auto *h = new qn_asynch_result;
    // The completion keeps a plain pointer back to the handle, which clear() must cut before the
    // handle is deleted.
    h->completion = std::make_shared<QN_Asynch_Result>(h);
    return h;
}

int qn_asynch_result_is_ready(const qn_asynch_result_t *h) { return h->completion->ready() ? 1 : 0; }

int qn_asynch_result_set_callback(qn_asynch_result_t *h, qn_asynch_callback_t callback, void *user_data) {
    std::shared_ptr<QN_Asynch_Result_Observer> observer;
    try {
        observer = std::make_shared<QN_Asynch_Result_Observer>(callback, user_data);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // Stored before attaching, because the callback may run inside attach and ask for the handle's
    // destruction, which needs the observer to detach it.
    h->observer = observer;
    return h->completion->attach(observer) ? 1 : 0;
}

// Waits at most timeout_ms; zero or a negative value only polls. Null means not ready yet. The
// returned result stays owned by the completion, so the caller must not destroy it.
qn_result_t *qn_asynch_result_get(qn_asynch_result_t *h, int timeout_ms) {
    if (timeout_ms > 0) {
        auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!h->completion->waitUntil(deadline)) return nullptr;
    } else if (!h->completion->ready()) {
        return nullptr;
    }
    return h->result;
}

void qn_asynch_result_destroy(qn_asynch_result_t *h) {
    if (h == nullptr) return;
    // Order matters: the observer is detached and the back pointer cut while the handle still
    // exists, and it is deleted last.
    auto release = [h] {
        if (h->observer) h->completion->detach(h->observer);
        h->completion->clear();
        delete h;
    };
    // Destruction runs on the reactor thread, which alone completes requests:
    // a callback can never run during or after the release of its handle.
    if (!corvane::client::Reactor::instance().post(release)) release();
}

}  // extern "C"
