// Depacketizers turn RTP payloads, in sequence order, into the frames the
// media stages consume. One payload format per file in depacketizers/, each
// registered in the table of Depacketizer.cpp.
//
// Contract (every implementation):
//  - push() receives packets in sequence order; lossBefore says that packets
//    are missing right before this one. A frame that lost any of its
//    packets is dropped, never emitted; the next complete frame is. A loss
//    right before a packet with a new timestamp counts against the frame
//    still open (its last packets may be the lost ones); the new frame is
//    kept when its payload shows that it begins there.
//  - A frame is emitted through FrameOutput::frame() when it is known to be
//    complete: on the marker bit, or when the RTP timestamp changes while a
//    frame is open and nothing was lost (servers that forget the marker).
//  - Malformed payloads are counted in stats(); every problem is counted in
//    errors and described in lastError with the packet being handled when
//    it was found. The depacketizer stays usable for the next packet.
//  - reset() drops partial state (the stream restarted).
//  - No I/O, no clocks: pure functions of the packets given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/RtpStream.h"
#include "rtsp/SdpParser.h"

namespace corvane::rtsp {

struct FrameOutput {
    virtual ~FrameOutput() = default;
    // data is valid during the call only. timestamp is the widened RTP
    // timestamp of the frame.
    virtual void frame(const uint8_t *data, size_t size, int64_t timestamp) = 0;
};

// A problem and the packet in hand when it was found.
struct DepacketizerError {
    uint64_t extSeq = 0;  // widened sequence number, as OrderedRtpPacket has it
    uint32_t ssrc = 0;
    uint32_t rtpTimestamp = 0;  // as sent
    std::string reason;
};

struct DepacketizerStats {
    uint64_t framesEmitted = 0;
    uint64_t framesDropped = 0;   // incomplete because of loss, or malformed
    uint64_t packetsInvalid = 0;  // could not be understood at all
    uint64_t errors = 0;          // problems noted; a drop counts apart from its cause
    DepacketizerError lastError;
};

class Depacketizer {
  public:
    virtual ~Depacketizer() = default;
    void push(const OrderedRtpPacket &packet, FrameOutput &out) {
        current_ = {packet.extSeq, packet.header.ssrc, packet.header.timestamp, {}};
        depacketize(packet, out);
    }
    virtual void reset() = 0;
    const DepacketizerStats &stats() const { return stats_; }

  protected:
    // push() with the packet's context noted for error reports.
    virtual void depacketize(const OrderedRtpPacket &packet, FrameOutput &out) = 0;
    void invalid(const std::string &why) {
        ++stats_.packetsInvalid;
        noteError(why);
    }
    // A problem that will make the current frame be dropped when it ends.
    void noteError(const std::string &why) {
        ++stats_.errors;
        stats_.lastError = current_;
        stats_.lastError.reason = why;
    }
    void dropped(const std::string &why) {
        ++stats_.framesDropped;
        noteError(why);
    }
    void emit(FrameOutput &out, const uint8_t *data, size_t size, int64_t ts) {
        ++stats_.framesEmitted;
        out.frame(data, size, ts);
    }
    DepacketizerStats stats_;

  private:
    DepacketizerError current_;
};

// Largest frame any depacketizer assembles; bigger ones are dropped as
// malformed rather than growing memory without bound.
constexpr size_t kMaxAssembledFrame = 16 * 1024 * 1024;

// nullptr (with *error) when the codec has no depacketizer or its format
// parameters are unusable.
std::unique_ptr<Depacketizer> createDepacketizer(const SdpMedia &media, std::string *error = nullptr);
// Codec names (upper case) that have a depacketizer.
std::vector<std::string> supportedCodecs();

// The factories of the table, one per file.
std::unique_ptr<Depacketizer> makeH264Depacketizer(const SdpMedia &, std::string *error);
std::unique_ptr<Depacketizer> makeMpeg4VideoDepacketizer(const SdpMedia &, std::string *error);
std::unique_ptr<Depacketizer> makeJpegDepacketizer(const SdpMedia &, std::string *error);
std::unique_ptr<Depacketizer> makeAacDepacketizer(const SdpMedia &, std::string *error);
std::unique_ptr<Depacketizer> makeMpegVideoDepacketizer(const SdpMedia &, std::string *error);
std::unique_ptr<Depacketizer> makeG711Depacketizer(const SdpMedia &, std::string *error);

}  // namespace corvane::rtsp
