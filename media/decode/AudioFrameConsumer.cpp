/*
 * Turns received audio payloads into queued media frames and hands frames to the owner when they
 * are played. init() opens a decoder only for "MPEG4-GENERIC" in a non-zero decoder mode, and a
 * null decoder_ is what makes addData() pass payloads on undecoded. addData() lets the in-band
 * header decide on dropping and on the timestamp, decodes if needed, then leaves numbering and
 * queueing to the base class. playFrame() is the other end and does not touch the decoder.
 */
#include "decode/AudioFrameConsumer.h"

#include <neaacdec.h>

#include "decode/FrameHeader.h"
#include "playout/AudioVideoPlaybackController.h"

namespace corvane::media {

namespace {
// Zeroed bytes behind the payload handed to the decoder.
constexpr size_t kDecoderInputPadding = 64;
}  // namespace

// A constructor cannot return failure, so init() runs as a second step and callers get either a
// ready consumer or null.
AudioFrameConsumer *AudioFrameConsumer::createNew(rtsp::UsageEnvironment &env,
                                                  AudioVideoPlaybackController *controller,
                                                  unsigned bufferSize, unsigned decoderMode,
                                                  StreamInfo *streamInfo) {
    auto *consumer = new AudioFrameConsumer(env, controller, bufferSize, decoderMode, streamInfo);
    if (!consumer->init()) {
        delete consumer;
        return nullptr;
    }
    return consumer;
}

AudioFrameConsumer::AudioFrameConsumer(rtsp::UsageEnvironment &env, AudioVideoPlaybackController *controller,
                                       unsigned bufferSize, unsigned decoderMode, StreamInfo *streamInfo)
    : FrameConsumer(env, controller, bufferSize, decoderMode, streamInfo) {
    setName("AudioFrameConsumer");
}

AudioFrameConsumer::~AudioFrameConsumer() {
    if (decoder_ != nullptr) NeAACDecClose(static_cast<NeAACDecHandle>(decoder_));
}

bool AudioFrameConsumer::init() {
    StreamInfo *info = streamInfo();
    if (decoderMode_ != 0 && info != nullptr && info->codecName == "MPEG4-GENERIC") {
        if (info->config.empty()) {
            env().setResultMsg("Cannot initialize decoding facility (No configuration data provided)");
            return false;
        }
        NeAACDecHandle h = NeAACDecOpen();
        if (h == nullptr) {
            env().setResultMsg("Cannot initialize decoding facility (Failed to open decoder)");
            return false;
        }
        unsigned long rate = 0;
        unsigned char channels = 0;
        // The library does not write to the configuration; its interface
        // just is not const.
        if (NeAACDecInit2(h, info->config.data(), static_cast<unsigned long>(info->config.size()), &rate,
                          &channels) < 0) {
            // decoder_ is not set yet, so the destructor would not close this handle.
            NeAACDecClose(h);
            env().setResultMsg("Cannot initialize decoding facility");
            return false;
        }
        env() << "Audio decoder has inited (rate:" << rate << ", channels:" << static_cast<unsigned>(channels)
              << ")\n";
        NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
        cfg->outputFormat = FAAD_FMT_16BIT;
        NeAACDecSetConfiguration(h, cfg);
        decoder_ = h;
        // The owner's audio output is configured for the PCM it will get.
        info->bitsPerSample = 16;
        // These replace whatever the stream info held, because they describe the decoder's output.
        info->sampleRate = static_cast<uint32_t>(rate);
        info->channels = channels;
    }
    // Announced last, so that the owner sees the PCM format when decoding; a failed init()
    // announces nothing.
    if (controller_ != nullptr && controller_->handler() != nullptr && info != nullptr)
        controller_->handler()->newStream(*info);
    return true;
}

const uint8_t *AudioFrameConsumer::findHeader(const uint8_t *data, unsigned len) {
    return findFrameHeader(MediaCodec::Aac, data, len);
}

void AudioFrameConsumer::setFrameType(const MediaFramePtr &frame) {
    frame->mediaType = AudioVideoPlaybackController::AUDIO_SINK;
    frame->frameType = 0;
}

void AudioFrameConsumer::addData(const uint8_t *data, unsigned len, const timeval &time) {
    if (data == nullptr || len == 0) {
        FrameConsumer::addData(data, len, time);  // the base's checks apply
        return;
    }
    HeaderDecision d = readAudioHeader(data, len, requiresHeaders());
    if (d.outcome == HeaderDecision::Dropped) {
        env() << d.logLine;
        return;
    }
    // An accepted header brings its own time, which replaces the one passed in; any other outcome
    // that gets here keeps the caller's time.
    const timeval frameTime = d.outcome == HeaderDecision::Accepted ? d.time : time;
    if (decoder_ == nullptr) {
        FrameConsumer::addData(data, len, frameTime);
        return;
    }

    // The whole payload goes to the decoder, header included: it rides in a
    // data element that the decoder skips.
    input_.assign(data, data + len);
    // assign() has cut the vector to len, so all 64 added bytes are zero even when input_ is
    // reused. The decoder is still told len, without the padding.
    input_.resize(len + kDecoderInputPadding, 0);
    NeAACDecFrameInfo info{};
    void *samples = NeAACDecDecode(static_cast<NeAACDecHandle>(decoder_), &info, input_.data(), len);
    // An error costs this payload only: the handle stays open for the next one.
    if (info.error != 0) {
        env() << "Decode error: " << NeAACDecGetErrorMessage(info.error) << "\n";
        return;
    }
    if ((info.channels >= 1 && info.channels <= 6) || info.channels == 8) {
        if (info.samples == 0 || samples == nullptr) {
            env() << "Decoded zero samples\n";
            return;
        }
        // Interleaved 16-bit samples of all channels, copied once: straight
        // from the decoder's output into the frame (the decoder reuses its
        // buffer on the next call).
        size_t bytes = static_cast<size_t>(info.samples) * 2;
        // info.samples counts all channels together: 1024 per channel in stereo gives 2048
        // samples, so 4096 bytes. The base is named explicitly because a plain addData() would
        // come back here and decode the PCM as AAC.
        FrameConsumer::addData(static_cast<const uint8_t *>(samples), static_cast<unsigned>(bytes),
                               frameTime);
        return;
    }
    env() << "Invalid channels count: " << static_cast<unsigned>(info.channels) << "\n";
}

// A frame played while paused or without an owner is dropped, not kept for later. The whole
// payload goes into plane 0, with its size in bytes as the line size.
void AudioFrameConsumer::playFrame(const MediaFramePtr &frame, bool deliver) {
    if (!frame) return;
    CacheBoundaries bounds = controller_ != nullptr ? controller_->cacheBoundaries() : CacheBoundaries{};
    if (!deliver) return;
    if (controller_ == nullptr || controller_->paused.load()) return;
    MediaStreamHandler *owner = controller_->handler();
    if (owner == nullptr) return;
    Frame rec;
    rec.streamInfo = streamInfo();
    rec.data[0] = frame->data;
    rec.linesize[0] = static_cast<uint32_t>(frame->size);
    rec.time = frame->time;
    owner->newFrame(rec, bounds);
}

}  // namespace corvane::media
