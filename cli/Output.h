// What the corvane command prints: aligned tables for people, JSON for
// scripts, and error messages on standard error. Server texts are printed as
// the server wrote them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::cli {

// Exit status by failure class.
enum class Exit : int { ok = 0, usage = 2, authentication = 3, network = 4, server = 5, settings = 6 };

class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }

    struct Table {
        explicit Table(std::vector<std::string> h) : headers(std::move(h)) {}
        std::vector<std::string> headers;
        std::vector<std::vector<std::string>> rows;
    };

    void table(const Table &t);
    void keyValues(const std::vector<std::pair<std::string, std::string>> &pairs);
    void message(const std::string &text);
    void error(const std::string &text);
    // Events newest first; withHeader on the first batch of a follow.
    void events(const std::vector<std::map<std::string, std::string>> &events, bool withHeader);
    void objects(const std::vector<std::pair<std::string, std::map<std::string, std::string>>> &objects);

private:
    bool json_;
};

}  // namespace corvane::cli
