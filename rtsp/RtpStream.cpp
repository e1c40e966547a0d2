#include "rtsp/RtpStream.h"

#include <algorithm>
#include <cmath>

namespace corvane::rtsp {

RtpStream::RtpStream(const Config &config) : config_(config) {
    if (config_.clockRate_hz == 0)
        config_.clockRate_hz = 90000;  // callers reject 0 before; never divide by it
}

void RtpStream::expectSsrc(uint32_t ssrc) {
    if (!started_) {
        expectedSsrc_ = ssrc;
        stats_.ssrc = ssrc;
        stats_.haveSsrc = true;
    }
}

int64_t RtpStream::widenTimestamp(uint32_t ts) {
    if (!haveTs_) {
        haveTs_ = true;
        lastTs32_ = ts;
        lastTs64_ = ts;
        return lastTs64_;
    }
    // The signed 32-bit difference handles both wrap and going backward
    // (B-frames, reordering) without losing the 64-bit position.
    int64_t t = lastTs64_ + static_cast<int32_t>(ts - lastTs32_);
    lastTs32_ = ts;
    lastTs64_ = t;
    return t;
}

int64_t RtpStream::sourceLost() const {
    uint64_t expected = stats_.highestExtSeq + 1 - stats_.baseExtSeq;
    return static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
}

void RtpStream::restart(uint32_t ssrc, uint16_t seq, uint32_t ts) {
    bool wasStarted = started_;
    bool newSource = wasStarted && ssrc != stats_.ssrc;
    // What the previous numbering lost stays in the session's total; the
    // counts of the report blocks start again (RFC 3550 A.1 init_seq).
    if (wasStarted) lostEarlier_ += sourceLost();
    received_ = 0;
    expectedPrior_ = 0;
    receivedPrior_ = 0;
    // Interarrival jitter belongs to one sender; a renumbering of the same
    // one keeps it.
    if (newSource) stats_.jitter_ts = 0;
    started_ = true;
    stats_.ssrc = ssrc;
    stats_.haveSsrc = true;
    expectedSsrc_ = ssrc;
    // Start one cycle up so that a slightly earlier packet still widens to a
    // positive number.
    nextExtSeq_ = 65536 + static_cast<uint64_t>(seq);
    stats_.baseExtSeq = nextExtSeq_;
    stats_.highestExtSeq = nextExtSeq_ - 1;
    held_.clear();
    badSeq_.reset();
    haveTransit_ = false;
    if (wasStarted) {
        // Timing restarts with the new sender; its SR will resynchronise.
        haveTs_ = false;
        haveFirstTs_ = false;
        firstArrivalWall_us_ = 0;
        srValid_ = false;
        pendingSr_.reset();
        haveFrameTs_ = false;
        frameSynced_ = false;
        ++stats_.ssrcChanges;
        if (onRestart) onRestart();
    }
    (void)ts;
}

void RtpStream::push(const uint8_t *data, size_t size, int64_t arrival_us, int64_t arrivalWall_us,
                     const Deliver &deliver) {
    auto hdr = parseRtp(data, size);
    if (!hdr) return;

    if (!started_) {
        if (expectedSsrc_ && *expectedSsrc_ != hdr->ssrc) {
            // Announced SSRC never showed up? Follow the real sender after a
            // few packets, as below.
            if (candidateSsrc_ != hdr->ssrc) candidateCount_ = 0;
            candidateSsrc_ = hdr->ssrc;
            if (++candidateCount_ < config_.ssrcSwitchPackets) {
                ++stats_.foreignSsrcPackets;
                return;
            }
        }
        restart(hdr->ssrc, hdr->seq, hdr->timestamp);
        candidateCount_ = 0;
    } else if (hdr->ssrc != stats_.ssrc) {
        ++stats_.foreignSsrcPackets;
        if (candidateSsrc_ != hdr->ssrc) candidateCount_ = 0;
        candidateSsrc_ = hdr->ssrc;
        if (++candidateCount_ < config_.ssrcSwitchPackets) return;
        flushAll(deliver);
        restart(hdr->ssrc, hdr->seq, hdr->timestamp);
        candidateCount_ = 0;
    } else {
        candidateCount_ = 0;
    }

    // Widen the sequence number around the highest one seen.
    uint16_t highest16 = static_cast<uint16_t>(stats_.highestExtSeq);
    int16_t delta = static_cast<int16_t>(hdr->seq - highest16);
    int64_t ext = static_cast<int64_t>(stats_.highestExtSeq) + delta;

    bool tooFarAhead = delta > 0 && static_cast<uint32_t>(delta) > config_.maxDropout;
    bool tooFarBehind =
        ext < static_cast<int64_t>(nextExtSeq_) - static_cast<int64_t>(config_.maxMisorder) && delta < 0;
    if (tooFarAhead || tooFarBehind || ext < 0) {
        if (badSeq_ && *badSeq_ == hdr->seq) {
            // Two in a row: the sender restarted its numbering.
            flushAll(deliver);
            restart(hdr->ssrc, hdr->seq, hdr->timestamp);
            ext = static_cast<int64_t>(nextExtSeq_);
        } else {
            badSeq_ = static_cast<uint16_t>(hdr->seq + 1);
            if (tooFarBehind) ++stats_.lateDiscarded;
            return;
        }
    }
    badSeq_.reset();
    uint64_t extSeq = static_cast<uint64_t>(ext);

    if (extSeq < nextExtSeq_) {
        // Either a duplicate of something delivered or a straggler whose gap
        // was already declared lost.
        ++stats_.lateDiscarded;
        return;
    }
    if (held_.count(extSeq) != 0) {
        ++stats_.duplicates;
        return;
    }

    ++stats_.packetsReceived;
    ++received_;
    stats_.bytesReceived += size;
    if (extSeq > stats_.highestExtSeq) stats_.highestExtSeq = extSeq;

    // Interarrival jitter (RFC 3550 A.8), in timestamp units.
    double arrival_ts = static_cast<double>(arrival_us) * config_.clockRate_hz / 1e6;
    double transit = arrival_ts - static_cast<double>(hdr->timestamp);
    if (haveTransit_) {
        double d = std::fabs(transit - lastTransit_);
        // Transit differences across a 32-bit timestamp wrap are meaningless.
        if (d < 4294967296.0 / 2) stats_.jitter_ts += (d - stats_.jitter_ts) / 16.0;
    }
    lastTransit_ = transit;
    haveTransit_ = true;

    if (firstArrivalWall_us_ == 0) firstArrivalWall_us_ = arrivalWall_us;

    if (extSeq == nextExtSeq_ && held_.empty()) {
        deliverOne(data, size, extSeq, deliver);
        return;
    }
    Held h;
    h.bytes.assign(data, data + size);
    h.arrival_us = arrival_us;
    held_.emplace(extSeq, std::move(h));
    drain(deliver);
    if (config_.reorderWindow_us == 0 || held_.size() > config_.maxHeldPackets) {
        flush(arrival_us + config_.reorderWindow_us + 1, deliver);
    }
}

void RtpStream::deliverOne(const uint8_t *data, size_t size, uint64_t extSeq, const Deliver &deliver) {
    auto hdr = parseRtp(data, size);
    OrderedRtpPacket p;
    p.header = *hdr;
    p.extSeq = extSeq;
    p.lossBefore = extSeq > nextExtSeq_;
    p.lostBefore = extSeq - nextExtSeq_;
    p.timestamp = widenTimestamp(hdr->timestamp);
    if (!haveFirstTs_) {
        haveFirstTs_ = true;
        firstTs64_ = p.timestamp;
    }
    if (pendingSr_) {
        // The report came before any RTP: place it now that the timestamp
        // has a 64-bit position.
        RtcpSenderReport sr = *pendingSr_;
        pendingSr_.reset();
        srTs64_ = p.timestamp + static_cast<int32_t>(sr.rtpTimestamp - hdr->timestamp);
        srWall_us_ = sr.ntp.toUnix_us();
        srValid_ = true;
    }
    nextExtSeq_ = extSeq + 1;
    deliver(p);
}

void RtpStream::drain(const Deliver &deliver) {
    while (!held_.empty() && held_.begin()->first == nextExtSeq_) {
        auto node = held_.extract(held_.begin());
        deliverOne(node.mapped().bytes.data(), node.mapped().bytes.size(), node.key(), deliver);
    }
}

void RtpStream::flush(int64_t now_us, const Deliver &deliver) {
    while (!held_.empty()) {
        drain(deliver);
        if (held_.empty()) break;
        // The oldest waiting packet decides: once it has waited the window,
        // the packets before it are lost.
        int64_t oldest = held_.begin()->second.arrival_us;
        for (const auto &kv : held_) oldest = std::min(oldest, kv.second.arrival_us);
        if (now_us - oldest < config_.reorderWindow_us && held_.size() <= config_.maxHeldPackets) break;
        auto node = held_.extract(held_.begin());
        deliverOne(node.mapped().bytes.data(), node.mapped().bytes.size(), node.key(), deliver);
    }
}

void RtpStream::flushAll(const Deliver &deliver) {
    while (!held_.empty()) {
        auto node = held_.extract(held_.begin());
        deliverOne(node.mapped().bytes.data(), node.mapped().bytes.size(), node.key(), deliver);
    }
}

std::optional<int64_t> RtpStream::nextDeadline_us() const {
    if (held_.empty()) return std::nullopt;
    int64_t oldest = held_.begin()->second.arrival_us;
    for (const auto &kv : held_) oldest = std::min(oldest, kv.second.arrival_us);
    return oldest + config_.reorderWindow_us;
}

void RtpStream::noteSenderReport(const RtcpSenderReport &sr, int64_t arrival_us) {
    ++stats_.senderReports;
    stats_.lastSrNtpMiddle = static_cast<uint32_t>(sr.ntp.asUint64() >> 16);
    stats_.lastSrArrival_us = arrival_us;
    stats_.lastSrPacketCount = sr.packetCount;
    if (!haveTs_) {
        pendingSr_ = sr;
        return;
    }
    srTs64_ = lastTs64_ + static_cast<int32_t>(sr.rtpTimestamp - lastTs32_);
    srWall_us_ = sr.ntp.toUnix_us();
    srValid_ = true;
}

int64_t RtpStream::presentationTime_us(int64_t timestamp) const {
    const double rate = config_.clockRate_hz;
    if (srValid_) {
        return srWall_us_ + static_cast<int64_t>(std::llround((timestamp - srTs64_) * 1e6 / rate));
    }
    return localTime_us(timestamp);
}

int64_t RtpStream::localTime_us(int64_t timestamp) const {
    const double rate = config_.clockRate_hz;
    return firstArrivalWall_us_ + static_cast<int64_t>(std::llround((timestamp - firstTs64_) * 1e6 / rate));
}

int64_t RtpStream::frameTime_us(int64_t timestamp) {
    const int64_t second = static_cast<int64_t>(config_.clockRate_hz);
    if (!haveFrameTs_ || timestamp > maxFrameTs_ || timestamp <= maxFrameTs_ - second) {
        haveFrameTs_ = true;
        maxFrameTs_ = timestamp;
        if (srValid_) {
            frameSynced_ = true;
            frameSrTs64_ = srTs64_;
            frameSrWall_us_ = srWall_us_;
        }
    }
    if (!frameSynced_) return localTime_us(timestamp);
    const double rate = config_.clockRate_hz;
    return frameSrWall_us_ + static_cast<int64_t>(std::llround((timestamp - frameSrTs64_) * 1e6 / rate));
}

RtpReceptionStats RtpStream::stats() const {
    RtpReceptionStats s = stats_;
    if (started_) s.cumulativeLost = lostEarlier_ + sourceLost();
    return s;
}

RtcpReportBlock RtpStream::makeReportBlock(int64_t now_us) {
    RtcpReportBlock b;
    b.ssrc = stats_.ssrc;
    // The block describes the current sender since its first packet (or
    // since its numbering restarted), as RFC 3550 A.3 counts.
    uint64_t expected = stats_.highestExtSeq + 1 - stats_.baseExtSeq;
    int64_t lost = sourceLost();
    b.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    uint64_t expectedInterval = expected - expectedPrior_;
    uint64_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    b.fractionLost = expectedInterval == 0 || lostInterval <= 0
                         ? 0
                         : static_cast<uint8_t>((lostInterval << 8) / static_cast<int64_t>(expectedInterval));
    // The extended number as the sender counts it: cycles from 0.
    b.highestExtSeq = static_cast<uint32_t>(stats_.highestExtSeq - 65536);
    b.jitter = static_cast<uint32_t>(stats_.jitter_ts);
    if (stats_.senderReports > 0) {
        b.lastSr = stats_.lastSrNtpMiddle;
        b.delaySinceLastSr = static_cast<uint32_t>((now_us - stats_.lastSrArrival_us) * 65536 / 1000000);
    }
    return b;
}

}  // namespace corvane::rtsp
