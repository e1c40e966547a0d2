// The simulator's RTSP side, read by independent clients: ffprobe and
// ffmpeg for decodability, and a small probe of our own for the time
// header, the RTCP packets, the server's extensions and the faults.
#include "Jpeg.h"
#include "http_client.h"
#include "rtsp_probe.h"
#include "sim_fixture.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// The variable gives the source tree when the tests run elsewhere; unset, the path is taken from
// the working directory, so "codecs.json" becomes
// "./tests/integration/sim_rtsp/scenarios/codecs.json".
std::string scenarioPath(const std::string &name) {
    const char *source = std::getenv("CORVANE_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/integration/sim_rtsp/scenarios/" + name;
}

// Writes a time the way the grant request takes it: 0 becomes "1970-01-01_00-00-00". The text
// holds digits, '-' and '_' alone, so grant() can put it into a query without escaping.
std::string mediaTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    // UTC keeps the machine's time zone out of the archive span; local time would shift the
    // requested start by the zone's offset and break the exact comparisons with header times.
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &utc);
    return text;
}

// A simulator with a logged-in user who asks for stream grants.
class RtspSim {
  public:
    // Starts the simulator and logs in, in this order: getLoginInfo hands out the key and the
    // cookie token, login uses both, and the same token then goes with each grant request. An
    // empty scenario name leaves the options at their default.
    explicit RtspSim(const std::string &scenario = "") {
        SimOptions options;
        if (!scenario.empty()) options.scenario = scenarioPath(scenario);
        sim = std::make_unique<SimProcess>(options);
        const std::string base = "https://" + sim->address() + ":" + std::to_string(sim->httpsPort());
        HttpResult info = get(base + "/api/call/getLoginInfo", sim->caFile());
        auto json = parseJson(info.body);
        const std::string key =
            cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "loginInfo"), "encryptionKey")->valuestring;
        const std::string cookie = info.header("set-cookie");
        // Skips the six characters in front of the value and stops before the first ';'. With the
        // ';' at index 38, 32 characters are taken. Without a ';' the count stays huge and substr
        // takes the rest; a cookie shorter than six characters makes substr throw.
        token_ = cookie.substr(6, cookie.find(';') - 6);
        HttpCall login;
        login.url = base + "/api/call/login";
        login.method = "POST";
        login.caFile = sim->caFile();
        login.headers = {"Content-Type: application/x-www-form-urlencoded"};
        // The credentials depend on the key just fetched, so a body built for one getLoginInfo
        // answer does not fit another. The token must be the one that came with the same answer.
        login.body =
            "name=admin&credentials=" + sha512Hex(key + sha512Hex("admin") + key) + "&token=" + token_;
        // A gtest ASSERT returns from a void function and cannot be used in a constructor, so a
        // failed login throws and the test ends there.
        if (perform(login).status != 200) throw std::runtime_error("login failed");
    }

    // The media URL with its authorisation id, as the client builds it.
    std::string grant(const std::string &obj, bool archive = false, int64_t start = 0, int64_t end = 0,
                      const std::string &audio = "", const std::string &dimensions = "") {
        // Start and end enter the query for an archive grant alone, which lets callers pass a span
        // in both modes. The dimensions are joined in verbatim, so escaping such as "160%2C120" is
        // the caller's business.
        std::string path = "/api/call/authorizationManager?return=mediastreamauth&objid=" + obj +
                           "&streamtype=" + (archive ? "archive" : "live") + "&token=" + token_;
        if (archive) path += "&time_start=" + mediaTime(start) + "&time_end=" + mediaTime(end);
        if (!audio.empty()) path += "&audioobjid=" + audio;
        if (!dimensions.empty()) path += "&dimensions=" + dimensions;
        HttpResult r =
            get("https://" + sim->address() + ":" + std::to_string(sim->httpsPort()) + path, sim->caFile());
        auto json = parseJson(r.body);
        cJSON *result = cJSON_GetObjectItem(json.get(), "result");
        // The null check also covers a body that is no JSON, since cJSON_GetObjectItem returns
        // null for a null object. The body goes into the message to show why the grant failed.
        if (r.status != 200 || result == nullptr) throw std::runtime_error("no grant: " + r.body);
        // The strings belong to the JSON tree, which is freed on return, so they are copied into
        // the result first. Tests look for "&authorizationid=" to cut off or alter the id, so it
        // has to stay spelled this way.
        return std::string(cJSON_GetObjectItem(result, "url")->valuestring) +
               "&authorizationid=" + cJSON_GetObjectItem(result, "authid")->valuestring;
    }

    // RtspProbe cannot be copied, so it is handed out by pointer; tests can then keep several
    // clients of one simulator at once, even in a vector.
    std::unique_ptr<RtspProbe> probe() {
        return std::make_unique<RtspProbe>(sim->address(), sim->rtspPort());
    }

    // Public because the tests use its control interface directly to inject faults and read the
    // session list.
    std::unique_ptr<SimProcess> sim;

  private:
    std::string token_;
};

// Runs a command line; returns its exit status and standard error.
std::pair<int, std::string> run(const std::string &command) {
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char errPath[] = "/tmp/corvane-sim-rtsp-XXXXXX";
    const int fd = ::mkstemp(errPath);
    ::close(fd);
    // The redirection is appended to the end of the command, so a command may redirect its own
    // standard output but must not be a pipeline whose earlier parts' errors matter. system()
    // blocks until the command ends, which is why callers put `timeout` in front.
    const int status = std::system((command + " 2>" + errPath).c_str());
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    ::unlink(errPath);
    // A shell ended by a signal has no exit status and gives -1, which differs from 0 and from the
    // 124 that `timeout` returns when the time runs out.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

// A set iterates in sorted order and holds no duplicates, so the order in which streams are listed
// does not matter: "h264,320,240" and "aac" give "aac;h264,320,240".
std::string joined(const std::set<std::string> &items) {
    std::string out;
    for (const auto &item : items) out += (out.empty() ? "" : ";") + item;
    return out;
}

// Rounds down to a whole minute and goes back one hour: 7265 gives 7260 - 3600 = 3660. A span of
// 600 s from there ended at least 50 minutes ago, so it never reaches into the present.
int64_t archiveStart() {
    return static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 3600;
}

// --- Independent decoders ----------------------------------------------------

struct DecoderCase {
    std::string scenario;
    std::string obj;
    std::string streams;  // what ffprobe reports per stream (codec, width, height), sorted
};

// Carries the parameter alone; the test body starts its own simulator, so the cases share no
// state.
class IndependentDecoders : public ::testing::TestWithParam<DecoderCase> {};

// Reads each camera four times, live and archive over both transports, with a grant of its own per
// pass. ffprobe checks what the streams claim to be and ffmpeg decodes them; with `-v error` an
// empty standard error means that neither found anything to complain about.
TEST_P(IndependentDecoders, ReadLiveAndArchiveOverUdpAndTcpWithoutErrors) {
    const DecoderCase &c = GetParam();
    RtspSim sim(c.scenario);
    // Taken once, so that both archive passes ask for the same span even when a minute passes in
    // between.
    const int64_t start = archiveStart();
    for (bool archive : {false, true}) {
        for (const char *transport : {"udp", "tcp"}) {
            SCOPED_TRACE(std::string(archive ? "archive " : "live ") + transport);
            const std::string url = sim.grant(c.obj, archive, start, start + 600);
            char command[2048];
            // The URL contains '&', which the shell would take as the end of a command, hence the
            // single quotes. The process id in the file name keeps test processes that run side by
            // side from reading each other's results.
            std::snprintf(command, sizeof command,
                          "timeout 60 ffprobe -v error -analyzeduration 1500000 -rtsp_transport %s "
                          "-show_entries stream=codec_name,width,height -of csv=p=0 "
                          "'%s' > /tmp/corvane-probe-%d.txt",
                          transport, url.c_str(), static_cast<int>(::getpid()));
            auto [probeStatus, probeErrors] = run(command);
            EXPECT_EQ(probeStatus, 0);
            EXPECT_EQ(probeErrors, "");
            std::ifstream listed("/tmp/corvane-probe-" + std::to_string(::getpid()) + ".txt");
            std::set<std::string> streams;
            // A stream without width and height may be listed with empty trailing fields, so
            // "aac," is cut to "aac" before the comparison.
            for (std::string line; std::getline(listed, line);) {
                while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
                if (!line.empty()) streams.insert(line);
            }
            EXPECT_EQ(joined(streams), c.streams);
            // The frame limit ends the run, as a live stream would go on; the null output decodes
            // and discards. `-nostdin` keeps ffmpeg from reading the test's own input.
            std::snprintf(
                command, sizeof command,
                "timeout 60 ffmpeg -nostdin -v error -rtsp_transport %s -i '%s' -frames:v 15 -f null -",
                transport, url.c_str());
            auto [status, errors] = run(command);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(errors, "") << "decoder complaints";
        }
    }
}

// The expected streams must be written in the sorted order that joined() produces, for example
// "h264,320,240;pcm_mulaw" and not the other way round.
INSTANTIATE_TEST_SUITE_P(EveryCodec, IndependentDecoders,
                         ::testing::Values(DecoderCase{"codecs.json", "101", "aac;h264,320,240"},
                                           DecoderCase{"codecs.json", "102", "mpeg4,352,288"},
                                           DecoderCase{"codecs.json", "103", "mjpeg,320,240"},
                                           DecoderCase{"codecs.json", "104", "mpeg2video,320,240"},
                                           DecoderCase{"no_version.json", "101", "h264,320,240;pcm_mulaw"}),
                         [](const auto &info) {
                             // Camera 101 appears in two scenarios, and test names must be unique;
                             // the suffix turns the second one into "101_g711".
                             return info.param.obj + (info.param.scenario == "codecs.json" ? "" : "_g711");
                         });

TEST(SimRtsp, DefaultScenarioServesEveryCameraAndRefusesWrongGrantsWith401) {
    RtspSim sim;
    const int64_t start = archiveStart();
    const std::vector<std::pair<std::string, std::string>> cameras = {
        {"101", "aac,h264"}, {"102", "h264"}, {"103", "mpeg4"}, {"104", "mjpeg"}};
    for (const auto &[obj, streams] : cameras) {
        for (bool archive : {false, true}) {
            SCOPED_TRACE(obj + (archive ? " archive" : " live"));
            const std::string url = sim.grant(obj, archive, start, start + 600);
            auto probe = sim.probe();
            ASSERT_TRUE(probe->open(url, true)) << probe->last().status;
            EXPECT_NE(probe->description().find("a=tool:Corvane streamer v3.1.5\r\n"), std::string::npos);
            // The camera with a microphone sends sound as well.
            const size_t audioFrames = obj == "101" ? 2 : 0;
            // The condition rebuilds the frames from everything received so far. Without a
            // microphone audioFrames is 0, so the second half holds at once and the wait ends with
            // the pictures.
            probe->pump(10s, [&] {
                return framesOf(probe->rtp, 0).size() >= 2 && framesOf(probe->rtp, 1).size() >= audioFrames;
            });
            EXPECT_GE(framesOf(probe->rtp, 0).size(), 2u);
            EXPECT_GE(framesOf(probe->rtp, 1).size(), audioFrames);
            EXPECT_EQ(probe->trackUrls().size(), obj == "101" ? 2u : 1u);
        }
    }
    auto probe = sim.probe();
    std::string url = sim.grant("101");
    // "authorizationid=" is 16 characters long, so this overwrites the first four characters of
    // the id itself. The length and the rest of the URL stay as they were, which leaves the id as
    // the one thing wrong.
    url.replace(url.find("authorizationid=") + 16, 4, "0000");
    EXPECT_EQ(probe->request("DESCRIBE", url).status, 401);
    // The position found in the first URL cuts a second grant, which relies on both URLs for this
    // camera having the id at the same place. What remains is a media URL with no id at all.
    EXPECT_EQ(probe->request("DESCRIBE", sim.grant("101").substr(0, url.find("&authorizationid="))).status,
              401);
}

// --- The time header ----------------------------------------------------------

struct HeaderCase {
    std::string obj;
    std::string codec;
    // Media time between two frames in microseconds: 100000 stands for 10 frames a second, 200000
    // for 5.
    int64_t intervalUs;
    // The objects text the header must carry, compared exactly; empty where the camera has none.
    std::string objects;
};

class TimeHeaders : public ::testing::TestWithParam<HeaderCase> {
  protected:
    // gtest calls this once for all codecs, so the cases share one simulator. They may do so
    // because they open archive sessions of their own and inject no faults that another case would
    // see.
    static void SetUpTestSuite() { shared = new RtspSim("codecs.json"); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    static RtspSim *shared;
};
RtspSim *TimeHeaders::shared = nullptr;

// The header of a video frame by the carrier of its codec, checked the way
// a receiver checks it; for JPEG the rebuilt picture is decoded and its
// stripe must show the header's time.
std::optional<TimeHeader> videoHeader(const std::string &codec, const MediaFrame &frame, int cameraNumber) {
    // H.264 carries the header in a unit of its own, so it is not searched for in the joined frame
    // bytes as it is for the MPEG codecs below.
    if (codec == "h264") return h264Header(frame);
    if (codec == "mpeg4" || codec == "mpeg2video") {
        const std::string bytes = codec == "mpeg4" ? mpeg4Frame(frame) : mpeg2Frame(frame);
        auto header = findHeader(bytes);
        // The key must start at least 9 bytes before the end of the frame.
        if (header) {
            EXPECT_LE(header->offset + 9, bytes.size());
        }
        return header;
    }
    // The header sits behind the picture data, so the search runs backward from the end; a forward
    // search could stop at matching bytes inside the picture.
    const std::string picture = rebuildJpeg(frame);
    auto header = findHeader(picture, true);
    if (!header) return header;
    // The header segment adds 5 bytes beyond the text and what objsSize counts: 4 for the marker
    // and length in front of the text and 1 for the NUL after it. With size 8000, a text of 60 and
    // objsSize 12 the whole picture has 8077 bytes, and 8077 - 60 - 12 = 8005.
    EXPECT_EQ(static_cast<long>(picture.size() - header->textLength) - header->objsSize, header->size + 5)
        << "Size must be the length of the bare rebuilt picture";
    // Cutting 4 bytes before the text drops the segment's marker and length too, and the
    // end-of-image marker that was behind the segment is put back. In the example the text starts
    // at 8002, so 7998 + 2 bytes give 8000 again.
    std::string bare = picture.substr(0, header->offset - 4) + "\xFF\xD9";
    EXPECT_EQ(static_cast<long>(bare.size()), header->size);
    // The stripe is part of the pixels, so it tells the time and the camera independently of the
    // header bytes; a header attached to the wrong picture shows up here.
    auto stripe = sim::decodeStripeFromJpeg(bare);
    EXPECT_TRUE(stripe.has_value()) << "the rebuilt picture must decode";
    if (stripe) {
        // The stripe has milliseconds and the header microseconds, so the last three digits are
        // dropped: 1234567 µs compares as 1234 ms.
        EXPECT_EQ(stripe->timeMs, header->timeUs() / 1000);
        EXPECT_EQ(stripe->camera, cameraNumber);
    }
    return header;
}

// Archive times are counted from the requested start and not from the clock, so first time and
// steps can be compared exactly, without a tolerance.
TEST_P(TimeHeaders, ArchiveFramesCarryTheirTimeAdvancingAtTheFrameRate) {
    const HeaderCase &c = GetParam();
    const int64_t start = archiveStart();
    auto probe = shared->probe();
    ASSERT_TRUE(probe->open(shared->grant(c.obj, true, start, start + 600), true));
    EXPECT_NE(probe->description().find("a=tool:Corvane streamer v3.1.5\r\n"), std::string::npos);
    probe->pump(20s, [&] { return framesOf(probe->rtp, 0).size() >= 8; });
    // The frames hold pointers into probe->rtp. The next pump may grow that vector and move the
    // packets, so the frames must not be touched after it; the sound is read only once the loop
    // over them is done.
    const auto frames = framesOf(probe->rtp, 0);
    ASSERT_GE(frames.size(), 8u);
    // The stripe numbers cameras from 1, so object "104" is camera 4.
    const int camera = std::stoi(c.obj) - 100;
    // Empty for the first frame, which has no predecessor to measure a step from.
    std::optional<int64_t> previous;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto header = videoHeader(c.codec, frames[i], camera);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->objects, c.objects);
        EXPECT_GT(header->size, 0);
        if (i == 0) {
            EXPECT_EQ(header->timeUs(), start * 1000000);
        }
        if (previous) {
            EXPECT_EQ(header->timeUs() - *previous, c.intervalUs);
        }
        previous = header->timeUs();
    }
    if (c.obj == "101") {
        // AAC: the key within the first 10 bytes of each unit, 1024 samples
        // at 16 kHz apart.
        probe->pump(10s, [&] { return framesOf(probe->rtp, 1).size() >= 6; });
        std::optional<int64_t> last;
        int units = 0;
        // Goes through packets and not frames, because aacUnit takes the access unit out of a
        // single packet.
        for (const auto &packet : probe->rtp) {
            if (packet.track != 1) continue;
            const std::string unit = aacUnit(packet);
            const size_t key = unit.find("QNTime: ");
            // find returns the largest size_t when the key is missing, so this one check fails
            // both for a missing key and for one that starts too late.
            ASSERT_LT(key, 10u);
            auto header = findHeader(unit);
            ASSERT_TRUE(header.has_value());
            if (last) {
                // 1024 samples × 1000000 / 16000 samples a second = 64000 µs.
                EXPECT_EQ(header->timeUs() - *last, 64000);
            }
            last = header->timeUs();
            ++units;
        }
        EXPECT_GE(units, 6);
    }
}

// The codec becomes the test's name, so a second case with the same codec would need another
// naming rule.
INSTANTIATE_TEST_SUITE_P(EveryCodec, TimeHeaders,
                         ::testing::Values(HeaderCase{"101", "h264", 100000, "box:1,2,3,4"},
                                           HeaderCase{"102", "mpeg4", 100000, ""},
                                           HeaderCase{"103", "mjpeg", 200000, "box:9,9,9,9"},
                                           HeaderCase{"104", "mpeg2video", 100000, ""}),
                         [](const auto &info) { return info.param.codec; });

TEST(SimRtsp, LiveFramesFollowTheClockAndShowThePtzView) {
    RtspSim sim("codecs.json");
    // Set before the session opens, so the first picture already has to show this view.
    sim.sim->control("POST", "/_control/ptz", R"({"objid":"105","pan":40,"tilt":-10,"zoom":2})");
    auto probe = sim.probe();
    // Taken before the session is opened. The check below still allows a header time up to one
    // second earlier, since a frame may have been captured before the viewer joined.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(probe->open(sim.grant("105"), false));
    probe->pump(15s, [&] { return framesOf(probe->rtp, 0).size() >= 5; });
    const auto frames = framesOf(probe->rtp, 0);
    ASSERT_GE(frames.size(), 5u);
    std::optional<std::pair<int64_t, uint32_t>> previous;
    for (const auto &frame : frames) {
        const std::string picture = rebuildJpeg(frame);
        auto header = findHeader(picture, true);
        ASSERT_TRUE(header.has_value());
        auto stripe = sim::decodeStripeFromJpeg(picture.substr(0, header->offset - 4) + "\xFF\xD9");
        ASSERT_TRUE(stripe.has_value());
        EXPECT_DOUBLE_EQ(stripe->ptz.pan, 40.0);
        EXPECT_DOUBLE_EQ(stripe->ptz.tilt, -10.0);
        EXPECT_DOUBLE_EQ(stripe->ptz.zoom, 2.0);
        EXPECT_GE(header->timeUs(),
                  std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count() -
                      1000000);
        if (previous) {
            // Media time and RTP time advance alike on a live stream.
            const int64_t mediaStep = header->timeUs() - previous->first;
            // The subtraction is done in 32 bits and so stays right when the RTP time wraps;
            // widening before the multiplication avoids an overflow. A step of 18000 ticks of the
            // 90 kHz clock gives 200000 µs.
            const int64_t rtpStep =
                static_cast<int64_t>(frame.timestamp - previous->second) * 1000000 / 90000;
            EXPECT_GT(mediaStep, 0);
            EXPECT_NEAR(mediaStep, rtpStep, 2000);
        }
        previous = {header->timeUs(), frame.timestamp};
    }
}

// A frame's RTP time and the time its header carries.
struct TimedFrame {
    // In ticks of the track's own clock, which is not kept here; whoever compares the frames has
    // to pass the matching rate.
    uint32_t rtp = 0;
    int64_t headerUs = 0;
};

// Consecutive frames of one track step alike in RTP time and in header time.
void expectRtpInStepWithHeaders(const std::vector<TimedFrame> &frames, unsigned clock, const char *track) {
    // With fewer than two frames nothing is compared and nothing fails, so callers assert the
    // number of frames first.
    for (size_t i = 1; i < frames.size(); ++i) {
        // The signed cast turns a step backward into a small negative number and not one near 4.29
        // billion. At 16000 Hz, 1024 ticks forward give 64000 µs, and going from 5000 back to 3976
        // gives -64000 µs, which fails against a growing header time.
        const int64_t rtpStepUs =
            static_cast<int64_t>(static_cast<int32_t>(frames[i].rtp - frames[i - 1].rtp)) * 1000000 / clock;
        const int64_t headerStepUs = frames[i].headerUs - frames[i - 1].headerUs;
        EXPECT_GT(headerStepUs, 0) << track << " frame " << i;
        EXPECT_NEAR(rtpStepUs, headerStepUs, 2000) << track << " frame " << i;
    }
}

std::vector<TimedFrame> aacTimes(const RtspProbe &probe) {
    std::vector<TimedFrame> out;
    for (const auto &packet : probe.rtp) {
        if (packet.track != 1) continue;
        auto header = findHeader(aacUnit(packet));
        // The function returns a value, so a fatal ASSERT is not possible here; a unit without a
        // header is reported as a failure and then left out.
        EXPECT_TRUE(header.has_value());
        if (header) out.push_back({packet.timestamp, header->timeUs()});
    }
    return out;
}

// A viewer that joins a camera others already watch gets, first, frames
// captured before its session began (sound the encoder held back above
// all); their RTP times must come before the later ones, not wrap.
TEST(SimRtsp, LateViewersGetRtpTimesInStepWithTheFrameTimes) {
    RtspSim sim("codecs.json");
    struct Case {
        std::string obj, codec;
        bool audio;
    };
    const Case cases[] = {{"101", "h264", true},
                          {"102", "mpeg4", false},
                          {"103", "mjpeg", false},
                          {"104", "mpeg2video", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        // This viewer is the reason the later ones are late: it stays connected and has received
        // frames before they join, so the camera's stream is already running.
        auto first = sim.probe();
        ASSERT_TRUE(first->open(sim.grant(c.obj), true));
        first->pump(10s, [&] { return framesOf(first->rtp, 0).size() >= 2; });
        ASSERT_GE(framesOf(first->rtp, 0).size(), 2u);
        // Every track, then (with sound) the sound alone, which waits for no
        // key picture and so starts with the units the encoder held back.
        std::vector<int> joins = {-1, -1, -1};
        // Three joins on all tracks and, for the camera with sound, two on track 1 alone make
        // five; each join meets the running stream at a different moment.
        if (c.audio) joins.insert(joins.end(), {1, 1});
        for (int onlyTrack : joins) {
            SCOPED_TRACE(onlyTrack < 0 ? "every track" : "sound alone");
            auto late = sim.probe();
            ASSERT_TRUE(late->open(sim.grant(c.obj), true, "", onlyTrack));
            // Each half is waived when its track cannot deliver: no pictures come when the sound
            // alone is set up, and no sound from a camera without it. Otherwise the pump would
            // wait out its full 15 s.
            late->pump(15s, [&] {
                return (onlyTrack >= 0 || framesOf(late->rtp, 0).size() >= 5) &&
                       (!c.audio || framesOf(late->rtp, 1).size() >= 6);
            });
            if (onlyTrack < 0) {
                std::vector<TimedFrame> video;
                for (const auto &frame : framesOf(late->rtp, 0)) {
                    auto header = videoHeader(c.codec, frame, std::stoi(c.obj) - 100);
                    ASSERT_TRUE(header.has_value());
                    video.push_back({frame.timestamp, header->timeUs()});
                }
                ASSERT_GE(video.size(), 5u);
                expectRtpInStepWithHeaders(video, 90000, "video");
            }
            if (c.audio) {
                // The rate in the description is the clock of the RTP time, so it has to be
                // confirmed before 16000 is used to convert the steps.
                ASSERT_NE(late->description().find("MPEG4-GENERIC/16000"), std::string::npos);
                const auto sound = aacTimes(*late);
                ASSERT_GE(sound.size(), 6u);
                expectRtpInStepWithHeaders(sound, 16000, "audio");
            }
            first->pump(50ms);  // the first viewer keeps reading
        }
    }
}

// This scenario's frames carry no time header to compare with, so the RTP steps themselves are
// bounded.
TEST(SimRtsp, LateViewersOfG711SoundGetRtpTimesInOrder) {
    RtspSim sim("no_version.json");
    auto first = sim.probe();
    ASSERT_TRUE(first->open(sim.grant("101"), true));
    first->pump(10s, [&] { return framesOf(first->rtp, 1).size() >= 2; });
    for (int onlyTrack : {-1, 1}) {
        SCOPED_TRACE(onlyTrack < 0 ? "every track" : "sound alone");
        auto late = sim.probe();
        ASSERT_TRUE(late->open(sim.grant("101"), true, "", onlyTrack));
        late->pump(10s, [&] { return framesOf(late->rtp, 1).size() >= 10; });
        const auto sound = framesOf(late->rtp, 1);
        ASSERT_GE(sound.size(), 10u);
        // 160 samples a packet; more only where the server skipped a tick.
        for (size_t i = 1; i < sound.size(); ++i) {
            // 160 samples are 20 ms at 8000 Hz. The lower bound leaves one tick for rounding, and
            // 8000 allows a gap of up to one second. As a signed number, a step backward is
            // negative and fails the first check.
            const int32_t step = static_cast<int32_t>(sound[i].timestamp - sound[i - 1].timestamp);
            EXPECT_GE(step, 159) << "packet " << i;
            EXPECT_LE(step, 8000) << "packet " << i;
        }
        first->pump(50ms);
    }
}

// --- Archive controls, RTCP --------------------------------------------------

int64_t headerTimeOf(const MediaFrame &frame) {
    auto header = h264Header(frame);
    // -1 is no time that occurs in these tests. Two frames without headers differ by 0, so they
    // fail the step checks as well.
    return header ? header->timeUs() : -1;
}

// The steps build on each other: the speed set in the second part still applies after the pause,
// which is why playing on is expected to advance by the doubled step.
TEST(SimRtsp, ArchiveControlsMoveTheTimeline) {
    RtspSim sim("codecs.json");
    const int64_t start = archiveStart();
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("101", true, start, start + 600), true));
    probe->pump(10s, [&] { return framesOf(probe->rtp, 0).size() >= 3; });

    // jump2timestamp: every frame after the answer carries the new time.
    ASSERT_EQ(probe
                  ->request("SET_PARAMETER", probe->trackUrls()[0],
                            {"jump2timestamp: " + std::to_string(start + 300)})
                  .status,
              200);
    // While request() waits for its answer, frames from before the jump may still come in and are
    // kept. Everything from this index on arrived after the answer and has to carry the new time.
    size_t mark = probe->rtp.size();
    probe->pump(10s, [&] {
        // The frames point into a temporary copy that is gone at the end of the statement, so only
        // their number may be used here. The copy taken after the pump is the one to read headers
        // from.
        return framesOf(
                   std::vector<RtpPacket>(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end()), 0)
                   .size() >= 3;
    });
    std::vector<RtpPacket> after(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end());
    auto frames = framesOf(after, 0);
    ASSERT_GE(frames.size(), 3u);
    // The first frame may lie up to a second after the requested time, but not before it.
    EXPECT_GE(headerTimeOf(frames[0]), (start + 300) * 1000000);
    EXPECT_LT(headerTimeOf(frames[0]), (start + 301) * 1000000);

    // videoSpeed 2.000000: media time runs twice as fast as RTP time.
    ASSERT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"videoSpeed: 2.000000"}).status, 200);
    mark = probe->rtp.size();
    probe->pump(10s, [&] {
        return framesOf(
                   std::vector<RtpPacket>(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end()), 0)
                   .size() >= 6;
    });
    after.assign(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end());
    frames = framesOf(after, 0);
    ASSERT_GE(frames.size(), 6u);
    for (size_t i = 1; i < frames.size(); ++i) {
        // This camera advances by 100000 µs a frame at normal speed, so double speed makes it
        // 200000.
        EXPECT_EQ(headerTimeOf(frames[i]) - headerTimeOf(frames[i - 1]), 200000);
    }
    // Measured from first to last frame: six frames span 5 × 0.2 s = 1 s of media time, which
    // should take about 0.5 s of RTP time, a ratio of 2.
    const double mediaSeconds = (headerTimeOf(frames.back()) - headerTimeOf(frames.front())) / 1e6;
    const double rtpSeconds = (frames.back().timestamp - frames.front().timestamp) / 90000.0;
    EXPECT_NEAR(mediaSeconds / rtpSeconds, 2.0, 0.05);

    // PAUSE holds the position; PLAY continues from it.
    ASSERT_EQ(probe->request("PAUSE", probe->trackUrls()[0]).status, 200);
    // Lets frames that were already on their way arrive, so that the position read next really is
    // the last one before the pause.
    probe->pump(300ms);
    frames = framesOf(probe->rtp, 0);
    const int64_t held = headerTimeOf(frames.back());
    probe->pump(1200ms);
    EXPECT_EQ(headerTimeOf(framesOf(probe->rtp, 0).back()), held) << "no frames while paused";
    mark = probe->rtp.size();
    ASSERT_EQ(probe->request("PLAY", probe->trackUrls()[0], {"Range: npt=0.000-"}).status, 200);
    // Here `frames` is still the list from before the pause, used for its size alone. The wait
    // therefore ends once a frame has been completed that was not there while paused.
    probe->pump(
        10s, [&] { return probe->rtp.size() > mark + 2 && framesOf(probe->rtp, 0).size() > frames.size(); });
    after.assign(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end());
    frames = framesOf(after, 0);
    ASSERT_FALSE(frames.empty());
    // The next frame follows the held one at double speed, 200000 µs later. The range starting at
    // 0 in the PLAY request therefore does not go back to the start of the span.
    EXPECT_EQ(headerTimeOf(frames.front()), held + 200000);

    // stepMode and bandwidth are acknowledged; nonsense is refused.
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"stepMode: 1"}).status, 200);
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"bandwidth: full"}).status, 200);
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"bandwidth: 512"}).status, 200);
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"bandwidth: lots"}).status, 400);
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"videoSpeed: 2,000000"}).status, 400);
    // This parameter is sent in the body and not as a header line; 451 is RTSP's answer for a
    // parameter the server does not understand.
    EXPECT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {}, "colour: blue\r\n").status, 451);
    const std::string sessions = sim.sim->control("GET", "/_control/rtsp/sessions");
    EXPECT_NE(sessions.find("\"step_mode\":true"), std::string::npos) << sessions;
    // "512" was the last value accepted before "lots" was refused, so this also shows that a
    // refused value leaves the earlier one in place.
    EXPECT_NE(sessions.find("\"bandwidth\":\"512\""), std::string::npos) << sessions;
}

// A player may ask for its speed before the server has started the span.
TEST(SimRtsp, SpeedSetBeforePlayAppliesFromTheFirstFrame) {
    RtspSim sim("codecs.json");
    const int64_t start = archiveStart();
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("101", true, start, start + 600), true, "videoSpeed: 2.000000"));
    probe->pump(10s, [&] { return framesOf(probe->rtp, 0).size() >= 4; });
    auto frames = framesOf(probe->rtp, 0);
    ASSERT_GE(frames.size(), 4u);
    // The loop begins with the very first step, so a single frame sent at normal speed before the
    // change took effect would show as 100000.
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(headerTimeOf(frames[i]) - headerTimeOf(frames[i - 1]), 200000) << i;
}

TEST(SimRtsp, ReportsAndTheEndOfAnArchiveSpan) {
    RtspSim sim("codecs.json");
    const int64_t start = archiveStart();
    auto probe = sim.probe();
    // Four seconds of media at the fourfold speed set next take about one second to play, so the
    // end comes well within the wait below.
    ASSERT_TRUE(probe->open(sim.grant("101", true, start, start + 4), true));
    ASSERT_EQ(probe->request("SET_PARAMETER", probe->trackUrls()[0], {"videoSpeed: 4.000000"}).status, 200);
    // Used twice: as the condition that ends the pump early, and afterwards to tell a received
    // packet from a pump that merely ran out of time.
    auto eoa = [&] {
        for (const auto &packet : probe->rtcp) {
            for (const auto &[name, ssrc] : appPackets(packet.bytes)) {
                if (name == "EOA") return true;
            }
        }
        return false;
    };
    probe->pump(20s, eoa);
    ASSERT_TRUE(eoa());
    ASSERT_FALSE(probe->rtp.empty());
    // The APP packets are compared with the SSRC of the first media packet received, which is
    // taken to be the video's.
    const uint32_t videoSsrc = probe->rtp.front().ssrc;
    bool senderReport = false;
    for (const auto &packet : probe->rtcp) {
        for (const auto &[name, ssrc] : appPackets(packet.bytes)) {
            EXPECT_NE(name, "?") << "APP packets keep the streamer's layout";
            EXPECT_EQ(ssrc, videoSsrc);
        }
        // RTCP packet types as RFC 3550 numbers them: 200 is a sender report, 203 a BYE.
        senderReport = senderReport || hasRtcpType(packet.bytes, 200);
        EXPECT_FALSE(hasRtcpType(packet.bytes, 203)) << "the end of a span is no BYE";
    }
    EXPECT_TRUE(senderReport);
    // The span ended at its last second; a jump back plays on.
    const auto frames = framesOf(probe->rtp, 0);
    EXPECT_LE(headerTimeOf(frames.back()), (start + 4) * 1000000);
    // The same session is used again after its end was announced, so the end of the span must
    // leave it open for a jump.
    const size_t mark = probe->rtp.size();
    ASSERT_EQ(
        probe->request("SET_PARAMETER", probe->trackUrls()[0], {"jump2timestamp: " + std::to_string(start)})
            .status,
        200);
    probe->pump(10s, [&] { return probe->rtp.size() > mark + 3; });
    EXPECT_GT(probe->rtp.size(), mark + 3);
    // TEARDOWN ends with a BYE before its answer.
    const size_t rtcpBefore = probe->rtcp.size();
    ASSERT_EQ(probe->request("TEARDOWN", probe->trackUrls()[0]).status, 200);
    bool bye = false;
    for (size_t i = rtcpBefore; i < probe->rtcp.size(); ++i)
        bye = bye || hasRtcpType(probe->rtcp[i].bytes, 203);
    EXPECT_TRUE(bye);
}

TEST(SimRtsp, SenderReportsMapRtpTimeToTheWallClock) {
    RtspSim sim("codecs.json");
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("102"), false));
    probe->pump(8s, [&] {
        int reports = 0;
        for (const auto &packet : probe->rtcp) reports += hasRtcpType(packet.bytes, 200) ? 1 : 0;
        return reports >= 2;
    });
    std::vector<std::pair<double, uint32_t>> reports;  // (NTP seconds, RTP time)
    for (const auto &packet : probe->rtcp) {
        const std::string &b = packet.bytes;
        // A sender report has 8 bytes of header and SSRC followed by 20 bytes of sender
        // information; anything shorter could not be read up to the RTP time. The second byte is
        // the packet type.
        if (b.size() < 28 || static_cast<uint8_t>(b[1]) != 200) continue;
        // Reads four bytes in network order: 00 01 00 02 gives 65538. The conversion to uint8_t
        // comes first because char may be signed, and a byte above 127 would otherwise fill the
        // upper bits with ones.
        auto word = [&](size_t i) {
            return (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
                   (uint32_t(uint8_t(b[i + 2])) << 8) | uint8_t(b[i + 3]);
        };
        // The NTP time is whole seconds at offset 8 and a fraction in units of 1/2^32 at offset
        // 12, so a fraction of 0x80000000 adds 0.5 s. The RTP time for the same instant follows at
        // offset 16.
        reports.emplace_back(word(8) + word(12) / 4294967296.0, word(16));
    }
    ASSERT_GE(reports.size(), 2u);
    const double unixNow = static_cast<double>(std::time(nullptr));
    // NTP counts from 1900 and Unix time from 1970; 2208988800 is the number of seconds between
    // the two.
    EXPECT_NEAR(reports.back().first - 2208988800.0, unixNow, 30.0);
    const double ntpStep = reports.back().first - reports.front().first;
    const double rtpStep = (reports.back().second - reports.front().second) / 90000.0;
    EXPECT_GT(ntpStep, 0.5);
    // Two reports 2 s apart should differ by 180000 ticks of the 90 kHz clock. A report whose two
    // times were not taken for the same instant would break this ratio.
    EXPECT_NEAR(rtpStep, ntpStep, 0.05);
}

// --- Faults ------------------------------------------------------------------

bool sawApp(const RtspProbe &probe, const std::string &wanted) {
    // Looks through everything received since the probe was opened, so once a name has been seen
    // the answer stays true; a second occurrence cannot be told from the first.
    for (const auto &packet : probe.rtcp) {
        for (const auto &[name, ssrc] : appPackets(packet.bytes)) {
            if (name == wanted) return true;
        }
    }
    return false;
}

TEST(SimRtsp, FormatChangeSendsMfcAndTheNewPictures) {
    RtspSim sim("codecs.json");
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("103"), true));
    probe->pump(10s, [&] { return framesOf(probe->rtp, 0).size() >= 2; });
    unsigned width = 0;
    ASSERT_FALSE(rebuildJpeg(framesOf(probe->rtp, 0).front(), &width).empty());
    EXPECT_EQ(width, 320u);
    sim.sim->control("POST", "/_control/rtsp/format", R"({"objid":"103","width":160,"height":128})");
    probe->pump(10s, [&] { return sawApp(*probe, "MFC"); });
    ASSERT_TRUE(sawApp(*probe, "MFC"));
    // Set once the MFC packet has arrived, so the pictures examined next were received after the
    // announcement.
    const size_t mark = probe->rtp.size();
    // Good for asking whether there are frames, but not for reading them: the packets they point
    // to belong to a temporary copy that ends with the call. Hence the separate copy below.
    auto framesAfterMark = [&] {
        return framesOf(
            std::vector<RtpPacket>(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end()), 0);
    };
    probe->pump(10s, [&] { return !framesAfterMark().empty(); });
    std::vector<RtpPacket> after(probe->rtp.begin() + static_cast<long>(mark), probe->rtp.end());
    auto frames = framesOf(after, 0);
    ASSERT_FALSE(frames.empty());
    unsigned height = 0;
    const std::string picture = rebuildJpeg(frames.back(), &width, &height);
    EXPECT_EQ(width, 160u);
    EXPECT_EQ(height, 128u);
    auto header = findHeader(picture, true);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(sim::decodeStripeFromJpeg(picture.substr(0, header->offset - 4) + "\xFF\xD9").has_value());
    // A bad format is refused and changes nothing.
    EXPECT_THROW(sim.sim->control("POST", "/_control/rtsp/format", R"({"objid":"103","codec":"theora"})"),
                 std::runtime_error);

    // A codec change, H.264 to JPEG: MFC, and from some packet on only
    // pictures under JPEG's static payload type that decode.
    auto h264 = sim.probe();
    ASSERT_TRUE(h264->open(sim.grant("101"), true));
    h264->pump(10s, [&] { return framesOf(h264->rtp, 0).size() >= 2; });
    ASSERT_GE(framesOf(h264->rtp, 0).size(), 2u);
    EXPECT_TRUE(h264Header(framesOf(h264->rtp, 0).back()).has_value());
    sim.sim->control("POST", "/_control/rtsp/format", R"({"objid":"101","codec":"mjpeg"})");
    // Returns copies of the JPEG packets alone, so that H.264 packets from before the switch do
    // not get into the frames. Type 26 is the static payload type RFC 3551 gives to JPEG.
    auto jpegPackets = [&] {
        std::vector<RtpPacket> out;
        for (const auto &packet : h264->rtp) {
            if (packet.track == 0 && packet.payloadType == 26) out.push_back(packet);
        }
        return out;
    };
    h264->pump(15s, [&] { return sawApp(*h264, "MFC") && !framesOf(jpegPackets(), 0).empty(); });
    EXPECT_TRUE(sawApp(*h264, "MFC"));
    // Turns true at the first JPEG packet and stays so. The types 96, 96, 26, 26 pass, while 96,
    // 26, 96 fails at the third packet.
    bool switched = false;
    for (const auto &packet : h264->rtp) {
        if (packet.track != 0) continue;
        if (packet.payloadType == 26) switched = true;
        EXPECT_EQ(packet.payloadType, switched ? 26 : 96) << "one switch, never back";
    }
    const std::vector<RtpPacket> converted = jpegPackets();  // the frames point into it
    const auto jpegFrames = framesOf(converted, 0);
    ASSERT_FALSE(jpegFrames.empty());
    // Cleared so that the sizes measured for the other camera cannot satisfy the checks below.
    width = height = 0;
    const std::string jpeg = rebuildJpeg(jpegFrames.back(), &width, &height);
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    auto jpegHeader = findHeader(jpeg, true);
    ASSERT_TRUE(jpegHeader.has_value());
    auto stripe = sim::decodeStripeFromJpeg(jpeg.substr(0, jpegHeader->offset - 4) + "\xFF\xD9");
    ASSERT_TRUE(stripe.has_value());
    EXPECT_EQ(stripe->camera, 1);
}

TEST(SimRtsp, SilenceStopsRtpAndRtcpUntilItEnds) {
    RtspSim sim("codecs.json");
    // Both transports use the same camera and simulator. The first pass ends only after waiting
    // for the media to resume, so its silence does not reach into the second.
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        auto probe = sim.probe();
        ASSERT_TRUE(probe->open(sim.grant("101"), tcp));
        probe->pump(10s, [&] { return framesOf(probe->rtp, 0).size() >= 2; });
        // The window is longer than what follows: 800 ms of draining and 3000 ms of watching end
        // 3.8 s after the start, before the 5.5 s are over.
        sim.sim->control("POST", "/_control/rtsp/silence", R"({"objid":"101","ms":5500})");
        probe->pump(800ms);  // what was on its way before
        // Keep-alives around the window: the silence outlasts the 5 s
        // session time-out of the scenario.
        auto keepAlive = [&] {
            EXPECT_EQ(probe->request("GET_PARAMETER", probe->trackUrls()[0]).status, 200);
        };
        keepAlive();
        // Counted after the keep-alive, because request() also stores media that arrives before
        // its answer.
        const size_t rtp = probe->rtp.size(), rtcp = probe->rtcp.size();
        // Longer than the 2 s between sender reports, so that a report
        // would fall into the window if only the media stopped.
        probe->pump(3000ms);
        EXPECT_EQ(probe->rtp.size(), rtp);
        EXPECT_EQ(probe->rtcp.size(), rtcp);
        keepAlive();
        probe->pump(15s, [&] { return probe->rtp.size() > rtp + 3 && probe->rtcp.size() > rtcp; });
        EXPECT_GT(probe->rtp.size(), rtp + 3) << "media resumes after the silence";
        EXPECT_GT(probe->rtcp.size(), rtcp) << "and so do the reports";
    }
}

// The four parts share one simulator, so a fault that applies to all cameras has to be switched
// off again before the next part begins.
TEST(SimRtsp, ControlFaultsEndCloseDelayAndDrop) {
    RtspSim sim("codecs.json");
    {
        // End of a live source: EOS, then BYE.
        auto probe = sim.probe();
        ASSERT_TRUE(probe->open(sim.grant("102"), true));
        probe->pump(10s, [&] { return !probe->rtp.empty(); });
        // Camera 102 is opened again further down and expected to send, so ending its source must
        // not keep later sessions from playing.
        sim.sim->control("POST", "/_control/rtsp/end", R"({"objid":"102"})");
        auto bye = [&] {
            for (const auto &p : probe->rtcp) {
                if (hasRtcpType(p.bytes, 203)) return true;
            }
            return false;
        };
        probe->pump(10s, [&] { return sawApp(*probe, "EOS") && bye(); });
        EXPECT_TRUE(sawApp(*probe, "EOS"));
        EXPECT_TRUE(bye());
    }
    {
        // Answers held back for the given time.
        sim.sim->control("POST", "/_control/rtsp/delay", R"({"ms":600})");
        auto probe = sim.probe();
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(probe->request("OPTIONS", "*").status, 200);
        // Only a lower bound: a slow machine may add to the delay but cannot shorten it. The
        // steady clock does not jump when the system time is set.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 600ms);
        // The delay was given without a camera, so left on it would slow down the answers in the
        // parts below.
        sim.sim->control("POST", "/_control/rtsp/delay", R"({"ms":0})");
    }
    {
        // All media packets lost over UDP; RTCP still arrives.
        sim.sim->control("POST", "/_control/rtsp/drop", R"({"percent":100})");
        auto probe = sim.probe();
        ASSERT_TRUE(probe->open(sim.grant("102"), false));
        probe->pump(8s, [&] { return !probe->rtcp.empty(); });
        EXPECT_FALSE(probe->rtcp.empty());
        EXPECT_TRUE(probe->rtp.empty());
        sim.sim->control("POST", "/_control/rtsp/drop", R"({"percent":0})");
        // The same session receives media as soon as the loss is lifted; it needs no new SETUP or
        // PLAY.
        probe->pump(10s, [&] { return !probe->rtp.empty(); });
        EXPECT_FALSE(probe->rtp.empty());
    }
    {
        // The server closes the connection.
        auto probe = sim.probe();
        ASSERT_TRUE(probe->open(sim.grant("104"), true));
        sim.sim->control("POST", "/_control/rtsp/close", R"({"objid":"104"})");
        probe->pump(10s, [&] { return probe->connectionClosed(); });
        EXPECT_TRUE(probe->connectionClosed());
    }
}

TEST(SimRtsp, RefusedDescribesAnswerTheGivenStatusLineAsManyTimesAsAsked) {
    RtspSim sim("codecs.json");
    sim.sim->control("POST", "/_control/rtsp/refuse", R"({"objid":"102","times":2})");
    auto probe = sim.probe();
    // The request named no status or reason, so 503 and "Not Ready" are the defaults being checked
    // here.
    for (int i = 0; i < 2; ++i) {
        const RtspAnswer refused = probe->request("DESCRIBE", sim.grant("102"));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.reason, "Not Ready");
        EXPECT_EQ(refused.body, "");
    }
    // Other cameras were never refused, and the third DESCRIBE is served.
    EXPECT_EQ(probe->request("DESCRIBE", sim.grant("101")).status, 200);
    // The refusals came over this same probe, so they must leave its connection usable.
    EXPECT_TRUE(probe->open(sim.grant("102"), true)) << probe->last().status;

    // Until reset, with a status line of one's own; a wrong grant is still
    // refused as such.
    sim.sim->control("POST", "/_control/rtsp/refuse", R"({"objid":"101","status":404,"reason":"Gone Away"})");
    auto other = sim.probe();
    // Without "times" the refusal has no count to use up; three in a row show that it does not end
    // by itself.
    for (int i = 0; i < 3; ++i) {
        const RtspAnswer refused = other->request("DESCRIBE", sim.grant("101"));
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.reason, "Gone Away");
    }
    const std::string url = sim.grant("101");
    // The grant check and the injected refusal can both answer 404 here, so the reason phrase is
    // what tells them apart.
    EXPECT_EQ(other->request("DESCRIBE", url.substr(0, url.find("&authorizationid="))).reason,
              "Not Found");
    sim.sim->control("POST", "/_control/rtsp/reset", "{}");
    EXPECT_EQ(other->request("DESCRIBE", sim.grant("101")).status, 200);

    for (const char *bad : {R"({"status":503})", R"({"objid":"102","status":200})",
                            R"({"objid":"102","reason":"two\r\nlines"})", R"({"objid":"102","times":-1})"}) {
        // Refused are a body without a camera, a status that is no refusal, a line break that
        // would split the status line, and a negative count. control() reports the refusal by
        // throwing.
        EXPECT_THROW(sim.sim->control("POST", "/_control/rtsp/refuse", bad), std::runtime_error) << bad;
    }
}

// --- Asked-for picture sizes ---------------------------------------------------

TEST(SimRtsp, AskedDimensionsSetTheEncodedSizeOfEachSession) {
    RtspSim sim;
    struct Case {
        std::string asked;  // percent-encoded as the client sends it
        std::string kept;   // what the session list shows as asked
        int width, height;  // what the stream is encoded at
    };
    // Camera 102 sends 320x240: sizes are made even, raised to 64x48 and
    // never larger than the camera's own; what is not two numbers leaves
    // the camera's own size.
    const std::vector<Case> cases = {
        {"160%2C120", "160,120", 160, 120},
        {"160x120", "160x120", 160, 120},
        {"161,121", "161,121", 160, 120},
        {"10,10", "10,10", 64, 48},
        {"9999,9999", "9999,9999", 320, 240},
        {"", "", 320, 240},
        {"abc", "abc", 320, 240},
        {"160,120,3", "160,120,3", 320, 240},
        {"-160,120", "-160,120", 320, 240},
        {"1e3x100", "1e3x100", 320, 240},
    };
    // Keeps all probes alive together, since the session list is compared as a whole and each case
    // must still have its session by then.
    std::vector<std::unique_ptr<RtspProbe>> probes;
    for (const auto &c : cases) {
        probes.push_back(sim.probe());
        ASSERT_TRUE(probes.back()->open(sim.grant("102", false, 0, 0, "", c.asked), true)) << c.asked;
        probes.back()->pump(10s, [&] { return framesOf(probes.back()->rtp, 0).size() >= 1; });
    }
    auto json = parseJson(sim.sim->control("GET", "/_control/rtsp/sessions"));
    cJSON *sessions = cJSON_GetObjectItem(json.get(), "sessions");
    ASSERT_EQ(cJSON_GetArraySize(sessions), static_cast<int>(cases.size()));
    // A multiset ignores the order of the session list but still counts entries that are alike, so
    // a missing or doubled session shows. An entry reads "161,121=160x120".
    std::multiset<std::string> seen, expected;
    for (cJSON *session = sessions->child; session != nullptr; session = session->next) {
        seen.insert(std::string(cJSON_GetObjectItem(session, "dimensions")->valuestring) + "=" +
                    std::to_string(cJSON_GetObjectItem(session, "width")->valueint) + "x" +
                    std::to_string(cJSON_GetObjectItem(session, "height")->valueint));
    }
    for (const auto &c : cases) {
        expected.insert(c.kept + "=" + std::to_string(c.width) + "x" + std::to_string(c.height));
    }
    EXPECT_EQ(seen, expected);
    // One timeline per encoded size asked for: 160x120, 64x48, 4096x4096
    // (shown at 320x240) and the camera's own.
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "live_sources")->valueint, 4);

    // An independent decoder sees the asked size, in the description and in
    // the pictures.
    char command[2048];
    // The grant's string is a temporary, yet it lives until the end of this statement, long enough
    // for snprintf to copy it.
    std::snprintf(command, sizeof command,
                  "timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=width,height "
                  "-of csv=p=0 '%s' > /tmp/corvane-probe-dim-%d.txt",
                  sim.grant("102", false, 0, 0, "", "96,64").c_str(), static_cast<int>(::getpid()));
    auto [status, errors] = run(command);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    std::ifstream listed("/tmp/corvane-probe-dim-" + std::to_string(::getpid()) + ".txt");
    std::string line;
    std::getline(listed, line);
    EXPECT_EQ(line, "96,64");
    ::unlink(("/tmp/corvane-probe-dim-" + std::to_string(::getpid()) + ".txt").c_str());
}

TEST(SimRtsp, AJpegCameraSendsTheNearestSizeRtpJpegCanCarry) {
    RtspSim sim;  // camera 104 sends Motion JPEG at 320x240
    // RTP/JPEG gives width and height in units of 8 pixels: a size it
    // cannot describe is rounded down to one it can, never left unsent.
    const struct {
        // The expected sizes are the asked ones cut to multiples of 8: 84 is 10 × 8 + 4 and
        // becomes 80, 60 becomes 56, and 100 becomes 96. "240,176" already fits and stays as it
        // is.
        const char *asked;
        unsigned width, height;
    } cases[] = {
        {"112,84", 112, 80}, {"80,60", 80, 56},     {"161,121", 160, 120},
        {"100,100", 96, 96}, {"240,176", 240, 176},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        auto probe = sim.probe();
        ASSERT_TRUE(probe->open(sim.grant("104", false, 0, 0, "", c.asked), true));
        probe->pump(15s, [&] { return framesOf(probe->rtp, 0).size() >= 2; });
        const auto frames = framesOf(probe->rtp, 0);
        ASSERT_GE(frames.size(), 2u) << "no pictures at this size";
        unsigned width = 0, height = 0;
        // These sizes come from rebuilding the packets; the stripe decoded further down shows that
        // the picture data belongs to them.
        const std::string jpeg = rebuildJpeg(frames.back(), &width, &height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // The picture itself is of that size and carries its camera.
        auto header = findHeader(jpeg, true);
        ASSERT_TRUE(header.has_value());
        auto stripe = sim::decodeStripeFromJpeg(jpeg.substr(0, header->offset - 4) + "\xFF\xD9");
        ASSERT_TRUE(stripe.has_value());
        EXPECT_EQ(stripe->camera, 4);
        // The description announces the size sent.
        EXPECT_NE(probe->description().find("a=x-dimensions:" + std::to_string(c.width) + "," +
                                            std::to_string(c.height) + "\r\n"),
                  std::string::npos);
    }
}

// --- Bad input ---------------------------------------------------------------

size_t sessionCount(SimProcess &sim) {
    // The parsed tree has to stay in a variable while the array is counted, since the array is
    // part of it.
    auto json = parseJson(sim.control("GET", "/_control/rtsp/sessions"));
    return static_cast<size_t>(cJSON_GetArraySize(cJSON_GetObjectItem(json.get(), "sessions")));
}

TEST(SimRtsp, BadRequestsAreRefusedWhileOtherSessionsPlayOn) {
    RtspSim sim("codecs.json");
    auto healthy = sim.probe();
    // Opened before any bad request, so it is the one session the counts below expect to remain.
    ASSERT_TRUE(healthy->open(sim.grant("102"), true));
    const std::string url = sim.grant("101");
    const std::string base = "rtsp://" + sim.sim->address() + ":" + std::to_string(sim.sim->rtspPort());

    struct Case {
        std::string name, bytes;
        int status;
    };
    // Written out byte by byte for raw(), as request() builds well-formed requests. A missing or
    // foreign grant is answered with 404 in this scenario, where the default scenario uses 401.
    const std::vector<Case> cases = {
        {"garbage", "HELLO\r\n\r\n", 400},
        {"no CSeq", "OPTIONS * RTSP/1.0\r\n\r\n", 400},
        {"bad header line", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nno colon here\r\n\r\n", 400},
        {"other version", "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505},
        {"unknown path", "DESCRIBE " + base + "/nothing/here RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"no grant", "DESCRIBE " + base + "/media/101?stream=live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"grant of another camera",
         "DESCRIBE " + base + "/media/102" + url.substr(url.find('?')) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"multicast", "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;multicast\r\n\r\n", 461},
        {"unknown transport",
         "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RAW/RAW/UDP;unicast\r\n\r\n", 461},
        {"unknown session", "PLAY " + url + " RTSP/1.0\r\nCSeq: 1\r\nSession: 12345678\r\n\r\n", 454},
        {"unknown method", "RECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\nSession: 1\r\n\r\n", 405},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so that leftovers of one broken request cannot influence
        // the answer to the next.
        auto probe = sim.probe();
        EXPECT_EQ(probe->raw(c.bytes).status, c.status);
    }
    {
        auto probe = sim.probe();
        // There is no line end in these bytes, so the server has to answer on length alone and
        // cannot wait for the end of the headers.
        EXPECT_EQ(probe->raw(std::string(20000, 'A')).status, 400) << "an endless header block";
    }

    // A client that vanishes mid-stream frees its session.
    EXPECT_EQ(sessionCount(*sim.sim), 1u);
    {
        auto leaving = sim.probe();
        ASSERT_TRUE(leaving->open(sim.grant("103"), false));
        EXPECT_EQ(sessionCount(*sim.sim), 2u);
        // The connection ends without a TEARDOWN, so the server has to notice by itself that the
        // client is gone.
        leaving->closeConnection();
    }
    // Polls for up to 100 × 100 ms = 10 s and stops as soon as the session is gone; the check
    // after it decides.
    for (int i = 0; i < 100 && sessionCount(*sim.sim) != 1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessionCount(*sim.sim), 1u);

    // The healthy stream played on throughout.
    const size_t mark = healthy->rtp.size();
    healthy->pump(10s, [&] { return healthy->rtp.size() > mark + 3; });
    EXPECT_GT(healthy->rtp.size(), mark + 3);
}

TEST(SimRtsp, IdleSessionsTimeOutWhileKeptAliveOnesStay) {
    RtspSim sim("codecs.json");  // 5 s session time-out
    // The kept session starts first, so without its keep-alives it would
    // time out no later than the idle one.
    auto kept = sim.probe();
    ASSERT_TRUE(kept->open(sim.grant("102"), true));
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("104"), true));
    EXPECT_NE(probe->last().header("session").find("timeout=5"), std::string::npos);
    EXPECT_EQ(sessionCount(*sim.sim), 2u);
    // The session header may carry parameters such as the time-out after a ';'. Without one, find
    // returns npos and substr keeps the whole text.
    const std::string keptId = kept->session().substr(0, kept->session().find(';'));
    auto lastKeepAlive = std::chrono::steady_clock::now();
    auto keepAlive = [&] {
        EXPECT_EQ(kept->request("GET_PARAMETER", kept->trackUrls()[0]).status, 200);
        lastKeepAlive = std::chrono::steady_clock::now();
    };
    // Neither requests nor receiver reports: the idle session goes; the
    // other one, with a GET_PARAMETER every second, stays.
    for (int i = 0; i < 300 && sessionCount(*sim.sim) != 1; ++i) {
        // The keep-alives have to be sent from inside this loop, because nothing runs in the
        // background; a second between them stays well below the 5 s time-out.
        if (std::chrono::steady_clock::now() - lastKeepAlive >= 1s) keepAlive();
        // Sets the pace of the loop and takes in the idle session's media without sending a
        // request, so it does not keep that session alive. 300 rounds bound the wait at about 30 s
        // or more.
        probe->pump(100ms);
    }
    EXPECT_EQ(sessionCount(*sim.sim), 1u);
    // The connection itself is still open, so the server answers; 454 is RTSP's status for a
    // session it does not know.
    EXPECT_EQ(probe->request("PLAY", probe->trackUrls()[0]).status, 454);
    // Without its keep-alives the kept session would have gone in the same
    // sweep of the server or before.
    const std::string sessions = sim.sim->control("GET", "/_control/rtsp/sessions");
    // One remaining session alone would not prove which one it is, so the list is searched for the
    // kept session's id.
    EXPECT_NE(sessions.find("\"id\":\"" + keptId + "\""), std::string::npos) << sessions;
    const size_t mark = kept->rtp.size();
    kept->pump(10s, [&] { return kept->rtp.size() > mark + 3; });
    EXPECT_GT(kept->rtp.size(), mark + 3) << "the kept session still plays";
}

TEST(SimRtsp, AgedGrantsAreRefusedWithTheScenariosStatus) {
    RtspSim sim("short_grants.json");  // grants live 3 s; refusals answer 404
    const std::string url = sim.grant("101");
    const auto issued = std::chrono::steady_clock::now();  // the grant is at least this old
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(url, true)) << "a fresh grant: " << probe->last().status;
    // Half a second beyond the 3 s lifetime, measured from a moment after the grant was received,
    // so it has certainly expired.
    std::this_thread::sleep_until(issued + 3500ms);
    auto late = sim.probe();
    EXPECT_EQ(late->request("DESCRIBE", url).status, 404);
    // SETUP is tried on its own with a track URL learned earlier: a client that skips DESCRIBE
    // must not get around the age of the grant.
    EXPECT_EQ(
        late->request("SETUP", probe->trackUrls()[0], {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1"})
            .status,
        404);
    // A session started in time outlives its grant.
    ASSERT_EQ(probe->request("PAUSE", probe->trackUrls()[0]).status, 200);
    ASSERT_EQ(probe->request("PLAY", probe->trackUrls()[0]).status, 200);
    const size_t mark = probe->rtp.size();
    probe->pump(10s, [&] { return probe->rtp.size() > mark + 2; });
    EXPECT_GT(probe->rtp.size(), mark + 2);
    // A new grant opens a new session.
    EXPECT_TRUE(late->open(sim.grant("101"), true)) << late->last().status;
}

TEST(SimRtsp, PcmuIsRefusedInAScenarioWithTheVersionLine) {
    // G.711 frames have no room for the time header the version line promises.
    std::ifstream in(scenarioPath("no_version.json"));
    std::stringstream text;
    text << in.rdbuf();
    std::string scenario = text.str();
    const std::string anchor = "\"name\": \"rtsp-no-version\",";
    // If the scenario file is edited and this text disappears, the test stops here with a clear
    // failure and does not run an unchanged scenario.
    ASSERT_NE(scenario.find(anchor), std::string::npos);
    scenario.replace(scenario.find(anchor), anchor.size(),
                     anchor + " \"version_line\": \"Corvane streamer v3.1.5\",");
    char path[] = "/tmp/corvane-sim-pcmu-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, scenario.data(), scenario.size()), static_cast<ssize_t>(scenario.size()));
    ::close(fd);
    const char *binaryDir = std::getenv("CORVANE_BINARY_DIR");
    // Started directly and not through SimProcess, since the process is expected to end by itself.
    // If it does start serving, `timeout` stops it after 20 s and returns 124, which the check
    // below tells apart from a refusal.
    auto [status, errors] = run(std::string("timeout 20 '") + (binaryDir != nullptr ? binaryDir : ".") +
                                "/sim/corvane-sim' --address " + uniqueLoopback() + " --scenario " + path +
                                " --http-port 0 --https-port 0 --rtsp-port 0 >/dev/null");
    ::unlink(path);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, 124) << "it must not start at all";
    // A failure for another reason, such as a bad option, would also give a non-zero status; the
    // message has to name the codec.
    EXPECT_NE(errors.find("PCMU"), std::string::npos) << errors;
}

TEST(SimRtsp, WithoutTheVersionLineFramesCarryNoHeader) {
    RtspSim sim("no_version.json");
    auto probe = sim.probe();
    ASSERT_TRUE(probe->open(sim.grant("101"), true));
    EXPECT_EQ(probe->description().find("a=tool:"), std::string::npos);
    EXPECT_NE(probe->description().find("PCMU/8000"), std::string::npos);
    probe->pump(10s,
                [&] { return framesOf(probe->rtp, 0).size() >= 3 && framesOf(probe->rtp, 1).size() >= 3; });
    for (const auto &packet : probe->rtp) {
        EXPECT_EQ(packet.payload.find("QNTime: "), std::string::npos);
        if (packet.track == 1) {
            // 0 is the static payload type of PCMU. The codec uses one byte a sample, so 20 ms at
            // 8000 Hz are exactly 160 bytes, with nothing added in front or behind.
            EXPECT_EQ(packet.payloadType, 0);
            EXPECT_EQ(packet.payload.size(), 160u);
        }
    }
    // Makes sure the loop above had sound packets to check; with none received its sound checks
    // would pass unnoticed.
    EXPECT_GE(framesOf(probe->rtp, 1).size(), 3u);
}

}  // namespace
}  // namespace corvane::test
