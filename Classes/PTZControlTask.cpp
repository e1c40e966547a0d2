/*
 * Runs PTZ commands against the server, one blocking call per item. The queue holds untyped
 * pointers to heap items and owns them until process() takes one over; whatever is still waiting
 * is deleted by clear() or the destructor.
 */
#include "Classes/PTZControlTask.h"

#include <cstdio>
#include <memory>

#include "client/MediaClient.h"

namespace media = corvane::media;

PTZControlTask::PTZControlTask() : corvane::Task("PTZControlTask") {
    setMaxQueueSize(kMaxQueueSize);
}

PTZControlTask::~PTZControlTask() {
    for (void *item : queue_) delete static_cast<PTZControlData *>(item);
}

void PTZControlTask::clear() {
    fprintf(stderr, "PTZControlTask::clear()\n");
    std::lock_guard<std::mutex> g(mutex_);
    // The cast back matters: deleting through void* would not run the destructors of the item's
    // strings.
    for (void *item : queue_) delete static_cast<PTZControlData *>(item);
    queue_.clear();
}

void PTZControlTask::process(void *item, int *result) {
    *result = 0;
    std::unique_ptr<PTZControlData> data(static_cast<PTZControlData *>(item));
    media::ResultStatus status;
    // Blocks until the server answers; a failure is only logged and the
    // queue goes on.
    media::MediaClient::instance()->performPTZCommand(&status, data->camera.objid, data->mode, data->command);
    if (status.code != 0) fprintf(stderr, "ptz command failed: %s\n", status.message.c_str());
    // Counted after the answer, so a command in progress is not included yet.
    sent_.fetch_add(1);
}
