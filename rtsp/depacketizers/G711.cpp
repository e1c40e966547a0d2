// G.711 mu-law and A-law (RFC 3551): every payload is a run of 8-bit samples
// and stands alone as a frame; loss needs no special handling.
#include "rtsp/Depacketizer.h"

namespace corvane::rtsp {

namespace {

class G711Depacketizer final : public Depacketizer {
  public:
    void depacketize(const OrderedRtpPacket &p, FrameOutput &out) override {
        if (p.header.payloadSize == 0) {
            invalid("empty G.711 payload");
            return;
        }
        emit(out, p.header.payload, p.header.payloadSize, p.timestamp);
    }
    void reset() override {}
};

}  // namespace

std::unique_ptr<Depacketizer> makeG711Depacketizer(const SdpMedia &, std::string *) {
    return std::make_unique<G711Depacketizer>();
}

}  // namespace corvane::rtsp
