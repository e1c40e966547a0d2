// One camera timeline: renders and encodes pictures and sound and hands
// the RTP payloads to its subscribers. Live timelines follow the clock and
// are shared by every live session of the camera; an archive timeline
// belongs to one session and moves by its speed, jumps and pauses.
#pragma once

#include "RtspServerImpl.h"

namespace corvane::sim {

// Runs one timeline on two timers that re-arm themselves. subscribe() adds a session and calls
// start(), which sets both deadlines to now; then videoTick() and audioTick() each advance their
// own deadline, make the media due at that moment, hand it to deliver() and schedule the next wait
// while running is set. Archive sound takes its time from the last picture's tick. A shared_ptr
// must own the object before start(), because the timer handlers hold weak references to it.
struct Impl::Source : std::enable_shared_from_this<Impl::Source> {
    Source(Impl &server, const StreamTarget &target, bool archive)
        : server(server),
          object(target.object),
          archive(archive),
          videoTimer(server.io_),
          audioTimer(server.io_) {
        grantWidth = target.grant.width;
        grantHeight = target.grant.height;
        profile = server.profileFor(target);
        if (target.audio) audioProfile = *target.audio;
        startUs = target.grant.startSeconds * 1000000;
        endUs = target.grant.endSeconds * 1000000;
        positionUs = startUs;
        openEncoders();
    }

    // Needs profile and audioProfile set first. A fresh encoder has no earlier picture to refer
    // to, hence the forced key picture. If the audio encoder throws, the video encoder has already
    // been replaced.
    void openEncoders() {
        video = std::make_unique<rtsp::VideoEncoder>(profile);
        videoFormat = server.videoFormat(profile);
        if (audioProfile)
            audio = std::make_unique<rtsp::AudioEncoder>(audioProfile->audioCodec, audioProfile->audioRate,
                                                         audioProfile->audioChannels);
        forceKey = true;
    }

    // A newcomer cannot decode from the middle of a picture group, so the next picture is forced
    // to be a key picture, for the other subscribers too. start() does nothing on a running
    // timeline.
    void subscribe(const std::shared_ptr<Session> &session) {
        subscribers.push_back(session);
        forceKey = true;
        start();
    }

    void unsubscribe(const Session *session) {
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                         [session](const std::weak_ptr<Session> &weak) {
                                             auto locked = weak.lock();
                                             return !locked || locked.get() == session;
                                         }),
                          subscribers.end());
    }

    // Both deadlines restart at now, so time spent stopped is not caught up. The last-picture pair
    // gets a value here because audio may tick before the first picture; old audio marks go
    // because they carry times from before the stop.
    void start() {
        if (running) return;
        running = true;
        const auto now = Clock::now();
        nextVideo = now;
        nextAudio = now;
        lastVideoTick = now;
        lastVideoMediaUs = archive ? positionUs : wallTimeOf(now);
        audioSamples.clear();
        scheduleVideo();
        if (audio) scheduleAudio();
    }

    // Cancelling ends pending waits with an error, but a handler already queued with success still
    // runs; the cleared running flag makes it return. The position is kept, so start() resumes
    // there.
    void stop() {
        running = false;
        videoTimer.cancel();
        audioTimer.cancel();
    }

    std::chrono::microseconds frameInterval() const {
        // Truncated to whole microseconds: 25 frames a second give 40000, 30 give 33333. The frame
        // rate must not be zero.
        return std::chrono::microseconds(static_cast<int64_t>(1e6 / profile.frameRate));
    }

    void scheduleVideo() {
        videoTimer.expires_at(nextVideo);
        videoTimer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self || !self->running) return;
            self->videoTick();
        });
    }

    void scheduleAudio() {
        audioTimer.expires_at(nextAudio);
        audioTimer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self || !self->running) return;
            self->audioTick();
        });
    }

    // The wall-clock time of a tick, so that live frame times and RTP
    // timestamps (both taken from the tick's schedule) advance alike.
    static int64_t wallTimeOf(Clock::time_point tick) {
        // Takes the tick's lateness off the present time: a tick handled 3 ms late still gets the
        // time it was scheduled for.
        return unixNowUs() -
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tick).count();
    }

    std::optional<rtsp::TimeHeader> headerAt(int64_t timeUs) const {
        if (server.versionLine_.empty()) return std::nullopt;
        rtsp::TimeHeader header;
        header.timeUs = timeUs;
        header.objects = profile.objectMetadata;
        return header;
    }

    void videoTick() {
        const auto captured = nextVideo;
        // Stepping from the deadline, not from the present time, keeps small delays from adding
        // up. At 25 frames a second the skip below starts once the next deadline is more than 160
        // ms past.
        nextVideo += frameInterval();
        // A thread that fell far behind skips frames instead of bursting.
        if (Clock::now() - nextVideo > 4 * frameInterval()) nextVideo = Clock::now() + frameInterval();
        if (archive && (positionUs > endUs || positionUs < startUs)) {
            // The recorded span is over: announce it once and hold until a
            // jump moves the position back into the span.
            ended = true;
            stop();
            deliverApp("EOA");
            return;
        }
        const int64_t mediaUs = archive ? positionUs : wallTimeOf(captured);
        SceneInfo info;
        info.camera = static_cast<uint16_t>(object.cameraNumber);
        info.timeMs = mediaUs / 1000;
        if (object.ptz) info.ptz = server.ptzAt(object.obj, info.timeMs);
        Frame frame;
        try {
            const YuvPicture picture = renderScene(profile.width, profile.height, info, object.name());
            const rtsp::EncodedPicture encoded = video->encode(picture, forceKey);
            // The request stays open until the encoder gives bytes, so a picture that yields
            // nothing, or a throw, does not lose the key picture.
            forceKey = forceKey && encoded.bytes.empty();
            frame.key = encoded.key;
            const auto header = headerAt(mediaUs);
            if (encoded.bytes.empty()) {
                // Nothing came out for this picture.
            } else if (profile.codec == "h264") {
                frame.payloads = rtsp::packetizeH264(encoded.bytes, header);
            } else if (profile.codec == "mpeg4") {
                frame.payloads = rtsp::packetizeMpeg4(encoded.bytes, header);
            } else if (profile.codec == "mpeg2video") {
                frame.payloads = rtsp::packetizeMpeg2(encoded.bytes, header);
            } else if (auto jpeg = rtsp::packetizeJpeg(encoded.bytes, header)) {
                frame.payloads = std::move(*jpeg);
            }
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: camera " << object.obj << ": " << error.what() << "\n";
        }
        lastVideoTick = captured;
        lastVideoMediaUs = mediaUs;
        // Advances after mediaUs was taken, by one frame interval times the speed: at 25 frames a
        // second and speed 2, each picture lies 80000 us after the last.
        if (archive) positionUs += static_cast<int64_t>(std::llround(frameInterval().count() * speed));
        if (!frame.payloads.empty()) {
            frame.video = true;
            frame.payloadType = videoFormat.payloadType;
            frame.clock = videoFormat.clock;
            frame.captured = captured;
            frame.mediaUs = mediaUs;
            deliver(frame);
        }
        if (running) scheduleVideo();
    }

    void audioTick() {
        const auto captured = nextAudio;
        const auto interval =
            std::chrono::microseconds(static_cast<int64_t>(1e6 * audio->frameSamples() / audio->rate()));
        nextAudio += interval;
        if (Clock::now() - nextAudio > 4 * interval) nextAudio = Clock::now() + interval;
        // Audio follows the timeline only at normal speed; receivers drop it
        // at other speeds anyway.
        const bool audible = !archive || speed == 1.0;
        // Archive sound continues the time of the last picture.
        const int64_t sinceVideoUs = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(captured - lastVideoTick).count());
        const int64_t mediaUs = archive ? lastVideoMediaUs + sinceVideoUs : wallTimeOf(captured);
        std::vector<rtsp::EncodedAudio> units;
        try {
            const int64_t first = audioNextSample;
            // The encoder is fed even when the sound will not be heard, so its sample count goes
            // on. A unit may come out on a later tick than its samples went in, so each tick
            // leaves a mark with its first sample, time and audibility.
            units = audio->encodeNext();
            audioNextSample += audio->frameSamples();
            audioSamples.push_back({first, mediaUs, captured, audible});
            while (audioSamples.size() > 8) audioSamples.pop_front();
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: audio of camera " << object.obj << ": " << error.what() << "\n";
        }
        for (const auto &unit : units) {
            auto it = std::find_if(audioSamples.begin(), audioSamples.end(), [&](const AudioMark &mark) {
                return mark.firstSample == unit.firstSample;
            });
            // A unit without a mark has no known time and is dropped. Audibility is that of the
            // tick that fed the samples, not of the present speed.
            if (it == audioSamples.end() || !it->audible) continue;
            Frame frame;
            frame.video = false;
            frame.key = true;
            frame.payloadType = audio->aac() ? kAacPayloadType : 0;
            frame.clock = audio->rate();
            frame.captured = it->captured;
            if (audio->aac()) {
                frame.payloads.push_back(rtsp::packetizeAac(unit.bytes, headerAt(it->mediaUs)));
            } else {
                frame.payloads.push_back(unit.bytes);
            }
            deliver(frame);
        }
        if (running) scheduleAudio();
    }

    void deliver(const Frame &frame);
    void deliverApp(const char *name);

    // Moves an archive timeline; a timeline that had ended plays on.
    void jump(int64_t us) {
        // The clamp puts the position where videoTick() accepts it. In a span from 100 s to 160 s,
        // a jump to 200 s lands on 160 s, which still gives one picture before a forward timeline
        // ends.
        positionUs = std::clamp(us, startUs, endUs);
        forceKey = true;
        if (ended) {
            ended = false;
            // A paused timeline that had ended stays stopped at its new position until start() is
            // called.
            if (!subscribers.empty() && wantsRunning) start();
        }
    }

    void changeFormat(const MediaProfile &format) {
        const MediaProfile previous = profile;
        const MediaProfile next = sizedProfile(format, grantWidth, grantHeight);
        profile = next;
        try {
            openEncoders();
        } catch (const std::exception &error) {
            std::cerr << "corvane-sim: camera " << object.obj << " keeps its format: " << error.what()
                      << "\n";
            // The video encoder may have been replaced before the audio one failed, so both are
            // rebuilt from the old profile. A throw from this second attempt reaches the caller.
            profile = previous;
            openEncoders();
            return;
        }
        deliverApp("MFC");
    }

    struct AudioMark {
        int64_t firstSample;
        int64_t mediaUs;
        Clock::time_point captured;
        bool audible;
    };

    Impl &server;
    ScenarioObject object;
    unsigned grantWidth = 0, grantHeight = 0;  // the size the grant asked for, 0: the camera's
    MediaProfile profile;
    std::optional<MediaProfile> audioProfile;
    TrackFormat videoFormat;
    bool archive = false;
    int64_t startUs = 0, endUs = 0, positionUs = 0;
    double speed = 1.0;
    bool running = false;
    bool wantsRunning = false;  // archive: the session is playing (not paused)
    // Set when the position left the span, which tells that stop from a pause; jump() clears it.
    bool ended = false;
    bool forceKey = true;
    std::unique_ptr<rtsp::VideoEncoder> video;
    std::unique_ptr<rtsp::AudioEncoder> audio;
    int64_t audioNextSample = 0;
    std::deque<AudioMark> audioSamples;
    asio::steady_timer videoTimer, audioTimer;
    Clock::time_point nextVideo, nextAudio;
    Clock::time_point lastVideoTick;
    int64_t lastVideoMediaUs = 0;
    std::vector<std::weak_ptr<Session>> subscribers;
};

}  // namespace corvane::sim
