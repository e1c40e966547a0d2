/*
 * Keeps one result string for callers to query and writes log pieces to stderr. The setters
 * replace the string and appendToResultMsg extends it, so longer messages are built by one
 * replacement followed by appends. The wider integer operators turn the number into text and go
 * through the virtual text operator, which lets an override see them.
 */
#include "rtsp/UsageEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::rtsp {

UsageEnvironment::UsageEnvironment(TaskScheduler &scheduler) : scheduler_(scheduler) {}

UsageEnvironment::~UsageEnvironment() = default;

void UsageEnvironment::setResultMsg(const char *msg) {
    resultMsg_ = msg != nullptr ? msg : "";
}

// The first part replaces the old message, so m2 and m3 must not point into the text returned by
// getResultMsg(). Null parts add nothing.
void UsageEnvironment::setResultMsg(const char *m1, const char *m2, const char *m3) {
    setResultMsg(m1);
    appendToResultMsg(m2);
    appendToResultMsg(m3);
}

void UsageEnvironment::setResultErrMsg(const char *msg, int err) {
    // errno is copied before the message is touched, since the string assignment may allocate and
    // change it. On Linux, "open: " with err 2 gives "open: No such file or directory".
    if (err == 0) err = errno;
    setResultMsg(msg);
    char buf[256];
    // strerror_r has two signatures; the GNU one returns the text it used.
    const char *text = ::strerror_r(err, buf, sizeof buf);
    appendToResultMsg(text);
}

void UsageEnvironment::appendToResultMsg(const char *msg) {
    if (msg != nullptr) resultMsg_ += msg;
}

int UsageEnvironment::getErrno() const {
    return errno;
}

UsageEnvironment &UsageEnvironment::operator<<(const char *str) {
    std::fputs(str != nullptr ? str : "(null)", stderr);
    return *this;
}

UsageEnvironment &UsageEnvironment::operator<<(int i) {
    std::fprintf(stderr, "%d", i);
    return *this;
}

UsageEnvironment &UsageEnvironment::operator<<(unsigned u) {
    std::fprintf(stderr, "%u", u);
    return *this;
}

UsageEnvironment &UsageEnvironment::operator<<(double d) {
    std::fprintf(stderr, "%f", d);
    return *this;
}

UsageEnvironment &UsageEnvironment::operator<<(void *p) {
    std::fprintf(stderr, "%p", p);
    return *this;
}

// 32 bytes hold a 64-bit value with room to spare: at most 20 characters and the terminator.
UsageEnvironment &UsageEnvironment::operator<<(long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", v);
    return *this << static_cast<const char *>(buf);
}

UsageEnvironment &UsageEnvironment::operator<<(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", v);
    return *this << static_cast<const char *>(buf);
}

UsageEnvironment &UsageEnvironment::operator<<(long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    return *this << static_cast<const char *>(buf);
}

UsageEnvironment &UsageEnvironment::operator<<(unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", v);
    return *this << static_cast<const char *>(buf);
}

}  // namespace corvane::rtsp
