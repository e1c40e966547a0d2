// A FramedSource that receives one RTP stream (from its UDP socket, or fed
// with interleaved packets by the RTSP client), puts the packets in order
// (RtpStream), depacketizes them and hands out whole frames.
//
// Each delivered frame is complete. When it is larger than the reader's
// buffer, fFrameSize is what fitted and fNumTruncatedBytes the rest, so the
// reader sees the true size and can tell the frame is cut.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/Depacketizer.h"
#include "rtsp/FramedSource.h"
#include "rtsp/LogThrottle.h"
#include "rtsp/RtpStream.h"

namespace corvane::rtsp {

class RTPSource : public FramedSource {
  public:
    // socket may be -1 when packets only come interleaved. The source owns
    // neither the socket nor its closing (the subsession does).
    RTPSource(UsageEnvironment &env, int socket, std::unique_ptr<Depacketizer> depacketizer,
              uint32_t clockRate_hz, const std::string &codecName);
    ~RTPSource() override;

    int socketNum() const { return socket_; }
    // How long a packet after a gap waits for the missing ones.
    void setPacketReorderingThresholdTime(unsigned microseconds);

    // A video picture arrives as a burst of packets, sent back to back, and
    // the loop would otherwise wake up for every packet or two of it. When
    // a read ends inside a picture (its last packet lacks the marker bit
    // that ends a picture), the socket is left alone for this long and the
    // rest of the burst is then read in one go. A picture is thus handed
    // out at most this much later than its last packet arrived; arrival
    // times (jitter, reordering window, first presentation time) are the
    // kernel's, so they do not move. 0 reads every packet as it comes.
    // On by default only for payload formats whose marker bit ends a
    // picture (H.264, MPEG-4 part 2, JPEG, MPEG-1/2 video); others, audio
    // included, send single-packet frames where waiting would only add
    // wake-ups.
    void setBurstCoalescing_us(unsigned microseconds) { coalesce_us_ = microseconds; }
    unsigned burstCoalescing_us() const { return coalesce_us_; }
    static constexpr unsigned kDefaultBurstCoalescing_us = 1000;
    // Whether the frame just handed out is timed by the sender's reports.
    bool hasBeenSynchronizedUsingRTCP() const override { return stream_.framesSynchronized(); }
    // Time of the frame just handed out from the local arrival of the
    // stream's first packet, as it was timed before the sender's reports.
    int64_t lastFrameLocalTime_us() const { return lastFrameLocal_us_; }
    // How long ago the packet that completed the frame just handed out
    // arrived (the kernel's stamp where it gives one, else when it was read).
    int64_t lastFrameAge_us() const;
    uint32_t clockRate_hz() const { return clockRate_hz_; }
    const std::string &codecName() const { return codec_; }

    // Datagrams are accepted from this host (the RTSP server). Servers on
    // several addresses may send media from another one; until the server's
    // own address has sent anything, the first host that sends a valid
    // packet is taken instead and kept. Everything else on the port is
    // counted and dropped, so nobody else can inject packets later.
    void setAllowedSender(const sockaddr_storage &addr);
    uint64_t rejectedDatagrams() const { return rejected_; }

    // Stops reading the UDP socket: packets come from the RTSP connection.
    void useInterleaved();
    void handleInterleavedPacket(const uint8_t *data, size_t size);
    // RTCP sender report for this stream (from its RTCPInstance).
    void noteSenderReport(const RtcpSenderReport &sr);
    void expectSsrc(uint32_t ssrc) { stream_.expectSsrc(ssrc); }
    // The stream ended (connection lost): the reader gets the closure call
    // once the queued frames are consumed.
    void signalEnd();

    RtpReceptionStats receptionStats() const { return stream_.stats(); }
    RtcpReportBlock makeReportBlock();
    const DepacketizerStats &depacketizerStats() const { return depacketizer_->stats(); }
    // Depacketizer errors go to the environment's log, at most one line per
    // interval (1 s) for this stream; the lines withheld are counted in the
    // next line, or in a summary at the end of the interval.
    void setErrorLogInterval_us(int64_t us) { errorLog_ = LogThrottle(us); }
    uint64_t framesDiscardedByQueue() const { return queueDrops_; }

    // Frames waiting for the reader beyond this are dropped oldest first
    // (the reader stalled); bounded memory matters more than old frames.
    static constexpr size_t kMaxQueuedFrames = 256;
    // Datagrams read per call, each up to the largest UDP payload.
    static constexpr unsigned kBatch = 16;
    static constexpr size_t kSlot = 65536;

  protected:
    void doGetNextFrame() override;
    void doStopGettingFrames() override {}

  private:
    struct Queued {
        std::vector<uint8_t> data;
        int64_t timestamp = 0;
        int64_t arrival_us = 0;  // of the packet that completed it
    };
    struct Output : FrameOutput {
        RTPSource *self = nullptr;
        void frame(const uint8_t *data, size_t size, int64_t timestamp) override;
    };

    static void incomingHandler(void *clientData, int mask);
    static void deferredRead(void *clientData);
    static void flushTask(void *clientData);
    static void errorSummaryTask(void *clientData);
    // After each packet given to the depacketizer: logs what it found.
    void logDepacketizerErrors();
    void watchSocket();
    void unwatchSocket();
    void readSocket();
    void processPacket(const uint8_t *data, size_t size, int64_t arrival_us, int64_t arrivalWall_us);
    void afterPackets();
    void deliverQueued();

    int socket_ = -1;
    std::unique_ptr<Depacketizer> depacketizer_;
    uint32_t clockRate_hz_;
    std::string codec_;
    RtpStream stream_;
    Output output_;
    RtpStream::Deliver deliver_;
    std::deque<Queued> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    uint64_t queueDrops_ = 0;
    std::optional<sockaddr_storage> allowedSender_;
    bool senderLatched_ = false;
    uint64_t rejected_ = 0;
    TaskScheduler::TaskToken flushToken_ = 0;
    int64_t flushDeadline_us_ = 0;  // when flushToken_ runs
    unsigned coalesce_us_ = 0;
    bool watching_ = false;  // the socket's handler is registered with the loop
    bool interleaved_ = false;
    bool kernelTimestamps_ = false;  // SO_TIMESTAMPNS is on for the socket
    TaskScheduler::TaskToken readToken_ = 0;
    bool delivering_ = false;
    bool ended_ = false;
    int64_t lastFrameLocal_us_ = 0;
    int64_t lastFrameArrival_us_ = 0;
    int64_t packetArrival_us_ = 0;  // of the packet being passed to the depacketizer
    LogThrottle errorLog_;
    uint64_t errorsLogged_ = 0;  // depacketizer errors seen so far, logged or withheld
    TaskScheduler::TaskToken errorSummaryToken_ = 0;
    // kBatch datagram slots, made at the first read of the UDP socket (a
    // source fed over the RTSP connection never needs them) and left
    // uninitialised: only the bytes datagrams fill become resident.
    std::unique_ptr<uint8_t[]> recvBuf_;
};

}  // namespace corvane::rtsp
