// `corvane play`: plays one media URL through the player interface for a
// while, prints the stream states as they come and a summary per stream,
// and can keep pictures (PNG) and the decoded sound (WAV) and print the
// reception statistics.
#pragma once

#include <iosfwd>
#include <string>

namespace corvane::cli {

struct PlayOptions {
    std::string url;
    double seconds = 10.0;  // how long to play once playing was asked for
    bool tcp = true;        // RTP interleaved in the RTSP connection
    bool fallback = true;   // a refused or silent transport is replaced by the other
    float speed = 1.0f;     // sent to the server when not 1
    std::string framesDir;  // every `every`-th picture as PNG, when set
    unsigned every = 25;
    std::string wavPath;       // decoded sound as received, when set
    unsigned jitterMs = 2000;  // jitter-buffer length
    // Print each reception-statistics report of the stream as it comes.
    // The player interface does not pass reports on, so the stream is then
    // played through the producer facade with a handler of our own.
    bool stats = false;
    // Archive spans and clips: their frame times lie in the past, so the
    // summary gives the lag behind the stream's own pace instead of the
    // delay from frame time to delivery.
    bool recorded = false;
};

// Exit status: 0 played, 4 the server could not be reached, 5 the server
// refused the stream or sent nothing usable, 6 an output file could not be
// written.
int runPlay(const PlayOptions &options, std::ostream &out, std::ostream &err);

}  // namespace corvane::cli
