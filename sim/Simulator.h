// The simulated server's request router: control endpoint, scripted
// answers and fault rules first, then the server's own interfaces. One
// instance per process; every method runs on the io_context thread.
#pragma once

#include "Control.h"
#include "Http.h"
#include "Scenario.h"
#include "ServerState.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace corvane::sim {

struct SimulatorConfig {
    bool control = false;  // serve /_control/ on the plain HTTP listener
};

class Simulator {
  public:
    Simulator(boost::asio::io_context &io, Scenario scenario, SimulatorConfig config);
    ~Simulator();

    HttpReply handle(HttpRequest &request);
    void setEndpoints(const ServerEndpoints &endpoints) { state_.setEndpoints(endpoints); }
    ServerState &state() { return state_; }

  private:
    HttpReply handleControl(HttpRequest &request);
    HttpReply handleServer(HttpRequest &request);
    HttpReply handleEventControl(HttpRequest &request, const cJSON *body);
    std::string countersJson() const;

    SimulatorConfig config_;
    ControlState control_;
    ServerState state_;
};

}  // namespace corvane::sim
