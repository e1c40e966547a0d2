/*
 * Ties a sink to one source at a time and reports the end of playing. Starting records the source
 * and lets the subclass ask for frames. Stopping and source closure both forget the source and the
 * after-playing function, but only closure calls that function.
 */
#include "rtsp/MediaSink.h"

namespace corvane::rtsp {

MediaSink::MediaSink(UsageEnvironment &env, const char *name) : Medium(env, name) {}

MediaSink::~MediaSink() {
    // Inside a destructor this runs MediaSink's own version, never a subclass override.
    stopPlaying();
}

bool MediaSink::startPlaying(FramedSource &source, AfterPlayingFunc *afterFunc, void *afterClientData) {
    if (fSource != nullptr) {
        env().setResultMsg("This sink is already being played");
        return false;
    }
    fSource = &source;
    afterFunc_ = afterFunc;
    afterClientData_ = afterClientData;
    if (!continuePlaying()) {
        fSource = nullptr;
        afterFunc_ = nullptr;
        return false;
    }
    return true;
}

void MediaSink::stopPlaying() {
    if (fSource != nullptr) fSource->stopGettingFrames();
    fSource = nullptr;
    afterFunc_ = nullptr;
}

void MediaSink::onSourceClosure(void *clientData) {
    static_cast<MediaSink *>(clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure() {
    // The source is gone: forget it first, the after-playing function may
    // well destroy this sink.
    fSource = nullptr;
    AfterPlayingFunc *f = afterFunc_;
    afterFunc_ = nullptr;
    if (f != nullptr) f(afterClientData_);
}

}  // namespace corvane::rtsp
