// Pull model: a reader asks a source for its next frame into a buffer of its
// own; the source calls back exactly once, either with the frame
// (afterGetting) or, when it has ended, with the closure function.
//
// Contract for sources (doGetNextFrame implementations):
//  - write at most fMaxSize bytes into fTo; when the frame is larger, set
//    fFrameSize to the bytes written and fNumTruncatedBytes to the rest, so
//    that the reader knows the true size (fFrameSize + fNumTruncatedBytes);
//  - set fPresentationTime and fDurationInMicroseconds, then call
//    afterGetting(this), or handleClosure() when no more frames will come;
//  - the reader may ask for the next frame from inside its callback.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "rtsp/Medium.h"

namespace corvane::rtsp {

class FramedSource : public Medium {
  public:
    using AfterGettingFunc = void(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    using OnCloseFunc = void(void *clientData);

    explicit FramedSource(UsageEnvironment &env, const char *name = "FramedSource");
    ~FramedSource() override;

    // Asking again while a request is outstanding is a programming error.
    void getNextFrame(uint8_t *to, unsigned maxSize, AfterGettingFunc *afterGetting, void *afterData,
                      OnCloseFunc *onClose, void *closeData);
    // Withdraws the outstanding request; no callback follows.
    void stopGettingFrames();
    bool isCurrentlyAwaitingData() const { return awaiting_; }

    // True once the source's timestamps are mapped to the sender's wall clock
    // by an RTCP sender report.
    virtual bool hasBeenSynchronizedUsingRTCP() const { return false; }

  protected:
    virtual void doGetNextFrame() = 0;
    virtual void doStopGettingFrames() {}

    // Hands fFrameSize, fNumTruncatedBytes, fPresentationTime and
    // fDurationInMicroseconds to the reader.
    static void afterGetting(FramedSource *source);
    // Tells the reader that the source has ended.
    void handleClosure();

    uint8_t *fTo = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    struct timeval fPresentationTime {};
    unsigned fDurationInMicroseconds = 0;

  private:
    AfterGettingFunc *afterGettingFunc_ = nullptr;
    void *afterGettingData_ = nullptr;
    OnCloseFunc *onCloseFunc_ = nullptr;
    void *onCloseData_ = nullptr;
    bool awaiting_ = false;
};

}  // namespace corvane::rtsp
