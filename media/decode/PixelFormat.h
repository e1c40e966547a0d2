// Mapping of the owner's requested output format to the decoder's pixel
// formats, and the full-range rules that go with it.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/MediaStreamHandler.h"

namespace corvane::media {

struct OutputFormatChoice {
    // AV_PIX_FMT_NONE: deliver the decoder's own picture, unconverted.
    AVPixelFormat target = AV_PIX_FMT_NONE;
    // Planar 4:2:0 was asked for and the decoder gives the full-range
    // variant: it is kept as it is rather than squeezed to studio range.
    bool fullRangeKept = false;
    // The requested value is none of the known formats.
    bool unknownRequest = false;
};

// Target format for `requested` given what the decoder produces. Unknown
// requests fall back to the decoder's format.
OutputFormatChoice chooseOutputFormat(PIXEL_FORMAT requested, AVPixelFormat decoderFormat);

// The plain code of a full-range YUV variant (YUVJ420P -> YUV420P, 422, 444);
// any other format is returned unchanged. Owners only ever see plain codes.
AVPixelFormat plainYuvFormat(AVPixelFormat format);

}  // namespace corvane::media
