#include "rtsp/RTPSource.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "rtsp/NetUtil.h"

namespace corvane::rtsp {

namespace {

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_us() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t toMicroseconds(const timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Payload formats that set the marker bit on the last packet of a picture
// and send pictures as bursts of packets.
bool markerEndsPicture(const std::string &codec) {
    for (const char *name : {"H264", "MP4V-ES", "JPEG", "MPV"}) {
        if (::strcasecmp(codec.c_str(), name) == 0) return true;
    }
    return false;
}

RtpStream::Config streamConfig(uint32_t clockRate) {
    RtpStream::Config c;
    c.clockRate_hz = clockRate;
    return c;
}

}  // namespace

RTPSource::RTPSource(UsageEnvironment &env, int socket, std::unique_ptr<Depacketizer> depacketizer,
                     uint32_t clockRate_hz, const std::string &codecName)
    : FramedSource(env, "RTPSource"),
      socket_(socket),
      depacketizer_(std::move(depacketizer)),
      clockRate_hz_(clockRate_hz),
      codec_(codecName),
      stream_(streamConfig(clockRate_hz)) {
    output_.self = this;
    deliver_ = [this](const OrderedRtpPacket &p) {
        depacketizer_->push(p, output_);
        if (depacketizer_->stats().errors != errorsLogged_) logDepacketizerErrors();
    };
    stream_.onRestart = [this] { depacketizer_->reset(); };
    if (markerEndsPicture(codec_)) coalesce_us_ = kDefaultBurstCoalescing_us;
    if (socket_ >= 0) {
        // The kernel stamps each datagram as it arrives: exact arrival times
        // however late the loop reads, and no clock reads per packet here.
        int on = 1;
        kernelTimestamps_ = ::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
        watchSocket();
    }
}

RTPSource::~RTPSource() {
    unwatchSocket();
    env().taskScheduler().unscheduleDelayedTask(readToken_);
    env().taskScheduler().unscheduleDelayedTask(flushToken_);
    env().taskScheduler().unscheduleDelayedTask(errorSummaryToken_);
}

void RTPSource::watchSocket() {
    if (socket_ < 0 || watching_ || interleaved_) return;
    env().taskScheduler().setBackgroundHandling(socket_, TaskScheduler::SOCKET_READABLE, incomingHandler,
                                                this);
    watching_ = true;
}

void RTPSource::unwatchSocket() {
    if (!watching_) return;
    env().taskScheduler().disableBackgroundHandling(socket_);
    watching_ = false;
}

void RTPSource::setPacketReorderingThresholdTime(unsigned microseconds) {
    stream_.setReorderWindow_us(microseconds);
}

void RTPSource::setAllowedSender(const sockaddr_storage &addr) {
    allowedSender_ = addr;
}

void RTPSource::useInterleaved() {
    unwatchSocket();
    interleaved_ = true;
    env().taskScheduler().unscheduleDelayedTask(readToken_);
    // Packets on a TCP connection cannot be reordered: a gap is a loss.
    stream_.setReorderWindow_us(0);
}

void RTPSource::incomingHandler(void *clientData, int) {
    static_cast<RTPSource *>(clientData)->readSocket();
}

void RTPSource::deferredRead(void *clientData) {
    auto *self = static_cast<RTPSource *>(clientData);
    self->readToken_ = 0;
    self->readSocket();
}

void RTPSource::readSocket() {
    // Video arrives in bursts (one picture = many packets): take what is
    // queued with one call, a bounded number of times so one busy stream
    // cannot starve the others.
    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(timespec))];
    };
    bool any = false, full = false, lastMarker = false;
    if (!recvBuf_) recvBuf_.reset(new uint8_t[kBatch * kSlot]);
    for (int round = 0; round < 16; ++round) {
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        sockaddr_storage from[kBatch];
        Control control[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = recvBuf_.get() + i * kSlot;
            iov[i].iov_len = kSlot;
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (kernelTimestamps_) {
                msgs[i].msg_hdr.msg_control = &control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            msgs[i].msg_len = 0;
        }
        int got = ::recvmmsg(socket_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        // One pair of clock reads per batch: a datagram's arrival on the
        // monotonic clock is now minus its age by the kernel's stamp.
        int64_t nowMono = monotonic_us(), nowWall = wall_us();
        for (int i = 0; i < got; ++i) {
            const uint8_t *data = recvBuf_.get() + static_cast<size_t>(i) * kSlot;
            size_t n = msgs[i].msg_len;
            if (allowedSender_ && !sameHost(from[i], *allowedSender_)) {
                if (senderLatched_ || !parseRtp(data, n)) {
                    ++rejected_;
                    continue;
                }
                allowedSender_ = from[i];
            }
            senderLatched_ = true;
            int64_t wall = nowWall;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    wall = toMicroseconds(ts);
                }
            }
            // A wall clock stepped back since the stamp: take the packet as
            // just arrived rather than from the future.
            int64_t age = nowWall - wall;
            if (age < 0) {
                age = 0;
                wall = nowWall;
            }
            any = true;
            lastMarker = n >= 2 && (data[1] & 0x80) != 0;
            processPacket(data, n, nowMono - age, wall);
        }
        if (got < static_cast<int>(kBatch)) break;
        if (round == 15) full = true;
    }
    afterPackets();
    if (interleaved_ || socket_ < 0) return;
    if (coalesce_us_ > 0 && any && !lastMarker && !full) {
        // Inside a picture: the rest of its burst is on its way. A read that
        // finds nothing, or a picture's end, goes back to waking on arrival.
        unwatchSocket();
        env().taskScheduler().unscheduleDelayedTask(readToken_);
        readToken_ = env().taskScheduler().scheduleDelayedTask(coalesce_us_, deferredRead, this);
    } else {
        watchSocket();
    }
}

void RTPSource::handleInterleavedPacket(const uint8_t *data, size_t size) {
    processPacket(data, size, monotonic_us(), wall_us());
    afterPackets();
}

void RTPSource::processPacket(const uint8_t *data, size_t size, int64_t arrival_us, int64_t arrivalWall_us) {
    packetArrival_us_ = arrival_us;
    stream_.push(data, size, arrival_us, arrivalWall_us, deliver_);
}

void RTPSource::flushTask(void *clientData) {
    auto *self = static_cast<RTPSource *>(clientData);
    self->flushToken_ = 0;
    // Packets held for reordering are released now: that is when their
    // frames become complete.
    self->packetArrival_us_ = monotonic_us();
    self->stream_.flush(self->packetArrival_us_, self->deliver_);
    self->afterPackets();
}

namespace {
// "<reason> (packet <extended sequence number>, SSRC 0x<ssrc>, RTP time <timestamp>)"
std::string describe(const DepacketizerError &e) {
    char context[96];
    // The widened numbers start one cycle up; the sender counts from 0.
    std::snprintf(context, sizeof context, " (packet %llu, SSRC 0x%08X, RTP time %u)",
                  static_cast<unsigned long long>(e.extSeq - 65536), e.ssrc, e.rtpTimestamp);
    return e.reason + context;
}
}  // namespace

void RTPSource::logDepacketizerErrors() {
    const DepacketizerStats &st = depacketizer_->stats();
    uint64_t fresh = st.errors - errorsLogged_;
    errorsLogged_ = st.errors;
    const int64_t now = monotonic_us();
    uint64_t withheld = 0;
    bool admitted = false;
    // Several problems found in one packet are one line and withheld ones.
    for (uint64_t i = 0; i < fresh; ++i) admitted = errorLog_.admit(now, &withheld) || admitted;
    if (admitted) {
        // One piece, so that the log receives the line whole.
        std::string line = "Depacketizer error on " + codec_ + " stream: " + describe(st.lastError);
        if (withheld > 0) line += "; " + std::to_string(withheld) + " earlier lines withheld";
        env() << line + "\n";
    }
    if (errorLog_.withheld() > 0 && errorSummaryToken_ == 0) {
        int64_t wait = errorLog_.intervalEnd_us() - now;
        errorSummaryToken_ =
            env().taskScheduler().scheduleDelayedTask(wait < 0 ? 0 : wait, errorSummaryTask, this);
    }
}

void RTPSource::errorSummaryTask(void *clientData) {
    auto *self = static_cast<RTPSource *>(clientData);
    self->errorSummaryToken_ = 0;
    uint64_t withheld = self->errorLog_.takeWithheld(monotonic_us());
    if (withheld == 0) return;
    self->env() << "Depacketizer errors on " + self->codec_ + " stream: " + std::to_string(withheld) +
                       " lines withheld, the last: " + describe(self->depacketizer_->stats().lastError) + "\n";
}

void RTPSource::afterPackets() {
    // The flush task moves only when the oldest held packet changes, not
    // with every batch.
    auto deadline = stream_.nextDeadline_us();
    if (!deadline) {
        env().taskScheduler().unscheduleDelayedTask(flushToken_);
    } else if (flushToken_ == 0 || *deadline != flushDeadline_us_) {
        env().taskScheduler().unscheduleDelayedTask(flushToken_);
        int64_t wait = *deadline - monotonic_us();
        flushToken_ = env().taskScheduler().scheduleDelayedTask(wait < 0 ? 0 : wait, flushTask, this);
        flushDeadline_us_ = *deadline;
    }
    deliverQueued();
}

void RTPSource::Output::frame(const uint8_t *data, size_t size, int64_t timestamp) {
    RTPSource &s = *self;
    if (s.queue_.size() >= kMaxQueuedFrames) {
        s.spare_.push_back(std::move(s.queue_.front().data));
        s.queue_.pop_front();
        ++s.queueDrops_;
    }
    Queued q;
    if (!s.spare_.empty()) {
        q.data = std::move(s.spare_.back());
        s.spare_.pop_back();
    }
    q.data.assign(data, data + size);
    q.timestamp = timestamp;
    q.arrival_us = s.packetArrival_us_;
    s.queue_.push_back(std::move(q));
}

void RTPSource::doGetNextFrame() {
    // Called again from inside the reader's callback: the loop in
    // deliverQueued() picks the request up without recursing.
    if (delivering_) return;
    deliverQueued();
}

void RTPSource::deliverQueued() {
    if (delivering_) return;
    delivering_ = true;
    while (isCurrentlyAwaitingData() && !queue_.empty()) {
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        size_t n = q.data.size();
        fFrameSize = static_cast<unsigned>(n < fMaxSize ? n : fMaxSize);
        fNumTruncatedBytes = static_cast<unsigned>(n - fFrameSize);
        std::memcpy(fTo, q.data.data(), fFrameSize);
        int64_t pts = stream_.frameTime_us(q.timestamp);
        lastFrameLocal_us_ = stream_.localTime_us(q.timestamp);
        lastFrameArrival_us_ = q.arrival_us;
        fPresentationTime.tv_sec = static_cast<time_t>(pts / 1000000);
        fPresentationTime.tv_usec = static_cast<suseconds_t>(pts % 1000000);
        if (fPresentationTime.tv_usec < 0) {
            fPresentationTime.tv_usec += 1000000;
            fPresentationTime.tv_sec -= 1;
        }
        fDurationInMicroseconds = 0;
        if (spare_.size() < 8) spare_.push_back(std::move(q.data));
        afterGetting(this);
    }
    delivering_ = false;
    if (ended_ && queue_.empty() && isCurrentlyAwaitingData()) handleClosure();
}

int64_t RTPSource::lastFrameAge_us() const {
    int64_t age = monotonic_us() - lastFrameArrival_us_;
    return age > 0 ? age : 0;
}

void RTPSource::noteSenderReport(const RtcpSenderReport &sr) {
    stream_.noteSenderReport(sr, monotonic_us());
}

RtcpReportBlock RTPSource::makeReportBlock() {
    return stream_.makeReportBlock(monotonic_us());
}

void RTPSource::signalEnd() {
    if (ended_) return;
    ended_ = true;
    stream_.flushAll(deliver_);
    deliverQueued();
}

}  // namespace corvane::rtsp
