// One playing stream of the video screen: a handle of the player interface,
// its callbacks carried to the view on the main thread, and the stream's
// sound played through the audio output.
//
// Threads. The player's callbacks arrive on the engine's threads. A picture
// is handed to the view on the main thread while the decoding thread waits
// (the picture memory is valid only until the callback returns); a state
// change is handed over the same way, with the state and status copied, so
// that it is shown even when the wait is given up. A wait is given up, and
// the picture dropped, when the main thread calls into the player (pause,
// resume, seek, step, teardown): those calls may wait on engine locks that
// the waiting callback holds, so the main thread never waits for a callback
// that waits for it. Callbacks that arrive on the main thread itself (state
// changes caused by a call made there) reach the view directly.
//
// Lifetime. The view owns the player it started and may end it at any time
// with teardown() and delete. A stream that reaches STOPPED ends by itself:
// the player interface's handle is destroyed on the callback's thread, the
// view gets stateChanged (where it must drop its pointer), and the player
// object is deleted on the main thread right after that call. Calls made on
// a player whose handle is gone do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "player/qn_player.h"

namespace corvane::media::iphone {

// What one call into the view carries. The pointers are valid only during
// that call; the view copies what it keeps.
struct CallBackCommonParams {
    const qn_player_frame_t *frame = nullptr;
    const qn_player_cache_boundaries_t *bounds = nullptr;
    const int *state = nullptr;  // a QN_PLAYER_STREAM_STATE value
    const qn_player_result_status_t *status = nullptr;
    void reset() { *this = CallBackCommonParams{}; }
};

// The view as the media player sees it. Every function but
// audioOutputEnabled() is called on the main thread.
class MediaPlayerView {
  public:
    virtual ~MediaPlayerView() = default;
    // A decoded picture (params.frame, params.bounds).
    virtual void displayFrame(const CallBackCommonParams &params) = 0;
    // A stream state (params.state, params.status).
    virtual void stateChanged(const CallBackCommonParams &params) = 0;
    // The stream has sound that can be switched on.
    virtual void enableAudioIcon() = 0;
    // Whether sound is on; read by the audio output's thread for every
    // buffer, so it must be safe to call from any thread.
    virtual bool audioOutputEnabled() const = 0;
};

// "IDLE", "PLAY_FROM_SERVER", "PLAY_FROM_BUFFER", "STOPPED", "OPENING",
// "BUFFERING", "OPENED"; "UNKNOWN" for any other value.
const char *state_to_str(int state);

// Whether a media URL that came from the server may be played: it must
// start with "rtsp://", "rtsps://", "http://" or "https://" (schemes in
// lower case, as the engine reads them) and name something after it. A
// local file, an empty text or any other scheme is refused: clips are for
// the command line and tests, never for what a server hands out.
bool isServerMediaUrl(const std::string &url);

// Bytes of the sample FIFO between decoding and the audio output.
constexpr std::size_t kAudioFifoBytes = 0x20000;

class MediaPlayer {
  public:
    // Creates the player handle with the video screen's configuration
    // (interleaved TCP, decode 1, RGBA, 2 MB cache, 2000 ms jitter buffer,
    // the first key picture shown as it arrives while that buffer fills)
    // and registers the callbacks. `view` must outlive the player or call
    // teardown() before it goes. `pixelFormat` is the layout of the
    // pictures handed to the view: RGBA for the video screen; a view that
    // copies pictures into a display-ready image may ask for BGRA, which is
    // the byte order of a 32-bit RGB image on this machine.
    MediaPlayer(const std::string &url, MediaPlayerView *view,
                QN_PLAYER_PIXEL_FORMAT pixelFormat = QN_PLAYER_PIXEL_FORMAT_RGBA);
    virtual ~MediaPlayer();
    MediaPlayer(const MediaPlayer &) = delete;
    MediaPlayer &operator=(const MediaPlayer &) = delete;

    // Whether the stream's sound is played at all (default yes). Without it
    // no audio output is opened and enableAudioIcon() never comes, so many
    // players can show pictures side by side. Call before open().
    void setAudioWanted(bool wanted);

    // The player interface's calls on this handle; each returns what the
    // interface returns (1 for the void ones), 0 once the handle is gone.
    int open();
    int play();
    int pause();
    int resume(int direction);
    int moveToTimestamp(long seconds);
    int setStepMode(bool on);
    // qn_player_step(): while paused, exactly the picture after (1) or
    // before (-1) the one this player last handed to the view reaches the
    // view before this returns (on the main thread, as
    // a direct call). Returns a QN_PLAYER_STEP_ code (0 once the handle is
    // gone).
    int step(int direction);
    // Destroys the handle: no callback reaches the view afterwards.
    int teardown();

    // Opens the audio output for an audio stream; throws std::runtime_error
    // with the failing call's text.
    void initAudioOutput(const qn_player_stream_info_t *info);
    // Whether an audio output was opened for this stream.
    bool hasAudioOutput() const;
    // The size the view shows pictures at, in pixels: larger pictures are
    // delivered fitted into it (qn_player_set_output_size), from the next
    // picture on; 0 x 0 for the decoded size. Does not disturb a picture
    // waiting to be shown. 0 once the handle is gone.
    int setOutputSize(int width, int height);

    const std::string &url() const { return url_; }
    // Player objects alive in the process (a screen that closed must leave
    // none behind).
    static int instances();

    // Measurement hook for the benchmarks: called on the engine's decoding
    // thread with every decoded picture as it arrives, before the hand-over
    // to the main thread. Null (the default) calls nothing; set it before
    // any player starts.
    using PictureArrivalObserver = void (*)(const qn_player_frame_t *frame);
    static void setPictureArrivalObserver(PictureArrivalObserver observer);

    // Appends the first channel of interleaved PCM to `fifo` (at most
    // `capacity` bytes in all; what does not fit is dropped). Returns the
    // bytes appended.
    static std::size_t appendFirstChannel(std::string &fifo, std::size_t capacity, const uint8_t *pcm,
                                          std::size_t bytes, unsigned bitsPerSample, unsigned channels);
    // Fills `out` from the FIFO as the audio output's render callback does:
    // silence when the FIFO is empty; else as many bytes as the FIFO holds
    // (at most `size`), moved out when `enabled`, discarded and replaced by
    // silence when not; the rest of a buffer the FIFO cannot fill is
    // silence. Returns the bytes taken from the FIFO.
    static std::size_t renderFromFifo(std::string &fifo, uint8_t *out, std::size_t size, bool enabled);

    struct Shared;  // state shared with callbacks and posted calls

  private:
    std::string url_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::media::iphone
