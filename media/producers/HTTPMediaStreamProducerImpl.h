// Producer for "http://" media URLs: requests a multipart motion-JPEG stream
// over HTTP/1.0, cuts it into JPEG pictures, stamps each with the in-band
// frame header (arrival time) and feeds them to a video stage. The URL says
// where the stream is: without a port it is port 80, in plain HTTP, whatever
// server it names (only requests the client builds itself follow the
// logged-in server's port and TLS setting).
//
// Threads: play() runs on the owner's thread for the stream's whole life
// and plays every picture on that thread (no jitter buffer, no cache).
// teardown() comes from another thread and only sets a flag that the
// receive loop reads between pictures, so a stream ends after the picture
// it is reading; a blocked read ends at the latest with the socket's
// receive limit. No lock is needed beyond the atomics below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/MediaStreamProducerImpl.h"
#include "media/NetIO.h"
#include "playout/AudioVideoPlaybackController.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "rtsp/TaskScheduler.h"

namespace corvane::media {

class VideoFrameConsumer;

// Bytes a picture needs after its end for the appended header comment.
constexpr size_t kJpegHeaderRoom = 76;

// Reads the next picture of a multipart motion-JPEG stream into buf (size
// bytes). Returns its length, or -1 with the reason written to the error
// stream. A part that announces its length yields exactly that many bytes;
// without a usable length the picture ends at the first FF D9 after its
// first 625 bytes.
int readMjpegPicture(ByteSource &in, uint8_t *buf, size_t size);

// The GET request for a motion-JPEG URL, with Basic authorisation when the
// URL carries user information. Empty when the URL cannot be requested
// safely (line breaks in it). A URL without a port goes to port 80.
struct MjpegRequest {
    std::string host;
    int port = 80;
    std::string request;
};
MjpegRequest buildMjpegRequest(const std::string &url);

class HTTPMediaStreamProducerImpl : public MediaStreamProducerImpl {
  public:
    static constexpr size_t kReceiveBufferBytes = 65536;
    static constexpr unsigned kSinkBufferBytes = 1000000;
    static constexpr int kStatusLineBytes = 2048;

    HTTPMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize,
                                unsigned streamTag);
    ~HTTPMediaStreamProducerImpl() override;

    void open() override;
    void play() override;
    void pause() override {}
    void teardown() override { teardown_.store(true); }
    void setPlayDirection(int) override {}
    void setStepMode(bool) override {}
    void setSpeed(float) override {}
    void setJitterBufferLen(unsigned) override {}
    void jumpToTimestamp(int, bool) override {}
    void moveToTimestamp(long seconds) override { jumpToTimestamp(static_cast<int>(seconds), true); }
    void changeState(STREAM_STATE state, int code) override;
    bool isPlayingArchive() const override { return false; }
    bool isStepMode() const override { return false; }

    AudioVideoPlaybackController *controller() const { return controller_; }
    // Clock that stamps the pictures; the system clock unless a test sets one.
    void setWallClock(std::shared_ptr<Clock> clock) { wallClock_ = std::move(clock); }

  private:
    void fail(const std::string &message);
    void receive(StreamReader &in);

    std::unique_ptr<rtsp::TaskScheduler> scheduler_;
    std::unique_ptr<AdaptiveUsageEnvironment> env_;
    AudioVideoPlaybackController *controller_ = nullptr;
    std::shared_ptr<Clock> wallClock_;
    std::atomic<bool> teardown_{false};
    std::mutex stateMutex_;
    STREAM_STATE lastState_ = IDLE;
    int lastCode_ = 0;
};

}  // namespace corvane::media
