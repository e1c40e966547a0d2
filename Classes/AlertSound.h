// The short alert sounds (a new alarm, a lost and a restored connection):
// bundled WAV files played through the audio output.
//
// Main thread only, except the render callback, which runs on the audio
// system's thread and reads the playing sound under `mutex_`. Without an
// audio device the sounds are skipped (logged once); everything else works.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/AudioOutput.h"

class AlertSound {
  public:
    enum Sound { kAlarm, kConnectionFailed, kConnectionRestored };

    static AlertSound &shared();

    // Starts a sound (a sound already playing is cut off).
    void play(Sound sound);
    // Sounds started so far, by kind (whether or not a device played them).
    int playCount(Sound sound) const { return counts_[sound]; }

  private:
    AlertSound();
    static void render(uint8_t *buffer, std::size_t bytes, void *ref);
    bool openOutput();

    struct Clip {
        corvane::platform::PcmFormat format;
        QByteArray pcm;
    };
    Clip clips_[3];
    int counts_[3] = {0, 0, 0};
    std::unique_ptr<corvane::platform::AudioOutput> output_;
    bool outputFailed_ = false;  // logged once; no further attempts
    QTimer stopTimer_;           // stops the device once the sound has played
    // Guards `playing_` and `position_` between play() and the render
    // callback; lock order: innermost.
    std::mutex mutex_;
    QByteArray playing_;
    std::size_t position_ = 0;
};
