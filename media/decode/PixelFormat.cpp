/*
 * Chooses the picture format to convert to, and maps full-range YUV codes to their plain
 * equivalents for owners and the converter.
 */
#include "decode/PixelFormat.h"

namespace corvane::media {

OutputFormatChoice chooseOutputFormat(PIXEL_FORMAT requested, AVPixelFormat decoderFormat) {
    OutputFormatChoice c;
    switch (requested) {
        case PIXEL_FORMAT_NATIVE:
            // VideoFrameConsumer::setUpOutput() sets up no converter for this value.
            c.target = AV_PIX_FMT_NONE;
            break;
        case PIXEL_FORMAT_YUV420P:
            if (decoderFormat == AV_PIX_FMT_YUVJ420P) {
                // Equals the decoder's format, so without owner memory no conversion is needed;
                // onNewFrame() then relabels the picture through plainYuvFormat().
                c.target = AV_PIX_FMT_YUVJ420P;
                c.fullRangeKept = true;
            } else {
                c.target = AV_PIX_FMT_YUV420P;
            }
            break;
        case PIXEL_FORMAT_BGR24:
            c.target = AV_PIX_FMT_BGR24;
            break;
        case PIXEL_FORMAT_BGRA:
            c.target = AV_PIX_FMT_BGRA;
            break;
        case PIXEL_FORMAT_RGBA:
            c.target = AV_PIX_FMT_RGBA;
            break;
        default:
            c.target = decoderFormat;
            c.unknownRequest = true;
            break;
    }
    return c;
}

// Only the code changes, not the samples, so the range must be passed on separately, as
// makeConverter() does.
AVPixelFormat plainYuvFormat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        default:
            return format;
    }
}

}  // namespace corvane::media
