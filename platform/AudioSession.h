// The process's audio session: the audio output subsystem initialised once,
// before any stream plays sound.
//
// Failing to get one (no sound device, no sound server) is not fatal: the
// caller logs message() and plays video without sound.
#pragma once

#include <string>

#include "platform/Status.h"

namespace corvane::platform {

class AudioSession {
  public:
    // Initialises the audio subsystem; safe to call more than once.
    static Status initialize();
    // True once initialize() has succeeded and an output device exists.
    static bool available();
    // The driver in use ("pulseaudio", "disk", ...), empty when unavailable.
    static std::string driver();
};

}  // namespace corvane::platform
