// Small clips for the file producer: real JPEG pictures (encoded here with
// libavcodec) stamped with the in-band header and written with ClipWriter.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/impl/FileMediaStreamProducerImpl.h"
#include "media/impl/FrameHeader.h"

namespace corvane::media::test {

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

}  // namespace corvane::media::test
