// Small clips for the file producer: real JPEG pictures (encoded here with
// libavcodec) stamped with the in-band header and written with ClipWriter.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "producers/FileMediaStreamProducerImpl.h"
#include "decode/FrameHeader.h"
#include "tests/support/AnnexB.h"

namespace corvane::media::test {

using corvane::test::annexBUnits;

// A 64x48 JPEG whose grey level is `level`.
inline std::vector<uint8_t> encodeJpeg(int level, int width = 64, int height = 48) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 25};
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("no JPEG encoder");
    AVFrame *f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    for (int p = 0; p < 3; ++p) {
        int h = p == 0 ? height : height / 2;
        for (int y = 0; y < h; ++y)
            std::memset(f->data[p] + y * f->linesize[p], p == 0 ? level : 128,
                        static_cast<size_t>(f->linesize[p]));
    }
    AVPacket *pkt = av_packet_alloc();
    avcodec_send_frame(ctx, f);
    avcodec_send_frame(ctx, nullptr);
    std::vector<uint8_t> out;
    if (avcodec_receive_packet(ctx, pkt) == 0) out.assign(pkt->data, pkt->data + pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// The picture with its header comment for time t.
inline std::vector<uint8_t> stampedJpeg(const std::vector<uint8_t> &jpeg, timeval t) {
    std::vector<uint8_t> buf(jpeg.size() + 128);
    std::memcpy(buf.data(), jpeg.data(), jpeg.size());
    size_t n = appendJpegFrameHeader(buf.data(), jpeg.size(), buf.size(), t);
    buf.resize(n);
    return buf;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-clips-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes a JPEG clip with one frame per time (microseconds since the epoch)
// and, when given, the metadata text in front of each frame.
inline void writeJpegClip(const std::string &path, const std::vector<int64_t> &times_us,
                          const std::vector<std::string> &metadata = {}) {
    ClipWriter w;
    if (!w.open(path, "JPEG", 64, 48, !metadata.empty())) throw std::runtime_error(w.error());
    for (size_t i = 0; i < times_us.size(); ++i) {
        timeval t = fromMicros(times_us[i]);
        if (i < metadata.size() && !metadata[i].empty()) w.writeMetadata(metadata[i], t);
        auto pic = stampedJpeg(encodeJpeg(static_cast<int>(40 + i * 7 % 180)), t);
        if (!w.writeVideo(pic.data(), pic.size(), t, true)) throw std::runtime_error(w.error());
    }
    if (!w.close()) throw std::runtime_error("close");
}

// Runs a command line; its standard output and error together, and the exit status.
inline std::pair<std::string, int> runShell(const std::string &command) {
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {"", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The decode times of a clip's video stream as ffprobe lists them, in the
// stream's time base. Throws with ffprobe's words when it lists anything else.
inline std::vector<long long> clipVideoDts(const std::string &path) {
    auto [packets, status] =
        runShell("ffprobe -v warning -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + path + "'");
    if (status != 0) throw std::runtime_error("ffprobe failed: " + packets);
    std::vector<long long> dts;
    size_t at = 0;
    while (at < packets.size()) {
        size_t end = packets.find('\n', at);
        if (end == std::string::npos) end = packets.size();
        const std::string line = packets.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (line.find_first_not_of("0123456789-") != std::string::npos)
            throw std::runtime_error("ffprobe said: " + line);
        dts.push_back(std::stoll(line));
    }
    return dts;
}

// What ffmpeg warns about while it reads the whole clip (empty when
// nothing), and its exit status.
inline std::pair<std::string, int> ffmpegReadWarnings(const std::string &path) {
    return runShell("ffmpeg -v warning -nostdin -i '" + path + "' -f null -");
}

// `count` H.264 frames of 64x48 (libx264, a key frame every `gop`, no
// B-frames), each as Annex B with its parameter sets in front of key frames.
inline std::vector<std::vector<uint8_t>> encodeH264(int count, int gop) {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) throw std::runtime_error("no H.264 encoder");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    int rc = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) throw std::runtime_error("libx264 does not open");
    AVFrame *f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = ctx->width;
    f->height = ctx->height;
    av_frame_get_buffer(f, 0);
    AVPacket *pkt = av_packet_alloc();
    std::vector<std::vector<uint8_t>> out;
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(f);
        for (int p = 0; p < 3; ++p) {
            int h = p == 0 ? ctx->height : ctx->height / 2;
            for (int y = 0; y < h; ++y)
                std::memset(f->data[p] + y * f->linesize[p], p == 0 ? (30 + i * 9 + y) % 220 : 128,
                            static_cast<size_t>(f->linesize[p]));
        }
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// The parameter sets of an Annex B key frame, each behind a start code: the
// codec configuration a container keeps in its header.
inline std::vector<uint8_t> parameterSets(const std::vector<uint8_t> &annexB) {
    std::vector<uint8_t> sets;
    for (const auto &u : annexBUnits(annexB)) {
        if ((u[0] & 0x1F) != 7 && (u[0] & 0x1F) != 8) continue;
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), u.begin(), u.end());
    }
    return sets;
}

// An H.264 frame as the recorder stores it: its units behind 4-byte start
// codes with the in-band header in a user-data SEI in front of the slice.
// Parameter sets are dropped when keepParameterSets is false.
inline std::vector<uint8_t> stampedH264(const std::vector<uint8_t> &annexB, timeval t,
                                        bool keepParameterSets) {
    char text[96];
    std::snprintf(text, sizeof text, "QNTime: %ld.%06ld;Size: %zu;ObjsSize: 0", static_cast<long>(t.tv_sec),
                  static_cast<long>(t.tv_usec), annexB.size());
    std::vector<uint8_t> sei = {0x06, 0x05, static_cast<uint8_t>(16 + std::strlen(text) + 1)};
    for (int i = 0; i < 16; ++i) sei.push_back(static_cast<uint8_t>(0x10 + i));
    sei.insert(sei.end(), text, text + std::strlen(text) + 1);
    sei.push_back(0x80);
    std::vector<uint8_t> out;
    auto put = [&](const std::vector<uint8_t> &unit) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    };
    for (const auto &unit : annexBUnits(annexB)) {
        uint8_t type = unit[0] & 0x1F;
        if (type == 6) continue;  // the encoder's own SEI
        if ((type == 7 || type == 8) && !keepParameterSets) continue;
        if (type == 1 || type == 5) put(sei);
        put(unit);
    }
    return out;
}

}  // namespace corvane::media::test
