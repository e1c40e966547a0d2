/*
 * Runs one blocking HTTP request per call on a fresh libcurl handle and collects the outcome in an
 * HttpResult. perform() hands that result to two callbacks, which fill in body and header lines
 * during the transfer; status and content type are read from the handle afterwards, before it is
 * released. get() builds a default request and goes through perform(), and header() searches the
 * collected lines later.
 */
#include "http_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace corvane::test {

namespace {
// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// the bytes offered would abort the transfer.
size_t onBody(char *data, size_t size, size_t count, void *user) {
    static_cast<HttpResult *>(user)->body.append(data, size * count);
    return size * count;
}
// The status line arrives here too and is stored; the blank line that ends the headers is dropped.
size_t onHeader(char *data, size_t size, size_t count, void *user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<HttpResult *>(user)->headerLines.push_back(line);
    return size * count;
}
}  // namespace

// Only the received name is folded, so the argument must already be lower case. The first match
// wins, and an absent header looks the same as an empty one.
std::string HttpResult::header(const std::string &lowerName) const {
    for (const auto &line : headerLines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name != lowerName) continue;
        // For "Set-Cookie: token=ab" the colon is at 10 and the value starts at 12.
        size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

HttpResult perform(const HttpCall &call) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    HttpResult result;
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    for (const auto &h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, call.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
    if (!call.cookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, call.cookie.c_str());
    if (call.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (call.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        // libcurl keeps this pointer without copying, so the call must outlive the transfer; the
        // explicit size lets a body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    result.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char *type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the handle, so it is copied before the cleanup.
    if (type != nullptr) result.contentType = type;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult get(const std::string &url, const std::string &caFile) {
    HttpCall call;
    call.url = url;
    call.caFile = caFile;
    return perform(call);
}

}  // namespace corvane::test
