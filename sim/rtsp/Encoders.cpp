/*
 * Produces the simulator's encoded media through libavcodec. Video pictures come from the caller,
 * while audio is a tone computed here and packed as mu-law or AAC. Each encoder object sets up its
 * codec once, keeps the stream configuration for the session description, and then reuses one
 * frame and one packet for every call. A running picture or sample counter supplies the
 * timestamps, so one object stands for one continuous timeline and its calls must come in order.
 * Failures are reported as std::runtime_error.
 */
#include "Encoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace corvane::sim::rtsp {

namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void copyPlane(uint8_t *dst, int dstStride, const uint8_t *src, unsigned width, unsigned height) {
    // Source rows are packed, but libav may pad its rows for alignment, so the plane cannot be
    // copied in one block. A 640-pixel row may sit in a stride of 704.
    for (unsigned y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstStride, src + y * width, width);
}

}  // namespace

VideoEncoder::VideoEncoder(const MediaProfile &profile)
    : codec_(profile.codec), width_(profile.width), height_(profile.height) {
    const char *name = codec_ == "h264"         ? "libx264"
                       : codec_ == "mpeg4"      ? "mpeg4"
                       : codec_ == "mjpeg"      ? "mjpeg"
                       : codec_ == "mpeg2video" ? "mpeg2video"
                                                : nullptr;
    if (name == nullptr) throw std::runtime_error("no encoder for codec " + codec_);
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) throw std::runtime_error(std::string("encoder ") + name + " not available");
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr)
        throw std::runtime_error("out of memory");

    // Rounded to a whole rate of at least 1, so 0.4 becomes 1 and 29.97 becomes 30. With a time
    // base of 1/fps, the timestamp is simply the picture number.
    const int fps = std::max(1, static_cast<int>(std::lround(profile.frameRate)));
    context_->width = static_cast<int>(width_);
    context_->height = static_cast<int>(height_);
    context_->time_base = AVRational{1, fps};
    context_->framerate = AVRational{fps, 1};
    // A key picture every two seconds; new viewers of a shared live
    // timeline get one at once through forceKey.
    context_->gop_size = 2 * fps;
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    // JPEG uses full-range samples, hence its own pixel format; the plane layout is the same
    // 4:2:0.
    context_->pix_fmt = codec_ == "mjpeg" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (codec_ == "h264") {
        // One slice per picture and no lookahead: every picture leaves the
        // encoder at once as a single VCL unit.
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context_->priv_data, "profile", "baseline", 0);
        av_opt_set(context_->priv_data, "forced-idr", "1", 0);
        av_opt_set(context_->priv_data, "x264-params", "sliced-threads=0:slices=1", 0);
        context_->bit_rate = 300000;
        // Puts the parameter sets into extradata, from where they reach config_ below.
        context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    } else {
        // Fixed quality instead of a bit rate: qmin and qmax are equal, and the global value is
        // the same number in lambda units, 4 * 118 = 472 for mjpeg.
        context_->flags |= AV_CODEC_FLAG_QSCALE;
        const int quality = codec_ == "mjpeg" ? 4 : 6;
        context_->global_quality = FF_QP2LAMBDA * quality;
        context_->qmin = context_->qmax = quality;
        if (codec_ == "mpeg4") context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Without it MPEG-2 holds each picture back by one, and a frame's
        // time header would name the next picture's time.
        if (codec_ == "mpeg2video") context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // RTP JPEG receivers rebuild the standard Huffman tables.
        if (codec_ == "mjpeg") av_opt_set(context_->priv_data, "huffman", "default", 0);
    }
    int rc = avcodec_open2(context_, codec, nullptr);
    if (rc < 0) throw std::runtime_error(std::string("cannot open encoder ") + name + ": " + errorText(rc));
    // extradata is filled by avcodec_open2, so it can be read only now. Codecs opened without the
    // global header flag may leave config_ empty.
    if (context_->extradata != nullptr && context_->extradata_size > 0) {
        config_.assign(reinterpret_cast<const char *>(context_->extradata),
                       static_cast<size_t>(context_->extradata_size));
    }
    frame_->format = context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    // Allocates from the format and size just set, so those three fields must come first.
    rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) throw std::runtime_error("cannot allocate a picture: " + errorText(rc));
}

VideoEncoder::~VideoEncoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

EncodedPicture VideoEncoder::encode(const YuvPicture &picture, bool forceKey) {
    // The copies below use the encoder's own size, so a smaller picture would be read past its
    // end.
    if (picture.width != width_ || picture.height != height_)
        throw std::runtime_error("picture size mismatch");
    // The encoder may still hold a reference to the buffer of the last picture. This call then
    // gives the frame a new buffer, so that the earlier picture is not overwritten.
    int rc = av_frame_make_writable(frame_);
    if (rc < 0) throw std::runtime_error("picture not writable: " + errorText(rc));
    copyPlane(frame_->data[0], frame_->linesize[0], picture.y.data(), width_, height_);
    // Chroma planes have half the width and height: 640x480 luma goes with 320x240 for u and v.
    copyPlane(frame_->data[1], frame_->linesize[1], picture.u.data(), width_ / 2, height_ / 2);
    copyPlane(frame_->data[2], frame_->linesize[2], picture.v.data(), width_ / 2, height_ / 2);
    frame_->pts = pts_++;
    // NONE leaves the choice to the encoder, which follows gop_size.
    frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    rc = avcodec_send_frame(context_, frame_);
    if (rc < 0) throw std::runtime_error("encoder refused a picture: " + errorText(rc));
    EncodedPicture out;
    // One picture may yield no packet or several, so output is drained until the encoder asks for
    // more input with EAGAIN, which is the normal end of this loop.
    while ((rc = avcodec_receive_packet(context_, packet_)) == 0) {
        out.bytes.append(reinterpret_cast<const char *>(packet_->data), static_cast<size_t>(packet_->size));
        out.key = out.key || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        throw std::runtime_error("encoder failed: " + errorText(rc));
    // The configuration travels out of band in the description and, for
    // viewers that join later or lost it, in front of every key picture.
    if (out.key && !config_.empty() && out.bytes.compare(0, config_.size(), config_) != 0) {
        out.bytes.insert(0, config_);
    }
    return out;
}

// ---------------------------------------------------------------------------

uint8_t linearToMulaw(int16_t sample) {
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    // Widened to int so that -32768 can be negated without overflow.
    int value = sample;
    const int sign = value < 0 ? 0x80 : 0;
    if (value < 0) value = -value;
    // The clip keeps the biased value within 15 bits: 32635 + 132 = 32767.
    if (value > kClip) value = kClip;
    value += kBias;
    // Finds the highest set bit, from 0x4000 for exponent 7 down to 0x80 for exponent 0. The bias
    // guarantees that one of them is set. For 1000 the biased value is 1132, its top bit is 0x400,
    // so the exponent is 3.
    int exponent = 7;
    for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    // The four bits below the top bit. For 1132 that is (1132 >> 6) & 15 = 1, and the inverted
    // byte 0x31 gives 0xCE. Silence encodes as 0xFF, as mu-law sends its bits inverted.
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

namespace {
double toneAt(int64_t sample, unsigned rate) {
    // A 440 Hz sine at a fifth of full scale. The phase depends on the absolute sample number, so
    // consecutive frames join without a click.
    return 0.2 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(sample) / rate);
}
}  // namespace

AudioEncoder::AudioEncoder(const std::string &codec, unsigned rate, unsigned channels)
    : rate_(rate), channels_(channels) {
    // PCMU is fixed at 8000 Hz mono whatever the caller passed, and needs no libav objects. The
    // null context_ later tells encodeNext to take this path.
    if (codec == "pcmu") {
        rate_ = 8000;
        channels_ = 1;
        frameSamples_ = 160;  // 20 ms
        return;
    }
    if (codec != "aac") throw std::runtime_error("no encoder for audio codec " + codec);
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) throw std::runtime_error("AAC encoder not available");
    context_ = avcodec_alloc_context3(aac);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr)
        throw std::runtime_error("out of memory");
    context_->sample_rate = static_cast<int>(rate_);
    av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels_));
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Scales with the channels: stereo gets 48000 bit/s.
    context_->bit_rate = 24000 * channels_;
    // One tick per sample, so timestamps are sample numbers.
    context_->time_base = AVRational{1, static_cast<int>(rate_)};
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(context_, aac, nullptr);
    if (rc < 0) throw std::runtime_error("cannot open the AAC encoder: " + errorText(rc));
    config_.assign(reinterpret_cast<const char *>(context_->extradata),
                   static_cast<size_t>(context_->extradata_size));
    // The encoder sets its frame size when opened, and encodeNext must supply exactly that many
    // samples per call.
    frameSamples_ = static_cast<unsigned>(context_->frame_size);
    frame_->format = context_->sample_fmt;
    frame_->nb_samples = context_->frame_size;
    rc = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    if (rc >= 0) rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) throw std::runtime_error("cannot allocate audio samples: " + errorText(rc));
}

AudioEncoder::~AudioEncoder() {
    // These calls do nothing on null pointers, which covers PCMU, where none of them was
    // allocated.
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

std::vector<EncodedAudio> AudioEncoder::encodeNext() {
    std::vector<EncodedAudio> out;
    // The counter moves on before encoding, so a call that throws has still used up its span of
    // samples. PCMU returns exactly one unit per call; AAC may return none while the encoder fills
    // its delay.
    const int64_t first = nextSample_;
    nextSample_ += frameSamples_;
    if (context_ == nullptr) {
        EncodedAudio unit;
        unit.firstSample = first;
        unit.bytes.resize(frameSamples_);
        for (unsigned i = 0; i < frameSamples_; ++i) {
            // The peak is 0.2 * 32767, about 6553, so the value fits into 16 bits.
            const auto sample = static_cast<int16_t>(std::lround(toneAt(first + i, rate_) * 32767.0));
            unit.bytes[i] = static_cast<char>(linearToMulaw(sample));
        }
        out.push_back(std::move(unit));
        return out;
    }
    int rc = av_frame_make_writable(frame_);
    if (rc < 0) throw std::runtime_error("audio frame not writable: " + errorText(rc));
    // The sample format is planar, with one array per channel, and each channel gets the same
    // tone.
    for (unsigned c = 0; c < channels_; ++c) {
        auto *samples = reinterpret_cast<float *>(frame_->data[c]);
        for (unsigned i = 0; i < frameSamples_; ++i)
            samples[i] = static_cast<float>(toneAt(first + i, rate_));
    }
    frame_->pts = first;
    rc = avcodec_send_frame(context_, frame_);
    if (rc < 0) throw std::runtime_error("AAC encoder refused samples: " + errorText(rc));
    while ((rc = avcodec_receive_packet(context_, packet_)) == 0) {
        EncodedAudio unit;
        // Taken from the packet rather than from first, because AAC output lags behind the samples
        // just sent.
        unit.firstSample = packet_->pts;
        unit.bytes.assign(reinterpret_cast<const char *>(packet_->data), static_cast<size_t>(packet_->size));
        av_packet_unref(packet_);
        // The encoder's priming output lies before the first sample.
        if (unit.firstSample >= 0) out.push_back(std::move(unit));
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        throw std::runtime_error("AAC encoder failed: " + errorText(rc));
    return out;
}

}  // namespace corvane::sim::rtsp
