// The RTSP producer's playback controller: every request to play from the
// server is evidence that the server is alive, so it restarts the
// producer's liveness timer before the state is reported.
#pragma once

#include "playout/AudioVideoPlaybackController.h"

namespace corvane::media {

class MyAudioVideoPlaybackController : public AudioVideoPlaybackController {
  public:
    using AudioVideoPlaybackController::AudioVideoPlaybackController;

    // Notes liveness on PLAY_FROM_SERVER, repeated or not, then reports.
    void setState(STREAM_STATE state, int code) override;
};

}  // namespace corvane::media
