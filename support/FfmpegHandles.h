// Owners of FFmpeg's C handles. Each frees its handle with the library's own
// function when it is reset or goes out of scope; get() passes the handle
// to the library's calls.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace corvane {

struct CodecContextDeleter {
    void operator()(AVCodecContext *context) const;  // avcodec_free_context, extradata included
};
struct AvFrameDeleter {
    void operator()(AVFrame *frame) const;  // av_frame_free
};
struct AvPacketDeleter {
    void operator()(AVPacket *packet) const;  // av_packet_free
};
struct ScalerDeleter {
    void operator()(SwsContext *scaler) const;  // sws_freeContext
};
// A demuxer opened with avformat_open_input.
struct InputFormatDeleter {
    void operator()(AVFormatContext *format) const;  // avformat_close_input
};
// A muxer made with avformat_alloc_output_context2; its file is closed by
// its user before.
struct OutputFormatDeleter {
    void operator()(AVFormatContext *format) const;  // avformat_free_context
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

}  // namespace corvane
