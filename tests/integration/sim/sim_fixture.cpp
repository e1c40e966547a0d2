/*
 * Gives each test its own simulator process with a quiet, empty event log, and wraps the requests
 * tests make against it. login() fetches a one-time key and token through loginInfo(), answers
 * with a salted digest by post(), and returns that same token, which call() and post() then attach
 * to later requests. The HTTPS helpers verify the server against the simulator's own CA file.
 */
#include "sim_fixture.h"

#include <openssl/evp.h>

namespace corvane::test {

// Malformed text gives a null root, which the cJSON getters accept, so callers can look up members
// without checking first.
JsonRoot parseJson(const std::string &text) {
    return JsonRoot(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

// The 64 digest bytes become 128 lower-case hex digits.
std::string sha512Hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string urlEncode(const std::string &text) {
    std::string out;
    char hex[4];
    // The unsigned type keeps bytes above 127 valid for isalnum; "&" becomes "%26".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

void SimFixture::SetUp() {
    sim = std::make_unique<SimProcess>();
    // Generation stops before the log is cleared, or an event could slip in between the two steps.
    sim->control("POST", "/_control/events/generation", R"({"per_minute":0})");
    sim->control("POST", "/_control/events/clear", "{}");
}

std::string SimFixture::http(const std::string &path) const {
    return "http://" + sim->address() + ":" + std::to_string(sim->httpPort()) + path;
}
std::string SimFixture::https(const std::string &path) const {
    return "https://" + sim->address() + ":" + std::to_string(sim->httpsPort()) + path;
}

std::pair<std::string, std::string> SimFixture::loginInfo() {
    HttpResult r = get(https("/api/call/getLoginInfo"), sim->caFile());
    EXPECT_EQ(r.status, 200);
    auto json = parseJson(r.body);
    cJSON *key = cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "loginInfo"), "encryptionKey");
    std::string cookie = r.header("set-cookie");
    std::string token;
    // For "token=abc; Path=/" the semicolon is at 9, so 9 - 6 = 3 characters are taken. Without a
    // semicolon the count is huge and substr takes the rest.
    if (cookie.rfind("token=", 0) == 0) token = cookie.substr(6, cookie.find(';') - 6);
    return {cJSON_IsString(key) ? key->valuestring : "", token};
}

std::optional<std::string> SimFixture::login(const std::string &user, const std::string &password) {
    auto [key, token] = loginInfo();
    const std::string credentials = sha512Hex(key + sha512Hex(password) + key);
    lastAnswer = post("/api/call/login", "name=" + urlEncode(user) + "&credentials=" + credentials, token);
    auto json = parseJson(lastAnswer.body);
    cJSON *code = cJSON_GetObjectItem(json.get(), "code");
    // Both the HTTP status and the code inside the JSON must be 200.
    if (lastAnswer.status != 200 || !cJSON_IsNumber(code) || code->valueint != 200) return std::nullopt;
    return token;
}

HttpResult SimFixture::call(const std::string &path, const std::string &token) {
    HttpCall c;
    c.url = https(path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token);
    c.caFile = sim->caFile();
    return perform(c);
}

HttpResult SimFixture::post(const std::string &path, const std::string &body, const std::string &token,
                            const std::string &contentType) {
    HttpCall c;
    c.url = https(path);
    c.method = "POST";
    c.body = body + "&token=" + token;
    c.caFile = sim->caFile();
    c.headers = {"Content-Type: " + contentType};
    return perform(c);
}

}  // namespace corvane::test
