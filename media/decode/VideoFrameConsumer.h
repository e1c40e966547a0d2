// The video stage of a stream. On the producer's thread it turns received
// payloads into frames (in-band header, H.264 parameter sets put in front of
// the next picture); when the playback controller plays a frame it decodes
// it with libavcodec, converts the picture to the owner's pixel format (and
// to the owner's output box, when smaller) and hands it over through MediaStreamHandler::newFrame. With decoder mode 0 the
// compressed frames are handed over as they are.
//
// Threads and locks: addData() runs on the producer's event thread and only
// touches the frame-building state (parameter sets, header SEI, sequence
// numbers). playFrame() runs on whichever thread plays frames (jitter buffer,
// producer, cache play) and holds the controller's decode lock while it uses
// the decoder; the lock is released around every call into the owner
// (createImageBuffer, newFrame) but outputBox(), a plain read. Opening and closing decoders is serialised
// across all streams by one process-wide lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "decode/FrameConsumer.h"
#include "decode/FrameHeader.h"
#include "support/FfmpegHandles.h"
#include "support/Mutex.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace corvane::media {

class StreamStats;

class VideoFrameConsumer : public FrameConsumer {
  public:
    // Takes ownership of streamInfo. transcode: the server transcodes this
    // stream, which decides where the H.264 header is searched.
    static VideoFrameConsumer *createNew(rtsp::UsageEnvironment &env,
                                         AudioVideoPlaybackController *controller, unsigned bufferSize,
                                         unsigned decoderMode, PIXEL_FORMAT pixelFormat,
                                         StreamInfo *streamInfo, bool transcode);
    ~VideoFrameConsumer() override;

    // Opens the decoder and announces the stream to the owner. On failure the
    // environment's result message says why and resultCode() is 10100.
    bool init() override;
    void clear() override {}
    void playFrame(const MediaFramePtr &frame, bool deliver) override;
    // The decoder's frame threads keep the last pictures back until told
    // that no more input comes: they are decoded and delivered here, and the
    // decoder is reset for material that starts again at a key frame.
    void drain() override;
    // Flushes the decoder, decodes from the key picture before the wanted
    // picture up to it (forward: the first picture in presentation order
    // after the one last handed over; backward: the last one before it) and
    // hands over only that picture; `from`, when given, stands for the
    // time of the picture last handed over. The decoder then continues after the
    // last frame it was given: the controller's cursor is put there. When
    // the frames ran out first, the decoder is drained for what it still
    // holds, and afterwards restarts at the next key picture.
    STEP_RESULT stepPicture(int direction, const timeval *from) override;
    // Decodes the key picture alone (the decoder is drained and flushed
    // afterwards, so it takes the frame again in order) and hands it over.
    void showStill(const MediaFramePtr &frame) override;
    void addData(const uint8_t *data, unsigned len, const timeval &time) override;
    using FrameConsumer::addData;
    // H.264 parameter sets from the stream description; replaces any earlier
    // copy and is used when the decoder is opened.
    void addExtraData(const uint8_t *data, unsigned len) override;
    void setFrameType(const MediaFramePtr &frame) override;

    bool initVideoDecoder();
    void destroyVideoDecoder();

    // 0, or the code of the failure that made init() false.
    int resultCode() const { return resultCode_; }
    PIXEL_FORMAT pixelFormat() const { return pixelFormat_; }
    MediaCodec codec() const { return codec_; }
    bool transcode() const { return transcode_; }

    // Largest number of parameter-set bytes (start codes included) kept for
    // the next picture.
    static constexpr size_t kMaxParameterSetBytes = 1024;
    // Spare bytes after a frame's payload; libavcodec may read past the end.
    static constexpr size_t kVideoFramePadding = 132;

  protected:
    VideoFrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                       unsigned bufferSize, unsigned decoderMode, PIXEL_FORMAT pixelFormat,
                       StreamInfo *streamInfo, bool transcode);

    // Hand a decoded picture (or, without decoding, the compressed frame) to
    // the owner; `guard` holds the decode lock and is released for the call.
    void onNewFrame(const MediaFramePtr &frame, bool deliver, MutexGuard &guard);
    // Metadata of a frame that produced no picture.
    void onNewBrokenFrame(const MediaFramePtr &frame, bool deliver, MutexGuard &guard);
    // The converter from the decoder's format to the target for one picture
    // geometry, width x height decoded to outWidth x outHeight (called under
    // the decode lock, once per geometry and output box); null when none can
    // be had, and the decoded picture is then delivered as it is.
    // Overridable so that the fallback can be exercised without a format
    // the converter really lacks.
    virtual SwsContext *makeConverter(int width, int height, int outWidth, int outHeight, int decoderFormat,
                                      int target) const;

  private:
    Mutex &decodeLock();
    bool deliveryAllowed() const;
    void decode(const MediaFramePtr &frame, bool deliver, MutexGuard &guard);
    void onPicture(const MediaFramePtr &frame, bool deliver, MutexGuard &guard);
    // Output picture and converter for the current picture's geometry and
    // the owner's output box.
    void setUpOutput(int width, int height, int format, const OutputBox &box, MutexGuard &guard);
    // Sets the output up anew when the picture's geometry or format, or the
    // owner's output box, differ from what it was set up for.
    void prepareOutput(int width, int height, int format, MutexGuard &guard);
    // Sends `frame` to the decoder, numbered by its sequence number (the
    // packet keeps pointing at its data until the caller clears it);
    // avcodec_send_packet's result. Decode lock held.
    int sendPacket(const MediaFrame &frame);
    // The display aspect of the last picture (width / height), 0 when the
    // stream gives no sample aspect.
    float displayAspect(int width, int height) const;
    void freeOutput();
    bool hasConverter() const;
    // Converts the last picture into the output picture.
    void convertPicture();
    // The frame a picture was decoded from, found by the sequence number it
    // carried through the decoder (pictures can come out a few frames late).
    MediaFramePtr takePending(int64_t seqNo, const MediaFramePtr &fallback);
    void freeDecoder();

    PIXEL_FORMAT pixelFormat_;
    bool transcode_;
    MediaCodec codec_;
    int resultCode_ = 0;

    // Frame building (producer thread).
    uint8_t paramSets_[kMaxParameterSetBytes] = {};
    size_t paramSetsLen_ = 0;
    VideoHeaderReader header_;
    std::vector<uint8_t> extraData_;

    // Decoding (under the decode lock).
    Mutex ownLock_;  // stands in for the decode lock when there is no controller
    const AVCodec *avCodec_ = nullptr;
    CodecContextPtr ctx_;
    AvFramePtr picture_;   // the last decoded picture
    AvFramePtr received_;  // scratch for the decoder's output
    AvFramePtr output_;    // the picture in the target format
    AvPacketPtr packet_;
    // With owner memory fSwsCtx converts the rows above splitRow_ in place
    // and tailSwsCtx_ the rest into tailData_, from where they are copied.
    ScalerPtr fSwsCtx;
    ScalerPtr tailSwsCtx_;
    int splitRow_ = 0;
    uint8_t *tailBuffer_ = nullptr;
    uint8_t *tailData_[4] = {};
    int tailLinesize_[4] = {};
    uint8_t *outputBuffer_ = nullptr;  // output planes allocated here, if any
    bool outputReady_ = false;         // set up for the last geometry
    bool outputInOwnerMemory_ = false;
    uint8_t *imageBuffer_ = nullptr;  // owner memory, if any
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    int lastFormat_ = -1;
    OutputBox lastBox_;  // the owner's output box the output was set up for
    int pictureFormat_ = -1;  // the decoder's format of the last picture
    float aspect_ = 0.0f;
    int64_t lastDecoded_ = -1;
    std::deque<MediaFramePtr> pending_;
    // Reception statistics, started with the first payload of an RTP source.
    std::unique_ptr<StreamStats> stats_;
    MediaFramePtr pictureFrame_;  // the frame the last picture came from
    MediaFramePtr shownFrame_;    // the frame of the last picture handed to the owner
    bool resyncAtKey_ = false;    // a step drained the decoder: frames wait for a key picture
    int64_t stillSeq_ = -1;       // the frame shown as a still: its picture is not handed over again
    // A step's picture: output set up for its geometry, then handed over.
    void showStepPicture(const MediaFramePtr &frame, MutexGuard &guard);
};

}  // namespace corvane::media
