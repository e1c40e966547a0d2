// The RTSP library against an independent server: GStreamer's RTSP server
// with test patterns, over UDP and over interleaved TCP. Every picture must
// decode with libavcodec, counts must match the sender's rate, and
// presentation times must be sane. ffprobe confirms independently what the
// peer sends.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer_server.h"
#include "rtsp/MediaSession.h"
#include "rtsp/MediaSink.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/RtspUtil.h"
#include "rtsp/TaskScheduler.h"
#include "rtsp/UsageEnvironment.h"

using namespace corvane::rtsp;

namespace {

constexpr const char *kPeerAddress = "127.0.77.1";

PeerServer *gPeer = nullptr;

// GoogleTest calls SetUp before the first test and TearDown after the last, so the tests share one
// server. SetUp does not report a failed start; each test that uses gPeer therefore checks error()
// first.
class PeerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { gPeer = new PeerServer(kPeerAddress); }
    void TearDown() override {
        delete gPeer;
        gPeer = nullptr;
    }
};
// Initialising this constant registers the environment before the tests run; GoogleTest takes
// ownership of the object and deletes it.
const auto *kEnv = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double nowWall() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return seconds(tv);
}

struct Frame {
    std::vector<uint8_t> data;
    double pts = 0;
    double arrival = 0;
    unsigned truncated = 0;
    bool synced = false;  // the source's RTCP synchronisation at delivery
};

// Keeps a copy of each frame the source delivers, without a thread of its own: continuePlaying()
// asks for one frame, the source calls after() with it, and after() stores it and calls
// continuePlaying() for the next.
class CollectSink : public MediaSink {
  public:
    explicit CollectSink(UsageEnvironment &env) : MediaSink(env, "CollectSink") {
        buffer_.resize(2 * 1024 * 1024);
    }
    std::vector<Frame> frames;
    bool closed = false;

  protected:
    bool continuePlaying() override {
        if (fSource == nullptr) return false;
        fSource->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), after, this, closure,
                              this);
        return true;
    }

  private:
    static void after(void *p, unsigned size, unsigned trunc, timeval pts, unsigned) {
        auto *s = static_cast<CollectSink *>(p);
        // The bytes must be copied before continuePlaying() runs, because the next request hands
        // out the same buffer. The synchronisation flag is read now as well, since it can change
        // between frames and the time checks need its value for this one.
        s->frames.push_back(Frame{std::vector<uint8_t>(s->buffer_.begin(), s->buffer_.begin() + size),
                                  seconds(pts), nowWall(), trunc,
                                  s->fSource->hasBeenSynchronizedUsingRTCP()});
        s->continuePlaying();
    }
    static void closure(void *p) {
        static_cast<CollectSink *>(p)->closed = true;
        MediaSink::onSourceClosure(p);
    }
    std::vector<uint8_t> buffer_;
};

struct Stream {
    std::string medium, codec, config;
    unsigned clockRate = 0;
    std::vector<Frame> frames;
    bool synced = false;
    int64_t lost = 0;
};

// Describes, sets up and plays url for `duration` seconds; collects every
// frame of every stream.
std::vector<Stream> receive(const std::string &url, bool tcp, double duration, std::string *error) {
    // Declaration order matters here: locals are destroyed in reverse, so the sinks go before the
    // session and client, and those before the environment they were created with. The early
    // returns below rely on this too.
    auto sched = TaskScheduler::createNew();
    UsageEnvironment env(*sched);
    std::unique_ptr<RTSPClient, void (*)(RTSPClient *)> client(
        RTSPClient::createNew(env, url.c_str(), 0, "QN_MediaPlayer"),
        [](RTSPClient *c) { Medium::close(c); });
    std::string sdp;
    if (!client || !client->describe(sdp)) {
        *error = env.getResultMsg();
        return {};
    }
    std::unique_ptr<MediaSession, void (*)(MediaSession *)> session(
        MediaSession::createNew(env, sdp.c_str()), [](MediaSession *s) { Medium::close(s); });
    if (!session) {
        *error = env.getResultMsg();
        return {};
    }
    std::vector<std::pair<MediaSubsession *, std::unique_ptr<CollectSink>>> sinks;
    for (const auto &sub : session->subsessions()) {
        if (!sub->initiate(client->localAddress(), client->addressFamily())) {
            *error = std::string("initiate: ") + env.getResultMsg();
            return {};
        }
        sub->rtpSource()->setPacketReorderingThresholdTime(30000);
        if (!client->setupSubsession(*sub, tcp)) {
            *error = std::string("SETUP: ") + env.getResultMsg();
            return {};
        }
        // Each sink starts before PLAY is sent, so it is in place when the first packets arrive.
        sinks.emplace_back(sub.get(), std::make_unique<CollectSink>(env));
        sinks.back().second->startPlaying(*sub->rtpSource(), nullptr, nullptr);
    }
    if (!client->playMediaSession(*session)) {
        *error = std::string("PLAY: ") + env.getResultMsg();
        return {};
    }
    // The event loop runs on this thread until stop becomes non-zero. The delayed task sets it,
    // and its delay is in microseconds: 4.0 s becomes 4000000.
    volatile char stop = 0;
    sched->scheduleDelayedTask(
        static_cast<int64_t>(duration * 1e6), [](void *p) { *static_cast<volatile char *>(p) = 1; },
        const_cast<char *>(&stop));
    sched->doEventLoop(&stop);
    std::vector<Stream> out;
    for (auto &[sub, sink] : sinks) {
        Stream s;
        s.medium = sub->mediumName();
        s.codec = sub->codecName();
        s.config = sub->fmtp_config();
        s.clockRate = sub->rtpTimestampFrequency();
        s.frames = std::move(sink->frames);
        s.synced = sub->rtpSource()->hasBeenSynchronizedUsingRTCP();
        s.lost = sub->rtpSource()->receptionStats().cumulativeLost;
        sink->stopPlaying();
        out.push_back(std::move(s));
    }
    EXPECT_TRUE(client->teardownMediaSession(*session)) << env.getResultMsg();
    return out;
}

// Turns configuration text into bytes two digits at a time: "1210" gives 0x12, 0x10. A single
// digit left at the end is ignored, an empty string gives no bytes, and text that is not
// hexadecimal, such as "zz", makes std::stoi throw.
std::vector<uint8_t> hexBytes(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Decodes what a stream delivered the way the media stages will, and counts
// pictures and errors. Pictures before the first key frame are skipped (we
// join live streams in the middle of a group of pictures).
struct DecodeResult {
    int decoded = 0, errors = 0, fed = 0;
    int width = 0, height = 0;
};

DecodeResult decode(const Stream &s) {
    DecodeResult r;
    // A codec not listed here maps to NONE, no decoder is found, and the result stays all zero;
    // the caller then fails on fed being 0.
    AVCodecID id = s.codec == "H264"            ? AV_CODEC_ID_H264
                   : s.codec == "JPEG"          ? AV_CODEC_ID_MJPEG
                   : s.codec == "MP4V-ES"       ? AV_CODEC_ID_MPEG4
                   : s.codec == "MPV"           ? AV_CODEC_ID_MPEG2VIDEO
                   : s.codec == "MPEG4-GENERIC" ? AV_CODEC_ID_AAC
                                                : AV_CODEC_ID_NONE;
    const AVCodec *codec = avcodec_find_decoder(id);
    if (codec == nullptr) return r;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    std::vector<uint8_t> extra = hexBytes(s.config);
    if (!extra.empty()) {
        // libavcodec may read past the end of extradata, so it needs zeroed padding that
        // extradata_size does not count. The block must come from the av_malloc family because
        // avcodec_free_context() frees it.
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extra.data(), extra.size());
        ctx->extradata_size = static_cast<int>(extra.size());
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return r;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // H.264 parameter sets wait here and go in front of the next NAL unit in the same packet. They
    // yield no picture, so feeding them alone would raise fed without raising decoded.
    std::vector<uint8_t> params;
    bool started = s.codec == "JPEG" || s.codec == "MPEG4-GENERIC";
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    for (const Frame &f : s.frames) {
        std::vector<uint8_t> bytes;
        if (s.codec == "H264") {
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (SPS), 0x68
            // gives 8 (PPS), 0x65 gives 5 (IDR slice). Frames come without start codes, so these
            // are added here in Annex B form.
            uint8_t type = f.data.empty() ? 0 : (f.data[0] & 0x1F);
            if (type == 7 || type == 8) {
                params.insert(params.end(), kStart, kStart + 4);
                params.insert(params.end(), f.data.begin(), f.data.end());
                continue;
            }
            // SEI carries no picture, and feeding it alone would upset the comparison of fed with
            // decoded.
            if (type == 6) continue;
            // An IDR slice opens the stream only if parameter sets are waiting for it; without
            // them the decoder could not use it.
            if (type == 5) started = started || !params.empty();
            bytes = params;
            params.clear();
            bytes.insert(bytes.end(), kStart, kStart + 4);
        } else if (!started) {
            // MPEG-4/MPEG-2: a frame that starts with headers is a key frame
            // of this stream (group of VOPs / sequence header).
            for (size_t i = 0; i + 3 < f.data.size() && !started; ++i)
                started = f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 &&
                          (f.data[i + 3] == 0xB0 || f.data[i + 3] == 0xB3);
        }
        bytes.insert(bytes.end(), f.data.begin(), f.data.end());
        // Checked after the scan above so that the key frame which sets started is itself the
        // first one fed.
        if (!started) continue;
        // The decoder may read beyond the packet, so zero padding is appended but left out of
        // pkt->size: a frame of 1000 bytes is sent as 1000.
        bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = bytes.data();
        pkt->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        ++r.fed;
        // The packet has no reference-counted buffer, so libavcodec copies what it keeps and bytes
        // may go away after this iteration. Emptying the decoder after each send keeps the next
        // send from being refused with EAGAIN.
        int ret = avcodec_send_packet(ctx, pkt);
        if (ret < 0) ++r.errors;
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++r.decoded;
            if (frame->decode_error_flags != 0) ++r.errors;
            r.width = frame->width;
            r.height = frame->height;
        }
    }
    // A null packet starts draining: pictures held back by the decoder come out and count as
    // decoded.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) ++r.decoded;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

// NAL unit types 1 to 5 are coded slice data, so parameter sets and SEI stay out of the rate
// check. Each slice unit counts as one picture, so the expected count holds only for pictures sent
// as a single slice. Frames of other codecs, audio included, all count.
bool isPicture(const Stream &s, const Frame &f) {
    if (s.codec != "H264") return true;
    uint8_t type = f.data.empty() ? 0 : (f.data[0] & 0x1F);
    return type >= 1 && type <= 5;
}

struct MountCase {
    const char *mount;
    // codec and nominal frames per second of each stream, in SDP order;
    // fps 0 means "check by sample count" (G.711).
    std::vector<std::pair<std::string, double>> streams;
};

// AAC packs 1024 samples into a frame, so 44100 Hz gives about 43.07 frames per second.
const MountCase kMounts[] = {
    {"/h264aac", {{"H264", 25}, {"MPEG4-GENERIC", 44100.0 / 1024}}},
    {"/h264", {{"H264", 25}}},
    {"/mp4v", {{"MP4V-ES", 25}}},
    {"/jpeg", {{"JPEG", 15}}},
    {"/h264pcmu", {{"H264", 25}, {"PCMU", 0}}},
    {"/mpv", {{"MPV", 25}}},
    {"/pcma", {{"PCMA", 0}}},
};

class PeerStreams : public ::testing::TestWithParam<std::tuple<MountCase, bool>> {};

TEST_P(PeerStreams, EveryStreamArrivesWholeDecodableAndOnTime) {
    ASSERT_NE(gPeer, nullptr);
    ASSERT_EQ(gPeer->error(), "");
    const auto &[mc, tcp] = GetParam();
    std::string error;
    double started = nowWall();
    std::vector<Stream> streams = receive(gPeer->url(mc.mount), tcp, 4.0, &error);
    // receive() returns an empty list when a step fails, so this size check also catches
    // connection errors and prints their text.
    ASSERT_EQ(streams.size(), mc.streams.size()) << error;
    double videoFirstPts = 0, audioFirstPts = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const Stream &s = streams[i];
        SCOPED_TRACE(s.medium + "/" + s.codec);
        EXPECT_EQ(s.codec, mc.streams[i].first);
        ASSERT_GT(s.frames.size(), 5u);
        EXPECT_EQ(s.lost, 0) << "loopback should lose nothing";

        // Times: never backwards (no B-frames in these streams) except once,
        // where the first sender report replaces the local estimate; close
        // to the wall clock (sender and receiver share this machine's clock).
        double first = -1, last = 0, prev = 0;
        bool prevSynced = false;
        size_t pictures = 0;
        size_t bytes = 0;
        for (const Frame &f : s.frames) {
            EXPECT_EQ(f.truncated, 0u);
            bytes += f.data.size();
            if (!isPicture(s, f)) continue;
            ++pictures;
            if (first < 0) first = f.pts;
            // Frames are compared only with a predecessor timed the same way. Where the flag
            // changes, the step from local estimate to sender clock may go back, so that pair is
            // skipped. The 1e-6 absorbs rounding: doubles near present epoch seconds are about
            // 2.4e-7 apart.
            if (f.synced == prevSynced) {
                EXPECT_GE(f.pts, prev - 1e-6) << "frame " << pictures << (f.synced ? " synced" : " unsynced");
            }
            prevSynced = f.synced;
            prev = last = f.pts;
            EXPECT_NEAR(f.pts, f.arrival, 2.0);
        }
        EXPECT_GT(first, started - 5);
        double span = last - first;
        EXPECT_GT(span, 2.0);
        if (mc.streams[i].second > 0) {
            // Every picture sent in that span arrived: count within a few
            // percent of rate x span.
            double expected = mc.streams[i].second * span + 1;
            // Both end pictures lie in the span, hence the + 1: at 25 per second over 3.8 s, 96
            // are expected with a tolerance of 96 x 0.05 + 1 = 5.8, so 91 to 101 pass.
            EXPECT_NEAR(static_cast<double>(pictures), expected, expected * 0.05 + 1) << "span " << span;
        } else {
            // G.711: one byte per sample at 8000 Hz.
            double lastDuration = static_cast<double>(s.frames.back().data.size()) / 8000.0;
            // The span ends at the start of the last packet, so that packet's own length is added.
            // With 200 packets of 160 bytes, 32000 bytes are 4.0 s, and 199 x 0.02 s + 0.02 s
            // gives the same.
            EXPECT_NEAR(static_cast<double>(bytes) / 8000.0, span + lastDuration, 0.05 * span);
        }
        if (s.medium == "video") {
            videoFirstPts = first;
        } else {
            audioFirstPts = first;
        }

        if (s.codec != "PCMU" && s.codec != "PCMA") {
            DecodeResult d = decode(s);
            EXPECT_EQ(d.errors, 0) << "fed " << d.fed;
            EXPECT_GT(d.fed, 0);
            // Everything fed came out as a picture (or audio frame); decoders
            // with delay may hold the last few.
            EXPECT_GE(d.decoded, d.fed - 3);
            if (s.medium == "video") {
                EXPECT_EQ(d.width, 320);
                EXPECT_EQ(d.height, 240);
            }
        }
    }
    // On a mount with a single stream one of these times stays 0 and the comparison is skipped.
    if (videoFirstPts > 0 && audioFirstPts > 0) {
        EXPECT_NEAR(videoFirstPts, audioFirstPts, 1.0);
    }
    // RTCP sender reports arrive within the first seconds.
    bool anySynced = false;
    for (const Stream &s : streams) anySynced = anySynced || s.synced;
    EXPECT_TRUE(anySynced);
}

// Test names allow only letters, digits and underscores, so + 1 drops the leading slash: "/h264"
// over TCP becomes h264_tcp.
std::string caseName(const ::testing::TestParamInfo<std::tuple<MountCase, bool>> &info) {
    std::string m = std::get<0>(info.param).mount + 1;
    return m + (std::get<1>(info.param) ? "_tcp" : "_udp");
}

INSTANTIATE_TEST_SUITE_P(Mounts, PeerStreams,
                         ::testing::Combine(::testing::ValuesIn(kMounts), ::testing::Bool()), caseName);

// ffprobe, a second and independent client, sees the codecs we report.
TEST(PeerCrossCheck, FfprobeSeesTheSameCodecs) {
    ASSERT_NE(gPeer, nullptr);
    ASSERT_EQ(gPeer->error(), "");
    const std::map<std::string, std::string> ffName = {
        {"H264", "h264"},      {"MPEG4-GENERIC", "aac"}, {"MP4V-ES", "mpeg4"}, {"JPEG", "mjpeg"},
        {"PCMU", "pcm_mulaw"}, {"MPV", "mpeg2video"},    {"PCMA", "pcm_alaw"}};
    for (const MountCase &mc : kMounts) {
        SCOPED_TRACE(mc.mount);
        int status = -1;
        std::string out = runCommand({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", gPeer->url(mc.mount)},
                                     &status, 60);
        ASSERT_EQ(status, 0) << out;
        // One codec name per line; ffprobe's CSV adds separators and blank
        // lines for some streams.
        std::string got;
        for (std::string_view line : split(out, '\n')) {
            // Keeps the text before the first comma, or the whole line if there is none: "h264,"
            // becomes h264. Blank lines vanish.
            std::string name(trim(line.substr(0, line.find(','))));
            if (!name.empty()) got += name + "\n";
        }
        std::string expected;
        for (const auto &st : mc.streams) expected += ffName.at(st.first) + "\n";
        EXPECT_EQ(got, expected);
    }
}

// The command-line tool reads every mount over both transports.
TEST(PeerProbeTool, ReadsEveryMountOverUdpAndTcp) {
    ASSERT_NE(gPeer, nullptr);
    ASSERT_EQ(gPeer->error(), "");
    std::string tool = std::string(std::getenv("CORVANE_BINARY_DIR")) + "/rtsp/tools/rtsp-probe";
    for (const MountCase &mc : kMounts) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(mc.mount) + (tcp ? " tcp" : " udp"));
            std::vector<std::string> argv = {tool, "--seconds", "2"};
            if (tcp) argv.push_back("--tcp");
            argv.push_back(gPeer->url(mc.mount));
            int status = -1;
            std::string out = runCommand(argv, &status, 60);
            EXPECT_EQ(status, 0) << out;
            for (size_t i = 0; i < mc.streams.size(); ++i) {
                std::string prefix = "stream " + std::to_string(i) + ": ";
                size_t at = out.find(prefix);
                ASSERT_NE(at, std::string::npos) << out;
                EXPECT_NE(out.find("/" + mc.streams[i].first + " ", at), std::string::npos) << out;
                // This search runs to the end of the output, so a later stream without frames
                // fails here too.
                EXPECT_EQ(out.find(" frames=0 ", at), std::string::npos) << out;
            }
        }
    }
}

}  // namespace

namespace {

// Digest authentication against GStreamer's own implementation.
TEST(PeerAuth, DigestCredentialsFromTheUrlAreAcceptedAndMissingOnesRefused) {
    // A second server, with a user and password, lives for this test alone. The password travels
    // in the child's environment, the user name as an argument.
    PeerServer secured("127.0.77.2", {{"PEER_PASSWORD", "pw-for-tests"}}, "viewer");
    ASSERT_EQ(secured.error(), "");
    std::string url = secured.url("/secure");
    std::string error;
    std::vector<Stream> none = receive(url, true, 1.0, &error);
    EXPECT_TRUE(none.empty());
    EXPECT_NE(error.find("401"), std::string::npos) << error;

    std::string withCreds = "rtsp://viewer:pw-for-tests@" + url.substr(7);
    std::vector<Stream> streams = receive(withCreds, true, 2.0, &error);
    ASSERT_EQ(streams.size(), 1u) << error;
    EXPECT_EQ(streams[0].codec, "H264");
    EXPECT_GT(streams[0].frames.size(), 10u);

    // Each early return of receive() writes error anew, so a refusal here replaces the text left
    // over from the first attempt.
    std::string wrong = "rtsp://viewer:nope@" + url.substr(7);
    EXPECT_TRUE(receive(wrong, true, 1.0, &error).empty());
    EXPECT_NE(error.find("401"), std::string::npos) << error;
}

}  // namespace
