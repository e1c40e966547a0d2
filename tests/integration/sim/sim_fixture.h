// A running corvane-sim with the default scenario, its event generator
// stopped and its alert log emptied, plus a digest login done with an
// independent SHA-512 (OpenSSL) and libcurl.
#pragma once

#include "http_client.h"
#include "sim_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace corvane::test {

using JsonRoot = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
JsonRoot parseJson(const std::string &text);
std::string sha512Hex(const std::string &data);
std::string urlEncode(const std::string &text);

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override;

    std::string http(const std::string &path) const;
    std::string https(const std::string &path) const;

    // getLoginInfo: the key and the token cookie that came with it.
    std::pair<std::string, std::string> loginInfo();
    // Full login; the token, or nullopt with the failed answer in lastAnswer.
    std::optional<std::string> login(const std::string &user, const std::string &password);
    // GET on HTTPS with "token=" appended to the query.
    HttpResult call(const std::string &path, const std::string &token);
    // POST of a form body with "&token=" appended, on HTTPS, declared as
    // contentType.
    HttpResult post(const std::string &path, const std::string &body, const std::string &token,
                    const std::string &contentType = "application/x-www-form-urlencoded");

    std::unique_ptr<SimProcess> sim;
    HttpResult lastAnswer;
};

}  // namespace corvane::test
