/*
 * Runs a child program with both output streams captured, and polls for conditions within time
 * limits. Child forks in its constructor, then two reader threads fill out_ and err_ under m_
 * until their pipes close; wait() reaps the process and joins them. The resource counts come from
 * /proc, and eventually() is the shared polling loop.
 */
#include "fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace corvane::test {

namespace {

// Counts names not starting with a dot, or returns 0 if the directory cannot be opened. Listing
// /proc/self/fd opens one descriptor itself: with 0, 1 and 2 open it sees four entries and returns
// 3.
size_t countEntries(const char *dir) {
    DIR *d = ::opendir(dir);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n > 0 ? n - (std::string(dir) == "/proc/self/fd" ? 1 : 0) : 0;  // the listing's own descriptor
}

}  // namespace

Child::Child(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these pipe ends out of other programs started meanwhile, which would
    // delay end of file. The dup2 copies in the child lack the flag and survive execve.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argCopy = args;
    std::vector<char *> argv;
    // These pointers refer into argCopy, which must stay unchanged until the fork.
    for (auto &a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before the fork: the child of a threaded
    // process may only make async-signal-safe calls.
    // The extra variables come first: the first of two equal names wins.
    std::vector<std::string> envCopy = env;
    for (char **e = environ; *e != nullptr; ++e) envCopy.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid_ < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("fork failed");
    }
    // The parent's write ends are closed by now; otherwise the readers would never see end of
    // file.
    outThread_ = std::thread([this, fd = outPipe[0]] { drain(fd, out_); });
    errThread_ = std::thread([this, fd = errPipe[0]] { drain(fd, err_); });
}

void Child::drain(int fd, std::string &into) {
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard<std::mutex> g(m_);
        // Past 8 MiB the output is still read but dropped, so the child cannot block on a full
        // pipe. The size is tested before appending, so the text may exceed the cap by less than
        // one buffer.
        if (into.size() < (8u << 20)) into.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
}

bool Child::wait(std::chrono::milliseconds limit) {
    if (exited_) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Later calls return early: a reaped pid may be reused and must not be waited for or
            // signalled again.
            exited_ = true;
            // Exit status 5 gives 5; death by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            // The pipes close with the program (unless it left children
            // holding them): collect the rest of its output.
            if (outThread_.joinable()) outThread_.join();
            if (errThread_.joinable()) errThread_.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Searches everything captured so far, so text printed before the call matches at once.
bool Child::waitForOutput(const std::string &text, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            std::lock_guard<std::mutex> g(m_);
            return out_.find(text) != std::string::npos;
        },
        limit);
}

void Child::kill() {
    if (exited_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the killed process, so it does not stay a zombie.
    wait(std::chrono::seconds(10));
}

Child::~Child() {
    // The threads use this object's members and must end before those are destroyed; a joinable
    // std::thread would also terminate the process.
    kill();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

std::string Child::out() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}

std::string Child::err() {
    std::lock_guard<std::mutex> g(m_);
    return err_;
}

std::string corvaneBinary() {
    const char *dir = std::getenv("CORVANE_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/cli/corvane";
}

size_t openDescriptors() {
    return countEntries("/proc/self/fd");
}

size_t runningThreads() {
    return countEntries("/proc/self/task");
}

// Tests the predicate before the deadline, so even a zero limit gives it one try.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Both counts must be within bounds in the same poll; fewer than before also passes.
std::string waitForResources(size_t fds, size_t threads, std::chrono::milliseconds limit) {
    if (eventually([&] { return openDescriptors() <= fds && runningThreads() <= threads; }, limit)) return "";
    return "descriptors " + std::to_string(openDescriptors()) + " (before: " + std::to_string(fds) +
           "), threads " + std::to_string(runningThreads()) + " (before: " + std::to_string(threads) + ")";
}

}  // namespace corvane::test
