/*
 * Releases FFmpeg handles for the unique_ptr aliases, which call these operators only for non-null
 * handles.
 */
#include "support/FfmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace corvane {

// The library nulls the pointer it is given by address; here that clears only this parameter.
void CodecContextDeleter::operator()(AVCodecContext *context) const {
    avcodec_free_context(&context);
}

void AvFrameDeleter::operator()(AVFrame *frame) const {
    av_frame_free(&frame);
}

void AvPacketDeleter::operator()(AVPacket *packet) const {
    av_packet_free(&packet);
}

void ScalerDeleter::operator()(SwsContext *scaler) const {
    sws_freeContext(scaler);
}

// Also closes the input's I/O, which the plain free used for muxers does not.
void InputFormatDeleter::operator()(AVFormatContext *format) const {
    avformat_close_input(&format);
}

void OutputFormatDeleter::operator()(AVFormatContext *format) const {
    avformat_free_context(format);
}

}  // namespace corvane
