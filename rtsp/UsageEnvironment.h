// The environment every object of the RTSP library is created in: the
// scheduler it runs on, the result message of the last failed operation, and
// the log output. Owners derive from it to send the log elsewhere.
#pragma once

#include <string>

#include "rtsp/TaskScheduler.h"

namespace corvane::rtsp {

class UsageEnvironment {
  public:
    explicit UsageEnvironment(TaskScheduler &scheduler);
    virtual ~UsageEnvironment();
    UsageEnvironment(const UsageEnvironment &) = delete;
    UsageEnvironment &operator=(const UsageEnvironment &) = delete;

    TaskScheduler &taskScheduler() const { return scheduler_; }

    // Result message: the text of the last failure (or the last answer), kept
    // until the next operation replaces it.
    const char *getResultMsg() const { return resultMsg_.c_str(); }
    void setResultMsg(const char *msg);
    void setResultMsg(const char *m1, const char *m2, const char *m3 = nullptr);
    // msg followed by the system's text for err (errno when err is 0).
    void setResultErrMsg(const char *msg, int err = 0);
    void appendToResultMsg(const char *msg);
    int getErrno() const;

    // Log output, written piece by piece. The base writes to stderr.
    virtual UsageEnvironment &operator<<(const char *str);
    virtual UsageEnvironment &operator<<(int i);
    virtual UsageEnvironment &operator<<(unsigned u);
    virtual UsageEnvironment &operator<<(double d);
    virtual UsageEnvironment &operator<<(void *p);
    // Wider integers are formatted here and written as text, so an owner
    // that overrides the text form receives them too.
    UsageEnvironment &operator<<(long v);
    UsageEnvironment &operator<<(unsigned long v);
    UsageEnvironment &operator<<(long long v);
    UsageEnvironment &operator<<(unsigned long long v);
    UsageEnvironment &operator<<(const std::string &s) { return *this << s.c_str(); }

  private:
    TaskScheduler &scheduler_;
    std::string resultMsg_;
};

}  // namespace corvane::rtsp
