// RTCP of one subsession: reads the server's sender reports, BYE and APP
// packets (from its UDP socket, or fed interleaved by the RTSP client), tells
// the RTP source about sender reports, and sends receiver reports back every
// few seconds.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/Medium.h"
#include "rtsp/RtpPacket.h"

namespace corvane::rtsp {

class RTPSource;

class RTCPInstance : public Medium {
  public:
    using TaskFunc = TaskScheduler::TaskFunc;
    // name is the packet's four name bytes without trailing NULs ("EOS").
    using AppHandlerFunc = void(void *clientData, uint8_t subtype, const char *name, const uint8_t *data,
                                unsigned size);

    // socket may be -1 (interleaved only); the subsession owns it.
    RTCPInstance(UsageEnvironment &env, int socket, RTPSource *source, const std::string &cname);
    ~RTCPInstance() override;

    void setByeHandler(TaskFunc *handler, void *clientData);
    void setSRHandler(TaskFunc *handler, void *clientData);
    void setAppHandler(AppHandlerFunc *handler, void *clientData);

    // Where receiver reports go over UDP; also the only host whose RTCP is
    // accepted.
    void setServerAddress(const sockaddr_storage &addr);
    // Sends through the RTSP connection instead of the UDP socket.
    void useInterleaved(std::function<void(const uint8_t *, size_t)> send);
    void handleInterleavedPacket(const uint8_t *data, size_t size);

    // Receiver report now (also done periodically once a server address or
    // an interleaved sender is known).
    void sendReport();
    void sendBye();

    uint64_t senderReportsReceived() const { return srCount_; }
    uint64_t rejectedDatagrams() const { return rejected_; }

    // Seconds between receiver reports (RFC 3550 minimum, randomised).
    static constexpr int64_t kReportInterval_us = 5000000;

  private:
    static void incomingHandler(void *clientData, int mask);
    static void reportTask(void *clientData);
    void processPacket(const uint8_t *data, size_t size);
    void send(const std::vector<uint8_t> &bytes);
    void scheduleReport(int64_t delay_us);

    int socket_ = -1;
    RTPSource *source_ = nullptr;
    std::string cname_;
    uint32_t ownSsrc_ = 0;
    std::optional<uint32_t> senderSsrc_;  // SSRC the server uses in its reports
    TaskFunc *byeHandler_ = nullptr;
    void *byeData_ = nullptr;
    TaskFunc *srHandler_ = nullptr;
    void *srData_ = nullptr;
    AppHandlerFunc *appHandler_ = nullptr;
    void *appData_ = nullptr;
    std::optional<sockaddr_storage> server_;
    // RTCP may come from another address of the server; the first valid
    // packet from any host before the server's own fixes the sender (see
    // RTPSource::setAllowedSender).
    std::optional<sockaddr_storage> acceptedSender_;
    std::function<void(const uint8_t *, size_t)> interleavedSend_;
    TaskScheduler::TaskToken reportToken_ = 0;
    uint64_t srCount_ = 0;
    uint64_t rejected_ = 0;
    bool byeSeen_ = false;
};

}  // namespace corvane::rtsp
