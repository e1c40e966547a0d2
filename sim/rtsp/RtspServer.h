// The simulated server's RTSP side: live and archive streams of the
// scenario's cameras with the streamer's extensions (version line,
// SET_PARAMETER "videoSpeed", "jump2timestamp", "stepMode", "bandwidth",
// RTCP APP packets "EOS", "EOA", "MFC", the in-band time header in every
// frame), and fault injection through the control endpoint.
//
// Threads: the server runs on its own io_context thread, where all RTSP
// connections, sessions, timers and the encoders live. What belongs to the
// HTTP side (stream grants, objects, PTZ positions) is read by posting a
// call to the HTTP io_context and waiting for its answer; the HTTP thread
// never waits for the RTSP thread except in control() calls.
#pragma once

#include "Http.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::sim {

class ServerState;

class RtspServer {
  public:
    // Binds the listener at once (port 0: any free port). `stateIo` runs
    // `state`. Throws std::runtime_error when the port cannot be bound or
    // the scenario asks for something the streamer cannot send.
    RtspServer(boost::asio::io_context &stateIo, ServerState &state, const std::string &address,
               uint16_t port);
    ~RtspServer();
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    uint16_t port() const;
    void start();
    void stop();

    // The control operations under /_control/rtsp/ (see sim/README.md);
    // nullopt for every other path. Called on the HTTP thread.
    std::optional<HttpReply> control(const HttpRequest &request);

    struct Impl;  // defined in RtspServerImpl.h, internal to sim/rtsp/

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::sim
