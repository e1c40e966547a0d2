// Feeds arbitrary requests to the simulator's request handling, logged in,
// so that the catalogue, alert-log filter, PTZ, snapshot and SOAP parsers
// all see hostile input. Input: "METHOD TARGET\n" then the body. Invariant:
// every request gets an answer with a status from 100 to 599 and JSON
// answers parse.
#include "Json.h"
#include "Scenario.h"
#include "Simulator.h"

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#ifndef CORVANE_SIM_DEFAULT_SCENARIO
#error "the fuzz target needs the default scenario path"
#endif

namespace {

using namespace corvane::sim;

struct Harness {
    boost::asio::io_context io;
    std::unique_ptr<Simulator> simulator;
    std::string token;

    Harness() {
        Scenario scenario = loadScenario(CORVANE_SIM_DEFAULT_SCENARIO);
        scenario.events.perMinute = 0;
        simulator = std::make_unique<Simulator>(io, std::move(scenario), SimulatorConfig{false});
        simulator->setEndpoints({"127.0.0.1", 80, 554});
        HttpRequest info;
        info.method = "GET";
        info.target = info.path = "/api/call/getLoginInfo";
        HttpReply reply = simulator->handle(info);
        const std::string cookie = reply.headers.at(0).second;
        token = cookie.substr(6, cookie.find(';') - 6);
        JsonPtr json = parseJson(reply.body);
        const std::string key =
            cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "loginInfo"), "encryptionKey")->valuestring;
        HttpRequest login;
        login.method = "POST";
        login.target = login.path = "/api/call/login";
        login.body =
            "name=admin&credentials=" + sha512Hex(key + sha512Hex("admin") + key) + "&token=" + token;
        if (simulator->handle(login).status != 200) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness harness;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const size_t space = line.find(' ');
    if (space == std::string::npos) return 0;
    HttpRequest request;
    request.method = line.substr(0, space);
    request.target = line.substr(space + 1);
    if (request.target.empty() || request.target.front() != '/') return 0;
    // Logging out would end the session every later input relies on.
    if (request.target.find("logout") != std::string::npos) return 0;
    const size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    if (lineEnd != std::string::npos) request.body = input.substr(lineEnd + 1);
    request.headers.emplace_back("cookie", "token=" + harness.token);
    HttpReply reply = harness.simulator->handle(request);
    if (reply.status < 100 || reply.status > 599) std::abort();
    if (reply.contentType == "application/json" && !reply.body.empty() && !parseJson(reply.body))
        std::abort();
    return 0;
}
