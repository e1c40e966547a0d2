/*
 * Drives RTCP from the event loop along two paths. Incoming packets, read from the socket or
 * handed in by the RTSP client, meet in processPacket(), which updates the RTP source and calls
 * the registered handlers synchronously. Outgoing reports and BYEs leave through send(), which
 * picks the transport. Nothing goes out until setServerAddress() or useInterleaved() has been
 * called; either starts the report timer, which then renews itself until the destructor cancels
 * it.
 */
#include "rtsp/RTCPInstance.h"

#include <sys/socket.h>

#include <random>

#include "rtsp/NetUtil.h"
#include "rtsp/RTPSource.h"

namespace corvane::rtsp {

namespace {

uint32_t randomSsrc() {
    std::random_device rd;
    return (static_cast<uint32_t>(rd()) << 1) ^ static_cast<uint32_t>(rd());
}

}  // namespace

RTCPInstance::RTCPInstance(UsageEnvironment &env, int socket, RTPSource *source, const std::string &cname)
    : Medium(env, "RTCPInstance"), socket_(socket), source_(source), cname_(cname), ownSsrc_(randomSsrc()) {
    if (socket_ >= 0) {
        env.taskScheduler().setBackgroundHandling(socket_, TaskScheduler::SOCKET_READABLE, incomingHandler,
                                                  this);
    }
}

RTCPInstance::~RTCPInstance() {
    // The loop holds a raw pointer to this object in both registrations, so both must go before
    // the members do. The socket stays open for its owner to close.
    if (socket_ >= 0) env().taskScheduler().disableBackgroundHandling(socket_);
    env().taskScheduler().unscheduleDelayedTask(reportToken_);
}

void RTCPInstance::setByeHandler(TaskFunc *handler, void *clientData) {
    byeHandler_ = handler;
    byeData_ = clientData;
}

void RTCPInstance::setSRHandler(TaskFunc *handler, void *clientData) {
    srHandler_ = handler;
    srData_ = clientData;
}

void RTCPInstance::setAppHandler(AppHandlerFunc *handler, void *clientData) {
    appHandler_ = handler;
    appData_ = clientData;
}

void RTCPInstance::setServerAddress(const sockaddr_storage &addr) {
    server_ = addr;
    // A non-zero token means a report is already due; without the test a second call would start a
    // second chain of timers. The first report follows after one second.
    if (reportToken_ == 0) scheduleReport(1000000);
}

void RTCPInstance::useInterleaved(std::function<void(const uint8_t *, size_t)> send) {
    if (socket_ >= 0) env().taskScheduler().disableBackgroundHandling(socket_);
    interleavedSend_ = std::move(send);
    if (reportToken_ == 0) scheduleReport(1000000);
}

void RTCPInstance::scheduleReport(int64_t delay_us) {
    reportToken_ = env().taskScheduler().scheduleDelayedTask(delay_us, reportTask, this);
}

void RTCPInstance::reportTask(void *clientData) {
    auto *self = static_cast<RTCPInstance *>(clientData);
    // This task has just run, so its token is dead; scheduleReport() stores the next one.
    self->reportToken_ = 0;
    self->sendReport();
    // RFC 3550 6.3.1: randomise between 0.5 and 1.5 times the interval so
    // that receivers do not synchronise.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    // With the interval of 5,000,000 us this gives 2,500,000 plus 0 to 4,999,999, so the next
    // report comes 2.5 to just under 7.5 seconds later.
    int64_t jittered = kReportInterval_us / 2 + static_cast<int64_t>(rng() % kReportInterval_us);
    self->scheduleReport(jittered);
}

void RTCPInstance::incomingHandler(void *clientData, int) {
    auto *self = static_cast<RTCPInstance *>(clientData);
    uint8_t buf[2048];
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            ::recvfrom(self->socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) break;
        if (self->server_) {
            // Until a sender is fixed, a datagram has to parse as RTCP to fix it; afterwards
            // sameHost() alone decides.
            if (!self->acceptedSender_) {
                std::string err;
                parseRtcp(buf, static_cast<size_t>(n), &err);
                if (!err.empty()) {
                    ++self->rejected_;
                    continue;
                }
                self->acceptedSender_ = from;
            }
            if (!sameHost(from, *self->acceptedSender_)) {
                ++self->rejected_;
                continue;
            }
        }
        self->processPacket(buf, static_cast<size_t>(n));
    }
}

void RTCPInstance::handleInterleavedPacket(const uint8_t *data, size_t size) {
    processPacket(data, size);
}

void RTCPInstance::processPacket(const uint8_t *data, size_t size) {
    RtcpCompound c = parseRtcp(data, size);
    for (const auto &sr : c.senderReports) {
        // A subsession has one sender; some servers use a different SSRC in
        // RTCP than in RTP, so the report is taken whatever its SSRC.
        senderSsrc_ = sr.ssrc;
        ++srCount_;
        if (source_ != nullptr) source_->noteSenderReport(sr);
        if (srHandler_ != nullptr) srHandler_(srData_);
    }
    for (const auto &app : c.apps) {
        if (appHandler_ != nullptr) {
            appHandler_(appData_, app.subtype, app.name.c_str(), app.data.data(),
                        static_cast<unsigned>(app.data.size()));
        }
    }
    if (c.sawBye && !byeSeen_) {
        // A BYE names who leaves: ignore one for an SSRC we never received
        // from (for instance the sender before a restart).
        bool ours = c.byeSsrcs.empty();
        std::optional<uint32_t> rtpSsrc;
        if (source_ != nullptr) {
            auto st = source_->receptionStats();
            if (st.haveSsrc) rtpSsrc = st.ssrc;
        }
        // With no SSRC known from RTP or from a report there is nothing to compare, so the BYE is
        // believed. Reports in the same compound were handled above and already count here.
        if (!rtpSsrc && !senderSsrc_) ours = true;
        for (uint32_t s : c.byeSsrcs) {
            if ((rtpSsrc && s == *rtpSsrc) || (senderSsrc_ && s == *senderSsrc_)) ours = true;
        }
        if (ours) {
            byeSeen_ = true;
            if (byeHandler_ != nullptr) byeHandler_(byeData_);
        }
    }
}

void RTCPInstance::send(const std::vector<uint8_t> &bytes) {
    // An interleaved sender wins even when a server address is set. With neither, the bytes are
    // dropped silently.
    if (interleavedSend_) {
        interleavedSend_(bytes.data(), bytes.size());
    } else if (server_ && socket_ >= 0) {
        socklen_t len = server_->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&*server_), len);
    }
}

void RTCPInstance::sendReport() {
    std::optional<RtcpReportBlock> block;
    // Before the first RTP packet there is nothing to report on, so the report goes out without a
    // block and only shows that this receiver is alive.
    if (source_ != nullptr && source_->receptionStats().haveSsrc &&
        source_->receptionStats().packetsReceived > 0) {
        block = source_->makeReportBlock();
    }
    send(buildReceiverReport(ownSsrc_, block, cname_));
}

void RTCPInstance::sendBye() {
    send(buildBye(ownSsrc_, cname_));
}

}  // namespace corvane::rtsp
