// The JSON access functions over cJSON. The opaque qn_json_t is a cJSON node.
#include "client/qn_json.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>

namespace {
cJSON *node(const qn_json_t *item) { return reinterpret_cast<cJSON *>(const_cast<qn_json_t *>(item)); }
qn_json_t *wrap(cJSON *n) { return reinterpret_cast<qn_json_t *>(n); }
}  // namespace

extern "C" {

qn_json_t *qn_json_parse(const char *text) {
    if (text == nullptr) return nullptr;
    while (*text >= 1 && *text <= 32) ++text;
    return wrap(cJSON_Parse(text));
}

char *qn_json_print(const qn_json_t *item) { return item ? cJSON_Print(node(item)) : nullptr; }

void qn_json_destroy(qn_json_t *root) { cJSON_Delete(node(root)); }

int qn_json_get_type(const qn_json_t *item) {
    const cJSON *n = node(item);
    if (n == nullptr) return -1;
    // The low byte of a cJSON type is the kind; the higher bits are flags, so they are masked off
    // before comparing.
    switch (n->type & 0xFF) {
        case cJSON_False: return QN_JSON_FALSE;
        case cJSON_True: return QN_JSON_TRUE;
        case cJSON_NULL: return QN_JSON_NULL;
        case cJSON_Number: return QN_JSON_NUMBER;
        case cJSON_String: return QN_JSON_STRING;
        case cJSON_Array: return QN_JSON_ARRAY;
        case cJSON_Object: return QN_JSON_OBJECT;
        default: return -1;
    }
}

int qn_json_get_array_size(const qn_json_t *item) { return item ? cJSON_GetArraySize(node(item)) : 0; }

qn_json_t *qn_json_get_array_item(const qn_json_t *item, int index) {
    if (item == nullptr || index < 0) return nullptr;
    return wrap(cJSON_GetArrayItem(node(item), index));
}

qn_json_t *qn_json_get_object_item(const qn_json_t *item, const char *name) {
    // These checks let lookups be chained: a missing or non-object parent gives null, which the
    // next lookup or getter accepts in turn.
    if (item == nullptr || name == nullptr || !cJSON_IsObject(node(item))) return nullptr;
    // cJSON's plain lookup ignores letter case.
    return wrap(cJSON_GetObjectItem(node(item), name));
}

qn_json_t *qn_json_child(const qn_json_t *item) { return item ? wrap(node(item)->child) : nullptr; }
qn_json_t *qn_json_next(const qn_json_t *item) { return item ? wrap(node(item)->next) : nullptr; }

qn_json_t *qn_json_prev(const qn_json_t *item) {
    if (item == nullptr) return nullptr;
    // cJSON keeps the first child's prev pointing at the last child; that is not a previous sibling.
    cJSON *n = node(item);
    // With children a, b and c, a's prev is c and c's next is null, so a gives null; b's prev is
    // a, whose next is b, so b gives a.
    if (n->prev == nullptr || n->prev->next == nullptr) return nullptr;
    return wrap(n->prev);
}

// Null for array elements and for the root, since only object members carry a name.
const char *qn_json_get_name(const qn_json_t *item) { return item ? node(item)->string : nullptr; }

const char *qn_json_get_string(const qn_json_t *item) {
    // The text stays owned by the tree and must not be used after the root is destroyed.
    return (item && cJSON_IsString(node(item))) ? node(item)->valuestring : nullptr;
}

int qn_json_get_int(const qn_json_t *item) {
    if (item == nullptr || !cJSON_IsNumber(node(item))) return 0;
    double v = node(item)->valuedouble;
    if (std::isnan(v)) return 0;
    // Converting an out-of-range double to int is undefined, so both ends are clamped first: 3e9
    // gives 2147483647, while 3.9 is simply cut to 3.
    if (v >= INT_MAX) return INT_MAX;
    if (v <= INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double qn_json_get_double(const qn_json_t *item) {
    return (item && cJSON_IsNumber(node(item))) ? node(item)->valuedouble : 0.0;
}

}  // extern "C"
