/* The public header must be usable from C: this translation unit is compiled
 * as C and drives the interface through it. */
#include "client/qn_client.h"
#include "client/qn_json.h"

#include <string.h>

int c_api_roundtrip(void) {
    qn_kv_t **list = qn_kv_list_create(2);
    qn_result_t *r = qn_result_create(0, NULL);
    qn_asynch_result_t *h = qn_asynch_result_create();
    qn_json_t *root = qn_json_parse("  {\"Code\": 200, \"list\": [1, 2]}");
    qn_client_config_t config;
    int ok = 1;

    memset(&config, 0, sizeof config);
    if (qn_kv_list_size(list) != 2) ok = 0;
    if (r->message == NULL || r->message[0] != '\0') ok = 0;
    if (qn_result_set_error(r, QN_RESULT_SERVER_ERROR, "%s %d", "code", 7) != 6) ok = 0;
    if (strcmp(r->message, "code 7") != 0) ok = 0;
    if (qn_asynch_result_is_ready(h) || qn_asynch_result_get(h, 0) != NULL) ok = 0;
    if (qn_json_get_type(root) != QN_JSON_OBJECT) ok = 0;
    if (qn_json_get_int(qn_json_get_object_item(root, "code")) != 200) ok = 0;
    if (qn_json_get_array_size(qn_json_get_object_item(root, "LIST")) != 2) ok = 0;
    if (sizeof(config.host) != 128) ok = 0;

    qn_json_destroy(root);
    qn_asynch_result_destroy(h);
    qn_result_destroy(r);
    qn_kv_list_destroy(list);
    return ok;
}
