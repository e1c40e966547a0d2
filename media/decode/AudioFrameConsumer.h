// The audio stage of a stream. AAC ("MPEG4-GENERIC") is decoded to
// interleaved 16-bit PCM as each payload arrives, before the frame enters the
// jitter buffer, so that buffered, cached and played frames are already PCM;
// every other codec is handed on as received. Playing a frame hands it to the
// owner through MediaStreamHandler::newFrame unless the stream is paused.
//
// Threads: addData() (and with it the decoder) runs on the producer's event
// thread only, so the decoder needs no lock; playFrame() runs on the thread
// that plays frames and takes no lock of the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/FrameConsumer.h"

namespace corvane::media {

class AudioFrameConsumer : public FrameConsumer {
  public:
    // Takes ownership of streamInfo. Returns null when init() fails (the
    // environment's result message says why; the code to report is 10100).
    static AudioFrameConsumer *createNew(rtsp::UsageEnvironment &env,
                                         AudioVideoPlaybackController *controller, unsigned bufferSize,
                                         unsigned decoderMode, StreamInfo *streamInfo);
    ~AudioFrameConsumer() override;

    bool init() override;
    void playFrame(const MediaFramePtr &frame, bool deliver) override;
    void addData(const uint8_t *data, unsigned len, const timeval &time) override;
    using FrameConsumer::addData;
    void setFrameType(const MediaFramePtr &frame) override;

    // Where the in-band header begins: within the first 10 bytes, or null.
    static const uint8_t *findHeader(const uint8_t *data, unsigned len);

    bool decoding() const { return decoder_ != nullptr; }

  protected:
    AudioFrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                       unsigned bufferSize, unsigned decoderMode, StreamInfo *streamInfo);

  private:
    void *decoder_ = nullptr;     // NeAACDecHandle
    std::vector<uint8_t> input_;  // the payload with zeroed spare bytes for the decoder
};

}  // namespace corvane::media
