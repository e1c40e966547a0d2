// Internal types of the client interface: completion objects, the reactor,
// the client context with its transfer-handle pool, and the response handler.
// Nothing here is part of the public C interface.
#ifndef CORVANE_QN_CLIENT_INTERNAL_H
#define CORVANE_QN_CLIENT_INTERNAL_H

#include "client/qn_client.h"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::client {

// ---- diagnostics -----------------------------------------------------------

constexpr QN_LOG_STREAM LOG_STDOUT = QN_LOG_STDOUT;
constexpr QN_LOG_STREAM LOG_STDERR = QN_LOG_STDERR;
void log(QN_LOG_STREAM stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logText(QN_LOG_STREAM stream, const std::string &line);

// ---- asynchronous results ----------------------------------------------------

class QN_Asynch_Result_Observer;

// The completion object: a one-shot future whose value is the owning handle,
// shared by the handle and the request in flight. It owns the result record.
class QN_Asynch_Result {
public:
    explicit QN_Asynch_Result(qn_asynch_result_t *owner) : owner_(owner) {}
    virtual ~QN_Asynch_Result();
    QN_Asynch_Result(const QN_Asynch_Result &) = delete;
    QN_Asynch_Result &operator=(const QN_Asynch_Result &) = delete;

    // Stores the record; when the handle still exists, fills its slot, wakes
    // every waiter and runs the attached observers in this thread.
    void set(qn_result_t *result);
    // The handle is gone: a later set() keeps the record to itself.
    void clear();

    bool ready() const;
    // Waits until the value is set or the wall-clock deadline passes.
    bool waitUntil(std::chrono::system_clock::time_point deadline);
    // Attaches an observer; when the value is already set it runs now and true is returned.
    bool attach(const std::shared_ptr<QN_Asynch_Result_Observer> &observer);
    void detach(const std::shared_ptr<QN_Asynch_Result_Observer> &observer);
    qn_result_t *result() const;

private:
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any cond_;
    bool ready_ = false;
    qn_asynch_result_t *value_ = nullptr;
    qn_asynch_result_t *owner_;
    qn_result_t *result_ = nullptr;
    std::vector<std::shared_ptr<QN_Asynch_Result_Observer>> observers_;
};

class QN_Asynch_Result_Observer {
public:
    QN_Asynch_Result_Observer(qn_asynch_callback_t callback, void *userData)
        : callback_(callback), userData_(userData) {}
    virtual ~QN_Asynch_Result_Observer() = default;
    void update(qn_asynch_result_t *handle) {
        if (callback_ != nullptr) callback_(handle, userData_);
    }

private:
    qn_asynch_callback_t callback_;
    void *userData_;
};

}  // namespace corvane::client

// The public handle: the completion object, the observer, and the result slot.
struct qn_asynch_result {
    std::shared_ptr<corvane::client::QN_Asynch_Result> completion;
    std::shared_ptr<corvane::client::QN_Asynch_Result_Observer> observer;
    qn_result_t *result = nullptr;
};

namespace corvane::client {

// ---- reactor -------------------------------------------------------------------

// The one reactor thread of the client interface. Every transfer, completion,
// callback and deferred destruction runs on it.
class Reactor {
public:
    static Reactor &instance();
    boost::asio::io_context &io() { return io_; }
    bool inReactorThread() const;
    // Runs fn on the reactor thread (later, never inline). After shut-down
    // the work is dropped and false is returned.
    bool post(std::function<void()> fn);
    void shutdown();

    Reactor(const Reactor &) = delete;
    Reactor &operator=(const Reactor &) = delete;
    ~Reactor();

private:
    Reactor();
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::thread::id threadId_;
    std::mutex stateMutex_;
    bool stopped_ = false;
};

// ---- transfer-handle pool --------------------------------------------------------

class QN_Resource_Pool;

// A reference-counted transfer handle taken from a pool; the handle goes back
// when the last copy dies.
class QN_Resource {
public:
    QN_Resource() = default;
    QN_Resource(CURL *handle, std::shared_ptr<QN_Resource_Pool> pool, bool fresh);
    CURL *handle() const { return holder_ ? holder_->handle : nullptr; }
    // True when the handle was created for this request rather than reused.
    bool fresh() const { return holder_ && holder_->fresh; }
    explicit operator bool() const { return holder_ != nullptr; }
    void reset() { holder_.reset(); }

private:
    struct Holder {
        CURL *handle = nullptr;
        std::shared_ptr<QN_Resource_Pool> pool;
        bool fresh = false;
        ~Holder();
    };
    std::shared_ptr<Holder> holder_;
};

class QN_Resource_Pool : public std::enable_shared_from_this<QN_Resource_Pool> {
public:
    explicit QN_Resource_Pool(unsigned limit = QN_CLIENT_POOL_LIMIT) : limit_(limit) {}
    ~QN_Resource_Pool();
    // Blocks while every handle is out.
    QN_Resource get();
    // Returns an empty resource instead of waiting.
    QN_Resource tryGet();
    void put(CURL *handle);
    bool exhausted() const;
    unsigned counter() const;

private:
    QN_Resource take();  // with mutex_ held and a handle available
    unsigned counter_ = 0;
    const unsigned limit_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<CURL *> free_;
};

// ---- client context ---------------------------------------------------------------

struct qn_client_context {
    explicit qn_client_context(const qn_client_config_t &config);
    ~qn_client_context();
    qn_client_context(const qn_client_context &) = delete;
    qn_client_context &operator=(const qn_client_context &) = delete;

    CURLSH *share = nullptr;
    std::shared_ptr<QN_Resource_Pool> pool;
    qn_client_config_t config{};
    // The share handle is used from the reactor thread and from callers'
    // threads (token lookup); the transfer library asks for these locks.
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
};

using ContextPtr = std::shared_ptr<qn_client_context>;

// ---- response handlers ----------------------------------------------------------------

class QN_CURL_Result_Handler {
public:
    explicit QN_CURL_Result_Handler(std::shared_ptr<QN_Asynch_Result> completion)
        : completion_(std::move(completion)) {}
    virtual ~QN_CURL_Result_Handler() = default;
    virtual void parse(qn_result_t *result) = 0;
    virtual CURL *easy() const = 0;

    QN_Asynch_Result &completion() { return *completion_; }
    std::string &body() { return body_; }

    // Bodies beyond this are cut off: the transfer fails with the library's
    // write error instead of exhausting memory.
    static constexpr size_t kMaxBody = 64u * 1024u * 1024u;

protected:
    std::shared_ptr<QN_Asynch_Result> completion_;
    std::string body_;
};

class QN_Client_Result_Handler : public QN_CURL_Result_Handler {
public:
    QN_Client_Result_Handler(std::shared_ptr<QN_Asynch_Result> completion, ContextPtr context,
                             QN_Resource resource)
        : QN_CURL_Result_Handler(std::move(completion)),
          context_(std::move(context)),
          resource_(std::move(resource)) {}
    ~QN_Client_Result_Handler() override { resource_.reset(); }
    void parse(qn_result_t *result) override;
    CURL *easy() const override { return resource_.handle(); }
    const ContextPtr &client_context() const { return context_; }
    // Header lines the transfer sends besides the library's own; they must
    // live as long as the transfer.
    void setHeaders(curl_slist *headers) { headers_.reset(headers); }
    curl_slist *headers() const { return headers_.get(); }

private:
    struct SlistFree {
        void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };
    ContextPtr context_;
    QN_Resource resource_;  // returned to the pool before the context reference goes
    std::unique_ptr<curl_slist, SlistFree> headers_;
};

// Parses one answer into result (code 0 on entry). Exposed for tests and the
// fuzz target: url is the effective URL, contentType may be null.
void parseResponse(qn_result_t *result, const char *url, const char *contentType, long httpStatus,
                   const std::string &body);

// ---- request engine -------------------------------------------------------------------

// Starts one transfer whose completion fills asynch. path begins with "/" and
// may carry a query; body is a form-encoded string or empty. A POST declares
// its body as contentType (empty: the form type the transfer library sends).
void perform_request(qn_asynch_result_t *asynch, const ContextPtr &client, const std::string &path,
                     const std::string &body, const std::string &contentType = {});

// Request path table.
extern const char *const PATH_LOGIN_INFO;
extern const char *const PATH_LOGIN;
extern const char *const PATH_LOGOUT;
extern const char *const PATH_GET_ROLES;
extern const char *const PATH_GET_SETS;
extern const char *const PATH_GET_USERS;
extern const char *const PATH_GET_OBJECTS;
extern const char *const PATH_GET_RESOURCE_TREE;
extern const char *const PATH_GET_SERVER_INFO;
extern const char *const PATH_SET_OBJECT_ATTRS;
extern const char *const PATH_ADD_OBJECT;
extern const char *const PATH_AUTH_MGR;
extern const char *const PATH_GET_SNAPSHOT;
extern const char *const PATH_SEND_PTZ_COMMAND;
extern const char *const PATH_GET_EVENTS;
extern const char *const PATH_EVENT;
extern const char *const PATH_SUBMIT_ACTION;

// Context behind a public client handle.
const ContextPtr &contextOf(qn_client_t *client);

// A NUL-terminated copy of text in a qn_malloc block (freed with qn_free).
char *copyText(const std::string &text);

// Percent-encodes every byte other than letters, digits and "-._~".
std::string formEncode(const char *value);
// Escapes a value for a JSON string body (without the quotes).
std::string jsonEscape(const char *value);

// Test hook: called with the login's copies of name and password right after
// they were overwritten.
void setLoginWipeObserver(void (*observer)(const std::string &, const std::string &));

// Longest session token carried into requests.
constexpr size_t kMaxTokenLength = 127;

}  // namespace corvane::client

struct qn_client {
    corvane::client::ContextPtr context;
};

#endif  // CORVANE_QN_CLIENT_INTERNAL_H
