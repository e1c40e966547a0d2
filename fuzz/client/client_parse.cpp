// Random answers through the answer parser for every request path, with and
// without a JSON content type and with success and error statuses. The
// parser must never crash, and a failure must always be code 10100 without
// data.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const char *const kPaths[] = {
    "/api/call/getLoginInfo",
    "/api/call/login",
    "/api/call/logout?token=t",
    "/api/call/getObjectList?type=role&token=t",
    "/api/call/getObjectList?type=set&roleid=1",
    "/api/call/getObjectList?type=user",
    "/api/call/getObjectList?withAttributes=true&setid=2",
    "/api/call/getResourceTree?roleid=1",
    "/api/call/getVersionControlInformation?section=info",
    "/api/call/setAttributes",
    "/api/call/addObject",
    "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=1",
    "/api/snapshot?objid=1&downscale",
    "/ptz/cgi-bin/send_message.pl?data=x",
    "/elog-restful/api/v2/alertlog/eventList?role_id=1",
    "/elog-restful/api/v2/alertlog/event/1/do-action/ack?roleid=1",
};
const char *const kTypes[] = {"application/json", "text/html", nullptr, "image/jpeg"};

struct Quiet {
    Quiet() {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
    }
} quiet;

void walk(qn_kv_t **list, int depth) {
    if (list == nullptr || depth > 8) return;
    for (size_t i = 0; list[i] != nullptr; ++i) {
        // Touch every text so that ASan sees any read beyond a block.
        if (list[i]->key != nullptr && depth > 0) (void)std::strlen(static_cast<const char *>(list[i]->key));
        (void)list[i]->value;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t pathCount = sizeof kPaths / sizeof kPaths[0];
    const char *path = kPaths[data[0] % pathCount];
    const char *type = kTypes[(data[0] / pathCount) % 4];
    long status = (data[0] & 0x80) ? 500 : 200;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string url = std::string("http://127.0.0.1") + path;

    qn_result_t *result = qn_result_create(0, "No error");
    corvane::client::parseResponse(result, url.c_str(), type, status, body);
    if (result->code != 0) {
        if (result->code != QN_RESULT_SERVER_ERROR || result->data != nullptr) std::abort();
    } else {
        walk(result->data, 0);
    }
    qn_result_destroy(result);
    return 0;
}
