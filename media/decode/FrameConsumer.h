// Common base of the decoder stages. As a sink it pulls received payloads
// from its source, stamps each with a wall-clock time and builds a MediaFrame
// for the playback controller; producers without a source (motion JPEG over
// HTTP, files) call addData() directly.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>

#include "media/MediaStreamHandler.h"
#include "playout/Clock.h"
#include "playout/MediaFrame.h"
#include "playout/PlayoutSink.h"
#include "rtsp/MediaSink.h"

namespace corvane::media {

class AudioVideoPlaybackController;

// As a PlayoutSink it is what the controller plays frames into (clear,
// playFrame, drain, stepPicture, showStill).
class FrameConsumer : public rtsp::MediaSink, public PlayoutSink {
  public:
    // Takes ownership of streamInfo.
    FrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller, unsigned bufferSize,
                  unsigned decoderMode, StreamInfo *streamInfo);
    ~FrameConsumer() override;

    // Remembers the source (for reception statistics), then starts pulling.
    bool startPlaying(rtsp::FramedSource &source, AfterPlayingFunc *afterFunc, void *afterClientData);

    // Prepares decoding and announces the stream to the owner.
    virtual bool init() = 0;
    // Builds a frame from raw bytes: a copy with zeroed spare bytes after it.
    virtual void addData(const uint8_t *data, unsigned len, const timeval &time);
    // Codec configuration given out of band; ignored here.
    virtual void addExtraData(const uint8_t *data, unsigned len) {}
    // Sets mediaType and frameType of a new frame.
    virtual void setFrameType(const MediaFramePtr &frame) = 0;

    // Hand-over of a built frame: classification, sequence number, controller.
    void addData(const MediaFramePtr &frame);

    static void afterGettingFrame(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);

    AudioVideoPlaybackController *controller() const { return controller_; }
    StreamInfo *streamInfo() const { return streamInfo_.get(); }
    unsigned decoderMode() const { return decoderMode_; }
    rtsp::FramedSource *rtpSource() const { return rtpSource_; }
    // Wall clock used to stamp frames; the system clock unless a test sets one.
    void setWallClock(std::shared_ptr<Clock> clock) { wallClock_ = std::move(clock); }
    // The server puts the in-band header in every frame (its streamer
    // version is known): frames without one are dropped.
    bool requiresHeaders() const;

  protected:
    bool continuePlaying() override;
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime);
    // Whether the source is an RTP source (its presentation times come from
    // the sender); others are stamped with the arrival time.
    virtual bool sourceIsRTP() const;
    // Logs the result message set by a failed frame allocation.
    void reportAllocationFailure(int failedPart);

    AudioVideoPlaybackController *controller_;
    uint8_t *buffer_ = nullptr;
    unsigned bufferSize_;
    unsigned decoderMode_;
    std::unique_ptr<StreamInfo> streamInfo_;
    int64_t frameCount_ = 0;
    timeval rtpOffset_{};
    bool rtpOffsetAdds_ = true;
    rtsp::FramedSource *rtpSource_ = nullptr;
    std::shared_ptr<Clock> wallClock_;
    // Arrival of the frame being received, on the controller's clock; 0
    // when its source does not tell.
    Micros arrival_ = 0;
};

}  // namespace corvane::media
