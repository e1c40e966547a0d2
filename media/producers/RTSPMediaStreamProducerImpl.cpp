#include "producers/RTSPMediaStreamProducerImpl.h"

#include <locale.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "decode/AudioFrameConsumer.h"
#include "decode/VideoFrameConsumer.h"
#include "rtsp/MediaSession.h"
#include "rtsp/NetUtil.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/RtspUtil.h"

namespace corvane::media {

namespace {

// Creation of schedulers, environments and controllers is serialised
// process-wide for this producer kind.
std::mutex envMutex;

// Requests sent from calling threads do not wait for their answers (their
// failures are not reported anyway); the client records the outcome in its
// result message when the answer comes.
void ignoreAnswer(const rtsp::RTSPClient::Result &) {}

constexpr char kToolPrefix[] = "a=tool:Corvane streamer";
constexpr char kAuthorizationParam[] = "authorizationid=";

bool isAudioOrVideo(const rtsp::MediaSubsession &sub) {
    return std::strcmp(sub.mediumName(), "audio") == 0 || std::strcmp(sub.mediumName(), "video") == 0;
}

// Masks the value of every "authorizationid=" parameter in a text: the
// identifier grants access to the stream and must not reach logs or
// messages shown to the user.
std::string scrubAuthorization(std::string text) {
    size_t pos = 0;
    while ((pos = text.find(kAuthorizationParam, pos)) != std::string::npos) {
        size_t begin = pos + sizeof kAuthorizationParam - 1;
        size_t end = text.find_first_of("&\" \r\n\t", begin);
        if (end == std::string::npos) end = text.size();
        text.erase(begin, end - begin);
        pos = begin;
    }
    return text;
}

}  // namespace

RTSPMediaStreamProducerImpl::RTSPMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url,
                                                         unsigned cacheSize, unsigned streamTag,
                                                         bool streamUsingTCP, unsigned jitterBufferLen)
    : MediaStreamProducerImpl(handler, url, cacheSize, streamUsingTCP, streamTag, jitterBufferLen),
      overTcp_(streamUsingTCP) {
    archive_ = url.find("start") != std::string::npos;
    transcode_ = url.find("transcode") != std::string::npos;
    multicast_ = url.find("mcast=1") != std::string::npos;
    std::lock_guard<std::mutex> g(envMutex);
    scheduler_ = rtsp::TaskScheduler::createNew();
    env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler);
    // A server closing the connection must not kill the process on the next write.
    signal(SIGPIPE, SIG_IGN);
    controller_ = new MyAudioVideoPlaybackController(*env_, this, handler, cacheSize, jitterBufferLen);
}

RTSPMediaStreamProducerImpl::~RTSPMediaStreamProducerImpl() {
    // End actions of the jitter buffer use the subsession contexts and the
    // scheduler: none may run once these start to go.
    controller_->closePlayout();
    {
        MutexGuard g(producerLock_);
        if (!shutDown_) shutdown();
    }
    contexts_.clear();
    rtsp::Medium::close(controller_);
    controller_ = nullptr;
    env_.reset();
    scheduler_.reset();
}

void RTSPMediaStreamProducerImpl::shutdown() {
    shutDown_ = true;
    if (session_ != nullptr) {
        for (const auto &sub : session_->subsessions()) {
            auto *sink = static_cast<FrameConsumer *>(sub->sink);
            if (sink == nullptr) continue;
            controller_->removeSink(sink);
            rtsp::Medium::close(sink);
            sub->sink = nullptr;
        }
    }
    {
        MutexGuard r(requestLock_);
        if (client_ != nullptr && session_ != nullptr && !session_->sessionId.empty())
            // Written before the connection closes; nobody waits for the
            // answer of a session that is going away.
            client_->sendTeardownCommand(*session_, ignoreAnswer);
        rtsp::Medium::close(client_);
        client_ = nullptr;
        rtsp::Medium::close(session_);
        session_ = nullptr;
    }
    scheduler_->unscheduleDelayedTask(livenessTask_);
    scheduler_->unscheduleDelayedTask(udpSilenceTask_);
    udpSilenceTask_ = 0;
}

int RTSPMediaStreamProducerImpl::parseServerVersion(const std::string &sdp) {
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind(kToolPrefix, 0) != 0) continue;
        int major = 0, minor = 0, patch = 0;
        if (std::sscanf(line.c_str(), "a=tool:Corvane streamer v%d.%d.%d", &major, &minor, &patch) == 3)
            return major * 100 + minor * 10 + patch;
        return 0;
    }
    return 0;
}

std::vector<uint8_t> RTSPMediaStreamProducerImpl::joinParameterSets(const std::string &sprop) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::vector<uint8_t> joined;
    for (std::string_view piece : rtsp::split(sprop, ',')) {
        auto unit = rtsp::base64Decode(rtsp::trim(piece));
        if (!unit || unit->empty()) continue;
        if (unit->size() < 4 || std::memcmp(unit->data(), kStartCode, 4) != 0)
            joined.insert(joined.end(), kStartCode, kStartCode + 4);
        joined.insert(joined.end(), unit->begin(), unit->end());
    }
    if (joined.size() <= 4) return {};
    return std::vector<uint8_t>(joined.begin() + 4, joined.end());
}

std::string RTSPMediaStreamProducerImpl::urlForLog(const std::string &url) {
    return scrubAuthorization(url);
}

int64_t RTSPMediaStreamProducerImpl::nowMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RTSPMediaStreamProducerImpl::sinkAttached() const {
    return controller_ != nullptr && controller_->hasSink();
}

bool RTSPMediaStreamProducerImpl::waitForAnswers() const {
    // Over interleaved transport the answer arrives among the media that
    // the session thread reads; once PLAY has been answered we do not hold
    // the caller for it.
    return !overTcp_.load() || client_ == nullptr || !client_->playAnswered();
}

void RTSPMediaStreamProducerImpl::changeState(STREAM_STATE state, int code) {
    controller_->setState(state, code);
}

RTSPMediaStreamProducerImpl::SetupOutcome RTSPMediaStreamProducerImpl::setupStreams(bool tcp) {
    rtsp::UsageEnvironment &env = *env_;
    SetupOutcome out;
    for (const auto &sub : session_->subsessions()) {
        if (!isAudioOrVideo(*sub) || sub->rtpSource() == nullptr) continue;
        if (sub->clientPortNum() == 0) {
            std::fprintf(stderr, "!!! Port number was not set\n");
            continue;
        }
        rtsp::RTSPClient::Result r;
        if (client_->setupSubsession(*sub, tcp, &r)) {
            out.anySetUp = true;
            env << "Setup \"" << sub->mediumName() << "/" << sub->codecName() << "\"subsession (client ports "
                << static_cast<unsigned>(sub->clientPortNum()) << "-"
                << static_cast<unsigned>(sub->clientRtcpPortNum()) << ")" << (tcp ? " over TCP" : " over UDP")
                << "\n";
        } else {
            std::string why = scrubAuthorization(r.message);
            if (out.firstRefusal == 0) {
                out.firstRefusal = r.code;
                out.refusalText = why;
            }
            env << "Failed to setup \"" << sub->mediumName() << "/" << sub->codecName()
                << "\" subsession: " << why.c_str() << "\n";
        }
        if (stopRequested()) break;
    }
    return out;
}

// Ends the session when no stream could be set up; `why` is the server's
// refusal (no system call failed, so no errno text goes with it).
void RTSPMediaStreamProducerImpl::failSetup(const std::string &why) {
    char msg[1024];
    std::snprintf(msg, sizeof msg, "Setup Streams Failed: %s.", why.c_str());
    env_->setResultMsg(msg);
    changeState(STOPPED, kResultSessionFailed);
}

bool RTSPMediaStreamProducerImpl::startPlaying() {
    rtsp::UsageEnvironment &env = *env_;
    if (client_->playMediaSession(*session_, 0, -1, 1.0f)) {
        env << "Entering into loop to receive video stream\n";
        // A multicast group has no TCP form.
        if (fallback_ && !overTcp_.load() && !multicast_) {
            scheduler_->unscheduleDelayedTask(udpSilenceTask_);
            udpSilenceTask_ = scheduler_->scheduleDelayedTask(udpSilenceTimeout_us_, udpSilenceTask, this);
        }
        return true;
    }
    std::string why = scrubAuthorization(env.getResultMsg());
    env << "Failed to start playing session: " << why.c_str() << "\n";
    char msg[1024];
    std::snprintf(msg, sizeof msg, "Failed to start playing session: %s.", why.c_str());
    env.setResultMsg(msg);
    changeState(STOPPED, kResultSessionFailed);
    return false;
}

void RTSPMediaStreamProducerImpl::udpSilenceTask(void *clientData) {
    auto *self = static_cast<RTSPMediaStreamProducerImpl *>(clientData);
    self->udpSilenceTask_ = 0;
    if (self->stopRequested() || self->shutDown_ || self->client_ == nullptr || self->session_ == nullptr ||
        self->overTcp_.load())
        return;
    {
        // A paused archive sends nothing on purpose.
        MutexGuard r(self->requestLock_);
        if (self->serverPaused_) return;
    }
    // RTCP alone does not count: the media may be what a firewall drops.
    for (const auto &sub : self->session_->subsessions())
        if (sub->setUp && sub->rtpSource() != nullptr &&
            sub->rtpSource()->receptionStats().packetsReceived > 0)
            return;
    self->fallBackToTcp();
}

void RTSPMediaStreamProducerImpl::fallBackToTcp() {
    rtsp::UsageEnvironment &env = *env_;
    env << "No RTP over UDP within " << static_cast<unsigned>(udpSilenceTimeout_us_ / 1000)
        << " ms of PLAY; setting the streams up again interleaved over TCP\n";
    // The same receivers and consumers go on; only their transport changes.
    std::vector<rtsp::MediaSubsession *> streams;
    for (const auto &sub : session_->subsessions())
        if (sub->setUp && sub->sink != nullptr) streams.push_back(sub.get());
    switchingTransport_ = true;
    {
        MutexGuard r(requestLock_);
        client_->sendTeardownCommand(*session_, ignoreAnswer);
    }
    for (rtsp::MediaSubsession *sub : streams) {
        sub->setUp = false;
        sub->sessionId.clear();
    }
    bool any = false;
    std::string firstRefusal;
    for (rtsp::MediaSubsession *sub : streams) {
        rtsp::RTSPClient::Result r;
        if (client_->setupSubsession(*sub, true, &r)) {
            any = true;
        } else {
            std::string why = scrubAuthorization(r.message);
            if (firstRefusal.empty()) firstRefusal = why;
            env << "Failed to setup \"" << sub->mediumName() << "/" << sub->codecName()
                << "\" subsession over TCP: " << why.c_str() << "\n";
        }
        if (stopRequested()) break;
    }
    switchingTransport_ = false;
    if (stopRequested()) return;
    if (!any) {
        failSetup(firstRefusal);
        return;
    }
    overTcp_ = true;
    noteLiveness();
    startPlaying();
}

void RTSPMediaStreamProducerImpl::open() {
    gettimeofday(&sessionStart_, nullptr);
    stopTriggerId_ = scheduler_->createEventTrigger(stopTrigger);
    livenessTriggerId_ = scheduler_->createEventTrigger(livenessTrigger);
    playedOutTriggerId_ = scheduler_->createEventTrigger(playedOutTrigger);
    if (stopRequested()) return;
    rtsp::UsageEnvironment &env = *env_;

    client_ = rtsp::RTSPClient::createNew(env, url_.c_str(), 0, "QN_MediaPlayer", 0);
    if (client_ == nullptr) {
        env << "Failed to create "
            << "RTSP"
            << " client: " << env.getResultMsg() << "\n";
        changeState(STOPPED, 0);
        return;
    }
    changeState(OPENING, 0);

    std::string sdp;
    if (!client_->describe(sdp)) {
        if (stopRequested()) return;
        std::string why = scrubAuthorization(env.getResultMsg());
        env.setResultMsg(why.c_str());
        changeState(STOPPED, kResultSessionFailed);
        env << "Failed to get a SDP description from URL "
            << "\"" << urlForLog(url_).c_str() << "\": " << why.c_str() << "\n";
        return;
    }
    if (stopRequested()) return;

    serverVersion_ = parseServerVersion(sdp);
    env << "Got SDP description: " << scrubAuthorization(sdp).c_str() << "\n";
    session_ = rtsp::MediaSession::createNew(env, sdp.c_str());
    if (session_ == nullptr) {
        std::string why = std::string("Failed to create a MediaSession object from the SDP description: ") +
                          env.getResultMsg();
        env << why.c_str() << "\n";
        env.setResultMsg(why.c_str());
        changeState(STOPPED, kResultSessionFailed);
        return;
    }
    if (!session_->hasSubsessions()) {
        env << "This session has no media subsessions (i.e., \"m=\" lines)\n";
        env.setResultMsg("This session has no media subsessions (i.e., \"m=\" lines)");
        changeState(STOPPED, kResultSessionFailed);
        return;
    }

    // Receivers for the audio and video subsessions.
    bool anyReceiver = false;
    for (const auto &sub : session_->subsessions()) {
        if (!isAudioOrVideo(*sub)) continue;
        if (!sub->initiate(client_->localAddress(), client_->addressFamily())) {
            env << "Unable to create receiver for \"" << sub->mediumName() << "/" << sub->codecName()
                << "\" subsession: " << env.getResultMsg() << "\n";
            continue;
        }
        anyReceiver = true;
        env << "Created receiver for \"" << sub->mediumName() << "/" << sub->codecName()
            << "\" subsession: (client ports " << static_cast<unsigned>(sub->clientPortNum()) << "-"
            << static_cast<unsigned>(sub->clientRtcpPortNum()) << ")\n";
        rtsp::RTPSource *source = sub->rtpSource();
        if (source == nullptr) continue;
        // Bursts of high-rate video must not overflow the kernel's buffer.
        source->setPacketReorderingThresholdTime(kReorderingThreshold_us);
        int socket = source->socketNum();
        if (socket < 0) continue;
        unsigned wanted =
            std::strcmp(sub->mediumName(), "audio") == 0 ? kAudioReceiveBuffer : kVideoReceiveBuffer;
        unsigned before = rtsp::getReceiveBufferSize(env, socket);
        unsigned after = rtsp::increaseReceiveBufferTo(env, socket, wanted);
        env << "Changed socket receive buffer size for the \"" << sub->mediumName() << "/" << sub->codecName()
            << "\" subsession from " << before << " to " << after << " bytes\n";
    }
    if (!anyReceiver) {
        env.setResultMsg("Could not initialize session. No sink created");
        changeState(STOPPED, 0);
        return;
    }

    // SETUP each stream that has its receiver, over the configured
    // transport first; a server that refuses it (461) gets the other one.
    bool tcp = overTcp_.load();
    SetupOutcome setup = setupStreams(tcp);
    if (stopRequested()) return;
    if (!setup.anySetUp && fallback_ && setup.firstRefusal == 461) {
        env << "The server refuses RTP " << (tcp ? "interleaved over TCP" : "over UDP") << " ("
            << setup.refusalText.c_str() << "); setting the streams up "
            << (tcp ? "over UDP" : "interleaved over TCP") << "\n";
        SetupOutcome other = setupStreams(!tcp);
        if (stopRequested()) return;
        if (other.anySetUp) {
            tcp = !tcp;
            setup = other;
        }
    }
    if (!setup.anySetUp) {
        // The first refusal says why; no system call failed here.
        std::string why =
            setup.refusalText.empty() ? scrubAuthorization(env.getResultMsg()) : setup.refusalText;
        failSetup(why);
        return;
    }
    overTcp_ = tcp;

    // One consumer per stream, attached to the controller.
    bool attached = false;
    for (const auto &sub : session_->subsessions()) {
        if (!isAudioOrVideo(*sub) || sub->rtpSource() == nullptr || !sub->setUp) continue;
        auto *info = new StreamInfo();
        info->streamTag = streamTag_;
        info->codecName = sub->codecName();
        std::string config = sub->fmtp_config();
        if (!config.empty()) info->setConfigFromHex(config.c_str());
        FrameConsumer *consumer = nullptr;
        if (std::strcmp(sub->mediumName(), "audio") == 0) {
            info->mediaType = 0;
            info->sampleRate = sub->rtpTimestampFrequency();
            info->channels = sub->numChannels();
            info->bitsPerSample = (info->sampleRate == 8000 && info->channels == 1) ? 8 : 16;
            AudioFrameConsumer *audio =
                AudioFrameConsumer::createNew(env, controller_, sinkBufferSize_, decoderMode_, info);
            if (audio == nullptr) {
                env << env.getResultMsg() << "\n";
                break;
            }
            controller_->addSink(audio, AudioVideoPlaybackController::AUDIO_SINK);
            sub->sink = audio;
            consumer = audio;
        } else {
            info->mediaType = 1;
            VideoFrameConsumer *video = VideoFrameConsumer::createNew(
                env, controller_, sinkBufferSize_, decoderMode_, pixelFormat_, info, transcode_);
            controller_->addSink(video, AudioVideoPlaybackController::VIDEO_SINK);
            sub->sink = video;
            std::string sprop = sub->fmtp_spropparametersets();
            if (std::strcmp(sub->codecName(), "H264") == 0 && !sprop.empty() && !transcode_) {
                std::vector<uint8_t> sets = joinParameterSets(sprop);
                if (!sets.empty()) video->addExtraData(sets.data(), static_cast<unsigned>(sets.size()));
            }
            if (!video->init()) {
                env << env.getResultMsg() << "\n";
                controller_->removeSink(video);
                rtsp::Medium::close(video);
                sub->sink = nullptr;
                break;
            }
            consumer = video;
        }
        auto ctx = std::make_unique<SubsessionContext>(this, sub.get());
        consumer->startPlaying(*sub->rtpSource(), subsessionAfterPlaying, ctx.get());
        if (rtsp::RTCPInstance *rtcp = sub->rtcpInstance()) {
            rtcp->setByeHandler(subsessionByeHandler, ctx.get());
            rtcp->setSRHandler(senderReportHandler, this);
            rtcp->setAppHandler(appHandler, this);
        }
        contexts_.push_back(std::move(ctx));
        attached = true;
    }
    if (!attached) {
        env.setResultMsg("Could not initialize session. No sink created");
        changeState(STOPPED, kResultSessionFailed);
        return;
    }

    stepModeTriggerId_ = scheduler_->createEventTrigger(stepModeTrigger);
    playTriggerId_ = scheduler_->createEventTrigger(playTrigger);
    opened_ = true;
    changeState(OPENED, 0);
    if (stopRequested()) watch_ = 1;
    scheduler_->doEventLoop(&watch_);
}

void RTSPMediaStreamProducerImpl::play() {
    if (stopRequested()) return;
    if (sinkAttached() && playTriggerUsed_.load()) {
        resume();
        return;
    }
    if (controller_->state() != OPENED) return;
    // The first play starts the server; the trigger is then used up.
    rtsp::TaskScheduler::EventTriggerId id = playTriggerId_.exchange(0);
    if (id == 0) return;
    playTriggerUsed_ = true;
    scheduler_->triggerEvent(id, this);
}

void RTSPMediaStreamProducerImpl::playTrigger(void *clientData) {
    auto *self = static_cast<RTSPMediaStreamProducerImpl *>(clientData);
    if (self->client_ == nullptr || self->session_ == nullptr) return;
    self->noteLiveness();
    {
        MutexGuard r(self->requestLock_);
        self->serverPaused_ = false;
    }
    self->startPlaying();
}

void RTSPMediaStreamProducerImpl::resume() {
    MutexGuard g(producerLock_);
    if (shutDown_ || !sinkAttached()) return;
    controller_->setPaused(false);
    if (direction_.load() < 0) {
        if (controller_->playFromCache(-1)) changeState(IDLE, 0);
        return;
    }
    if (!controller_->playFromCache(1)) return;
    controller_->followLive = true;
    if (archive_) {
        controller_->serverPaused = false;
        MutexGuard r(requestLock_);
        serverPaused_ = false;
        if (client_ != nullptr && session_ != nullptr) {
            client_->sendPlayCommand(*session_, 0, -1, 1.0f, ignoreAnswer);
        }
    } else {
        changeState(PLAY_FROM_SERVER, 0);
    }
}

void RTSPMediaStreamProducerImpl::pause() {
    if (!sinkAttached()) return;
    if (archive_ && !stepMode_.load()) {
        controller_->serverPaused = true;
        bool sent = false;
        {
            MutexGuard r(requestLock_);
            if (!serverPaused_ && client_ != nullptr && session_ != nullptr) {
                serverPaused_ = true;
                // Over interleaved transport the answer comes among the media;
                // the session thread matches it.
                client_->sendPauseCommand(*session_, ignoreAnswer);
                sent = true;
            }
        }
        // Lets the session thread take in what the server sent up to the
        // pause before the caller goes on.
        if (sent && overTcp_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    controller_->followLive = false;
    controller_->setPaused(true);
}

void RTSPMediaStreamProducerImpl::setStepMode(bool on) {
    if (!sinkAttached()) return;
    if (archive_) {
        if (stepMode_.load() && !on) pause();
        if (on != stepMode_.load()) {
            stepMode_ = on;
            rtsp::TaskScheduler::EventTriggerId id = stepModeTriggerId_.load();
            if (id != 0) scheduler_->triggerEvent(id, this);
        }
    }
    stepMode_ = on;
}

STEP_RESULT RTSPMediaStreamProducerImpl::stepPicture(int direction, const timeval *from) {
    // A resume playing the cache holds the producer lock until a pause:
    // a step while playing answers at once instead of waiting for it.
    if (controller_ == nullptr || !controller_->paused.load()) return STEP_NOT_PAUSED;
    MutexGuard g(producerLock_);
    if (shutDown_ || !sinkAttached()) return STEP_NO_PICTURE;
    return controller_->stepPicture(direction, from);
}

void RTSPMediaStreamProducerImpl::stepModeTrigger(void *clientData) {
    auto *self = static_cast<RTSPMediaStreamProducerImpl *>(clientData);
    char value[16];
    std::snprintf(value, sizeof value, "%d", self->stepMode_.load() ? 1 : 0);
    self->sendParameter("stepMode", value);
}

void RTSPMediaStreamProducerImpl::setSpeed(float speed) {
    if (!sinkAttached()) return;
    controller_->speed = speed;
    // The server reads a C-locale number whatever the device's locale; the
    // switch is per thread so other threads keep their formatting.
    char value[64];
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
    std::snprintf(value, sizeof value, "%f", static_cast<double>(speed));
    if (c != static_cast<locale_t>(0)) {
        uselocale(previous);
        freelocale(c);
    }
    sendParameter("videoSpeed", value);
}

void RTSPMediaStreamProducerImpl::setJitterBufferLen(unsigned ms) {
    if (sinkAttached()) controller_->setJitterBufferLen(ms);
}

void RTSPMediaStreamProducerImpl::jumpToTimestamp(int seconds, bool tryCache) {
    if (!sinkAttached()) return;
    bool forward = controller_->direction.load() >= 1;
    if (archive_ && tryCache && forward) controller_->markJump();
    if (tryCache && controller_->jumpToTimestamp(seconds, archive_)) {
        if (controller_->followLive.load() && !controller_->paused.load()) {
            pause();
            changeState(IDLE, 0);
        }
        return;
    }
    // A live stream is never repositioned on the server.
    if (forward && archive_) {
        char value[32];
        std::snprintf(value, sizeof value, "%d", seconds);
        sendParameter("jump2timestamp", value);
    }
}

void RTSPMediaStreamProducerImpl::setBandwidth(int value) {
    char text[32];
    if (value == -1)
        std::snprintf(text, sizeof text, "full");
    else if (value == 0)
        std::snprintf(text, sizeof text, "auto");
    else
        std::snprintf(text, sizeof text, "%d", value);
    sendParameter("bandwidth", text);
}

void RTSPMediaStreamProducerImpl::sendParameter(const char *name, const char *value) {
    MutexGuard r(requestLock_);
    if (shutDown_ || client_ == nullptr || session_ == nullptr) return;
    if (scheduler_->isLoopThread() && waitForAnswers())
        client_->setMediaSessionParameter(*session_, name, value);
    else
        client_->sendSetParameterCommand(*session_, name, value, ignoreAnswer);
}

void RTSPMediaStreamProducerImpl::teardown() {
    if (stopRequested_.exchange(true)) return;
    if (sinkAttached()) {
        controller_->followLive = false;
        controller_->setPaused(true);
    }
    rtsp::TaskScheduler::EventTriggerId id = stopTriggerId_.load();
    if (id != 0) scheduler_->triggerEvent(id, this);
}

void RTSPMediaStreamProducerImpl::stopTrigger(void *clientData) {
    static_cast<RTSPMediaStreamProducerImpl *>(clientData)->watch_ = 1;
}

void RTSPMediaStreamProducerImpl::noteLiveness() {
    lastAlive_us_ = nowMicros();
    livenessArmed_ = true;
    if (scheduler_->isLoopThread()) {
        scheduleLivenessCheck();
        return;
    }
    // Every played frame notes liveness: while a check is pending it reads
    // the note itself, so the loop is woken only to start one.
    if (livenessPending_.load()) return;
    rtsp::TaskScheduler::EventTriggerId id = livenessTriggerId_.load();
    if (id != 0) scheduler_->triggerEvent(id, this);
}

void RTSPMediaStreamProducerImpl::livenessTrigger(void *clientData) {
    static_cast<RTSPMediaStreamProducerImpl *>(clientData)->scheduleLivenessCheck();
}

void RTSPMediaStreamProducerImpl::scheduleLivenessCheck() {
    // One pending task at a time: when it runs it measures the silence from
    // the last note and waits on for the rest if the server spoke since.
    if (livenessTask_ == 0 && !shutDown_) {
        livenessTask_ = scheduler_->scheduleDelayedTask(livenessTimeout_us_, livenessTask, this);
        livenessPending_ = true;
    }
}

void RTSPMediaStreamProducerImpl::livenessTask(void *clientData) {
    auto *self = static_cast<RTSPMediaStreamProducerImpl *>(clientData);
    self->livenessTask_ = 0;
    // Cleared before the note is read: a note made from now on either is
    // read below or wakes the loop for a new check.
    self->livenessPending_ = false;
    if (!self->livenessArmed_.load()) return;
    int64_t silent = self->nowMicros() - self->lastAlive_us_.load();
    if (silent < self->livenessTimeout_us_) {
        self->livenessTask_ =
            self->scheduler_->scheduleDelayedTask(self->livenessTimeout_us_ - silent, livenessTask, self);
        self->livenessPending_ = true;
        return;
    }
    // Not restarted by itself: the next sign of life arms it again.
    self->livenessArmed_ = false;
    rtsp::UsageEnvironment &env = *self->env_;
    env << "RTCP Timeout after " << static_cast<int>(self->livenessTimeout_us_ / 1000000) << " secs.\n";
    if (self->controller_->state() == IDLE && self->multicast_)
        self->changeState(STOPPED, kResultServerSilent);
    else
        self->changeState(IDLE, kResultServerSilent);
}

void RTSPMediaStreamProducerImpl::senderReportHandler(void *clientData) {
    static_cast<RTSPMediaStreamProducerImpl *>(clientData)->noteLiveness();
}

void RTSPMediaStreamProducerImpl::appHandler(void *clientData, uint8_t, const char *name, const uint8_t *,
                                             unsigned) {
    auto *self = static_cast<RTSPMediaStreamProducerImpl *>(clientData);
    if (name == nullptr) return;
    rtsp::UsageEnvironment &env = *self->env_;
    // The session stays open: the owner decides what an end means to it.
    if (std::strcmp(name, "EOS") == 0) {
        env << "End of stream\n";
        self->endOfMaterial();
    } else if (std::strcmp(name, "EOA") == 0) {
        env << "End of archive\n";
        self->endOfMaterial();
    } else if (std::strcmp(name, "MFC") == 0) {
        env << "Media format changed\n";
        self->changeState(IDLE, kResultFormatChanged);
    }
}

void RTSPMediaStreamProducerImpl::subsessionByeHandler(void *clientData) {
    auto *ctx = static_cast<SubsessionContext *>(clientData);
    RTSPMediaStreamProducerImpl *self = ctx->producer;
    timeval now{};
    gettimeofday(&now, nullptr);
    long secs = static_cast<long>(now.tv_sec - self->sessionStart_.tv_sec);
    *self->env_ << "Received RTCP \"BYE\" on \"" << ctx->subsession->mediumName() << "/"
                << ctx->subsession->codecName() << "\" subsession (after " << secs << " seconds)\n";
    // The answer to our own TEARDOWN of a session being moved to TCP.
    if (self->switchingTransport_) return;
    self->subsessionEnded(ctx->subsession);
}

void RTSPMediaStreamProducerImpl::subsessionAfterPlaying(void *clientData) {
    auto *ctx = static_cast<SubsessionContext *>(clientData);
    ctx->producer->subsessionEnded(ctx->subsession);
}

void RTSPMediaStreamProducerImpl::endOfMaterial() {
    // What the jitter buffer still holds is shown first; the decoders then
    // give up the pictures their threads hold back, and only then is the end
    // reported.
    AudioVideoPlaybackController *controller = controller_;
    controller->endOfMaterial(PlayoutBuffer::kAllMedia, [controller] {
        controller->drainSinks(PlayoutBuffer::kAllMedia);
        controller->setState(IDLE, kResultEndOfStream);
    });
}

void RTSPMediaStreamProducerImpl::subsessionEnded(rtsp::MediaSubsession *subsession) {
    SubsessionContext *ctx = nullptr;
    for (const auto &c : contexts_)
        if (c->subsession == subsession) ctx = c.get();
    auto *sink = static_cast<FrameConsumer *>(subsession->sink);
    if (sink != nullptr && ctx != nullptr) {
        // Its sink stays until the jitter buffer has played out what it
        // holds of this media and the decoder has given up its last pictures;
        // the session thread then closes it (closePlayedOut).
        if (ctx->ending) return;
        ctx->ending = true;
        int type = controller_->sinkType(sink);
        AudioVideoPlaybackController *controller = controller_;
        controller->endOfMaterial(type, [this, ctx, controller, type] {
            if (type != PlayoutBuffer::kAllMedia) controller->drainSinks(type);
            ctx->playedOut = true;
            if (scheduler_->isLoopThread()) {
                closePlayedOut();
                return;
            }
            rtsp::TaskScheduler::EventTriggerId id = playedOutTriggerId_.load();
            if (id != 0) scheduler_->triggerEvent(id, this);
        });
        return;
    }
    if (sink != nullptr) {
        controller_->drainSinks(controller_->sinkType(sink));
        controller_->removeSink(sink);
        rtsp::Medium::close(sink);
        subsession->sink = nullptr;
    }
    endIfNoSinkLeft();
}

void RTSPMediaStreamProducerImpl::playedOutTrigger(void *clientData) {
    static_cast<RTSPMediaStreamProducerImpl *>(clientData)->closePlayedOut();
}

void RTSPMediaStreamProducerImpl::closePlayedOut() {
    if (session_ == nullptr) return;  // shut down meanwhile: the sinks are gone
    for (const auto &ctx : contexts_) {
        auto *sink = static_cast<FrameConsumer *>(ctx->subsession->sink);
        if (!ctx->playedOut.load() || sink == nullptr) continue;
        controller_->removeSink(sink);
        rtsp::Medium::close(sink);
        ctx->subsession->sink = nullptr;
    }
    endIfNoSinkLeft();
}

void RTSPMediaStreamProducerImpl::endIfNoSinkLeft() {
    if (session_ != nullptr)
        for (const auto &sub : session_->subsessions())
            if (sub->sink != nullptr) return;
    if (watch_ != 0) return;
    // Every stream ended (the connection closed, the server said BYE): there
    // is no failure text to give, and what the environment holds is the
    // last answer's reason ("OK"), which would read as the cause.
    env_->setResultMsg("");
    changeState(STOPPED, 0);
    stopRequested_ = true;
    watch_ = 1;
}

}  // namespace corvane::media
