// What the playback controller plays frames into: the decoder stage of one
// media type. The controller knows its stages only through this interface,
// so that playout/ does not depend on decode/.
#pragma once

#include <sys/time.h>

#include "media/MediaStreamHandler.h"
#include "playout/MediaFrame.h"

namespace corvane::media {

class PlayoutSink {
  public:
    // Drops decoder state.
    virtual void clear() {}
    // Decodes and delivers one frame (deliver false: keep decoder state only).
    virtual void playFrame(const MediaFramePtr &frame, bool deliver) = 0;
    // End of the material: delivers what the decoder still holds back.
    virtual void drain() {}
    // A single-picture step while paused (see
    // AudioVideoPlaybackController::stepPicture); stages that cannot step
    // answer STEP_NO_PICTURE.
    virtual STEP_RESULT stepPicture(int, const timeval *) { return STEP_NO_PICTURE; }
    // Shows a key picture that waits in the jitter buffer at once; when the
    // buffer plays it later it is decoded but not handed over again.
    virtual void showStill(const MediaFramePtr &) {}

  protected:
    // Stages are owned and destroyed as what they are, never through this.
    ~PlayoutSink() = default;
};

}  // namespace corvane::media
