/*
 * Converts pictures to and from JPEG through libavcodec's MJPEG codec. encode() looks up an opened
 * encoder by size and quality, opening one on first use, and trades one frame for one packet;
 * decodeJpeg() opens a new decoder for each call and copies the planes out, and
 * decodeStripeFromJpeg() reads the scene data from the resulting luma. Encoding reports failure by
 * throwing, decoding by an empty optional. The cached encoders are changed without a lock, so
 * calls on one JpegEncoder must not overlap.
 */
#include "Jpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

namespace corvane::sim {

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

CodecContextPtr openEncoder(unsigned width, unsigned height, int quality) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) throw std::runtime_error("JPEG encoder not available");
    CodecContextPtr context(avcodec_alloc_context3(codec));
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    // Full-range 4:2:0 is what baseline JFIF decoders expect.
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
    // A video encoder does not open without a time base; the frames here carry no timestamps.
    context->time_base = AVRational{1, 25};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    // With the QSCALE flag the encoder works at a fixed quality given in lambda units, so the
    // quantiser scale is converted: 3 becomes 3 * 118 = 354.
    context->global_quality = FF_QP2LAMBDA * quality;
    context->qmin = context->qmax = quality;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        throw std::runtime_error("JPEG encoder did not open");
    return context;
}

}  // namespace

struct JpegEncoder::Impl {
    // One opened encoder per picture size and quality, reused across calls.
    std::map<std::tuple<unsigned, unsigned, int>, CodecContextPtr> encoders;
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
JpegEncoder::~JpegEncoder() = default;

std::string JpegEncoder::encode(const YuvPicture &picture, int quality) {
    // Clamping before the key is built lets out-of-range values share an encoder: 40 and 31 both
    // use 31.
    quality = std::max(2, std::min(31, quality));
    auto key = std::make_tuple(picture.width, picture.height, quality);
    auto it = impl_->encoders.find(key);
    if (it == impl_->encoders.end()) {
        // openEncoder() runs before the insertion, so a throw leaves no empty entry behind.
        // Entries stay open until the JpegEncoder is destroyed.
        it = impl_->encoders.emplace(key, openEncoder(picture.width, picture.height, quality)).first;
    }
    AVCodecContext *context = it->second.get();

    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->width = static_cast<int>(picture.width);
    frame->height = static_cast<int>(picture.height);
    frame->quality = context->global_quality;
    // The planes are borrowed: the encoder copies nothing it keeps.
    frame->data[0] = const_cast<uint8_t *>(picture.y.data());
    // AVFrame takes non-const pointers, hence the casts. The frame has no buffer references, so
    // freeing it leaves the planes to the picture.
    frame->data[1] = const_cast<uint8_t *>(picture.u.data());
    frame->data[2] = const_cast<uint8_t *>(picture.v.data());
    frame->linesize[0] = static_cast<int>(picture.width);
    frame->linesize[1] = static_cast<int>(picture.width / 2);
    frame->linesize[2] = static_cast<int>(picture.width / 2);

    if (avcodec_send_frame(context, frame.get()) < 0) throw std::runtime_error("JPEG encoding failed");
    PacketPtr packet(av_packet_alloc());
    if (avcodec_receive_packet(context, packet.get()) < 0)
        throw std::runtime_error("JPEG encoder gave no picture");
    return std::string(reinterpret_cast<const char *>(packet->data), static_cast<size_t>(packet->size));
}

std::optional<YuvPicture> decodeJpeg(std::string_view bytes) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr || bytes.empty()) return std::nullopt;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    // av_new_packet adds the zeroed padding that decoders may read past the end, which the
    // caller's bytes need not have.
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return std::nullopt;
    // The null packet marks the end of input, so a decoder that holds a picture back releases it.
    avcodec_send_packet(context.get(), nullptr);
    FramePtr frame(av_frame_alloc());
    if (avcodec_receive_frame(context.get(), frame.get()) < 0) return std::nullopt;
    // The copy loops below assume chroma of half width and half height, so a 4:2:2 picture, for
    // example, is refused.
    if (frame->format != AV_PIX_FMT_YUVJ420P && frame->format != AV_PIX_FMT_YUV420P) return std::nullopt;
    YuvPicture picture;
    // Odd sizes lose their last column or row: 641 x 481 becomes 640 x 480.
    picture.allocate(static_cast<unsigned>(frame->width) & ~1u, static_cast<unsigned>(frame->height) & ~1u);
    for (unsigned y = 0; y < picture.height; ++y) {
        // Copied row by row because linesize may be larger than the width.
        std::memcpy(&picture.y[y * picture.width], frame->data[0] + y * frame->linesize[0], picture.width);
    }
    for (unsigned y = 0; y < picture.height / 2; ++y) {
        std::memcpy(&picture.u[y * (picture.width / 2)], frame->data[1] + y * frame->linesize[1],
                    picture.width / 2);
        std::memcpy(&picture.v[y * (picture.width / 2)], frame->data[2] + y * frame->linesize[2],
                    picture.width / 2);
    }
    return picture;
}

std::optional<SceneInfo> decodeStripeFromJpeg(std::string_view bytes) {
    auto picture = decodeJpeg(bytes);
    if (!picture) return std::nullopt;
    return decodeStripe(picture->y.data(), picture->width, picture->height, picture->width);
}

}  // namespace corvane::sim
