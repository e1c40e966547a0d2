// The environment every producer creates for its streaming objects. All log
// output written to it, by the producers and by the RTSP library, reaches the
// owner's handler piece by piece.
#pragma once

#include <memory>

#include "media/MediaStreamHandler.h"
#include "rtsp/UsageEnvironment.h"

namespace corvane::media {

class AdaptiveUsageEnvironment : public rtsp::UsageEnvironment {
  public:
    static std::unique_ptr<AdaptiveUsageEnvironment> createNew(rtsp::TaskScheduler &scheduler,
                                                               MediaStreamHandler *handler);
    AdaptiveUsageEnvironment(rtsp::TaskScheduler &scheduler, MediaStreamHandler *handler);

    // Passes the current result message to the handler's log.
    void reportBackgroundError();
    void log(const char *text);

    UsageEnvironment &operator<<(const char *str) override;
    UsageEnvironment &operator<<(int i) override;
    UsageEnvironment &operator<<(unsigned u) override;
    UsageEnvironment &operator<<(double d) override;
    UsageEnvironment &operator<<(void *p) override;
    using UsageEnvironment::operator<<;

    MediaStreamHandler *handler() const { return handler_; }

  private:
    MediaStreamHandler *handler_;
};

}  // namespace corvane::media
