// A plain libcurl client for the simulator's own tests: independent of the
// project's client library, so that a misreading of the protocol cannot
// hide on both sides.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::test {

struct HttpResult {
    CURLcode curlCode = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentType;
    std::vector<std::string> headerLines;
    std::string header(const std::string &lowerName) const;
};

struct HttpCall {
    std::string url;
    std::string method = "GET";
    std::string body;  // sent when method is not GET
    std::vector<std::string> headers;
    std::string caFile;
    std::string cookie;  // "name=value"
    long timeoutSeconds = 30;
    bool http10 = false;
};

HttpResult perform(const HttpCall &call);

// Convenience for the common case.
HttpResult get(const std::string &url, const std::string &caFile = "");

}  // namespace corvane::test
