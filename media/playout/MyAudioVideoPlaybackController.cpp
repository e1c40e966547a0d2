#include "playout/MyAudioVideoPlaybackController.h"

#include "media/MediaStreamProducerImpl.h"

namespace corvane::media {

void MyAudioVideoPlaybackController::setState(STREAM_STATE state, int code) {
    // Before the repeated-state check of the base: a flowing stream repeats
    // PLAY_FROM_SERVER with every frame, and each one counts.
    if (state == PLAY_FROM_SERVER && producer() != nullptr) producer()->noteLiveness();
    AudioVideoPlaybackController::setState(state, code);
}

}  // namespace corvane::media
