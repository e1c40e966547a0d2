// Helpers of the fault table: a child process with bounded waits and
// captured output (the corvane command), and counts of this process's
// threads and descriptors to show that a failed session leaves nothing
// behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// A started program whose standard output and error are collected while it
// runs. The destructor kills it if it is still running.
class Child {
  public:
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits at most `limit` for the program to end; false when it still runs.
    bool wait(std::chrono::milliseconds limit);
    // Waits at most `limit` until the standard output contains `text`.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit);
    void kill();

    bool exited() const { return exited_; }
    // Meaningful once exited(): the exit status, or -signal when a signal
    // ended the program.
    int status() const { return status_; }
    std::string out();
    std::string err();

  private:
    void drain(int fd, std::string &into);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::mutex m_;
    std::string out_, err_;
    std::thread outThread_, errThread_;
};

// The corvane command of this build.
std::string corvaneBinary();

size_t openDescriptors();
size_t runningThreads();

// Waits (bounded) until this process has at most the given numbers of
// descriptors and threads; the session threads of a destroyed player end
// after qn_player_destroy returns. Returns a description of the excess, or
// an empty text.
std::string waitForResources(size_t fds, size_t threads, std::chrono::milliseconds limit);

// Polls `pred` every 50 ms for at most `limit`.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit);

}  // namespace corvane::test
