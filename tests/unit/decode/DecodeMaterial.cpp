/*
 * Makes short compressed video and audio clips in memory with FFmpeg's encoders, as input for
 * decoder tests. Video pictures are flat, with a brightness that follows from the picture's index,
 * so a decoded picture can be recognised by its level. Each payload is stored with its picture
 * index and key flag at the same position in parallel vectors. H.264 packets are first cut into
 * units, so that parameter sets become payloads of their own, while other codecs keep one packet
 * per payload. Audio is a steady tone for each channel. A failed step throws through check().
 */
#include "DecodeMaterial.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace corvane::media::test {

namespace {

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test material: ") + what);
}

const char *nameFor(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264:
            return "H264";
        case AV_CODEC_ID_MPEG4:
            return "MP4V-ES";
        case AV_CODEC_ID_MJPEG:
            return "JPEG";
        case AV_CODEC_ID_MPEG2VIDEO:
            return "MPV";
        default:
            return "";
    }
}

// Takes what the encoder has ready. The loop ends on any non-zero return, be it a call for more
// input or the end of the stream after a flush. The bytes are copied because av_packet_unref
// releases the packet's data, and `keys` and `pts` grow in step with `out`.
void drain(AVCodecContext *ctx, AVPacket *pkt, std::vector<Bytes> &out, std::vector<bool> *keys,
           std::vector<int64_t> *pts = nullptr) {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        if (keys != nullptr) keys->push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        if (pts != nullptr) pts->push_back(pkt->pts);
        av_packet_unref(pkt);
    }
}

}  // namespace

// Gives 14 levels from 40 to 196 in steps of 12, wide enough to survive lossy coding. Picture 15
// has the same level as picture 1, namely 52.
int defaultLevel(int i) {
    return 40 + 12 * (i % 14);
}

// Cuts a byte stream at its 00 00 01 start codes and leaves the codes out. From 00 00 00 01 67 AA
// 00 00 01 68 come the units 67 AA and 68. Bytes before the first code are dropped, and input
// without a code gives no units.
std::vector<Bytes> splitAnnexB(const uint8_t *d, size_t len) {
    std::vector<Bytes> units;
    size_t i = 0;
    // SIZE_MAX means that no start code has been found yet.
    size_t start = SIZE_MAX;
    while (i + 3 <= len) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
                units.emplace_back(d + start, d + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it, so it runs to the end of the buffer. A code that
    // ends the buffer adds nothing.
    if (start != SIZE_MAX && start < len) units.emplace_back(d + start, d + len);
    return units;
}

EncodedVideo encodeVideo(const VideoSpec &spec) {
    av_log_set_level(AV_LOG_ERROR);  // no encoder statistics in test output
    // libx264 is tried first for H.264 because the options set further down are its own.
    const AVCodec *codec = avcodec_find_encoder_by_name(spec.codec == AV_CODEC_ID_H264 ? "libx264" : "");
    if (codec == nullptr) codec = avcodec_find_encoder(spec.codec);
    check(codec != nullptr, "no encoder");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    check(ctx != nullptr, "no encoder context");
    ctx->width = spec.width;
    ctx->height = spec.height;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->gop_size = spec.gop;
    // Codecs other than H.264 get no B-pictures, so their packets come out in display order.
    ctx->max_b_frames = spec.codec == AV_CODEC_ID_H264 ? spec.bFrames : 0;
    ctx->thread_count = 1;
    if (spec.sarNum != 0) ctx->sample_aspect_ratio = AVRational{spec.sarNum, spec.sarDen};
    bool jpeg = spec.codec == AV_CODEC_ID_MJPEG;
    ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (jpeg) ctx->color_range = AVCOL_RANGE_JPEG;
    // Without B-pictures the stream says so, and decoders need not hold a
    // picture back.
    if (spec.codec == AV_CODEC_ID_MPEG2VIDEO) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVDictionary *opts = nullptr;
    if (spec.codec == AV_CODEC_ID_H264) {
        av_dict_set(&opts, "preset", "ultrafast", 0);
        // Low latency means no B-pictures.
        if (spec.bFrames == 0) av_dict_set(&opts, "tune", "zerolatency", 0);
        // Equal limits and no scene cut detection put key pictures exactly `gop` apart. Otherwise
        // the jump from level 196 back to 40 could bring in an extra one.
        std::string params =
            "keyint=" + std::to_string(spec.gop) + ":min-keyint=" + std::to_string(spec.gop) + ":scenecut=0";
        if (spec.bFrames > 0)
            params += ":bframes=" + std::to_string(spec.bFrames) + ":b-adapt=0:b-pyramid=none";
        // Appended last, so that a setting of the caller wins over the same one above.
        if (!spec.x264Params.empty()) params += ":" + spec.x264Params;
        av_dict_set(&opts, "x264-params", params.c_str(), 0);
    } else {
        // A low quantiser range keeps decoded levels close to the drawn ones.
        ctx->qmin = 2;
        ctx->qmax = 4;
    }
    check(avcodec_open2(ctx, codec, &opts) == 0, "cannot open encoder");
    av_dict_free(&opts);

    AVFrame *frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = spec.width;
    frame->height = spec.height;
    check(av_frame_get_buffer(frame, 0) == 0, "no picture buffer");
    AVPacket *pkt = av_packet_alloc();
    std::vector<Bytes> packets;
    std::vector<bool> keys;
    std::vector<int64_t> pts;
    auto level = spec.level ? spec.level : defaultLevel;
    for (int n = 0; n < spec.frames; ++n) {
        // The encoder may still hold a reference to the previous picture's buffer. Without this
        // call, drawing would change a picture that is waiting to be encoded.
        check(av_frame_make_writable(frame) == 0, "picture not writable");
        int y = level(spec.firstIndex + n);
        for (int row = 0; row < spec.height; ++row)
            std::memset(frame->data[0] + row * frame->linesize[0], y, spec.width);
        // The chroma planes have half the size, rounded up: 5 rows of luma need 3 of chroma.
        for (int p = 1; p < 3; ++p)
            for (int row = 0; row < (spec.height + 1) / 2; ++row)
                std::memset(frame->data[p] + row * frame->linesize[p], p == 1 ? spec.cb : spec.cr,
                            (spec.width + 1) / 2);
        frame->pts = n;
        check(avcodec_send_frame(ctx, frame) == 0, "encode failed");
        drain(ctx, pkt, packets, &keys, &pts);
    }
    // A null frame starts the flush, which brings out the pictures that the encoder held back.
    avcodec_send_frame(ctx, nullptr);
    drain(ctx, pkt, packets, &keys, &pts);
    // The mapping from packets to picture indexes below relies on this equality.
    check(static_cast<int>(packets.size()) == spec.frames, "encoder did not give one packet per picture");

    EncodedVideo out;
    out.codecName = nameFor(spec.codec);
    for (size_t n = 0; n < packets.size(); ++n) {
        // With B-pictures, packets come in decoding order, so the index is taken from the pts.
        // With pts 0, 2, 1 and firstIndex 10 the pictures are 10, 12, 11.
        int index = spec.firstIndex + static_cast<int>(spec.bFrames > 0 ? pts[n] : static_cast<int64_t>(n));
        if (spec.codec != AV_CODEC_ID_H264) {
            out.payloads.push_back(packets[n]);
            out.picture.push_back(index);
            out.key.push_back(keys[n]);
            continue;
        }
        Bytes picture;
        for (Bytes &unit : splitAnnexB(packets[n].data(), packets[n].size())) {
            if (unit.empty()) continue;
            // The low five bits are the H.264 unit type: 1 to 5 are slice data, 6 is SEI, 7 and 8
            // are the parameter sets. Other types are left out.
            int type = unit[0] & 0x1F;
            if (type >= 1 && type <= 5) {
                // Several slices of one picture share a payload. Start codes stand only between
                // them, so the payload begins directly with a unit header.
                if (!picture.empty()) picture.insert(picture.end(), {0, 0, 0, 1});
                picture.insert(picture.end(), unit.begin(), unit.end());
            } else if (type == 7 || type == 8 || type == 6) {
                // These belong to no picture, hence the index -1. They come before their picture,
                // which is added only after the loop.
                out.payloads.push_back(unit);
                out.picture.push_back(-1);
                out.key.push_back(false);
            }
        }
        out.payloads.push_back(picture);
        out.picture.push_back(index);
        out.key.push_back(keys[n]);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

EncodedAudio encodeAac(const AudioSpec &spec) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    check(codec != nullptr, "no AAC encoder");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = spec.sampleRate;
    av_channel_layout_default(&ctx->ch_layout, spec.channels);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 64000 * spec.channels;
    // Makes the encoder put its configuration in extradata, from where it is copied to `config`
    // once the encoder is open.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    if (spec.forcePce) av_dict_set(&opts, "aac_pce", "1", 0);
    check(avcodec_open2(ctx, codec, &opts) == 0, "cannot open AAC encoder");
    av_dict_free(&opts);

    EncodedAudio out;
    out.config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    out.frameSamples = ctx->frame_size;
    AVFrame *frame = av_frame_alloc();
    frame->format = ctx->sample_fmt;
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = ctx->sample_rate;
    check(av_frame_get_buffer(frame, 0) == 0, "no sample buffer");
    AVPacket *pkt = av_packet_alloc();
    // Counts samples over all frames. It is both the timestamp and the phase of the sine, so the
    // tone runs on without a jump between frames.
    int64_t t = 0;
    for (int n = 0; n < spec.frames; ++n) {
        check(av_frame_make_writable(frame) == 0, "samples not writable");
        // Channel 0 carries 440 Hz, channel 1 carries 550 Hz and so on, so mixed-up channels can
        // be noticed.
        for (int c = 0; c < spec.channels; ++c) {
            auto *s = reinterpret_cast<float *>(frame->data[c]);
            for (int i = 0; i < frame->nb_samples; ++i)
                s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * (440.0 + 110 * c) *
                                                          static_cast<double>(t + i) / spec.sampleRate));
        }
        frame->pts = t;
        t += frame->nb_samples;
        check(avcodec_send_frame(ctx, frame) == 0, "AAC encode failed");
        drain(ctx, pkt, out.payloads, nullptr);
    }
    // The flush can add payloads for the encoder's delay, so there may be more of them than
    // spec.frames.
    avcodec_send_frame(ctx, nullptr);
    drain(ctx, pkt, out.payloads, nullptr);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Puts a data stream element in front of a raw AAC block, for decoders that must skip it to reach
// the sound. A three-byte text gives 80 03, the three bytes, then the block unchanged.
Bytes prependDataElement(const Bytes &rawBlock, const Bytes &text) {
    check(text.size() <= 255, "data element too long");
    // id_syn_ele 4 (DSE, 3 bits), element_instance_tag 0 (4 bits),
    // data_byte_align_flag 0 (1 bit), count (8 bits): 16 bits, so the block
    // that follows stays byte aligned.
    Bytes out{0x80, static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), rawBlock.begin(), rawBlock.end());
    return out;
}

}  // namespace corvane::media::test
