/*
 * Parses and prints cJSON trees and reads single members by exact, case-sensitive name. The typed
 * readers yield an empty optional for a missing or mistyped member, and the variants with a
 * fallback build on them.
 */
#include "Json.h"

#include <cmath>

namespace corvane::sim {

JsonPtr parseJson(std::string_view text) {
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()));
}

std::string printJson(const cJSON *item) {
    // cJSON allocates this text, so it is copied and then released with cJSON_free, not delete.
    char *printed = cJSON_PrintUnformatted(item);
    if (printed == nullptr) return "null";
    std::string out(printed);
    cJSON_free(printed);
    return out;
}

std::optional<std::string> jsonString(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return std::nullopt;
    return std::string(item->valuestring);
}

std::optional<double> jsonNumber(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) return std::nullopt;
    return item->valuedouble;
}

std::optional<int64_t> jsonInt(const cJSON *object, const char *name) {
    auto value = jsonNumber(object, name);
    // The bounds lie just inside the int64_t range (about 9.22e18), which keeps the cast defined.
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (!value || !std::isfinite(*value) || *value > 9.0e18 || *value < -9.0e18) return std::nullopt;
    return static_cast<int64_t>(*value);
}

std::optional<bool> jsonBool(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsBool(item)) return std::nullopt;
    return cJSON_IsTrue(item) != 0;
}

// The fallback also replaces a value of the wrong type, such as a number here; an empty text that
// is present is returned as it is.
std::string jsonStringOr(const cJSON *object, const char *name, const std::string &fallback) {
    return jsonString(object, name).value_or(fallback);
}
int64_t jsonIntOr(const cJSON *object, const char *name, int64_t fallback) {
    return jsonInt(object, name).value_or(fallback);
}
double jsonNumberOr(const cJSON *object, const char *name, double fallback) {
    return jsonNumber(object, name).value_or(fallback);
}
bool jsonBoolOr(const cJSON *object, const char *name, bool fallback) {
    return jsonBool(object, name).value_or(fallback);
}

std::string jsonError(int code, const std::string &message) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "code", code);
    cJSON_AddStringToObject(root.get(), "error", message.c_str());
    return printJson(root.get());
}

}  // namespace corvane::sim
