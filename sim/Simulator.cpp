#include "Simulator.h"

#include "Json.h"

#include <iostream>

namespace corvane::sim {

Simulator::Simulator(boost::asio::io_context &io, Scenario scenario, SimulatorConfig config)
    : io_(io), config_(config), scenario_(std::move(scenario)) {}

Simulator::~Simulator() = default;

HttpReply Simulator::handle(HttpRequest &request) {
    if (request.path.rfind("/_control/", 0) == 0) {
        // The control interface exists only when enabled and only on the
        // plain listener; otherwise the path is as unknown as any other.
        if (config_.control && !request.tls) return handleControl(request);
        return HttpReply::json(404, jsonError(404, "not found"));
    }
    control_.record(request);
    control_.count(request.path);
    if (auto scripted = control_.takeScript(request)) return std::move(*scripted);

    std::optional<FaultRule> fault = control_.takeFault(request);
    HttpReply reply;
    if (fault && fault->drop) {
        reply.drop = true;
    } else if (fault && fault->failCode != 0) {
        reply = HttpReply::json(fault->failStatus, jsonError(fault->failCode, fault->error));
    } else {
        reply = handleServer(request);
    }
    if (fault) reply.holdMs += fault->delayMs;
    return reply;
}

HttpReply Simulator::handleServer(HttpRequest &request) {
    return HttpReply::json(404, jsonError(404, "no such path: " + request.path));
}

HttpReply Simulator::handleControl(HttpRequest &request) {
    const std::string &path = request.path;
    auto badRequest = [](const std::string &message) {
        return HttpReply::json(400, jsonError(400, message));
    };
    auto ok = [] { return HttpReply::json(200, R"({"code":200})"); };

    if (path == "/_control/requests" && request.method == "GET") {
        return HttpReply::json(200, control_.requestsJson());
    }
    if (path == "/_control/counters" && request.method == "GET") return HttpReply::json(200, countersJson());
    if (request.method != "POST") return HttpReply::json(405, jsonError(405, "use POST for " + path));
    if (path == "/_control/reset") {
        control_.reset();
        return ok();
    }

    JsonPtr body = parseJson(request.body);
    if (!body) return badRequest("body is not JSON");
    std::string error;
    if (path == "/_control/script") {
        auto script = ControlState::parseScript(body.get(), error);
        if (!script) return badRequest(error);
        control_.addScript(std::move(*script));
        return ok();
    }
    if (path == "/_control/fault") {
        auto rule = ControlState::parseFault(body.get(), error);
        if (!rule) return badRequest(error);
        control_.addFault(std::move(*rule));
        return ok();
    }
    return HttpReply::json(404, jsonError(404, "unknown control operation " + path));
}

std::string Simulator::countersJson() const {
    JsonPtr root(cJSON_CreateObject());
    cJSON *paths = cJSON_AddObjectToObject(root.get(), "paths");
    for (const auto &[path, count] : control_.pathCounts()) {
        cJSON_AddNumberToObject(paths, path.c_str(), static_cast<double>(count));
    }
    return printJson(root.get());
}

}  // namespace corvane::sim
