// CPU cost of the decoder stages next to the ffmpeg command doing the same
// work in the same run:
//   H.264 1080p and 720p, 20 s each (made here with libx264): decode and
//   convert to RGBA through VideoFrameConsumer into owner memory, against
//   ffmpeg -threads N -i CLIP -pix_fmt rgba -f null -
//   with one thread and with the decoder's own choice (-threads 0);
//   AAC stereo 44,100 Hz (made here): decode to PCM through
//   AudioFrameConsumer, against ffmpeg -i CLIP -f null -, and against FAAD2
//   alone decoding the same payloads (the floor the stage stands on: what
//   is left is the stage's own work).
// Prints CPU seconds (user + system) of both and their ratio. The AAC
// figures are medians of several rounds. Against FAAD2 alone the two take
// turns every few hundred payloads within one run, so that both meet the
// same load on a busy machine; that ratio is the median of the rounds'
// ratios, with their range.
//
//   bench_decode [--seconds S] [--audio-seconds S] [--rounds N] [--dir DIR]
//                [--only 1080|720|aac]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <neaacdec.h>

#include "DecodeMaterial.h"
#include "producers/AdaptiveUsageEnvironment.h"
#include "decode/AudioFrameConsumer.h"
#include "playout/AudioVideoPlaybackController.h"
#include "NullProducer.h"
#include "decode/VideoFrameConsumer.h"
#include "rtsp/TaskScheduler.h"

extern char **environ;

namespace {

using namespace corvane::media;
using corvane::media::test::Bytes;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs a command (no shell) and returns its CPU seconds, or -1.
double runCommand(const std::vector<std::string> &args, bool quiet = true) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class NullOwner : public MediaStreamHandler {
  public:
    void newFrame(const Frame &f, const CacheBoundaries &) override {
        ++frames;
        bytes += f.linesize[0];
    }
    void bufferChanged(const CacheBoundaries &) override {}
    void stateChanged(STREAM_STATE, const ResultStatus &) override {}
    void newStream(const StreamInfo &) override {}
    void removeStream(const StreamInfo &) override {}
    void newReport(const Report &) override {}
    // Like a player, the owner gives the memory its display draws from.
    uint8_t *createImageBuffer(int w, int h, float) override {
        picture.assign(static_cast<size_t>(w) * h * 4, 0);
        return picture.data();
    }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *) override {}
    long frames = 0;
    unsigned long long bytes = 0;
    std::vector<uint8_t> picture;
};

struct Clip {
    std::vector<Bytes> payloads;  // as the network delivers them
    Bytes config;                 // AAC only
};

// Reads a clip's packets with libavformat. H.264 access units are cut into
// the payloads the RTP depacketizer produces.
bool readClip(const std::string &path, bool h264, Clip &out) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams < 1) {
        avformat_close_input(&fmt);
        return false;
    }
    AVCodecParameters *par = fmt->streams[0]->codecpar;
    if (!h264) out.config.assign(par->extradata, par->extradata + par->extradata_size);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (!h264) {
            out.payloads.emplace_back(pkt->data, pkt->data + pkt->size);
        } else {
            Bytes picture;
            for (Bytes &unit : corvane::media::test::splitAnnexB(pkt->data, pkt->size)) {
                if (unit.empty()) continue;
                int type = unit[0] & 0x1F;
                if (type >= 1 && type <= 5) {
                    if (!picture.empty()) picture.insert(picture.end(), {0, 0, 0, 1});
                    picture.insert(picture.end(), unit.begin(), unit.end());
                } else if (type == 7 || type == 8) {
                    out.payloads.push_back(std::move(unit));
                }
            }
            if (!picture.empty()) out.payloads.push_back(std::move(picture));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return true;
}

struct Result {
    double cpu = 0;
    long frames = 0;
};

// What a decoder stage runs in: its loop, an environment and a controller
// with no frame cache (its memory is not decoding work) and no jitter buffer,
// so the work is done on this thread and on the decoder's own threads.
struct StageRig {
    std::unique_ptr<corvane::rtsp::TaskScheduler> scheduler = corvane::rtsp::TaskScheduler::createNew();
    NullOwner owner;
    std::unique_ptr<AdaptiveUsageEnvironment> env = AdaptiveUsageEnvironment::createNew(*scheduler, &owner);
    corvane::media::test::NullProducer producer;
    AudioVideoPlaybackController controller{*env, &producer, &owner, 0, 0};

    // The stream description a consumer takes over.
    static StreamInfo *streamInfo(bool video, const Clip &clip) {
        auto *info = new StreamInfo;
        info->mediaType = video ? 1 : 0;
        info->codecName = video ? "H264" : "MPEG4-GENERIC";
        info->config = clip.config;
        return info;
    }
};

Result runStage(const Clip &clip, bool video, unsigned mode) {
    StageRig rig;
    NullOwner &owner = rig.owner;
    auto &env = rig.env;
    AudioVideoPlaybackController &controller = rig.controller;
    StreamInfo *info = StageRig::streamInfo(video, clip);
    std::unique_ptr<FrameConsumer> consumer;
    double start = processCpuSeconds();
    if (video) {
        auto *v =
            VideoFrameConsumer::createNew(*env, &controller, 1 << 20, mode, PIXEL_FORMAT_RGBA, info, false);
        consumer.reset(v);
        if (!v->init()) return {};
        controller.addSink(v, AudioVideoPlaybackController::VIDEO_SINK);
    } else {
        consumer.reset(AudioFrameConsumer::createNew(*env, &controller, 1 << 16, mode, info));
        if (!consumer) return {};
        controller.addSink(consumer.get(), AudioVideoPlaybackController::AUDIO_SINK);
    }
    timeval t{1700000000, 0};
    for (const Bytes &p : clip.payloads) {
        consumer->addData(p.data(), static_cast<unsigned>(p.size()), t);
        t.tv_usec += 20000;
        if (t.tv_usec >= 1000000) {
            t.tv_usec -= 1000000;
            ++t.tv_sec;
        }
    }
    controller.removeSink(consumer.get());
    consumer.reset();
    Result r;
    r.cpu = processCpuSeconds() - start;
    r.frames = owner.frames;
    return r;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The audio stage and FAAD2 alone (straight from the payloads' bytes: the
// floor the stage stands on) over the same payloads, taking turns every few
// hundred payloads, so that both meet the same load on a busy machine.
// Everything runs on this thread (no jitter buffer, no frame cache); each
// side is charged the thread's CPU time of its turns.
struct Paired {
    double stage = -1;
    double faad = -1;
};

Paired pairedAac(Clip &clip, bool stageFirst) {
    constexpr size_t kTurn = 256;
    StageRig rig;
    NullOwner &owner = rig.owner;
    AudioVideoPlaybackController &controller = rig.controller;
    std::unique_ptr<AudioFrameConsumer> stage(
        AudioFrameConsumer::createNew(*rig.env, &controller, 1 << 16, 2, StageRig::streamInfo(false, clip)));
    NeAACDecHandle h = NeAACDecOpen();
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (!stage || h == nullptr ||
        NeAACDecInit2(h, clip.config.data(), static_cast<unsigned long>(clip.config.size()), &rate,
                      &channels) < 0) {
        if (h != nullptr) NeAACDecClose(h);
        return {};
    }
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_16BIT;
    NeAACDecSetConfiguration(h, cfg);
    controller.addSink(stage.get(), AudioVideoPlaybackController::AUDIO_SINK);

    Paired out{0, 0};
    unsigned long samples = 0;
    timeval t{1700000000, 0};
    for (size_t from = 0; from < clip.payloads.size(); from += kTurn) {
        size_t to = std::min(clip.payloads.size(), from + kTurn);
        for (int side = 0; side < 2; ++side) {
            bool stageTurn = (side == 0) == stageFirst;
            double start = threadCpuSeconds();
            for (size_t n = from; n < to; ++n) {
                Bytes &p = clip.payloads[n];
                if (stageTurn) {
                    stage->addData(p.data(), static_cast<unsigned>(p.size()), t);
                } else {
                    NeAACDecFrameInfo fi{};
                    NeAACDecDecode(h, &fi, p.data(), static_cast<unsigned long>(p.size()));
                    samples += fi.samples;
                }
            }
            (stageTurn ? out.stage : out.faad) += threadCpuSeconds() - start;
        }
        t.tv_sec += 1;
    }
    controller.removeSink(stage.get());
    NeAACDecClose(h);
    if (samples == 0 || owner.frames == 0) return {};
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char *what, const Result &ours, double theirs) {
    if (ours.cpu <= 0 || theirs <= 0) {
        std::printf("%-34s  failed (ours %.2f s, ffmpeg %.2f s)\n", what, ours.cpu, theirs);
        return;
    }
    std::printf("%-34s  ours %7.2f s CPU (%ld frames)  ffmpeg %7.2f s CPU  ratio %.3f\n", what, ours.cpu,
                ours.frames, theirs, ours.cpu / theirs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 20;
    int audioSeconds = 600;
    int rounds = 5;
    std::string only;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvane-bench-decode";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (k == "--audio-seconds") audioSeconds = std::atoi(argv[i + 1]);
        if (k == "--dir") dir = argv[i + 1];
        if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (k == "--only") only = argv[i + 1];
    }
    av_log_set_level(AV_LOG_ERROR);
    std::filesystem::create_directories(dir);
    const std::string ffmpeg = "ffmpeg";

    struct Size {
        const char *name;
        const char *geometry;
    } sizes[] = {{"1080", "1920x1080"}, {"720", "1280x720"}};
    for (const Size &s : sizes) {
        if (!only.empty() && only != s.name) continue;
        std::string clip =
            (dir / ("h264-" + std::string(s.name) + "p-" + std::to_string(seconds) + "s.h264")).string();
        if (!std::filesystem::exists(clip)) {
            // A camera-like stream: main profile, no B-pictures, a key
            // picture every 2 seconds.
            std::printf("making %s ...\n", clip.c_str());
            std::fflush(stdout);
            double c = runCommand({ffmpeg,
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + std::string(s.geometry) + ":rate=25",
                                   "-t",
                                   std::to_string(seconds),
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-profile:v",
                                   "main",
                                   "-bf",
                                   "0",
                                   "-g",
                                   "50",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-f",
                                   "h264",
                                   clip});
            if (c < 0) {
                std::fprintf(stderr, "cannot make the clip\n");
                return 1;
            }
        }
        Clip material;
        if (!readClip(clip, true, material)) {
            std::fprintf(stderr, "cannot read %s\n", clip.c_str());
            return 1;
        }
        struct T {
            const char *label;
            unsigned mode;
            const char *threads;
        } threads[] = {{"1 thread", 3, "1"}, {"auto threads", 2, "0"}};
        for (const T &t : threads) {
            Result ours = runStage(material, true, t.mode);
            double theirs = runCommand({ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", t.threads,
                                        "-i", clip, "-pix_fmt", "rgba", "-f", "null", "-"});
            std::string what = "H.264 " + std::string(s.name) + "p to RGBA, " + t.label;
            report(what.c_str(), ours, theirs);
        }
    }

    if (only.empty() || only == "aac") {
        std::string clip = (dir / ("aac-stereo-" + std::to_string(audioSeconds) + "s.m4a")).string();
        if (!std::filesystem::exists(clip)) {
            std::printf("making %s ...\n", clip.c_str());
            std::fflush(stdout);
            double c =
                runCommand({ffmpeg,
                            "-hide_banner",
                            "-loglevel",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(audioSeconds),
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=660:sample_rate=44100:duration=" + std::to_string(audioSeconds),
                            "-filter_complex",
                            "[0:a][1:a]amerge=inputs=2",
                            "-c:a",
                            "aac",
                            "-b:a",
                            "128k",
                            clip});
            if (c < 0) {
                std::fprintf(stderr, "cannot make the AAC clip\n");
                return 1;
            }
        }
        Clip material;
        if (!readClip(clip, false, material)) {
            std::fprintf(stderr, "cannot read %s\n", clip.c_str());
            return 1;
        }
        // Whole runs against the ffmpeg command.
        std::vector<double> ours;
        std::vector<double> theirs;
        long frames = 0;
        for (int r = 0; r < rounds; ++r) {
            Result res = runStage(material, false, 2);
            double t =
                runCommand({ffmpeg, "-hide_banner", "-loglevel", "error", "-i", clip, "-f", "null", "-"});
            std::printf("AAC round %d: ours %.3f s, ffmpeg %.3f s\n", r + 1, res.cpu, t);
            std::fflush(stdout);
            if (res.cpu <= 0 || t <= 0) continue;
            ours.push_back(res.cpu);
            theirs.push_back(t);
            frames = res.frames;
        }
        Result med;
        med.cpu = median(ours);
        med.frames = frames;
        report("AAC stereo 44,100 Hz to PCM", med, median(theirs));

        // The stage's own work: paired turns against FAAD2 alone.
        std::vector<double> stage;
        std::vector<double> faad;
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r) {
            Paired p = pairedAac(material, r % 2 == 0);
            std::printf("AAC paired round %d: stage %.3f s, FAAD2 alone %.3f s\n", r + 1, p.stage, p.faad);
            std::fflush(stdout);
            if (p.stage <= 0 || p.faad <= 0) continue;
            stage.push_back(p.stage);
            faad.push_back(p.faad);
            ratios.push_back(p.stage / p.faad);
        }
        if (!ratios.empty()) {
            auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
            std::printf(
                "%-34s  ours %7.2f s CPU  FAAD2 alone %7.2f s CPU  ratio %.3f  (rounds %.3f to %.3f, %zu "
                "rounds)\n",
                "AAC stage against FAAD2 alone", median(stage), median(faad), median(ratios), *lo, *hi,
                ratios.size());
        } else {
            std::printf("%-34s  failed\n", "AAC stage against FAAD2 alone");
        }
    }
    return 0;
}
