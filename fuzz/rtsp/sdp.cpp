// SDP parsing and everything built from it: the subsession's depacketizer
// choice and format parameters.
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "rtsp/Depacketizer.h"
#include "rtsp/SdpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    auto sd = corvane::rtsp::parseSdp(text, &error);
    if (!sd) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const auto &m : sd->media) {
        for (char c : m.codecName) FUZZ_CHECK(!std::islower(static_cast<unsigned char>(c)));
        for (const auto &kv : m.fmtp) {
            FUZZ_CHECK(!kv.first.empty());
            for (char c : kv.first) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
        }
        FUZZ_CHECK(m.payloadType >= -1 && m.payloadType <= 127);
        std::string derr;
        auto d = corvane::rtsp::createDepacketizer(m, &derr);
        // A media with a clock rate of 0 is never received.
        if (m.clockRate_hz == 0) FUZZ_CHECK(d == nullptr);
        FUZZ_CHECK(d != nullptr || !derr.empty());
    }
    return 0;
}
