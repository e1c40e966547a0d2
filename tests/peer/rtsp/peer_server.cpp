/*
 * Runs child processes for the peer tests with pipe, fork and exec: one long-lived RTSP server
 * held by an object, and one-shot commands whose output is collected. The constructor blocks until
 * the server has printed its port or start-up has failed, so url() is meaningful only once error()
 * was found empty. The server's life hangs on the write end of its input pipe, which the
 * destructor closes before it reaps the process. Extra environment variables are set in the child
 * alone.
 */
#include "peer_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::string sourceDir() {
    const char *d = std::getenv("CORVANE_SOURCE_DIR");
    return d != nullptr ? d : ".";
}

void applyEnv(const std::map<std::string, std::string> &extraEnv) {
    for (const auto &kv : extraEnv) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

}  // namespace

PeerServer::PeerServer(const std::string &address, const std::map<std::string, std::string> &extraEnv,
                       const std::string &user)
    : address_(address) {
    int in[2], out[2];
    // O_CLOEXEC keeps these descriptors out of other programs the tests start; if one of them held
    // the write end of the input pipe, closing it here would not end the server's input. The
    // copies dup2 makes on 0 and 1 lack the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::string script = sourceDir() + "/tests/peer/rtsp/rtsp_peer_server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        applyEnv(extraEnv);
        std::vector<const char *> args = {"/usr/bin/python3", script.c_str(), "--address",
                                          address.c_str(),    "--port",       "0"};
        if (!user.empty()) {
            args.push_back("--user");
            args.push_back(user.c_str());
        }
        args.push_back(nullptr);
        ::execv(args[0], const_cast<char *const *>(args.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    // Wait (bounded) for "READY <port>".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Output arrives in arbitrary pieces, so they are joined until a newline shows up. A failed
    // exec closes the pipe, read returns 0 and the wait ends at once rather than after 60 s.
    while (std::chrono::steady_clock::now() < deadline && line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
        error_ = "peer server did not start: \"" + line + "\"";
        return;
    }
    // Skips the six characters of the prefix: "READY 8554\n" gives 8554, as atoi stops at the
    // newline.
    port_ = std::atoi(line.c_str() + 6);
}

PeerServer::~PeerServer() {
    if (stdinFd_ >= 0) ::close(stdinFd_);  // the server ends when its input closes
    if (pid_ > 0) {
        // 100 tries 50 ms apart give the server about 5 s to exit by itself; then it is killed and
        // reaped, so no zombie stays behind.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string PeerServer::url(const std::string &mount) const {
    return "rtsp://" + address_ + ":" + std::to_string(port_) + mount;
}

std::string runCommand(const std::vector<std::string> &argv, int *exitStatus, int timeout_s,
                       const std::map<std::string, std::string> &extraEnv, bool withStderr) {
    int out[2];
    *exitStatus = -1;
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (withStderr) ::dup2(out[1], 2);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        applyEnv(extraEnv);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // End of output does not mean the process has ended, so it is polled until the same deadline.
    // On a timeout the text read so far is returned and the exit status stays -1.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
    return text;
}
