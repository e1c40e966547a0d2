/*
 * Runs the simulator as a child process for as long as a SimProcess lives. The constructor forks
 * and executes it with standard output on a pipe, waits there for one line of key=value words, and
 * takes the ports and CA path from it. Only then does a thread take over the pipe, and control()
 * can send HTTP requests to the port that was read. Both kill() and the destructor end the child
 * through reap(), which clears pid_ so that the process is signalled and waited for in one place.
 */
#include "sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef CORVANE_SIM_BINARY
#define CORVANE_SIM_BINARY ""
#endif

namespace corvane::test {

namespace {

// The environment variable wins over the compiled-in path, and a variable set to nothing counts as
// unset. The result is empty when neither names a binary; the constructor checks for that.
std::string simBinary() {
    if (const char *dir = std::getenv("CORVANE_BINARY_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/sim/corvane-sim";
    }
    return CORVANE_SIM_BINARY;
}

// Words without '=' are skipped and the split is at the first '=', so "ready http=8080
// ca=/tmp/a=b" gives http "8080" and ca "/tmp/a=b". A repeated key keeps its last value.
std::map<std::string, std::string> parseReadyLine(const std::string &line) {
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

// Waits for the child; the exit status, or nullopt when it is still running.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // waitpid has no timeout, so it is polled every 10 ms without blocking. The value returned is
    // the raw wait status, to be read with WIFEXITED and its relatives.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // No such child is left to wait for; 0 reads as a normal exit, so reap() does not go on to
        // SIGKILL.
        if (done < 0 && errno == ECHILD) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void curlGlobalInit() {
    // Several threads may make their first control call at once; the flag lets one of them
    // initialise libcurl while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the bytes offered would abort the transfer.
size_t appendBody(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

SimProcess::SimProcess(SimOptions options) {
    address_ = options.address.empty() ? uniqueLoopback() : options.address;
    std::vector<std::string> args = {simBinary(), "--address", address_};
    if (!options.scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(options.scenario);
    }
    if (options.control) args.push_back("--control");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    // Checked before the pipe and the fork, while there is nothing to clean up.
    if (args[0].empty()) throw std::runtime_error("SimProcess: CORVANE_BINARY_DIR is not set");

    int pipeFds[2];
    // Close-on-exec drops both pipe ends in the executed child; the copy that dup2 makes on
    // standard output lacks the flag and survives.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("SimProcess: pipe failed");
    // Built before the fork, since the child of a threaded process should not allocate memory
    // before exec. The pointers lead into the strings of args, which must not change from here on.
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("SimProcess: fork failed");
    }
    if (pid_ == 0) {
        // A test that crashes or is killed must not leave its simulator
        // running: the kernel sends SIGTERM when the parent goes. A parent
        // already gone before the request took effect is caught by the
        // parent id check.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, a read returns 0 once no process holds the child's
    // output open; the loop below and the drain thread both rely on that.
    stdoutFd_ = pipeFds[0];

    // Read the ready line, bounded by 20 s in total.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        // Recomputed on each pass, so a line arriving in pieces or an interrupted poll cannot
        // extend the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{stdoutFd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Timeout, error and end of output all just leave the loop; the checks on the line decide
        // whether the start failed.
        if (ready <= 0) break;
        char buf[512];
        ssize_t got = ::read(stdoutFd_, buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<size_t>(got));
    }
    auto fields = parseReadyLine(line.substr(0, line.find('\n')));
    if (line.rfind("corvane-sim ready ", 0) != 0 || fields.count("http") == 0 || fields.count("https") == 0 ||
        fields.count("ca") == 0) {
        // The destructor does not run when a constructor throws, so the child and the descriptor
        // are released here.
        kill();
        ::close(stdoutFd_);
        throw std::runtime_error("SimProcess: corvane-sim did not become ready (" + args[0] +
                                 "), got: " + line);
    }
    httpPort_ = static_cast<uint16_t>(std::stoi(fields["http"]));
    httpsPort_ = static_cast<uint16_t>(std::stoi(fields["https"]));
    // Unlike the other fields, rtsp may be absent; the port is then 0.
    rtspPort_ = static_cast<uint16_t>(std::stoi(fields.count("rtsp") ? fields["rtsp"] : "0"));
    caFile_ = fields["ca"];
    // control() builds its URL from address_, so the simulator must be listening on that very
    // address.
    if (fields["address"] != address_) {
        kill();
        ::close(stdoutFd_);
        throw std::runtime_error("SimProcess: ready line names another address: " + line);
    }
    // Whatever the simulator still writes to standard output goes to ours.
    stdoutDrain_ = std::thread([fd = stdoutFd_] {
        // This thread starts after the last check that throws: unwinding a std::thread that is
        // still joinable would terminate the test program.
        char buf[4096];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::fwrite(buf, 1, static_cast<size_t>(got), stderr);
        }
    });
}

void SimProcess::reap(bool expectKill) {
    if (pid_ <= 0) return;
    std::optional<int> status;
    if (!expectKill) {
        ::kill(pid_, SIGTERM);
        status = waitForExit(pid_, std::chrono::seconds(5));
    }
    // Reached at once for kill(), which skips SIGTERM, and otherwise when the child outlasted its
    // five seconds.
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = waitForExit(pid_, std::chrono::seconds(5));
    }
    // A simulator that did not stop cleanly (a crash, or a sanitizer report
    // at exit) is worth a line in the test output.
    if (!expectKill && status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        std::fprintf(stderr, "SimProcess: corvane-sim (pid %d) ended with status 0x%x\n",
                     static_cast<int>(pid_), static_cast<unsigned>(*status));
    }
    // The id may be reused by the system once the child is reaped; -1 makes a later call return at
    // the top instead of signalling a stranger.
    pid_ = -1;
}

SimProcess::~SimProcess() {
    // The child must end before the join, because the drain thread leaves its loop only when the
    // pipe does, and the descriptor is closed after its last reader.
    reap(false);
    if (stdoutDrain_.joinable()) stdoutDrain_.join();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

void SimProcess::kill() {
    reap(true);
}

std::string SimProcess::control(const std::string &method, const std::string &path, const std::string &body) {
    curlGlobalInit();
    CURL *curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("SimProcess::control: curl_easy_init failed");
    std::string url = "http://" + address_ + ":" + std::to_string(httpPort_) + path;
    std::string response;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (method != "GET" && method != "HEAD") {
        // libcurl does not copy this data; body outlives the transfer, which ends inside this
        // function.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Freed before either throw below, so a failed call leaks neither the list nor the handle.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        throw std::runtime_error("SimProcess::control " + method + " " + path + ": " +
                                 curl_easy_strerror(rc));
    }
    if (status < 200 || status > 299) {
        throw std::runtime_error("SimProcess::control " + method + " " + path + ": HTTP " +
                                 std::to_string(status) + ": " + response);
    }
    return response;
}

}  // namespace corvane::test
