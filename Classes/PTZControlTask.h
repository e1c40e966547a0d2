// The PTZ worker: PTZ commands queued by the panel on the main thread are
// sent one at a time, in order, through the session facade. At most 10 wait;
// the panel empties the queue before adding to a longer one, so commands
// that pile up behind a slow server are dropped in bulk and the newest one
// is kept.
#pragma once

#include <atomic>
#include <string>

#include "Classes/Task.h"
#include "client/MediaRecords.h"

class PTZControlTask : public corvane::Task {
  public:
    static constexpr int kMaxQueueSize = 10;
    struct PTZControlData {
        corvane::media::MediaObject camera;
        std::string mode;     // "step" or "preset"
        std::string command;  // "move=up", "zoom=in", "save=3", ...
    };

    PTZControlTask();
    ~PTZControlTask() override;  // deletes the items still queued

    // Deletes every queued item (the one in progress goes on).
    void clear();
    // Commands sent so far, failed or not (any thread).
    int sent() const { return sent_.load(); }

  protected:
    void process(void *item, int *result) override;

  private:
    std::atomic<int> sent_{0};
};
