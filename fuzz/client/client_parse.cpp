// Random answers through the answer parser for every request path, with and
// without a JSON content type and with success and error statuses. The
// parser must never crash, a failure must always be code 10100 without data,
// and a success must have exactly the shape of its request kind: the walk
// reads every key and value it holds, through every nested list, so that
// ASan sees any block that is too short, freed or not terminated.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Shape {
    TextPairs,     // text keys, text values
    Objects,       // text keys, attribute lists
    ResourceTree,  // role ids, role lists
    Events,        // 32-bit integer keys, lists of ten text pairs
    MediaUrl,      // one pair: no key, a text
    Snapshot,      // one pair: 32-bit byte count, that many bytes
    NoData,        // nothing at all
};

struct Request {
    const char *path;
    Shape shape;
};

const Request kRequests[] = {
    {"/api/call/getLoginInfo", Shape::TextPairs},
    {"/api/call/login", Shape::TextPairs},
    {"/api/call/logout?token=t", Shape::NoData},
    {"/api/call/getObjectList?type=role&token=t", Shape::TextPairs},
    {"/api/call/getObjectList?type=set&roleid=1", Shape::TextPairs},
    {"/api/call/getObjectList?type=user", Shape::NoData},
    {"/api/call/getObjectList?withAttributes=true&setid=2", Shape::Objects},
    {"/api/call/getResourceTree?roleid=1", Shape::ResourceTree},
    {"/api/call/getVersionControlInformation?section=info", Shape::TextPairs},
    {"/api/call/setAttributes", Shape::NoData},
    {"/api/call/addObject", Shape::TextPairs},
    {"/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=1", Shape::MediaUrl},
    {"/api/snapshot?objid=1&downscale", Shape::Snapshot},
    {"/ptz/cgi-bin/send_message.pl?data=x", Shape::NoData},
    {"/elog-restful/api/v2/alertlog/eventList?role_id=1", Shape::Events},
    {"/elog-restful/api/v2/alertlog/event/1/do-action/ack?roleid=1", Shape::NoData},
};
const char *const kTypes[] = {"application/json", "text/html", nullptr, "image/jpeg"};

struct Quiet {
    Quiet() {
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
    }
} quiet;

// Every read goes into this sum, so that none of them can be left out.
volatile unsigned gSink = 0;

void require(bool condition) {
    if (!condition) std::abort();
}

void readText(const void *p) {
    require(p != nullptr);
    const auto *s = static_cast<const unsigned char *>(p);
    unsigned sum = 0;
    for (; *s != 0; ++s) sum += *s;
    gSink = gSink + sum;
}

void readBytes(const void *p, size_t n) {
    require(p != nullptr || n == 0);
    const auto *s = static_cast<const unsigned char *>(p);
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += s[i];
    gSink = gSink + sum;
}

uint32_t readWord(const void *p) {
    require(p != nullptr);
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    gSink = gSink + v;
    return v;
}

qn_kv_t **nested(const void *p) {
    require(p != nullptr);
    return static_cast<qn_kv_t **>(const_cast<void *>(p));
}

void textPairs(qn_kv_t **list) {
    require(list != nullptr);
    for (size_t i = 0; list[i] != nullptr; ++i) {
        readText(list[i]->key);
        readText(list[i]->value);
    }
}

// A list of (text key, attribute list) pairs; each attribute list ends with
// the five fixed attributes.
void objectMap(qn_kv_t **list) {
    require(list != nullptr);
    for (size_t i = 0; list[i] != nullptr; ++i) {
        readText(list[i]->key);
        qn_kv_t **attributes = nested(list[i]->value);
        textPairs(attributes);
        require(qn_kv_list_size(attributes) >= 5);
    }
}

// A role: name and description, and for the role asked for its sets (each a
// name and a list of member names and ids) and its objects.
void role(qn_kv_t **list) {
    size_t n = qn_kv_list_size(list);
    require(n == 2 || n == 4);
    for (size_t i = 0; i < 2; ++i) {
        readText(list[i]->key);
        readText(list[i]->value);
    }
    if (n == 2) return;
    readText(list[2]->key);
    qn_kv_t **sets = nested(list[2]->value);
    for (size_t i = 0; sets[i] != nullptr; ++i) {
        readText(sets[i]->key);
        qn_kv_t **set = nested(sets[i]->value);
        require(qn_kv_list_size(set) == 2);
        readText(set[0]->key);
        readText(set[0]->value);
        readText(set[1]->key);
        textPairs(nested(set[1]->value));
    }
    readText(list[3]->key);
    objectMap(nested(list[3]->value));
}

void walk(Shape shape, qn_kv_t **data) {
    switch (shape) {
        case Shape::TextPairs:
            // The new object gives no data for an answer without an identifier.
            if (data != nullptr) textPairs(data);
            break;
        case Shape::Objects:
            objectMap(data);
            break;
        case Shape::ResourceTree:
            require(data != nullptr);
            for (size_t i = 0; data[i] != nullptr; ++i) {
                readText(data[i]->key);
                role(nested(data[i]->value));
            }
            break;
        case Shape::Events:
            require(data != nullptr);
            for (size_t i = 0; data[i] != nullptr; ++i) {
                readWord(data[i]->key);
                qn_kv_t **fields = nested(data[i]->value);
                require(qn_kv_list_size(fields) == 10);
                textPairs(fields);
            }
            break;
        case Shape::MediaUrl:
            require(qn_kv_list_size(data) == 1 && data[0]->key == nullptr);
            readText(data[0]->value);
            break;
        case Shape::Snapshot:
            require(qn_kv_list_size(data) == 1);
            readBytes(data[0]->value, readWord(data[0]->key));
            break;
        case Shape::NoData:
            require(data == nullptr);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t requestCount = sizeof kRequests / sizeof kRequests[0];
    const Request &request = kRequests[data[0] % requestCount];
    const char *type = kTypes[(data[0] / requestCount) % 4];
    long status = (data[0] & 0x80) ? 500 : 200;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string url = std::string("http://127.0.0.1") + request.path;

    qn_result_t *result = qn_result_create(0, "No error");
    corvane::client::parseResponse(result, url.c_str(), type, status, body);
    readText(result->message);
    if (result->code != 0) {
        require(result->code == QN_RESULT_SERVER_ERROR && result->data == nullptr);
    } else {
        walk(request.shape, result->data);
    }
    qn_result_destroy(result);
    return 0;
}
