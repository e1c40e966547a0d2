/* The public headers must be usable from C: this translation unit is compiled
 * as C and drives the interface through them. Returns 0, or the line of the
 * first check that failed. */
#include "client/qn_client.h"
#include "client/qn_json.h"

#include <stdlib.h>
#include <string.h>

#define CHECK(condition)                                    \
    do {                                                    \
        if (!(condition) && failed == 0) failed = __LINE__; \
    } while (0)

int c_api_roundtrip(void) {
    qn_kv_t **list = qn_kv_list_create(2);
    qn_result_t *r = qn_result_create(0, NULL);
    qn_asynch_result_t *h = qn_asynch_result_create();
    qn_json_t *root = qn_json_parse("  {\"Code\": 200, \"list\": [1, 2]}");
    qn_client_config_t config;
    int failed = 0;

    memset(&config, 0, sizeof config);
    CHECK(qn_kv_list_size(list) == 2);
    CHECK(r->message != NULL && r->message[0] == '\0');
    CHECK(qn_result_set_error(r, QN_RESULT_SERVER_ERROR, "%s %d", "code", 7) == 6);
    CHECK(strcmp(r->message, "code 7") == 0);
    CHECK(!qn_asynch_result_is_ready(h) && qn_asynch_result_get(h, 0) == NULL);
    CHECK(sizeof(config.host) == 128);

    CHECK(qn_json_get_type(root) == QN_JSON_OBJECT);
    CHECK(qn_json_get_int(qn_json_get_object_item(root, "code")) == 200);
    if (root != NULL) {
        qn_json_t *array = qn_json_get_object_item(root, "LIST");
        qn_json_t *first = qn_json_get_array_item(array, 0);
        qn_json_t *second = qn_json_get_array_item(array, 1);
        qn_json_t *code = qn_json_child(root);
        char *printed = qn_json_print(array);

        CHECK(qn_json_get_array_size(array) == 2);
        CHECK(qn_json_get_int(first) == 1 && qn_json_get_int(second) == 2);
        CHECK(qn_json_get_name(first) == NULL);
        CHECK(qn_json_get_array_item(array, 2) == NULL);
        CHECK(qn_json_get_array_item(array, -1) == NULL);
        CHECK(qn_json_get_array_item(NULL, 0) == NULL);
        /* The members of an object are children too, in order. */
        CHECK(qn_json_get_array_item(root, 1) == array);
        CHECK(strcmp(qn_json_get_name(qn_json_get_array_item(root, 0)), "Code") == 0);

        /* Siblings both ways, and nothing beyond either end (the first
         * child's link back must not lead to the last one). */
        CHECK(qn_json_next(first) == second && qn_json_prev(second) == first);
        CHECK(qn_json_next(second) == NULL);
        CHECK(qn_json_prev(first) == NULL);
        CHECK(qn_json_prev(code) == NULL && qn_json_prev(array) == code);
        CHECK(qn_json_prev(root) == NULL && qn_json_prev(NULL) == NULL);

        CHECK(printed != NULL && strcmp(printed, "[1, 2]") == 0);
        free(printed);
        printed = qn_json_print(root);
        CHECK(printed != NULL && strcmp(printed, "{\n\t\"Code\":\t200,\n\t\"list\":\t[1, 2]\n}") == 0);
        free(printed);
        CHECK(qn_json_print(NULL) == NULL);
    }

    qn_json_destroy(root);
    qn_asynch_result_destroy(h);
    qn_result_destroy(r);
    qn_kv_list_destroy(list);
    return failed;
}
