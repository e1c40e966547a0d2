// Outcome of a facade call or a media-engine operation: a code (0 is success)
// and a text. Header-only so that the client library can share it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::media {

struct ResultStatus {
    int32_t code = 0;
    std::string message;

    ResultStatus() = default;
    ResultStatus(int32_t c, std::string m) : code(c), message(std::move(m)) {}
};

// Codes the stream engine reports with its state changes.
enum : int32_t {
    kResultServerSilent = 10000,   // nothing from the server for 10 seconds
    kResultEndOfStream = 10001,    // end of stream or of archive
    kResultFormatChanged = 10002,  // the server changed the media format
    kResultUnsupported = 10003,    // stream type or codec not supported
    kResultSessionFailed = 10100,  // connecting, describing, setting up or starting failed
};

}  // namespace corvane::media
