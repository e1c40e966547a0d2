#include "decode/VideoFrameConsumer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "decode/PixelFormat.h"
#include "playout/AudioVideoPlaybackController.h"
#include "producers/StreamStats.h"
#include "rtsp/RTPSource.h"
#include "support/Assert.h"

namespace corvane::media {

namespace {

// Opening and closing decoders is serialised across all streams. The lock
// is never destroyed: a player's session thread may still be closing its
// decoder while the process runs its exit handlers.
Mutex &codecMutex() {
    static Mutex *fCodecMutex = new Mutex;
    return *fCodecMutex;
}

// Diagnostics that go to the process's error stream rather than the owner.
void errorLine(const char *text) {
    std::fputs(text, stderr);
}

AVCodecID codecIdFor(MediaCodec codec) {
    switch (codec) {
        case MediaCodec::Mpeg4:
            return AV_CODEC_ID_MPEG4;
        case MediaCodec::Jpeg:
            return AV_CODEC_ID_MJPEG;
        case MediaCodec::H264:
            return AV_CODEC_ID_H264;
        case MediaCodec::Mpeg12:
            return AV_CODEC_ID_MPEG2VIDEO;
        default:
            return AV_CODEC_ID_NONE;
    }
}

// The full-range variants are deprecated inside the converter: it wants the
// plain code with the range given separately.
bool isFullRangeVariant(AVPixelFormat f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

AVPixelFormat converterFormat(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            return plainYuvFormat(f);
    }
}

// Spare bytes after converted pictures of our own: the converter writes
// whole blocks of pixels and can run past the end of the last row.
constexpr size_t kConverterSlack = 256;

// Vertical subsampling of a plane, as a shift of the row number: chroma
// planes (1 and 2) are subsampled, luma and alpha are not.
int planeRowShift(const AVPixFmtDescriptor *d, int plane) {
    return plane == 1 || plane == 2 ? d->log2_chroma_h : 0;
}

// Pictures that the decoder may still owe are remembered this far back.
constexpr size_t kMaxPendingFrames = 64;
// A packet never yields more pictures than this; the bound keeps a confused
// decoder from holding the thread.
constexpr int kMaxPicturesPerPacket = 32;

// The size a width x height picture of display aspect `aspect` (0: its own
// shape) is converted to for the owner's `box`: fitted into the box with
// that aspect when this makes it smaller in both directions and not tiny;
// else the decoded size, and whoever shows it scales it.
OutputBox convertedSize(int width, int height, float aspect, const OutputBox &box) {
    constexpr int kSmallest = 16;
    const OutputBox decoded{width, height};
    if (box.width <= 0 || box.height <= 0 || width <= 0 || height <= 0) return decoded;
    const double shape = aspect > 0 ? aspect : double(width) / double(height);
    OutputBox fitted{box.width, static_cast<int>(box.width / shape + 0.5)};
    if (fitted.height > box.height) fitted = OutputBox{static_cast<int>(box.height * shape + 0.5), box.height};
    if (fitted.width < kSmallest || fitted.height < kSmallest) return decoded;
    if (fitted.width > width || fitted.height > height) return decoded;
    return fitted;
}

bool operator!=(const OutputBox &a, const OutputBox &b) {
    return a.width != b.width || a.height != b.height;
}

}  // namespace

VideoFrameConsumer *VideoFrameConsumer::createNew(rtsp::UsageEnvironment &env,
                                                  AudioVideoPlaybackController *controller,
                                                  unsigned bufferSize, unsigned decoderMode,
                                                  PIXEL_FORMAT pixelFormat, StreamInfo *streamInfo,
                                                  bool transcode) {
    return new VideoFrameConsumer(env, controller, bufferSize, decoderMode, pixelFormat, streamInfo,
                                  transcode);
}

VideoFrameConsumer::VideoFrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                                       unsigned bufferSize, unsigned decoderMode, PIXEL_FORMAT pixelFormat,
                                       StreamInfo *streamInfo, bool transcode)
    : FrameConsumer(env, controller, bufferSize, decoderMode, streamInfo),
      pixelFormat_(pixelFormat),
      transcode_(transcode),
      codec_(codecFromName(streamInfo != nullptr ? streamInfo->codecName : std::string())),
      header_(codec_, transcode) {
    setName("VideoFrameConsumer");
}

VideoFrameConsumer::~VideoFrameConsumer() {
    destroyVideoDecoder();
}

Mutex &VideoFrameConsumer::decodeLock() {
    return controller_ != nullptr ? controller_->decodeMutex() : ownLock_;
}

bool VideoFrameConsumer::deliveryAllowed() const {
    if (controller_ == nullptr) return true;
    return controller_->isStepMode() || !controller_->paused.load();
}

bool VideoFrameConsumer::init() {
    resultCode_ = 0;
    if (!initVideoDecoder()) {
        resultCode_ = kResultSessionFailed;
        return false;
    }
    if (controller_ != nullptr && controller_->handler() != nullptr)
        controller_->handler()->newStream(*streamInfo());
    return true;
}

bool VideoFrameConsumer::initVideoDecoder() {
    MutexGuard g(codecMutex());
    char msg[512];
    AVCodecID id = codecIdFor(codec_);
    const std::string name = streamInfo() != nullptr ? streamInfo()->codecName : std::string();
    if (id == AV_CODEC_ID_NONE) {
        std::snprintf(msg, sizeof msg, "Cannot initialize decoding facility (unsupported codec: %s)",
                      name.c_str());
        env().setResultMsg(msg);
        return false;
    }
    if (decoderMode_ == 0) return true;
    if (decoderMode_ == 1) {
        // No hardware decoder exists on this platform; the flags are
        // reported and decoding goes on in software.
        int flags = av_get_cpu_flags();
        std::snprintf(msg, sizeof msg, "CPU: %d, SSE4: %d\n", flags, flags & 0x100);
        errorLine(msg);
    }
    avCodec_ = avcodec_find_decoder(id);
    if (avCodec_ != nullptr) ctx_.reset(avcodec_alloc_context3(avCodec_));
    if (ctx_ == nullptr) {
        std::snprintf(msg, sizeof msg, "Cannot initialize decoding facility (failed to open decoder: %s)",
                      name.c_str());
        env().setResultMsg(msg);
        return false;
    }
    ctx_->opaque = this;
    // MPEG-2 video decodes on one thread: its frame threading adds delay and
    // gains little at the sizes cameras send.
    int threads = (decoderMode_ == 3 || codec_ == MediaCodec::Mpeg12) ? 1 : 0;
    ctx_->thread_count = threads;
    ctx_->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx_->err_recognition = AV_EF_CRCCHECK;
    ctx_->workaround_bugs = FF_BUG_AUTODETECT;

    picture_.reset(av_frame_alloc());
    received_.reset(av_frame_alloc());
    output_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (picture_ == nullptr || received_ == nullptr || output_ == nullptr || packet_ == nullptr) {
        env().setResultErrMsg("Memory allocation failed: ", ENOMEM);
        freeDecoder();
        return false;
    }

    if (codec_ == MediaCodec::H264 && !extraData_.empty()) {
        // Annex B form: a start code in front of the parameter sets, with the
        // zeroed tail libavcodec's readers may touch.
        size_t pad = AV_INPUT_BUFFER_PADDING_SIZE > 32 ? AV_INPUT_BUFFER_PADDING_SIZE : 32;
        auto *ed = static_cast<uint8_t *>(av_mallocz(extraData_.size() + 4 + pad));
        if (ed == nullptr) {
            env().setResultErrMsg("Memory allocation failed: ", ENOMEM);
            freeDecoder();
            return false;
        }
        ed[3] = 1;
        std::memcpy(ed + 4, extraData_.data(), extraData_.size());
        ctx_->extradata = ed;
        ctx_->extradata_size = static_cast<int>(extraData_.size() + 4);
        ctx_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        ctx_->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    }

    if (avcodec_open2(ctx_.get(), avCodec_, nullptr) < 0) {
        std::snprintf(msg, sizeof msg, "Cannot initialize decoding facility (failed to open decoder: %s)",
                      name.c_str());
        env().setResultMsg(msg);
        freeDecoder();
        return false;
    }

    if (ctx_->active_thread_type & FF_THREAD_SLICE) {
        std::snprintf(msg, sizeof msg, " -- Using slice thread mode with %d threads\n", ctx_->thread_count);
        errorLine(msg);
    } else if (ctx_->active_thread_type & FF_THREAD_FRAME) {
        std::snprintf(msg, sizeof msg, " -- Using frame thread mode with %d threads\n", ctx_->thread_count);
        errorLine(msg);
    } else if (ctx_->active_thread_type != 0) {
        std::snprintf(msg, sizeof msg, "-- Using unknown thread mode with %d threads\n", ctx_->thread_count);
        errorLine(msg);
    } else if (threads != 1 && ctx_->thread_count > 1) {
        errorLine(" -- Failed to enable threaded decoding\n");
    }
    packet_->flags = AV_PKT_FLAG_KEY;
    return true;
}

void VideoFrameConsumer::freeDecoder() {
    freeOutput();
    ctx_.reset();  // frees the extradata too
    picture_.reset();
    received_.reset();
    output_.reset();
    packet_.reset();
    avCodec_ = nullptr;
    pending_.clear();
    pictureFrame_.reset();
    shownFrame_.reset();
    resyncAtKey_ = false;
    stillSeq_ = -1;
    lastDecoded_ = -1;
}

void VideoFrameConsumer::destroyVideoDecoder() {
    MutexGuard g(codecMutex());
    freeDecoder();
}

void VideoFrameConsumer::addExtraData(const uint8_t *data, unsigned len) {
    if (data == nullptr || len == 0) {
        extraData_.clear();
        return;
    }
    extraData_.assign(data, data + len);
}

void VideoFrameConsumer::setFrameType(const MediaFramePtr &frame) {
    frame->mediaType = AudioVideoPlaybackController::VIDEO_SINK;
    frame->frameType = classifyVideoFrame(frame->data, frame->size, codec_);
}

void VideoFrameConsumer::addData(const uint8_t *data, unsigned len, const timeval &time) {
    CORVANE_ASSERT(data != nullptr, "data != 0", "impl/VideoFrameConsumer");
    if (!stats_ && rtpSource_ != nullptr && controller_ != nullptr && controller_->handler() != nullptr) {
        if (auto *rtp = dynamic_cast<rtsp::RTPSource *>(rtpSource_))
            stats_ = std::make_unique<StreamStats>(env(), *rtp, *streamInfo(), *controller_->handler());
    }
    if (controller_ != nullptr && controller_->serverPaused.load())
        env() << "Got frame but server paused: " << len << "\n";
    if (len <= 3) {
        env() << "Frame too small: " << len << "\n";
        return;
    }
    if (codec_ == MediaCodec::H264) {
        uint8_t type = data[0] & 0x1F;
        if (type == 7 || type == 8) {
            // Parameter sets wait for the next picture, each behind a start
            // code. A set that does not fit is dropped; those already kept
            // still go in front of the next picture.
            if (paramSetsLen_ + len + 4 < kMaxParameterSetBytes + 1) {
                static const uint8_t kStart[4] = {0, 0, 0, 1};
                std::memcpy(paramSets_ + paramSetsLen_, kStart, 4);
                std::memcpy(paramSets_ + paramSetsLen_ + 4, data, len);
                paramSetsLen_ += len + 4;
            } else {
                env() << "No more space for h264 params\n";
            }
            return;
        }
        if (type == 6) {
            header_.takeHeaderSei(data, len);
            return;
        }
    }

    HeaderDecision d = header_.read(data, len, requiresHeaders());
    if (d.outcome == HeaderDecision::Dropped) {
        env() << d.logLine;
        return;
    }

    const bool h264 = codec_ == MediaCodec::H264;
    size_t contentLen = h264 ? paramSetsLen_ + 4 + len : d.payloadLen;
    size_t padding = h264 ? kVideoFramePadding - 4 : kVideoFramePadding;
    int failedPart = 0;
    MediaFramePtr frame = allocateMediaFrame(controller_ != nullptr ? controller_->framePool() : nullptr,
                                             nullptr, contentLen, padding, &failedPart);
    if (!frame) {
        reportAllocationFailure(failedPart);
        return;
    }
    if (h264) {
        uint8_t *p = frame->data;
        std::memcpy(p, paramSets_, paramSetsLen_);
        p += paramSetsLen_;
        *p++ = 0;
        *p++ = 0;
        *p++ = 0;
        *p++ = 1;
        std::memcpy(p, data, len);
        paramSetsLen_ = 0;
    } else {
        copyKeptPayload(d, data, frame->data);
    }
    frame->time = d.outcome == HeaderDecision::Accepted ? d.time : time;
    frame->objects = std::move(d.objects);
    if (controller_ != nullptr) frame->memCounter = controller_->memCounter();
    FrameConsumer::addData(frame);
}

void VideoFrameConsumer::playFrame(const MediaFramePtr &frame, bool deliver) {
    CORVANE_ASSERT(frame != nullptr, "frame != 0", "impl/VideoFrameConsumer");
    MutexGuard g(decodeLock());
    if (decoderMode_ == 0) {
        onNewFrame(frame, deliver, g);
        return;
    }
    if (ctx_ == nullptr) return;  // no decoder was opened
    if (frame->seqNo == lastDecoded_) {
        // Stepping over the cache can offer the frame just decoded again;
        // decoding it twice would corrupt the reference pictures.
        char line[128];
        std::snprintf(line, sizeof line, "Skip frame (num:%ld, size:%ld). Reason: was decoded early\n",
                      static_cast<long>(frame->seqNo), static_cast<long>(frame->size));
        errorLine(line);
        if (controller_ != nullptr && controller_->isStepMode() && pictureFrame_)
            onNewFrame(pictureFrame_, deliver, g);
        return;
    }
    if (resyncAtKey_) {
        if (frame->frameType != 0) return;
        resyncAtKey_ = false;
    }
    lastDecoded_ = frame->seqNo;
    decode(frame, deliver, g);
}

void VideoFrameConsumer::showStepPicture(const MediaFramePtr &frame, MutexGuard &guard) {
    pictureFrame_ = frame;
    int w = picture_->width;
    int h = picture_->height;
    int fmt = picture_->format;
    pictureFormat_ = fmt;
    prepareOutput(w, h, fmt, guard);
    if (ctx_ != nullptr) onNewFrame(frame, true, guard);
}

void VideoFrameConsumer::showStill(const MediaFramePtr &frame) {
    MutexGuard g(decodeLock());
    if (decoderMode_ == 0 || ctx_ == nullptr || frame->size == 0 || frame->data == nullptr) return;
    // Only before anything was decoded: once the buffer plays, a picture
    // from its future would show out of order.
    if (shownFrame_ || lastDecoded_ != -1) return;
    int ret = sendPacket(*frame);
    packet_->data = nullptr;
    packet_->size = 0;
    if (ret < 0) return;
    // Drained, the decoder gives the picture now rather than after the
    // frames its threads would otherwise wait for.
    bool shown = false;
    if (avcodec_send_packet(ctx_.get(), nullptr) >= 0) {
        for (int i = 0; i < kMaxPicturesPerPacket && ctx_ != nullptr && !shown; ++i) {
            if (avcodec_receive_frame(ctx_.get(), received_.get()) < 0) break;
            if (received_->pts != frame->seqNo) {
                av_frame_unref(received_.get());
                continue;
            }
            av_frame_unref(picture_.get());
            av_frame_move_ref(picture_.get(), received_.get());
            stillSeq_ = frame->seqNo;
            shown = true;
            showStepPicture(frame, g);
        }
    }
    if (ctx_ == nullptr) return;  // torn down while the picture was handed over
    avcodec_flush_buffers(ctx_.get());
    pending_.clear();
    lastDecoded_ = -1;
    if (!shown) stillSeq_ = -1;
}

STEP_RESULT VideoFrameConsumer::stepPicture(int direction, const timeval *from) {
    if (controller_ == nullptr) return STEP_NO_PICTURE;
    MutexGuard g(decodeLock());
    if (decoderMode_ == 0 || ctx_ == nullptr || (!shownFrame_ && from == nullptr)) return STEP_NO_PICTURE;
    const bool forward = direction >= 0;
    const Micros shown = toMicros(from != nullptr ? *from : shownFrame_->time);
    std::vector<MediaFramePtr> frames;
    for (const MediaFramePtr &f : controller_->cache().frames())
        if (f->mediaType == AudioVideoPlaybackController::VIDEO_SINK && f->size > 0 && f->data != nullptr)
            frames.push_back(f);

    // The cache is in decode order; presentation times say which picture is
    // wanted. Forward, the decoder itself puts the pictures after the shown
    // one in order, so the start is the last key picture not later than it.
    // Backward, the wanted picture is the latest earlier one cached, and the
    // start the last key picture before it that is not later than it.
    constexpr size_t kNone = SIZE_MAX;
    size_t start = kNone;
    Micros target = 0;
    size_t limit = frames.size();
    if (!forward) {
        size_t at = kNone;
        for (size_t i = 0; i < frames.size(); ++i) {
            Micros t = toMicros(frames[i]->time);
            if (t < shown && (at == kNone || t > target)) {
                target = t;
                at = i;
            }
        }
        if (at == kNone) return STEP_NOT_CACHED;
        limit = at + 1;
    }
    const Micros keyBound = forward ? shown : target;
    for (size_t i = limit; i-- > 0;) {
        if (frames[i]->frameType == 0 && toMicros(frames[i]->time) <= keyBound) {
            start = i;
            break;
        }
    }
    if (start == kNone) return STEP_NOT_CACHED;

    auto wanted = [&](Micros t) { return forward ? t > shown : t == target; };
    // Takes the decoder's pictures until the wanted one, which is handed
    // over; pictures after it stay in the decoder. 1: handed over, -1: the
    // decoder went past the wanted time without it, 0: none so far.
    auto takePictures = [&]() {
        for (int i = 0; i < kMaxPicturesPerPacket && ctx_ != nullptr; ++i) {
            if (avcodec_receive_frame(ctx_.get(), received_.get()) < 0) return 0;
            av_frame_unref(picture_.get());
            av_frame_move_ref(picture_.get(), received_.get());
            MediaFramePtr source =
                picture_->pts != AV_NOPTS_VALUE ? takePending(picture_->pts, nullptr) : nullptr;
            if (!source) continue;
            pictureFrame_ = source;
            Micros t = toMicros(source->time);
            if (wanted(t)) {
                showStepPicture(source, g);
                return 1;
            }
            if (!forward && t > target) return -1;
        }
        return 0;
    };

    avcodec_flush_buffers(ctx_.get());
    pending_.clear();
    lastDecoded_ = -1;
    resyncAtKey_ = false;
    MediaFramePtr lastFed;
    size_t next = start;
    int outcome = 0;
    while (outcome == 0 && ctx_ != nullptr) {
        MediaFramePtr f;
        if (next < frames.size()) {
            f = frames[next++];
        } else if (forward) {
            // Beyond the cache: what the paused jitter buffer holds. Taken
            // without the decode lock, which ranks after the buffer's locks.
            g.release();
            while ((f = controller_->takeBufferedFrame()) &&
                   (f->mediaType != AudioVideoPlaybackController::VIDEO_SINK || f->size == 0 ||
                    f->data == nullptr)) {
            }
            g.acquire();
            if (ctx_ == nullptr) break;
        }
        if (!f) break;
        pending_.push_back(f);
        if (pending_.size() > kMaxPendingFrames) pending_.pop_front();
        int ret = sendPacket(*f);
        if (ret == AVERROR(EAGAIN)) {
            // No room for input until pictures are taken.
            outcome = takePictures();
            if (outcome != 0 || ctx_ == nullptr) {
                pending_.pop_back();  // not given to the decoder
                break;
            }
            ret = avcodec_send_packet(ctx_.get(), packet_.get());
        }
        packet_->data = nullptr;
        packet_->size = 0;
        if (ret >= 0) {
            lastDecoded_ = f->seqNo;
            lastFed = f;
        }
        outcome = takePictures();
    }
    if (ctx_ == nullptr) return STEP_NO_PICTURE;  // torn down while a picture was handed over
    bool drained = false;
    if (outcome == 0) {
        // The frames ran out: the decoder gives what it still holds back.
        drained = true;
        if (avcodec_send_packet(ctx_.get(), nullptr) >= 0) outcome = takePictures();
        if (ctx_ == nullptr) return outcome == 1 ? STEP_SHOWN : STEP_NO_PICTURE;
    }
    if (drained || outcome != 1) {
        // Drained, or decoded past what is on screen without showing it:
        // the decoder's state no longer follows a cursor, so it starts
        // again at the next key picture and play goes on from the network.
        avcodec_flush_buffers(ctx_.get());
        pending_.clear();
        lastDecoded_ = -1;
        resyncAtKey_ = true;
        controller_->continueAfter(nullptr);
    } else {
        controller_->continueAfter(lastFed.get());
    }
    if (outcome == 1) return STEP_SHOWN;
    return forward ? STEP_AT_END : STEP_NOT_CACHED;
}

void VideoFrameConsumer::drain() {
    MutexGuard g(decodeLock());
    if (decoderMode_ == 0 || ctx_ == nullptr) return;
    if (avcodec_send_packet(ctx_.get(), nullptr) >= 0) {
        for (size_t i = 0; i <= kMaxPendingFrames && ctx_ != nullptr; ++i) {
            int r = avcodec_receive_frame(ctx_.get(), received_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) {
                env() << "Error while draining the decoder\n";
                break;
            }
            av_frame_unref(picture_.get());
            av_frame_move_ref(picture_.get(), received_.get());
            // A picture whose frame is no longer known has no time to show.
            MediaFramePtr source =
                picture_->pts != AV_NOPTS_VALUE ? takePending(picture_->pts, nullptr) : nullptr;
            if (source) onPicture(source, true, g);
        }
    }
    if (ctx_ == nullptr) return;  // torn down while a picture was handed over
    avcodec_flush_buffers(ctx_.get());
    pending_.clear();
    lastDecoded_ = -1;
}

MediaFramePtr VideoFrameConsumer::takePending(int64_t seqNo, const MediaFramePtr &fallback) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)->seqNo == seqNo) {
            MediaFramePtr f = *it;
            pending_.erase(it);
            return f;
        }
    }
    return fallback;
}

int VideoFrameConsumer::sendPacket(const MediaFrame &frame) {
    packet_->data = frame.data;
    packet_->size = static_cast<int>(frame.size);
    packet_->flags = AV_PKT_FLAG_KEY;
    packet_->pts = frame.seqNo;
    packet_->dts = AV_NOPTS_VALUE;
    return avcodec_send_packet(ctx_.get(), packet_.get());
}

void VideoFrameConsumer::decode(const MediaFramePtr &frame, bool deliver, MutexGuard &guard) {
    bool gotPicture = false;
    if (frame->size > 0 && frame->data != nullptr) {
        pending_.push_back(frame);
        if (pending_.size() > kMaxPendingFrames) pending_.pop_front();
        int ret = sendPacket(*frame);
        bool sent = ret >= 0;
        for (int round = 0; round < 2 && ctx_ != nullptr; ++round) {
            for (int i = 0; i < kMaxPicturesPerPacket; ++i) {
                int r = avcodec_receive_frame(ctx_.get(), received_.get());
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
                if (r < 0) {
                    env() << "Error while decoding frame (size: "
                          << static_cast<unsigned long long>(frame->size) << ")\n";
                    break;
                }
                av_frame_unref(picture_.get());
                av_frame_move_ref(picture_.get(), received_.get());
                gotPicture = true;
                MediaFramePtr source =
                    picture_->pts != AV_NOPTS_VALUE ? takePending(picture_->pts, frame) : frame;
                onPicture(source, deliver, guard);
                if (ctx_ == nullptr) break;
            }
            // A decoder with no room for input accepts it once its pictures
            // have been taken.
            if (sent || ret != AVERROR(EAGAIN) || ctx_ == nullptr) break;
            ret = avcodec_send_packet(ctx_.get(), packet_.get());
            sent = ret >= 0;
        }
        if (packet_ != nullptr) {
            packet_->data = nullptr;
            packet_->size = 0;
        }
        if (!sent) {
            env() << "Error while decoding frame (size: " << static_cast<unsigned long long>(frame->size)
                  << ")\n";
            return;
        }
    }
    if (gotPicture) return;
    if (!frame->objects.empty() && deliveryAllowed()) onNewBrokenFrame(frame, deliver, guard);
    // Bytes 4 to 11 of the payload; those past its end read as 0.
    unsigned b[8];
    for (size_t i = 0; i < 8; ++i) b[i] = 4 + i < frame->size ? frame->data[4 + i] : 0;
    char line[192];
    std::snprintf(line, sizeof line,
                  "Empty picture. Size: %ld, data: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x "
                  "(%ld.%ld)\n",
                  static_cast<long>(frame->size), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                  static_cast<long>(frame->time.tv_sec), static_cast<long>(frame->time.tv_usec));
    errorLine(line);
}

void VideoFrameConsumer::onPicture(const MediaFramePtr &frame, bool deliver, MutexGuard &guard) {
    pictureFrame_ = frame;
    if (stillSeq_ >= 0 && frame->seqNo >= stillSeq_) {
        // The still is on screen already: its picture again would show
        // the same moment twice.
        bool again = frame->seqNo == stillSeq_;
        stillSeq_ = -1;
        if (again) return;
    }
    // The picture's own geometry: with frame threads the context may already
    // describe a later picture.
    int w = picture_->width;
    int h = picture_->height;
    int fmt = picture_->format;
    pictureFormat_ = fmt;
    prepareOutput(w, h, fmt, guard);
    if (deliveryAllowed()) onNewFrame(frame, deliver, guard);
}

void VideoFrameConsumer::prepareOutput(int width, int height, int format, MutexGuard &guard) {
    MediaStreamHandler *owner = controller_ != nullptr ? controller_->handler() : nullptr;
    const OutputBox box = owner != nullptr ? owner->outputBox() : OutputBox{};
    if (outputReady_ && (width != lastWidth_ || height != lastHeight_ || format != lastFormat_ || box != lastBox_))
        freeOutput();
    if (!outputReady_) setUpOutput(width, height, format, box, guard);
}

void VideoFrameConsumer::freeOutput() {
    fSwsCtx.reset();
    tailSwsCtx_.reset();
    av_freep(&tailBuffer_);
    av_freep(&outputBuffer_);
    for (int i = 0; i < 4; ++i) {
        if (output_ != nullptr) {
            output_->data[i] = nullptr;
            output_->linesize[i] = 0;
        }
        tailData_[i] = nullptr;
        tailLinesize_[i] = 0;
    }
    splitRow_ = 0;
    outputInOwnerMemory_ = false;
    imageBuffer_ = nullptr;
    outputReady_ = false;
}

SwsContext *VideoFrameConsumer::makeConverter(int width, int height, int outWidth, int outHeight,
                                              int decoderFormat, int target) const {
    auto from = static_cast<AVPixelFormat>(decoderFormat);
    auto to = static_cast<AVPixelFormat>(target);
    // Made smaller, every output pixel is filtered from all the decoded
    // pixels it covers (no aliasing); at the same size only the chroma is
    // interpolated.
    const bool scaled = outWidth != width || outHeight != height;
    SwsContext *c = sws_getContext(width, height, converterFormat(from), outWidth, outHeight,
                                   converterFormat(to), scaled ? SWS_BILINEAR : SWS_FAST_BILINEAR, nullptr,
                                   nullptr, nullptr);
    if (c == nullptr) return nullptr;
    int srcFull = isFullRangeVariant(from) || picture_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    int dstFull = isFullRangeVariant(to) ? 1 : 0;
    int *invTable = nullptr;
    int *table = nullptr;
    int srcRange = 0;
    int dstRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(c, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
        sws_setColorspaceDetails(c, invTable, srcFull, table, dstFull, brightness, contrast, saturation);
    }
    return c;
}

float VideoFrameConsumer::displayAspect(int width, int height) const {
    AVRational sar = picture_->sample_aspect_ratio;
    if (sar.num == 0 && ctx_ != nullptr) sar = ctx_->sample_aspect_ratio;
    if (sar.num == 0 || sar.den == 0 || height <= 0) return 0.0f;
    int num = 0;
    int den = 0;
    av_reduce(&num, &den, static_cast<int64_t>(sar.num) * width, static_cast<int64_t>(height) * sar.den,
              1024 * 1024);
    return den != 0 ? static_cast<float>(num) / static_cast<float>(den) : 0.0f;
}

void VideoFrameConsumer::setUpOutput(int width, int height, int format, const OutputBox &box,
                                     MutexGuard &guard) {
    aspect_ = displayAspect(width, height);

    auto decoderFormat = static_cast<AVPixelFormat>(format);
    OutputFormatChoice choice = chooseOutputFormat(pixelFormat_, decoderFormat);
    if (choice.unknownRequest) env() << "Unknown pixel format\n";
    if (choice.fullRangeKept) errorLine("Fix AV_PIX_FMT_YUV420P => AV_PIX_FMT_YUVJ420P\n");

    uint8_t *memory = nullptr;
    MediaStreamHandler *owner = controller_ != nullptr ? controller_->handler() : nullptr;
    if (owner != nullptr) {
        guard.release();
        memory = owner->createImageBuffer(width, height, aspect_);
        guard.acquire();
    }
    if (ctx_ == nullptr || output_ == nullptr || picture_ == nullptr) return;  // torn down meanwhile

    // Whatever happens below, the output is not set up again for this
    // geometry: a converter that cannot be had is not retried per picture.
    lastWidth_ = width;
    lastHeight_ = height;
    lastFormat_ = format;
    lastBox_ = box;
    outputReady_ = true;

    AVPixelFormat target = choice.target;
    const AVPixFmtDescriptor *sd = av_pix_fmt_desc_get(decoderFormat);
    const AVPixFmtDescriptor *td = av_pix_fmt_desc_get(target);
    if (target == AV_PIX_FMT_NONE || width <= 0 || height <= 0 || sd == nullptr || td == nullptr) return;
    bool useOwner = memory != nullptr;
    if (!useOwner && target == decoderFormat) return;  // the decoded picture is already in shape

    const char *failure = nullptr;
    int outWidth = width;
    int outHeight = height;
    if (useOwner) {
        // The owner's memory holds the picture tightly packed (line sizes
        // without padding), as av_image_get_buffer_size(target, w, h, 1).
        // The converter writes whole blocks of pixels and may run past the
        // end of a row (by up to 60 bytes measured with this machine's
        // libswscale, at widths of a few pixels): into the rows below, which
        // are written afterwards, but for the last rows past the end of the
        // owner's memory. The last rows are therefore converted into a padded
        // area of our own and copied; they are at least two and, in every
        // plane, at least kConverterSlack bytes of the owner's memory, so
        // that narrow pictures cannot be overrun either.
        if (av_image_fill_arrays(output_->data, output_->linesize, memory, target, width, height, 1) < 0) {
            failure = "cannot lay the picture over the owner's memory";
        } else {
            outputInOwnerMemory_ = true;
            imageBuffer_ = memory;
            int step = 1 << std::max(sd->log2_chroma_h, td->log2_chroma_h);
            bool palette = ((sd->flags | td->flags) & AV_PIX_FMT_FLAG_PAL) != 0;
            int tail = 2;
            for (int p = 0; p < 4 && output_->linesize[p] > 0; ++p) {
                int planeRows =
                    (static_cast<int>(kConverterSlack) + output_->linesize[p] - 1) / output_->linesize[p];
                tail = std::max(tail, planeRows << planeRowShift(td, p));
            }
            splitRow_ = palette || height - tail < step ? 0 : ((height - tail) / step) * step;
            int tailRows = height - splitRow_;
            int tailSize = av_image_get_buffer_size(target, width, tailRows, 64);
            tailBuffer_ =
                tailSize > 0 ? static_cast<uint8_t *>(av_malloc(tailSize + kConverterSlack)) : nullptr;
            if (tailBuffer_ == nullptr || av_image_fill_arrays(tailData_, tailLinesize_, tailBuffer_, target,
                                                               width, tailRows, 64) < 0) {
                failure = "memory allocation failed";
            } else {
                if (splitRow_ > 0)
                    fSwsCtx.reset(makeConverter(width, splitRow_, width, splitRow_, format, target));
                tailSwsCtx_.reset(makeConverter(width, tailRows, width, tailRows, format, target));
                if (tailSwsCtx_ == nullptr || (splitRow_ > 0 && fSwsCtx == nullptr)) failure = "no converter";
            }
        }
    } else {
        // In memory of our own the picture is converted straight to the
        // size it is shown at.
        const OutputBox out = convertedSize(width, height, aspect_, box);
        int size = av_image_get_buffer_size(target, out.width, out.height, 64);
        outputBuffer_ = size > 0 ? static_cast<uint8_t *>(av_malloc(size + kConverterSlack)) : nullptr;
        if (outputBuffer_ == nullptr || av_image_fill_arrays(output_->data, output_->linesize, outputBuffer_,
                                                             target, out.width, out.height, 64) < 0) {
            failure = "memory allocation failed";
        } else {
            fSwsCtx.reset(makeConverter(width, height, out.width, out.height, format, target));
            if (fSwsCtx == nullptr) failure = "no converter";
        }
        outWidth = out.width;
        outHeight = out.height;
        // A smaller picture's own shape is only near the decoded one: the
        // aspect says it exactly.
        if ((outWidth != width || outHeight != height) && aspect_ == 0.0f)
            aspect_ = static_cast<float>(width) / static_cast<float>(height);
    }
    if (failure != nullptr) {
        const char *sn = av_get_pix_fmt_name(decoderFormat);
        const char *dn = av_get_pix_fmt_name(target);
        env() << "Cannot convert " << (sn != nullptr ? sn : "?") << " to " << (dn != nullptr ? dn : "?")
              << " (" << failure << "); delivering the decoded picture\n";
        freeOutput();
        outputReady_ = true;
        return;
    }
    output_->format = target;
    output_->width = outWidth;
    output_->height = outHeight;
}

bool VideoFrameConsumer::hasConverter() const {
    return fSwsCtx != nullptr || tailSwsCtx_ != nullptr;
}

void VideoFrameConsumer::convertPicture() {
    const int height = picture_->height;
    if (!outputInOwnerMemory_) {
        sws_scale(fSwsCtx.get(), picture_->data, picture_->linesize, 0, height, output_->data,
                  output_->linesize);
        return;
    }
    if (splitRow_ > 0)
        sws_scale(fSwsCtx.get(), picture_->data, picture_->linesize, 0, splitRow_, output_->data,
                  output_->linesize);
    const AVPixFmtDescriptor *sd = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pictureFormat_));
    const AVPixFmtDescriptor *td = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(output_->format));
    if (sd == nullptr || td == nullptr) return;
    const uint8_t *src[4] = {};
    for (int p = 0; p < 4; ++p)
        if (picture_->data[p] != nullptr)
            src[p] = picture_->data[p] +
                     static_cast<ptrdiff_t>(splitRow_ >> planeRowShift(sd, p)) * picture_->linesize[p];
    sws_scale(tailSwsCtx_.get(), src, picture_->linesize, 0, height - splitRow_, tailData_, tailLinesize_);
    for (int p = 0; p < 4 && output_->data[p] != nullptr; ++p) {
        int s = planeRowShift(td, p);
        int first = splitRow_ >> s;
        int rows = AV_CEIL_RSHIFT(height, s) - first;
        int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(output_->format), picture_->width, p);
        if (rows <= 0 || bytes <= 0) continue;
        av_image_copy_plane(output_->data[p] + static_cast<ptrdiff_t>(first) * output_->linesize[p],
                            output_->linesize[p], tailData_[p], tailLinesize_[p], bytes, rows);
    }
}

void VideoFrameConsumer::onNewFrame(const MediaFramePtr &frame, bool deliver, MutexGuard &guard) {
    CacheBoundaries bounds = controller_ != nullptr ? controller_->cacheBoundaries() : CacheBoundaries{};
    if (!deliver) return;
    MediaStreamHandler *owner = controller_ != nullptr ? controller_->handler() : nullptr;
    Frame rec;
    rec.streamInfo = streamInfo();
    if (decoderMode_ == 0) {
        rec.data[0] = frame->data;
        rec.linesize[0] = static_cast<uint32_t>(frame->size);
    } else {
        if (picture_ == nullptr || picture_->data[0] == nullptr) return;
        // A picture whose geometry the output was not built for (another
        // thread decoded while the lock was released) is not converted.
        if (picture_->width != lastWidth_ || picture_->height != lastHeight_ || pictureFormat_ != lastFormat_)
            return;
        const AVFrame *shown = picture_.get();
        if (hasConverter()) {
            if (outputInOwnerMemory_ && owner != nullptr) owner->lockImageBuffer();
            convertPicture();
            if (outputInOwnerMemory_ && owner != nullptr) owner->unlockImageBuffer();
            shown = output_.get();
        } else {
            // Owners see only the plain YUV codes.
            picture_->format = plainYuvFormat(static_cast<AVPixelFormat>(picture_->format));
        }
        for (int i = 0; i < 3; ++i) {
            rec.data[i] = shown->data[i];
            rec.linesize[i] = static_cast<uint32_t>(shown->linesize[i]);
        }
        rec.data[3] = reinterpret_cast<uint8_t *>(picture_.get());
        rec.linesize[3] = kDecodedPictureMarker;
        rec.width = static_cast<uint32_t>(shown->width);
        rec.height = static_cast<uint32_t>(shown->height);
    }
    rec.aspect = aspect_;
    rec.time = frame->time;
    rec.metadata = frame->objects;
    if (owner == nullptr) return;
    shownFrame_ = frame;
    guard.release();
    owner->newFrame(rec, bounds);
    guard.acquire();
}

void VideoFrameConsumer::onNewBrokenFrame(const MediaFramePtr &frame, bool deliver, MutexGuard &guard) {
    CacheBoundaries bounds = controller_ != nullptr ? controller_->cacheBoundaries() : CacheBoundaries{};
    if (!deliver) return;
    MediaStreamHandler *owner = controller_ != nullptr ? controller_->handler() : nullptr;
    if (owner == nullptr) return;
    Frame rec;
    rec.streamInfo = streamInfo();
    if (ctx_ != nullptr) {
        rec.width = static_cast<uint32_t>(ctx_->width);
        rec.height = static_cast<uint32_t>(ctx_->height);
    }
    rec.aspect = aspect_;
    rec.time = frame->time;
    rec.metadata = frame->objects;
    guard.release();
    owner->newFrame(rec, bounds);
    guard.acquire();
}

}  // namespace corvane::media
