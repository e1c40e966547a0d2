// Small owning wrapper around cJSON trees and helpers for reading members
// with defaults. The simulator builds every answer through these so that
// texts are always escaped by the JSON writer, never pasted together.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sim {

struct JsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Parses a text that may hold NUL bytes or lack a terminator; null on error.
JsonPtr parseJson(std::string_view text);
std::string printJson(const cJSON *item);

// Member access that tolerates a missing or mistyped member.
std::optional<std::string> jsonString(const cJSON *object, const char *name);
std::optional<int64_t> jsonInt(const cJSON *object, const char *name);
std::optional<double> jsonNumber(const cJSON *object, const char *name);
std::optional<bool> jsonBool(const cJSON *object, const char *name);
std::string jsonStringOr(const cJSON *object, const char *name, const std::string &fallback);
int64_t jsonIntOr(const cJSON *object, const char *name, int64_t fallback);
double jsonNumberOr(const cJSON *object, const char *name, double fallback);
bool jsonBoolOr(const cJSON *object, const char *name, bool fallback);

// A JSON error document of the request interface: {"code":N,"error":"..."}.
std::string jsonError(int code, const std::string &message);

}  // namespace corvane::sim
