// Receive-side state of one RTP stream, without I/O: SSRC tracking, sequence
// number widening, a reordering window measured in time, duplicate and gap
// handling, reception statistics (RFC 3550 A.1, A.3, A.8) and the mapping of
// RTP timestamps to presentation times. Times are passed in, so tests step
// them; the socket side (RTPSource) passes the real clocks.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/RtpPacket.h"

namespace corvane::rtsp {

// One packet in sequence order, as handed to a depacketizer.
struct OrderedRtpPacket {
    RtpHeader header;         // payload points into memory valid during the call
    uint64_t extSeq = 0;      // widened sequence number
    int64_t timestamp = 0;    // widened RTP timestamp, in clock units
    bool lossBefore = false;  // packets are missing right before this one
    uint64_t lostBefore = 0;  // how many
};

struct RtpReceptionStats {
    uint32_t ssrc = 0;
    bool haveSsrc = false;
    // Session totals, over every sender and renumbering; the report
    // blocks count the current sender only.
    uint64_t packetsReceived = 0;     // distinct packets accepted
    int64_t cumulativeLost = 0;       // expected - received (RFC 3550 A.3), summed
    uint64_t bytesReceived = 0;       // whole RTP packets, headers included
    uint64_t duplicates = 0;          // same sequence number seen before
    uint64_t lateDiscarded = 0;       // arrived after the window closed on them
    uint64_t foreignSsrcPackets = 0;  // from another SSRC while locked on one
    uint64_t ssrcChanges = 0;
    uint64_t highestExtSeq = 0;
    uint64_t baseExtSeq = 0;
    double jitter_ts = 0;            // interarrival jitter in timestamp units
    uint32_t lastSrNtpMiddle = 0;    // for the receiver report's LSR
    int64_t lastSrArrival_us = 0;    // monotonic arrival time of that SR
    uint32_t lastSrPacketCount = 0;  // sender's own count in its last SR
    uint64_t senderReports = 0;
};

class RtpStream {
  public:
    struct Config {
        uint32_t clockRate_hz = 90000;
        // How long a packet after a gap waits for the missing ones; 0
        // declares every gap at once (right for TCP).
        int64_t reorderWindow_us = 0;
        // At most this many packets are held while waiting.
        size_t maxHeldPackets = 512;
        // A packet this far ahead of or behind the expected number is taken
        // for a restart of the sender only when the next one follows it.
        uint32_t maxDropout = 3000;
        uint32_t maxMisorder = 100;
        // Cameras that restart their encoder change SSRC without BYE: after
        // this many consecutive packets of one new SSRC we follow it.
        unsigned ssrcSwitchPackets = 5;
    };
    using Deliver = std::function<void(const OrderedRtpPacket &)>;

    explicit RtpStream(const Config &config);

    // A packet arrived at arrival_us (monotonic) / arrivalWall_us (Unix).
    // Packets that can be delivered in order are passed to deliver at once.
    void push(const uint8_t *data, size_t size, int64_t arrival_us, int64_t arrivalWall_us,
              const Deliver &deliver);
    // Releases held packets whose wait is over; call at nextDeadline_us().
    void flush(int64_t now_us, const Deliver &deliver);
    // Releases everything held (end of stream).
    void flushAll(const Deliver &deliver);
    std::optional<int64_t> nextDeadline_us() const;

    // An RTCP sender report arrived for this stream's SSRC (or any SSRC when
    // the sender's RTCP uses another one, which some servers do).
    void noteSenderReport(const RtcpSenderReport &sr, int64_t arrival_us);
    // SSRC announced by SETUP's Transport or PLAY's RTP-Info.
    void expectSsrc(uint32_t ssrc);

    void setReorderWindow_us(int64_t us) { config_.reorderWindow_us = us < 0 ? 0 : us; }
    int64_t reorderWindow_us() const { return config_.reorderWindow_us; }

    // Presentation time (Unix microseconds) of a widened timestamp: from the
    // last sender report once there is one, otherwise relative to the local
    // arrival time of the first packet.
    int64_t presentationTime_us(int64_t timestamp) const;
    bool synchronized() const { return srValid_; }
    // Time from the local arrival of the first packet alone, as before any
    // sender report.
    int64_t localTime_us(int64_t timestamp) const;

    // Time of a whole frame handed to the reader, frames in decode order.
    // A sender report's time base is taken up only at a frame whose
    // timestamp is beyond every earlier frame's (or a second or more behind
    // them: the sender's clock started over). Frames decoded before such a
    // frame but shown after it (B-frames) keep the base they began with, so
    // in presentation order the old base ends before the new one starts.
    int64_t frameTime_us(int64_t timestamp);
    // Whether frameTime_us answers from a sender report.
    bool framesSynchronized() const { return frameSynced_; }

    // A copy with the cumulative loss brought up to date.
    RtpReceptionStats stats() const;
    // Fills a report block; updates the "since last report" counters.
    RtcpReportBlock makeReportBlock(int64_t now_us);

    // Called when the stream restarts (new SSRC or sequence jump accepted) so
    // the depacketizer can drop partial frames.
    std::function<void()> onRestart;

  private:
    struct Held {
        std::vector<uint8_t> bytes;
        int64_t arrival_us = 0;
    };
    void deliverOne(const uint8_t *data, size_t size, uint64_t extSeq, const Deliver &deliver);
    void drain(const Deliver &deliver);
    void restart(uint32_t ssrc, uint16_t seq, uint32_t ts);
    int64_t widenTimestamp(uint32_t ts);
    // expected - received of the current sender since its base.
    int64_t sourceLost() const;

    Config config_;
    RtpReceptionStats stats_;
    bool started_ = false;
    uint64_t nextExtSeq_ = 0;  // next to deliver
    std::map<uint64_t, Held> held_;
    std::optional<uint32_t> expectedSsrc_;
    uint32_t candidateSsrc_ = 0;
    unsigned candidateCount_ = 0;
    // Probation after a big jump (RFC 3550 A.1 bad_seq).
    std::optional<uint16_t> badSeq_;

    bool haveTs_ = false;
    uint32_t lastTs32_ = 0;
    int64_t lastTs64_ = 0;
    bool haveFirstTs_ = false;
    int64_t firstTs64_ = 0;
    int64_t firstArrivalWall_us_ = 0;

    bool srValid_ = false;
    std::optional<RtcpSenderReport> pendingSr_;
    int64_t srTs64_ = 0;
    int64_t srWall_us_ = 0;

    // The time base of the frames handed out (frameTime_us).
    bool haveFrameTs_ = false;
    int64_t maxFrameTs_ = 0;
    bool frameSynced_ = false;
    int64_t frameSrTs64_ = 0;
    int64_t frameSrWall_us_ = 0;

    bool haveTransit_ = false;
    double lastTransit_ = 0;

    // RFC 3550 A.1 "received" of the current sender, and what the senders
    // or numberings before it lost.
    uint64_t received_ = 0;
    int64_t lostEarlier_ = 0;
    uint64_t expectedPrior_ = 0;
    uint64_t receivedPrior_ = 0;
};

}  // namespace corvane::rtsp
