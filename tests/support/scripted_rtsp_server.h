// A small RTSP server for transport tests: one H.264 track of the access
// units it is given (Annex B, sent at 25 a second, in a loop), over UDP or
// interleaved in the connection, with a script of what it refuses. Serves
// one connection at a time on a loopback address of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class ScriptedRtspServer {
  public:
    struct Script {
        bool refuseInterleaved = false;  // "461 Unsupported transport" to a SETUP for RTP over TCP
        bool refuseUdp = false;          // "461 Unsupported transport (no UDP)" to one over UDP
        bool silentUdp = false;          // accepts UDP, then sends nothing
    };

    // Throws std::runtime_error when it cannot listen.
    ScriptedRtspServer(Script script, std::vector<std::vector<uint8_t>> accessUnits);
    ~ScriptedRtspServer();
    ScriptedRtspServer(const ScriptedRtspServer &) = delete;
    ScriptedRtspServer &operator=(const ScriptedRtspServer &) = delete;

    std::string url() const;
    // "udp" or "tcp" for each SETUP answered 200, in order.
    std::vector<std::string> setUps();
    // Method of each request, in order.
    std::vector<std::string> methods();

  private:
    void run();
    void serve(int fd);
    // The answer to one request (empty: none); may start or stop streaming.
    std::string answer(const std::string &head);
    void startStreaming(int fd);
    void stopStreaming();
    void stream(int fd);
    bool sendPacket(int fd, const std::vector<uint8_t> &packet);
    bool writeAll(int fd, const uint8_t *data, size_t size);

    Script script_;
    std::vector<std::vector<std::vector<uint8_t>>> pictures_;  // NAL units of each picture
    std::string address_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // The current session; serving thread only, read by the streaming
    // thread only while it runs (started after and stopped before changes).
    bool tcp_ = false;
    uint8_t rtpChannel_ = 0;
    int udpFd_ = -1;
    uint16_t clientRtpPort_ = 0;

    std::thread streamer_;
    std::atomic<bool> streaming_{false};
    std::mutex writeMutex_;  // one writer at a time on the connection

    std::mutex logMutex_;  // guards the two lists below
    std::vector<std::string> setUps_;
    std::vector<std::string> methods_;
};

}  // namespace corvane::test
