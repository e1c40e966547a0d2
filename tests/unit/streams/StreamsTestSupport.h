// Helpers for the stream-input tests: an owner that records every callback,
// and a scripted TCP server on a loopback address of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaStreamHandler.h"
#include "sim_process.h"

namespace corvane::media::test {

// Records states, frames, streams, reports and log text; waits are bounded.
class RecordingOwner : public MediaStreamHandler {
  public:
    struct State {
        STREAM_STATE state;
        int code;
        std::string message;
    };
    // Owns copies of whatever it keeps, so a test can inspect a frame after newFrame() has
    // returned.
    struct FrameCopy {
        std::vector<uint8_t> bytes;  // plane 0 of an undecoded frame
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t linesize3 = 0;
        timeval time{};
        std::string metadata;
        std::string codec;
    };

    void newFrame(const Frame &f, const CacheBoundaries &) override {
        FrameCopy c;
        // A zero linesize[3] marks an undecoded frame, where linesize[0] is the byte count of
        // data[0]. For a decoded picture bytes stays empty and linesize3 keeps the marker.
        if (f.linesize[3] == 0 && f.data[0] != nullptr) c.bytes.assign(f.data[0], f.data[0] + f.linesize[0]);
        c.width = f.width;
        c.height = f.height;
        c.linesize3 = f.linesize[3];
        c.time = f.time;
        c.metadata = f.metadata;
        if (f.streamInfo != nullptr) c.codec = f.streamInfo->codecName;
        push([&] { frames_.push_back(std::move(c)); });
        // Called after the frame is stored and the lock released, so the hook may use the
        // accessors; its argument already counts this frame, 1 for the first. It runs on the
        // thread that delivers the frame, which waits for it.
        if (onFrame) onFrame(frames().size());
    }
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE s, const ResultStatus &st) override {
        push([&] { states_.push_back({s, st.code, st.message}); });
        // The state is already recorded here, so a hook calling statesOf(s) finds it.
        if (onState) onState(s);
    }
    void newStream(const StreamInfo &info) override {
        push([&] { streams_.push_back(info); });
    }
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &r) override {
        push([&] { reports_.push_back(r); });
    }
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *text) override {
        // Pieces are joined without a separator; line breaks appear only where the text brings
        // them.
        push([&] { log_ += text; });
    }

    // These accessors return snapshots. Two calls may differ while a producer is running, so keep
    // one result when several checks must agree.
    std::vector<State> states() { return get(states_); }
    std::vector<FrameCopy> frames() { return get(frames_); }
    std::vector<StreamInfo> streams() { return get(streams_); }
    std::vector<Report> reports() { return get(reports_); }
    std::string logText() { return get(log_); }
    std::vector<State> statesOf(STREAM_STATE s) {
        std::vector<State> out;
        for (auto &st : states())
            if (st.state == s) out.push_back(st);
        return out;
    }

    // Waits at most `timeout` for the predicate, re-checked at each callback.
    bool waitFor(const std::function<bool()> &pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_);
        // A fixed end point, so that frequent callbacks cannot stretch the total wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The predicate runs unlocked because it usually calls accessors, which take m_
            // themselves; holding it here would deadlock.
            lk.unlock();
            bool ok = pred();
            lk.lock();
            if (ok) return true;
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
                lk.unlock();
                // One last look at the deadline decides the result.
                return pred();
            }
        }
    }

    // Both hooks are read without the lock, so set them before another thread starts delivering
    // callbacks.
    std::function<void(size_t)> onFrame;
    std::function<void(STREAM_STATE)> onState;

  private:
    // Runs f under m_, so f must not call an accessor. Waiters are woken after the lock is
    // released.
    template <typename F>
    void push(F f) {
        {
            std::lock_guard<std::mutex> g(m_);
            f();
        }
        cv_.notify_all();
    }
    template <typename T>
    T get(const T &v) {
        std::lock_guard<std::mutex> g(m_);
        return v;
    }

    // Guards the recorded vectors and log_, but not the hooks.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<State> states_;
    std::vector<FrameCopy> frames_;
    std::vector<StreamInfo> streams_;
    std::vector<Report> reports_;
    std::string log_;
};

// send() may take only part of the data: if it accepts 4 of 10 bytes, the next round offers the
// remaining 6. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that
// would end the test process.
inline bool sendAllBytes(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Accepts connections on its own loopback address; for each it reads the
// request head (up to the empty line), records it and runs the script with
// the connection, which it closes afterwards. Connections are served one
// after another on one thread.
class ScriptedServer {
  public:
    using Script = std::function<void(int fd, const std::string &request)>;

    explicit ScriptedServer(Script script, std::string address = corvane::test::uniqueLoopback())
        : address_(std::move(address)), script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("scripted server cannot listen");
        // The bind used port 0, which lets the kernel choose; getsockname() reads the chosen port
        // back for port().
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Started last, because run() uses the listening socket and the script at once.
        thread_ = std::thread([this] { run(); });
    }
    // The join waits for a script still running, so a script must return on its own or watch
    // stop_. The socket is closed only after the thread has stopped polling it.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    const std::string &address() const { return address_; }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    std::atomic<bool> stop_{false};

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit brings the loop back to stop_ even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char ch;
            // Bounded: a request head is never this long in these tests.
            while (req.size() < 65536 && req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                // Reading single bytes leaves anything after the empty line in the socket for the
                // script. A peer that closes or stays silent for 5 seconds ends the head early,
                // and the partial text is still recorded and passed on.
                if (::poll(&q, 1, 5000) <= 0 || ::recv(c, &ch, 1, 0) != 1) break;
                req += ch;
            }
            {
                std::lock_guard<std::mutex> g(m_);
                // Recorded before the script runs, so requests() shows it while the connection is
                // still being served.
                requests_.push_back(req);
            }
            script_(c, req);
            ::close(c);
        }
    }

    std::string address_;
    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> requests_;
};

// A fake JPEG of `len` bytes: FF D8, filler without FF, FF D9.
inline std::string fakeJpeg(size_t len, uint8_t fill = 0x11) {
    // len must be at least 4 to hold both markers, and fill must not be 0xFF. A len of 6 gives FF
    // D8 11 11 FF D9.
    std::string j(len, static_cast<char>(fill));
    j[0] = '\xFF';
    j[1] = '\xD8';
    j[len - 2] = '\xFF';
    j[len - 1] = '\xD9';
    return j;
}

// One multipart part as the server writes it.
inline std::string mjpegPart(const std::string &jpeg, long announced = -2) {
    std::string p = "--corvaneframe\r\nContent-Type: image/jpeg\r\n";
    // -2 announces the real size, -1 leaves the header out, and other values are sent as given: 40
    // with a 100-byte picture announces 40 but still sends all 100 bytes.
    if (announced != -1)
        p += "Content-Length: " +
             std::to_string(announced == -2 ? static_cast<long>(jpeg.size()) : announced) + "\r\n";
    return p + "\r\n" + jpeg + "\r\n";
}

// The boundary must stay equal to the one mjpegPart() writes after its two dashes.
inline std::string mjpegHead(const std::string &status = "HTTP/1.0 200 OK") {
    return status + "\r\nContent-Type: multipart/x-mixed-replace; boundary=corvaneframe\r\n\r\n";
}

}  // namespace corvane::media::test
