// State behind the control endpoint: scripted answers, fault rules, the log
// of received requests and the per-path counters. Touched only on the
// io_context thread.
#pragma once

#include "Http.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim {

// A canned answer for requests whose target starts with `path`.
struct Script {
    std::string path;
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string setCookie;
    unsigned holdMs = 0;
    bool close = false;
    unsigned remaining = 1;  // 0: until reset
};

// Changes how normal handling answers requests whose target starts with
// `path`: a delay, an injected failure, or a dropped connection.
struct FaultRule {
    std::string path;
    unsigned delayMs = 0;
    int failCode = 0;           // non-zero: answer {"code":failCode,"error":...}
    unsigned failStatus = 200;  // HTTP status of the injected failure
    std::string error = "injected failure";
    bool drop = false;
    unsigned remaining = 0;  // 0: until reset
};

struct LoggedRequest {
    std::string method;
    std::string target;
    Fields headers;
    std::string body;
    bool tls = false;
};

class ControlState {
  public:
    static constexpr size_t kMaxLoggedRequests = 50000;

    void reset();
    void record(const HttpRequest &request);
    void count(const std::string &path) { ++pathCounts_[path]; }

    // Parses a script or fault body; nullopt with `error` set when malformed.
    static std::optional<Script> parseScript(const cJSON *root, std::string &error);
    static std::optional<FaultRule> parseFault(const cJSON *root, std::string &error);
    void addScript(Script script) { scripts_.push_back(std::move(script)); }
    void addFault(FaultRule rule) { faults_.push_back(std::move(rule)); }

    // The scripted answer for this request, consuming one use of the script.
    std::optional<HttpReply> takeScript(const HttpRequest &request);
    // The fault rule for this request, consuming one use of the rule.
    std::optional<FaultRule> takeFault(const HttpRequest &request);

    std::string requestsJson() const;
    const std::map<std::string, uint64_t> &pathCounts() const { return pathCounts_; }

  private:
    std::vector<Script> scripts_;
    std::vector<FaultRule> faults_;
    std::deque<LoggedRequest> log_;
    std::map<std::string, uint64_t> pathCounts_;
};

}  // namespace corvane::sim
