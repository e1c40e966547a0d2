/*
 * Runs the handshake between a reader and a source, one request at a time. A request stores the
 * buffer and callbacks and starts the subclass, which ends it with a frame or a closure.
 * Withdrawing clears the callbacks, so a late delivery calls nothing.
 */
#include "rtsp/FramedSource.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::rtsp {

FramedSource::FramedSource(UsageEnvironment &env, const char *name) : Medium(env, name) {}

FramedSource::~FramedSource() = default;

void FramedSource::getNextFrame(uint8_t *to, unsigned maxSize, AfterGettingFunc *afterGetting,
                                void *afterData, OnCloseFunc *onClose, void *closeData) {
    if (awaiting_) {
        // Two readers on one source would each get half of the stream.
        std::fprintf(stderr, "FramedSource \"%s\": getNextFrame while a frame is outstanding\n", name());
        std::abort();
    }
    fTo = to;
    fMaxSize = maxSize;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fDurationInMicroseconds = 0;
    afterGettingFunc_ = afterGetting;
    afterGettingData_ = afterData;
    onCloseFunc_ = onClose;
    onCloseData_ = closeData;
    // Set before the subclass runs, since it may deliver at once and afterGetting() ignores a
    // delivery with no request outstanding.
    awaiting_ = true;
    doGetNextFrame();
}

void FramedSource::stopGettingFrames() {
    awaiting_ = false;
    afterGettingFunc_ = nullptr;
    onCloseFunc_ = nullptr;
    doStopGettingFrames();
}

void FramedSource::afterGetting(FramedSource *source) {
    if (!source->awaiting_) return;
    // Cleared before the callback, so that a request made from inside it does not hit the abort.
    source->awaiting_ = false;
    if (source->afterGettingFunc_ != nullptr) {
        source->afterGettingFunc_(source->afterGettingData_, source->fFrameSize, source->fNumTruncatedBytes,
                                  source->fPresentationTime, source->fDurationInMicroseconds);
    }
}

void FramedSource::handleClosure() {
    awaiting_ = false;
    // Cleared before the call, so a second closure without a new request calls nothing.
    OnCloseFunc *f = onCloseFunc_;
    onCloseFunc_ = nullptr;
    if (f != nullptr) f(onCloseData_);
}

}  // namespace corvane::rtsp
