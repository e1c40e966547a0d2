// The producer for "rtsp://" media URLs: describes and sets up the session,
// attaches one frame consumer per audio or video subsession to its playback
// controller, and runs the session's event loop inside open() until the
// session ends. On top of plain RTSP it speaks the server's extensions: the
// streamer's version line, SET_PARAMETER "videoSpeed", "jump2timestamp",
// "stepMode" and "bandwidth", and the RTCP APP packets "EOS", "EOA", "MFC".
//
// Threads. The session thread is the one inside open(): it owns the RTSP
// client, the media session, the sinks, the RTCP callbacks and every task
// of the scheduler. Calling threads reach it through event triggers (play,
// step mode, liveness, stop); PLAY (on resume), PAUSE and SET_PARAMETER are
// sent directly from calling threads under the request lock while the
// session thread keeps reading. resume() holds the producer lock for its
// whole run (it plays the cache on the caller's thread); destruction takes
// the same lock, so it waits for a running resume.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/MediaStreamProducerImpl.h"
#include "playout/MyAudioVideoPlaybackController.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "rtsp/TaskScheduler.h"
#include "support/Mutex.h"

namespace corvane::rtsp {
class MediaSession;
class MediaSubsession;
class RTSPClient;
}  // namespace corvane::rtsp

namespace corvane::media {

class FrameConsumer;

class RTSPMediaStreamProducerImpl : public MediaStreamProducerImpl {
  public:
    RTSPMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url, unsigned cacheSize,
                                unsigned streamTag, bool streamUsingTCP, unsigned jitterBufferLen);
    ~RTSPMediaStreamProducerImpl() override;

    void open() override;
    void play() override;
    void pause() override;
    void teardown() override;
    void setPlayDirection(int direction) override { direction_ = direction; }
    void setStepMode(bool on) override;
    // Under the producer lock, like resume(): the controller stays while it runs.
    STEP_RESULT stepPicture(int direction, const timeval *from) override;
    void setSpeed(float speed) override;
    void setJitterBufferLen(unsigned ms) override;
    void jumpToTimestamp(int seconds, bool tryCache) override;
    void moveToTimestamp(long seconds) override { jumpToTimestamp(static_cast<int>(seconds), true); }
    void changeState(STREAM_STATE state, int code) override;
    bool isPlayingArchive() const override { return archive_; }
    bool isStepMode() const override { return stepMode_.load(); }
    void noteLiveness() override;
    void setTransportFallback(bool on) override { fallback_ = on; }
    void setFirstPictureAtOnce(bool on) override { controller_->firstPictureAtOnce = on; }

    // Plays on after a pause: the cache first, then from the server.
    void resume();
    void stop() { teardown(); }
    // -1 "full", 0 "auto", else the number.
    void setBandwidth(int value);

    // How long the server may stay silent before the stream is reported
    // idle (10 s). Tests shorten it; set before open().
    void setLivenessTimeout_us(int64_t us) { livenessTimeout_us_ = us; }
    // How long a session over UDP may bring no RTP packet on any track
    // after PLAY before it is set up again interleaved over TCP (5 s).
    // Set before open().
    void setUdpSilenceTimeout_us(int64_t us) { udpSilenceTimeout_us_ = us; }
    // The transport in use: the configured one, or the other after a fallback.
    bool streamingOverTcp() const { return overTcp_.load(); }

    MyAudioVideoPlaybackController *controller() const { return controller_; }
    bool isTranscoding() const { return transcode_; }

    // Parses "a=tool:Corvane streamer vX.Y.Z" from a session description:
    // X*100 + Y*10 + Z, or 0 without such a line.
    static int parseServerVersion(const std::string &sdp);
    // The H.264 parameter sets of "sprop-parameter-sets" joined, each after
    // a 00 00 00 01 start code unless it has one, without the first start
    // code. Empty when nothing decodes.
    static std::vector<uint8_t> joinParameterSets(const std::string &sprop);
    // The URL with the value of its "authorizationid" parameter removed, for
    // logs: the identifier grants access to the stream.
    static std::string urlForLog(const std::string &url);

    static constexpr unsigned kSinkBufferSize = 1000000;
    static constexpr unsigned kVideoReceiveBuffer = 2000000;
    static constexpr unsigned kAudioReceiveBuffer = 100000;
    static constexpr unsigned kReorderingThreshold_us = 30000;
    static constexpr int64_t kLivenessTimeout_us = 10000000;
    static constexpr int64_t kUdpSilenceTimeout_us = 5000000;

  private:
    struct SubsessionContext {
        SubsessionContext(RTSPMediaStreamProducerImpl *p, rtsp::MediaSubsession *s)
            : producer(p), subsession(s) {}
        RTSPMediaStreamProducerImpl *producer;
        rtsp::MediaSubsession *subsession;
        bool ending = false;                 // session thread: its end waits for the playout
        std::atomic<bool> playedOut{false};  // set where the playout finished, read on the session thread
    };

    // The outcome of setting up every stream over one transport.
    struct SetupOutcome {
        bool anySetUp = false;
        int firstRefusal = 0;     // the first failed SETUP's status (or local error); 0 when none failed
        std::string refusalText;  // and its text, as the RTSP client words it
    };
    SetupOutcome setupStreams(bool tcp);
    // After PLAY over UDP: no RTP on any track within the bound sets the
    // session up again over TCP.
    static void udpSilenceTask(void *clientData);
    void fallBackToTcp();
    // Sends PLAY for the whole session; false (state STOPPED) on failure.
    bool startPlaying();
    void failSetup(const std::string &why);

    bool sinkAttached() const;
    bool stopRequested() const { return stopRequested_.load(); }
    // Sends one SET_PARAMETER under the request lock.
    void sendParameter(const char *name, const char *value);
    // Closes every sink, tears the session down and closes client and
    // session. Session thread or destructor.
    void shutdown();
    // Waits for answers only where they cannot be lost among interleaved
    // data that the session thread reads.
    bool waitForAnswers() const;

    static void playTrigger(void *clientData);
    static void stepModeTrigger(void *clientData);
    static void stopTrigger(void *clientData);
    static void livenessTrigger(void *clientData);
    static void livenessTask(void *clientData);
    static void subsessionByeHandler(void *clientData);
    static void subsessionAfterPlaying(void *clientData);
    static void senderReportHandler(void *clientData);
    static void appHandler(void *clientData, uint8_t subtype, const char *name, const uint8_t *data,
                           unsigned size);
    // A subsession's end (BYE, or its source closed): once what the jitter
    // buffer holds of its media has played out and its decoder is drained,
    // its sink is closed; the last one ends the session with STOPPED.
    void subsessionEnded(rtsp::MediaSubsession *subsession);
    static void playedOutTrigger(void *clientData);
    void closePlayedOut();   // session thread
    void endIfNoSinkLeft();  // session thread
    // End of the stream or archive (APP "EOS"/"EOA"): the jitter buffer plays
    // out, the decoders are drained, then IDLE 10001 is reported.
    void endOfMaterial();
    void scheduleLivenessCheck();
    int64_t nowMicros() const;

    std::unique_ptr<rtsp::TaskScheduler> scheduler_;
    std::unique_ptr<AdaptiveUsageEnvironment> env_;
    volatile char watch_ = 0;  // session thread only; others go through stopRequested_
    std::atomic<bool> stopRequested_{false};
    bool shutDown_ = false;
    bool serverPaused_ = false;  // under the request lock
    Mutex producerLock_;
    MyAudioVideoPlaybackController *controller_ = nullptr;
    unsigned sinkBufferSize_ = kSinkBufferSize;
    rtsp::RTSPClient *client_ = nullptr;
    rtsp::MediaSession *session_ = nullptr;
    timeval sessionStart_{};
    std::atomic<bool> stepMode_{false};
    bool archive_ = false;
    bool transcode_ = false;
    bool multicast_ = false;
    std::vector<std::unique_ptr<SubsessionContext>> contexts_;
    std::atomic<int> direction_{1};
    Mutex requestLock_;

    bool fallback_ = true;  // set before open()
    // The transport in use; written on the session thread, read anywhere.
    std::atomic<bool> overTcp_{false};

    // Session thread only.
    rtsp::TaskScheduler::TaskToken livenessTask_ = 0;
    rtsp::TaskScheduler::TaskToken udpSilenceTask_ = 0;
    bool switchingTransport_ = false;  // between the TEARDOWN and the new SETUPs
    int64_t udpSilenceTimeout_us_ = kUdpSilenceTimeout_us;
    int64_t livenessTimeout_us_ = kLivenessTimeout_us;
    // Any thread: when liveness was last noted, and whether the watch runs.
    std::atomic<int64_t> lastAlive_us_{0};
    std::atomic<bool> livenessArmed_{false};
    // Written on the session thread: a liveness check is scheduled.
    std::atomic<bool> livenessPending_{false};

    std::atomic<rtsp::TaskScheduler::EventTriggerId> playTriggerId_{0};
    std::atomic<rtsp::TaskScheduler::EventTriggerId> stepModeTriggerId_{0};
    std::atomic<rtsp::TaskScheduler::EventTriggerId> stopTriggerId_{0};
    std::atomic<rtsp::TaskScheduler::EventTriggerId> livenessTriggerId_{0};
    std::atomic<rtsp::TaskScheduler::EventTriggerId> playedOutTriggerId_{0};
    std::atomic<bool> playTriggerUsed_{false};
    std::atomic<bool> opened_{false};
};

}  // namespace corvane::media
