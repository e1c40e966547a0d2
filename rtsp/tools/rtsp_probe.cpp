// rtsp-probe: describes, sets up and plays an RTSP URL for a while and prints
// what arrived per stream. For operators checking a camera or server, and
// the library's own end-to-end check.
//
//   rtsp-probe [--tcp] [--seconds N] [--user NAME] URL
//
// A password for --user is read from the environment variable
// CORVANE_RTSP_PASSWORD so that it never shows in the process list.
// Exit status: 0 when every stream delivered at least one frame, 1 when some
// did not, 2 when the session could not be set up.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/MediaSession.h"
#include "rtsp/MediaSink.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

using namespace corvane::rtsp;

namespace {

// Counts frames without keeping them: each frame overwrites the previous one in buffer_. main
// reads the public counters directly once the event loop has ended.
class CountingSink : public MediaSink {
  public:
    explicit CountingSink(UsageEnvironment &env) : MediaSink(env, "CountingSink") {
        buffer_.resize(4 * 1024 * 1024);
    }
    // bytes includes what did not fit into the buffer, while truncated counts the frames this
    // happened to, not their bytes.
    uint64_t frames = 0, bytes = 0, truncated = 0;
    // Both stay zero until a frame arrives, so a silent stream is reported with 0.000000 for each.
    timeval first{}, last{};
    bool ended = false;

  protected:
    // Requests a single frame. afterGettingFrame calls this again after counting, and that pair
    // forms the receive loop.
    bool continuePlaying() override {
        if (fSource == nullptr) return false;
        fSource->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), afterGettingFrame, this,
                              onSourceClosure, this);
        return true;
    }

  private:
    // Static because the source takes a plain function pointer; p is the sink passed to
    // getNextFrame. A frame with size 4194304 and trunc 100 adds 4194404 to bytes and 1 to
    // truncated.
    static void afterGettingFrame(void *p, unsigned size, unsigned trunc, timeval pts, unsigned) {
        auto *s = static_cast<CountingSink *>(p);
        if (s->frames == 0) s->first = pts;
        s->last = pts;
        ++s->frames;
        s->bytes += size + trunc;
        if (trunc > 0) ++s->truncated;
        s->continuePlaying();
    }
    std::vector<uint8_t> buffer_;
};

void usage() {
    std::fprintf(stderr, "usage: rtsp-probe [--tcp] [--seconds N] [--user NAME] URL\n");
}

}  // namespace

int main(int argc, char **argv) {
    bool tcp = false;
    double seconds = 5;
    std::string url, user;
    // An option missing its value, such as a final "--seconds", matches no earlier branch and ends
    // in the usage text with status 2, as does a second URL.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tcp")
            tcp = true;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--user" && i + 1 < argc)
            user = argv[++i];
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (url.empty() && a.rfind("--", 0) != 0)
            url = a;
        else {
            usage();
            return 2;
        }
    }
    if (url.empty() || seconds <= 0) {
        usage();
        return 2;
    }
    auto scheduler = TaskScheduler::createNew();
    UsageEnvironment env(*scheduler);
    // The locals from here on rely on reverse destruction: the sinks go first, then the session,
    // the client, the environment and the scheduler. Keep the declarations in this order, since
    // the later objects use the earlier ones.
    std::unique_ptr<RTSPClient, void (*)(RTSPClient *)> client(
        RTSPClient::createNew(env, url.c_str(), 0, "QN_MediaPlayer"),
        [](RTSPClient *c) { Medium::close(c); });
    if (!client) {
        std::fprintf(stderr, "cannot create RTSP client: %s\n", env.getResultMsg());
        return 2;
    }
    // Credentials are set before DESCRIBE, the first request made here. An unset variable counts
    // as an empty password.
    if (!user.empty()) {
        const char *pw = std::getenv("CORVANE_RTSP_PASSWORD");
        client->setCredentials(user, pw != nullptr ? pw : "");
    }
    std::string sdp;
    if (!client->describe(sdp)) {
        std::fprintf(stderr, "DESCRIBE failed: %s\n", env.getResultMsg());
        return 2;
    }
    std::unique_ptr<MediaSession, void (*)(MediaSession *)> session(
        MediaSession::createNew(env, sdp.c_str()), [](MediaSession *s) { Medium::close(s); });
    if (!session || !session->hasSubsessions()) {
        std::fprintf(stderr, "unusable session description: %s\n", env.getResultMsg());
        return 2;
    }
    // The subsession pointers are borrowed from session; only the sinks are owned here.
    std::vector<std::pair<MediaSubsession *, std::unique_ptr<CountingSink>>> streams;
    for (const auto &sub : session->subsessions()) {
        // A failure skips just this stream. The probe gives up with status 2 only when no stream
        // is left after the loop.
        if (!sub->initiate(client->localAddress(), client->addressFamily())) {
            std::printf("stream %s/%s: not received (%s)\n", sub->mediumName(), sub->codecName(),
                        env.getResultMsg());
            continue;
        }
        sub->rtpSource()->setPacketReorderingThresholdTime(30000);
        if (!client->setupSubsession(*sub, tcp)) {
            std::printf("stream %s/%s: SETUP failed (%s)\n", sub->mediumName(), sub->codecName(),
                        env.getResultMsg());
            // Undoes the initiate() above, as this stream will get no sink.
            sub->deInitiate();
            continue;
        }
        streams.emplace_back(sub.get(), std::make_unique<CountingSink>(env));
    }
    if (streams.empty()) {
        std::fprintf(stderr, "no stream could be set up\n");
        return 2;
    }
    // Sinks start before PLAY so that a frame request is already waiting when the first packets
    // arrive. No end callback is passed, because the timer below ends the run.
    for (auto &s : streams) s.second->startPlaying(*s.first->rtpSource(), nullptr, nullptr);
    if (!client->playMediaSession(*session, 0, -1, 1.0f)) {
        std::fprintf(stderr, "PLAY failed: %s\n", env.getResultMsg());
        return 2;
    }
    // The event loop runs until this becomes nonzero. The delayed task gets it as a void pointer,
    // so volatile is cast away for the call and restored inside the lambda.
    volatile char stop = 0;
    // The delay is in microseconds: 2.5 seconds become 2500000.
    scheduler->scheduleDelayedTask(
        static_cast<int64_t>(seconds * 1e6), [](void *p) { *static_cast<volatile char *>(p) = 1; },
        const_cast<char *>(&stop));
    scheduler->doEventLoop(&stop);

    bool allGot = true;
    int index = 0;
    // The statistics are read before stopPlaying and the teardown, while the sinks are still
    // attached to their sources.
    for (auto &s : streams) {
        const CountingSink &k = *s.second;
        RTPSource *src = s.first->rtpSource();
        auto st = src->receptionStats();
        const auto &dst = src->depacketizerStats();
        std::printf("stream %d: %s/%s packets=%" PRIu64 " frames=%" PRIu64 " bytes=%" PRIu64
                    " lost_packets=%" PRId64 " dropped_frames=%" PRIu64 " truncated=%" PRIu64
                    " first_pts=%ld.%06ld last_pts=%ld.%06ld synced=%s\n",
                    index++, s.first->mediumName(), s.first->codecName(), st.packetsReceived, k.frames,
                    k.bytes, st.cumulativeLost, dst.framesDropped, k.truncated,
                    static_cast<long>(k.first.tv_sec), static_cast<long>(k.first.tv_usec),
                    static_cast<long>(k.last.tv_sec), static_cast<long>(k.last.tv_usec),
                    src->hasBeenSynchronizedUsingRTCP() ? "yes" : "no");
        if (k.frames == 0) allGot = false;
    }
    for (auto &s : streams) s.second->stopPlaying();
    client->teardownMediaSession(*session);
    return allGot ? 0 : 1;
}
