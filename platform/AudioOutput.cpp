/*
 * Opens an SDL playback device for a PCM format and lets it pull sound through the caller's render
 * function. open() checks the session, sample size, rate and channels first, then gives SDL a heap
 * record holding the function and its reference. The returned object owns the device and the
 * record, while start() and stop() only unpause and pause. Without SDL2, open() fails with a
 * status.
 */
#include "platform/AudioOutput.h"

#include <string>

#include "platform/AudioSession.h"

#if CORVANE_HAVE_SDL2
#include <SDL.h>
#endif

namespace corvane::platform {

#if CORVANE_HAVE_SDL2
namespace {
// The smallest buffer asked for when the caller leaves it to us: short
// enough for a low output delay, long enough not to starve a loaded machine.
constexpr unsigned kSmallestFramesPerBuffer = 256;

// The 16- and 32-bit formats use the machine's own byte order, so the render function writes
// native integers. Other sizes, such as 24, return false and leave `out` untouched.
bool sampleFormatFor(unsigned bits, SDL_AudioFormat *out) {
    switch (bits) {
        case 8:
            *out = AUDIO_S8;
            return true;
        case 16:
            *out = AUDIO_S16SYS;
            return true;
        case 32:
            *out = AUDIO_S32SYS;
            return true;
        default:
            return false;
    }
}

struct RenderTarget {
    AudioOutput::Render render;
    void *ref;
};
}  // namespace
#endif

std::unique_ptr<AudioOutput> AudioOutput::open(const PcmFormat &format, unsigned framesPerBuffer,
                                               Render render, void *ref, Status *status) {
    *status = Status{};
#if CORVANE_HAVE_SDL2
    if (!AudioSession::available()) {
        *status = {Errc::io, "no audio session"};
        return nullptr;
    }
    SDL_AudioSpec want{};
    if (!sampleFormatFor(format.bitsPerSample, &want.format)) {
        *status = {Errc::invalidValue,
                   std::to_string(format.bitsPerSample) + "-bit samples cannot be played"};
        return nullptr;
    }
    if (format.sampleRate == 0 || format.channels == 0 || format.channels > 8) {
        *status = {Errc::invalidValue, "rate " + std::to_string(format.sampleRate) + " with " +
                                           std::to_string(format.channels) + " channels cannot be played"};
        return nullptr;
    }
    // Freed by the destructor once the device is closed, so that it
    // outlives every render call.
    auto target = std::make_unique<RenderTarget>(RenderTarget{render, ref});
    want.freq = static_cast<int>(format.sampleRate);
    want.channels = static_cast<Uint8>(format.channels);
    unsigned frames = framesPerBuffer != 0 ? framesPerBuffer : kSmallestFramesPerBuffer;
    want.samples = static_cast<Uint16>(frames);
    want.userdata = target.get();
    // SDL takes a plain C function pointer, so the lambda captures nothing and finds its target
    // through `userdata`.
    want.callback = [](void *userdata, Uint8 *stream, int len) {
        auto *t = static_cast<RenderTarget *>(userdata);
        t->render(stream, static_cast<std::size_t>(len), t->ref);
    };
    SDL_AudioSpec have{};
    // No allowed changes: the audio system converts to whatever the
    // hardware wants, so the callback always produces the stream's format.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    // On this path `target` still owns the record and frees it on return.
    if (id == 0) {
        *status = {Errc::io, std::string("SDL_OpenAudioDevice: ") + SDL_GetError()};
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<AudioOutput> out(new AudioOutput());
    out->device_ = id;
    out->format_ = format;
    out->format_.sampleRate = static_cast<unsigned>(have.freq);
    // The buffer length is the one SDL settled on, which may differ from the request;
    // ioBufferDuration() depends on it.
    out->framesPerBuffer_ = have.samples;
    // Ownership moves to the object only now that nothing else can fail.
    out->target_ = target.release();
    return out;
#else
    (void)format;
    (void)framesPerBuffer;
    (void)render;
    (void)ref;
    *status = {Errc::io, "no audio output: built without SDL2"};
    return nullptr;
#endif
}

AudioOutput::~AudioOutput() {
#if CORVANE_HAVE_SDL2
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    // The cast restores the record's type, which a delete through void * would lose.
    delete static_cast<RenderTarget *>(target_);
#endif
}

double AudioOutput::ioBufferDuration() const {
    // 256 frames at 48000 Hz last about 0.0053 seconds.
    return format_.sampleRate != 0 ? static_cast<double>(framesPerBuffer_) / format_.sampleRate : 0.0;
}

void AudioOutput::start() {
#if CORVANE_HAVE_SDL2
    SDL_PauseAudioDevice(device_, 0);
#endif
}

void AudioOutput::stop() {
#if CORVANE_HAVE_SDL2
    SDL_PauseAudioDevice(device_, 1);
#endif
}

}  // namespace corvane::platform
