#include "platform/AudioSession.h"

#include <mutex>

#if CORVANE_HAVE_SDL2
#include <SDL.h>
#endif

namespace corvane::platform {
namespace {
// Guards the one initialisation and its outcome.
std::mutex sessionMutex;
bool initialized = false;
Status outcome;
}  // namespace

Status AudioSession::initialize() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (initialized) return outcome;
    initialized = true;
#if CORVANE_HAVE_SDL2
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        outcome = {Errc::io, std::string("no audio output: ") + SDL_GetError()};
    } else if (SDL_GetNumAudioDevices(0) == 0 && SDL_strcmp(SDL_GetCurrentAudioDriver(), "disk") != 0 &&
               SDL_strcmp(SDL_GetCurrentAudioDriver(), "dummy") != 0) {
        // Drivers that cannot list devices report 0 or -1; only an explicit
        // 0 from a real driver means there is nothing to play on.
        outcome = {Errc::io,
                   std::string("no audio output device (driver ") + SDL_GetCurrentAudioDriver() + ")"};
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
#else
    outcome = {Errc::io, "no audio output: built without SDL2"};
#endif
    return outcome;
}

bool AudioSession::available() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return initialized && outcome.ok();
}

std::string AudioSession::driver() {
#if CORVANE_HAVE_SDL2
    if (!available()) return {};
    const char *name = SDL_GetCurrentAudioDriver();
    return name != nullptr ? name : "";
#else
    return {};
#endif
}

}  // namespace corvane::platform
