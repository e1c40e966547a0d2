/*
 * Turns each value streamed into the environment into text and passes it to the handler at once
 * through log(); nothing is buffered or joined, so a message chained from three << calls arrives
 * as three log calls.
 */
#include "producers/AdaptiveUsageEnvironment.h"

#include <cstdio>

namespace corvane::media {

std::unique_ptr<AdaptiveUsageEnvironment> AdaptiveUsageEnvironment::createNew(rtsp::TaskScheduler &scheduler,
                                                                              MediaStreamHandler *handler) {
    return std::make_unique<AdaptiveUsageEnvironment>(scheduler, handler);
}

// The handler is kept as a plain pointer and not deleted here, so it must outlive any logging
// through this object.
AdaptiveUsageEnvironment::AdaptiveUsageEnvironment(rtsp::TaskScheduler &scheduler,
                                                   MediaStreamHandler *handler)
    : UsageEnvironment(scheduler), handler_(handler) {}

void AdaptiveUsageEnvironment::log(const char *text) {
    // Without a handler the text is dropped; a null text becomes a printable placeholder.
    if (handler_ != nullptr) handler_->log(text != nullptr ? text : "(null)");
}

void AdaptiveUsageEnvironment::reportBackgroundError() {
    log(getResultMsg());
}

rtsp::UsageEnvironment &AdaptiveUsageEnvironment::operator<<(const char *str) {
    log(str);
    return *this;
}

rtsp::UsageEnvironment &AdaptiveUsageEnvironment::operator<<(int i) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d", i);
    log(buf);
    return *this;
}

rtsp::UsageEnvironment &AdaptiveUsageEnvironment::operator<<(unsigned u) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%u", u);
    log(buf);
    return *this;
}

rtsp::UsageEnvironment &AdaptiveUsageEnvironment::operator<<(double d) {
    char buf[256];
    // Six decimals, so 0.5 gives "0.500000"; text beyond 255 characters, as for 1e300, is cut.
    std::snprintf(buf, sizeof buf, "%f", d);
    log(buf);
    return *this;
}

rtsp::UsageEnvironment &AdaptiveUsageEnvironment::operator<<(void *p) {
    char buf[256];
    // The C library decides how a pointer looks, null included.
    std::snprintf(buf, sizeof buf, "%p", p);
    log(buf);
    return *this;
}

}  // namespace corvane::media
