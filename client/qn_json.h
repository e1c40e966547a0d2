/*
 * Read access to parsed JSON answers. An item is an opaque node of the parse
 * tree; the root returned by qn_json_parse is released with qn_json_destroy.
 */
#ifndef CORVANE_QN_JSON_H
#define CORVANE_QN_JSON_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qn_json_item qn_json_t;

enum {
    QN_JSON_FALSE = 0,
    QN_JSON_TRUE = 1,
    QN_JSON_NULL = 2,
    QN_JSON_NUMBER = 3,
    QN_JSON_STRING = 4,
    QN_JSON_ARRAY = 5,
    QN_JSON_OBJECT = 6
};

/* Root of the tree, or null when text is not JSON. Leading bytes 1..32 are skipped. */
qn_json_t *qn_json_parse(const char *text);
/* Formatted JSON text of an item; free it with free(). */
char *qn_json_print(const qn_json_t *item);
void qn_json_destroy(qn_json_t *root);

/* One of the QN_JSON_ values, or -1 for a null item or an unknown node. */
int qn_json_get_type(const qn_json_t *item);
int qn_json_get_array_size(const qn_json_t *item);
qn_json_t *qn_json_get_array_item(const qn_json_t *item, int index);
/* First member whose name equals name ignoring letter case. */
qn_json_t *qn_json_get_object_item(const qn_json_t *item, const char *name);
qn_json_t *qn_json_child(const qn_json_t *item);
qn_json_t *qn_json_next(const qn_json_t *item);
qn_json_t *qn_json_prev(const qn_json_t *item);
const char *qn_json_get_name(const qn_json_t *item);
const char *qn_json_get_string(const qn_json_t *item);
int qn_json_get_int(const qn_json_t *item);
double qn_json_get_double(const qn_json_t *item);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_QN_JSON_H */
