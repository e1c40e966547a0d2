// The audio output unit: a playback device that pulls linear PCM through a
// render callback running on the audio system's own thread.
//
// The device is opened at the stream's own rate and sample format; when the
// hardware runs at another rate the audio system converts, so the sound
// never plays at the wrong pitch. Opening fails (with the audio system's
// reason) when there is no audio session (AudioSession::initialize() did not
// succeed) or the format cannot be played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Status.h"

namespace corvane::platform {

// Interleaved signed-integer PCM.
struct PcmFormat {
    unsigned sampleRate = 0;
    unsigned channels = 1;
    unsigned bitsPerSample = 16;
    unsigned bytesPerFrame() const { return channels * (bitsPerSample / 8); }
};

class AudioOutput {
  public:
    // Fills `buffer` with `bytes` bytes of PCM. Runs on the audio thread;
    // must not block for long.
    using Render = void (*)(uint8_t *buffer, std::size_t bytes, void *ref);

    // Opens a device for `format`, paused. `framesPerBuffer` is the preferred
    // I/O buffer length (0: the smallest the device allows).
    static std::unique_ptr<AudioOutput> open(const PcmFormat &format, unsigned framesPerBuffer, Render render,
                                             void *ref, Status *status);
    // Stops and closes the device; the render callback is not running when
    // this returns.
    ~AudioOutput();
    AudioOutput(const AudioOutput &) = delete;
    AudioOutput &operator=(const AudioOutput &) = delete;

    // The format the render callback must produce.
    const PcmFormat &format() const { return format_; }
    // Seconds of sound in one buffer the device asks for.
    double ioBufferDuration() const;
    // Starts or stops the pulling.
    void start();
    void stop();

  private:
    AudioOutput() = default;
    uint32_t device_ = 0;     // the audio system's device id
    void *target_ = nullptr;  // the render callback and its reference, freed after the device
    PcmFormat format_;
    unsigned framesPerBuffer_ = 0;
};

}  // namespace corvane::platform
