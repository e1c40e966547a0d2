// RTSP framing on the client connection: the same bytes must give the same
// messages and interleaved frames however the network splits them, and the
// header parsers never fail on what the framing hands them.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rtsp/RtpInfo.h"
#include "rtsp/RtspMessage.h"
#include "rtsp/TransportHeader.h"

namespace {

struct Collect : corvane::rtsp::RtspStreamParser::Handler {
    std::vector<std::string> events;
    void onMessage(corvane::rtsp::RtspMessage &&m) override {
        std::string e = "M" + std::to_string(m.statusCode) + m.method + "|" + m.body;
        for (const auto &h : m.headers) e += "|" + h.first + ":" + h.second;
        events.push_back(e);
        if (const std::string *t = m.header("Transport")) corvane::rtsp::parseTransport(*t);
        if (const std::string *r = m.header("RTP-Info")) corvane::rtsp::parseRtpInfo(*r);
        m.cseq();
    }
    void onInterleaved(uint8_t ch, const uint8_t *d, size_t n) override {
        events.push_back("I" + std::to_string(ch) + std::string(reinterpret_cast<const char *>(d), n));
    }
    void onParseError(const std::string &) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size for the split run.
    size_t chunk = data[0] % 7 + 1;
    data += 1;
    size -= 1;
    corvane::rtsp::RtspStreamParser whole, pieces;
    Collect a, b;
    whole.feed(data, size, a);
    for (size_t off = 0; off < size; off += chunk) pieces.feed(data + off, std::min(chunk, size - off), b);
    // Garbage runs are skipped byte-wise in both; complete messages and
    // frames must agree.
    FUZZ_CHECK(a.events == b.events);
    FUZZ_CHECK(whole.pending() == pieces.pending());
    whole.finish(a);
    // Usable afterwards: a clean answer parses.
    const std::string okText = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    Collect c;
    whole.feed(reinterpret_cast<const uint8_t *>(okText.data()), okText.size(), c);
    FUZZ_CHECK(c.events.size() == 1);
    return 0;
}
