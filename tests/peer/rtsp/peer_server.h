// Starts GStreamer's RTSP server (rtsp_peer_server.py) on a loopback
// address for the RTSP library's peer tests and stops it again.
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>
#include <string>

class PeerServer {
  public:
    // Empty error when it runs; otherwise why it could not be started.
    PeerServer(const std::string &address, const std::map<std::string, std::string> &extraEnv = {},
               const std::string &user = "");
    ~PeerServer();
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;

    const std::string &error() const { return error_; }
    std::string url(const std::string &mount) const;
    int port() const { return port_; }

  private:
    std::string address_;
    int port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::string error_;
};

// Runs a command (argv form, no shell) and returns its standard output,
// with its standard error when withStderr; exitStatus receives the exit
// code (or -1). Bounded by timeout_s.
std::string runCommand(const std::vector<std::string> &argv, int *exitStatus, int timeout_s,
                       const std::map<std::string, std::string> &extraEnv = {}, bool withStderr = false);
