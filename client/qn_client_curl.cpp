// The request engine: one reactor thread runs a Boost.Asio io_context, and
// libcurl's multi interface is driven by its socket and timer callbacks
// (curl_multi_socket_action): the engine waits on exactly the descriptors and
// the timer that the transfer library asks for, with no polling.
#include "client/qn_client_internal.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace corvane::client {

namespace {

constexpr const char *kUserAgent = "Corvane API Client/1.0";

// ---- diagnostics hook ----

std::mutex gLogMutex;
qn_log_handler_t gLogHandler = nullptr;
void *gLogUser = nullptr;

// ---- process-wide extra certificate authorities ----

struct CaFile {
    std::mutex mutex;
    std::string path;
    std::vector<X509 *> certs;
    std::string pem;  // the same certificates, PEM-encoded, for a transfer without a system bundle
};
CaFile &caFile() {
    static auto *ca = new CaFile;  // never destroyed: transfers may run during exit
    return *ca;
}

CURLcode addCaCertificates(CURL *, void *sslctx, void *) {
    auto *ctx = static_cast<SSL_CTX *>(sslctx);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    CaFile &ca = caFile();
    std::lock_guard<std::mutex> lock(ca.mutex);
    for (X509 *cert : ca.certs) {
        // A store that already holds the certificate reports an error; that is fine.
        X509_STORE_add_cert(store, cert);
    }
    ERR_clear_error();
    return CURLE_OK;
}

// The bundle file the transfer library reads by default, as it was built;
// empty when it was built without one.
const std::string &defaultCaBundle() {
    static const std::string path = [] {
        std::string found;
        if (CURL *probe = curl_easy_init()) {
            char *cainfo = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr)
                found = cainfo;
            curl_easy_cleanup(probe);
        }
        return found;
    }();
    return path;
}

// Sets the trusted authorities of one transfer. The system's bundle is read
// by the transfer library itself and the extra certificates are added to
// each connection's store. Where the default bundle is missing (a machine
// without the system's authorities installed) the library would refuse
// every TLS connection because it cannot load it, so the extra certificates
// take the bundle's place; verification stays on either way.
void setTrustedAuthorities(CURL *c) {
    CaFile &ca = caFile();
    std::unique_lock<std::mutex> lock(ca.mutex);
    bool extra = !ca.certs.empty();
    std::string blob;
    if (extra) {
        const std::string &bundle = defaultCaBundle();
        if (bundle.empty() || ::access(bundle.c_str(), R_OK) != 0) blob = ca.pem;
    }
    lock.unlock();

    if (extra) {
        // The extra authorities go into each connection's own store, not a
        // store cached across connections.
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addCaCertificates);
    } else {
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    }
    if (blob.empty()) {
        // A reused handle may still carry the blob of an earlier request.
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
    } else {
        curl_blob pem{blob.data(), blob.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &pem);
    }
}

}  // namespace

void logText(QN_LOG_STREAM stream, const std::string &line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogHandler != nullptr) {
        gLogHandler(stream, line.c_str(), gLogUser);
        return;
    }
    FILE *out = stream == LOG_STDOUT ? stdout : stderr;
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

void log(QN_LOG_STREAM stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<size_t>(n));
    }
    va_end(args);
    logText(stream, line);
}

// ---- the engine ------------------------------------------------------------------

// Drives every transfer of the process. All members are touched on the
// reactor thread only; perform() posts to it.
class QN_CURL_Event_Handler {
  public:
    explicit QN_CURL_Event_Handler(boost::asio::io_context &io) : io_(io), timer_(io) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &QN_CURL_Event_Handler::socketCallback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &QN_CURL_Event_Handler::timerCallback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    void perform(QN_CURL_Result_Handler *handler) {
        if (!Reactor::instance().post([this, handler] { add(handler); })) {
            // The reactor is gone (process exit): nothing will run this transfer.
            delete handler;
        }
    }

    // Ends every transfer without completing it and releases the multi
    // handle. Runs on the reactor thread at shut-down.
    void shutdown() {
        *alive_ = false;
        timer_.cancel();
        for (QN_CURL_Result_Handler *handler : active_) {
            curl_multi_remove_handle(multi_, handler->easy());
            delete handler;
        }
        active_.clear();
        for (auto &[fd, state] : sockets_) {
            state->closed = true;
            state->descriptor.release();
        }
        sockets_.clear();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    // A socket closed by the transfer library: forget our registration first,
    // so that a reused descriptor number starts afresh.
    void forgetSocket(curl_socket_t fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end()) return;
        it->second->closed = true;
        it->second->descriptor.release();
        sockets_.erase(it);
    }

  private:
    struct SocketState {
        SocketState(boost::asio::io_context &io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
        curl_socket_t fd;
        boost::asio::posix::stream_descriptor descriptor;
        int what = 0;
        bool readPending = false;
        bool writePending = false;
        bool closed = false;
    };
    using SocketPtr = std::shared_ptr<SocketState>;

    void add(QN_CURL_Result_Handler *handler) {
        if (multi_ == nullptr) {
            delete handler;
            return;
        }
        active_.insert(handler);
        CURLMcode rc = curl_multi_add_handle(multi_, handler->easy());
        if (rc != CURLM_OK) {
            active_.erase(handler);
            qn_result_t *result = qn_result_create(QN_RESULT_SERVER_ERROR, curl_multi_strerror(rc));
            handler->completion().set(result);
            delete handler;
        }
    }

    static int socketCallback(CURL *, curl_socket_t fd, int what, void *userp, void *) {
        auto *self = static_cast<QN_CURL_Event_Handler *>(userp);
        if (what == CURL_POLL_REMOVE) {
            self->forgetSocket(fd);
            return 0;
        }
        SocketPtr &state = self->sockets_[fd];
        if (!state) state = std::make_shared<SocketState>(self->io_, fd);
        state->what = what;
        self->arm(state);
        return 0;
    }

    static int timerCallback(CURLM *, long timeoutMs, void *userp) {
        auto *self = static_cast<QN_CURL_Event_Handler *>(userp);
        if (timeoutMs < 0) {
            self->timer_.cancel();
            return 0;
        }
        // Even a zero time-out goes through the loop: the library must not be
        // re-entered from inside its own callback.
        self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
        // A wait that has already fired is queued with success even when the
        // timer is cancelled or destroyed afterwards: the token tells it that
        // the engine is gone.
        self->timer_.async_wait([self, alive = self->alive_](const boost::system::error_code &ec) {
            if (ec || !*alive) return;
            self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void arm(const SocketPtr &state) {
        using Wait = boost::asio::posix::stream_descriptor::wait_type;
        if ((state->what & CURL_POLL_IN) && !state->readPending) {
            state->readPending = true;
            state->descriptor.async_wait(Wait::wait_read, [this, state](const boost::system::error_code &ec) {
                state->readPending = false;
                if (ec || state->closed) return;
                action(state->fd, CURL_CSELECT_IN);
                if (!state->closed) arm(state);
            });
        }
        if ((state->what & CURL_POLL_OUT) && !state->writePending) {
            state->writePending = true;
            state->descriptor.async_wait(Wait::wait_write,
                                         [this, state](const boost::system::error_code &ec) {
                                             state->writePending = false;
                                             if (ec || state->closed) return;
                                             action(state->fd, CURL_CSELECT_OUT);
                                             if (!state->closed) arm(state);
                                         });
        }
    }

    void action(curl_socket_t fd, int mask) {
        if (multi_ == nullptr) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, mask, &running);
        completeFinished();
    }

    void completeFinished() {
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) {
                log(LOG_STDERR, "E: CURLMsg (%d)\n", static_cast<int>(msg->msg));
                continue;
            }
            CURL *easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            QN_CURL_Result_Handler *handler = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&handler));
            curl_multi_remove_handle(multi_, easy);
            if (handler == nullptr) continue;
            active_.erase(handler);
            qn_result_t *result = qn_result_create(code, curl_easy_strerror(code));
            if (code == CURLE_OK) handler->parse(result);
            handler->completion().set(result);
            delete handler;  // returns the transfer handle to its pool
        }
    }

    boost::asio::io_context &io_;
    boost::asio::steady_timer timer_;
    CURLM *multi_ = nullptr;
    std::map<curl_socket_t, SocketPtr> sockets_;
    std::set<QN_CURL_Result_Handler *> active_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once shut down
};

namespace {
QN_CURL_Event_Handler *gEngine = nullptr;

int closeSocket(void *, curl_socket_t fd) {
    if (gEngine != nullptr && Reactor::instance().inReactorThread()) gEngine->forgetSocket(fd);
    return ::close(fd);
}

size_t writeBody(char *data, size_t size, size_t count, void *userp) {
    auto *handler = static_cast<QN_CURL_Result_Handler *>(userp);
    size_t n = size * count;
    if (handler->body().size() + n > QN_CURL_Result_Handler::kMaxBody) return 0;  // fails the transfer
    handler->body().append(data, n);
    return n;
}
}  // namespace

// ---- reactor ---------------------------------------------------------------------

Reactor &Reactor::instance() {
    // Never destroyed: handles may be released during exit; shutdown() ends the thread.
    static Reactor *reactor = new Reactor;
    return *reactor;
}

Reactor::Reactor() {
    curl_global_init(CURL_GLOBAL_ALL);
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io_.get_executor());
    gEngine = new QN_CURL_Event_Handler(io_);
    thread_ = std::thread([this] { io_.run(); });
    threadId_ = thread_.get_id();
}

Reactor::~Reactor() {
    shutdown();
}

bool Reactor::inReactorThread() const {
    return std::this_thread::get_id() == threadId_;
}

bool Reactor::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_) return false;
    boost::asio::post(io_, std::move(fn));
    return true;
}

void Reactor::shutdown() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopped_) return;
        // Queued work (deferred destructions among it) still runs before the engine closes.
        boost::asio::post(io_, [] {
            gEngine->shutdown();
            delete gEngine;
            gEngine = nullptr;
        });
        stopped_ = true;
    }
    work_.reset();
    if (thread_.joinable()) {
        if (inReactorThread())
            thread_.detach();
        else
            thread_.join();
    }
}

// ---- transfer-handle pool -----------------------------------------------------------

QN_Resource::QN_Resource(CURL *handle, std::shared_ptr<QN_Resource_Pool> pool, bool fresh)
    : holder_(std::make_shared<Holder>()) {
    holder_->handle = handle;
    holder_->pool = std::move(pool);
    holder_->fresh = fresh;
}

QN_Resource::Holder::~Holder() {
    if (pool) pool->put(handle);
}

QN_Resource_Pool::~QN_Resource_Pool() {
    for (CURL *handle : free_) curl_easy_cleanup(handle);
}

QN_Resource QN_Resource_Pool::take() {
    // A reused handle keeps the options of its last request; every request
    // sets all of them again. (Resetting the handle instead leaks the
    // transfer library's pending cookie-file entry on every reuse.)
    CURL *handle = nullptr;
    bool fresh = false;
    if (!free_.empty()) {
        handle = free_.back();
        free_.pop_back();
    } else {
        handle = curl_easy_init();
        fresh = true;
    }
    ++counter_;
    return QN_Resource(handle, shared_from_this(), fresh);
}

QN_Resource QN_Resource_Pool::get() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (counter_ >= limit_) {
        log(LOG_STDOUT,
            "No more resources available. Waiting for somehow put resource back (limit=%d, counter=%d)\n",
            static_cast<int>(limit_), static_cast<int>(counter_));
        cond_.wait(lock);
    }
    return take();
}

QN_Resource QN_Resource_Pool::tryGet() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (counter_ >= limit_) return {};
    return take();
}

void QN_Resource_Pool::put(CURL *handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != nullptr) free_.push_back(handle);
    --counter_;
    cond_.notify_all();
}

bool QN_Resource_Pool::exhausted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter_ >= limit_;
}

unsigned QN_Resource_Pool::counter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter_;
}

// ---- client context --------------------------------------------------------------

namespace {
void lockShare(CURL *, curl_lock_data data, curl_lock_access, void *userp) {
    static_cast<qn_client_context *>(userp)->shareLocks[data].lock();
}
void unlockShare(CURL *, curl_lock_data data, void *userp) {
    static_cast<qn_client_context *>(userp)->shareLocks[data].unlock();
}
}  // namespace

qn_client_context::qn_client_context(const qn_client_config_t &cfg) : config(cfg) {
    config.host[sizeof(config.host) - 1] = '\0';
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    pool = std::make_shared<QN_Resource_Pool>();
}

qn_client_context::~qn_client_context() {
    // The idle transfer handles still point at the share: release them first.
    pool.reset();
    curl_share_setopt(share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_cleanup(share);
}

// ---- starting a request ----------------------------------------------------------

namespace {

// The value of the first cookie named "token" known to the transfer, if any.
// Cookie-list lines are tab-separated: domain, tail match, path, secure,
// expiry, name, value.
bool findToken(CURL *easy, std::string &token) {
    curl_slist *cookies = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
    bool found = false;
    for (curl_slist *line = cookies; line != nullptr && !found; line = line->next) {
        std::string text = line->data;
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = text.find('\t', start);
            fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() >= 7 && fields[5] == "token") {
            token = fields[6];
            found = true;
        }
    }
    curl_slist_free_all(cookies);
    return found;
}

// Completes a request that could not be started, on the reactor thread, so
// that the caller sees the same asynchronous behaviour as for any failure.
void failLater(QN_CURL_Result_Handler *handler, int32_t code, const std::string &message) {
    auto fail = [handler, code, message] {
        handler->completion().set(qn_result_create(code, message.c_str()));
        delete handler;
    };
    if (!Reactor::instance().post(fail)) fail();
}

}  // namespace

void perform_request(qn_asynch_result_t *asynch, const ContextPtr &client, const std::string &path,
                     const std::string &body, const std::string &contentType) {
    std::shared_ptr<QN_Asynch_Result> completion = asynch->completion;
    // The reactor thread alone returns handles to the pool: waiting there for
    // one would never end, so such a request fails at once instead.
    QN_Resource resource =
        Reactor::instance().inReactorThread() ? client->pool->tryGet() : client->pool->get();
    if (!resource) {
        auto fail = [completion] {
            qn_result_t *result = qn_result_create(QN_RESULT_SERVER_ERROR, nullptr);
            qn_result_set_error(
                result, QN_RESULT_SERVER_ERROR,
                "No transfer handle available (limit=%d) for a request started on the reactor thread",
                QN_CLIENT_POOL_LIMIT);
            completion->set(result);
        };
        Reactor::instance().post(fail);
        return;
    }
    auto *handler = new QN_Client_Result_Handler(completion, client, resource);
    CURL *c = resource.handle();
    const qn_client_config_t &cfg = client->config;

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<QN_CURL_Result_Handler *>(handler));
    curl_easy_setopt(c, CURLOPT_PRIVATE, static_cast<QN_CURL_Result_Handler *>(handler));
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(cfg.timeout));  // 0: no limit
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    // The cookie engine, once per handle: the cookies themselves live in the share.
    if (resource.fresh()) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_SHARE, client->share);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    setTrustedAuthorities(c);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Handles come back from the pool with the last request's options: no
    // header list of an earlier request (freed with its handler) may stay.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));

    std::string url = cfg.ssl ? "https://" : "http://";
    url += cfg.host;
    if (cfg.port != 0) url += ":" + std::to_string(cfg.port);
    url += path;

    std::string token;
    bool haveToken = findToken(c, token);
    if (haveToken && token.size() > kMaxTokenLength) {
        failLater(handler, QN_RESULT_SERVER_ERROR,
                  "The server's session token is longer than " + std::to_string(kMaxTokenLength) +
                      " characters; the request was not sent");
        return;
    }
    if (body.empty() && haveToken) {
        url += url.find('?') == std::string::npos ? "?" : "&";
        url += "token=" + token;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());

    if (!body.empty() && haveToken) {
        std::string post = body + "&token=" + token;
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, post.c_str());
        std::fill(post.begin(), post.end(), 'X');
        if (!contentType.empty()) {
            handler->setHeaders(curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, handler->headers());
        }
    }
    gEngine->perform(handler);
}

}  // namespace corvane::client

extern "C" {

int qn_client_set_ca_file(const char *path) {
    using corvane::client::caFile;
    std::vector<X509 *> certs;
    if (path != nullptr) {
        FILE *f = std::fopen(path, "r");
        if (f == nullptr) return -1;
        while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
        std::fclose(f);
        ERR_clear_error();
        if (certs.empty()) return -1;
    }
    // Only the certificates read above, encoded again: whatever else the file
    // holds never reaches the transfer library.
    std::string pem;
    if (!certs.empty()) {
        BIO *out = BIO_new(BIO_s_mem());
        bool written = out != nullptr;
        for (X509 *cert : certs) written = written && PEM_write_bio_X509(out, cert) == 1;
        if (written) {
            char *data = nullptr;
            long n = BIO_get_mem_data(out, &data);
            pem.assign(data, static_cast<size_t>(n));
        }
        BIO_free(out);
        if (!written) {
            for (X509 *cert : certs) X509_free(cert);
            ERR_clear_error();
            return -1;
        }
    }
    auto &ca = caFile();
    std::lock_guard<std::mutex> lock(ca.mutex);
    for (X509 *cert : ca.certs) X509_free(cert);
    ca.certs = std::move(certs);
    ca.pem = std::move(pem);
    ca.path = path != nullptr ? path : "";
    return 0;
}

void qn_client_set_log_handler(qn_log_handler_t handler, void *user_data) {
    std::lock_guard<std::mutex> lock(corvane::client::gLogMutex);
    corvane::client::gLogHandler = handler;
    corvane::client::gLogUser = user_data;
}

}  // extern "C"
