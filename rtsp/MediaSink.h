// A consumer that pulls frames from a FramedSource until it is stopped or the
// source ends. Subclasses implement continuePlaying() by asking the source for
// the next frame, usually with onSourceClosure as the closure function.
#pragma once

#include "rtsp/FramedSource.h"

namespace corvane::rtsp {

class MediaSink : public Medium {
  public:
    using AfterPlayingFunc = void(void *clientData);

    explicit MediaSink(UsageEnvironment &env, const char *name = "MediaSink");
    ~MediaSink() override;

    // False (with a result message) when already playing or when
    // continuePlaying() fails. afterFunc runs when the source ends.
    bool startPlaying(FramedSource &source, AfterPlayingFunc *afterFunc, void *afterClientData);
    virtual void stopPlaying();
    FramedSource *source() const { return fSource; }

  protected:
    virtual bool continuePlaying() = 0;

    // Closure callback for getNextFrame(); clientData is the sink.
    static void onSourceClosure(void *clientData);
    // Ends playing and calls the after-playing function.
    void onSourceClosure();

    FramedSource *fSource = nullptr;

  private:
    AfterPlayingFunc *afterFunc_ = nullptr;
    void *afterClientData_ = nullptr;
};

}  // namespace corvane::rtsp
