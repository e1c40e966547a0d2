// RTCP compound packets: parsing stays inside the datagram and what it
// returns is well-formed.
#include <string>

#include "fuzz_check.h"
#include "rtsp/RtpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    auto c = corvane::rtsp::parseRtcp(data, size, &error);
    for (const auto &app : c.apps) FUZZ_CHECK(app.name.size() <= 4 && app.data.size() <= size);
    FUZZ_CHECK(c.byeSsrcs.size() * 4 <= size);
    FUZZ_CHECK(c.senderReports.size() * 28 <= size);
    return 0;
}
