/*
 * Client interface to the surveillance server's request interface.
 *
 * Plain C interface: every request function returns at once with an
 * asynchronous result handle. The handle completes on the library's reactor
 * thread once the transfer has ended and its answer has been parsed; the
 * caller either waits on it (qn_asynch_result_get) or registers a callback
 * (qn_asynch_result_set_callback), reads the result record, then destroys the
 * handle (qn_asynch_result_destroy).
 *
 * Result codes:
 *   0        success
 *   1..99    the transfer library's error codes (CURLcode), with its texts
 *   10100    a failure reported by the server or found in its answer
 *
 * Memory: every block the interface hands out (strings, pairs, lists, result
 * records, byte blocks) comes from qn_malloc and is released with qn_free,
 * which runs the block's own destructor first: freeing a key/value list frees
 * every nested level.
 */
#ifndef CORVANE_QN_CLIENT_H
#define CORVANE_QN_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- memory blocks with their own destructor ------------------------------ */

typedef void (*qn_destructor_t)(void *p);

/* Zero-filled block of size bytes whose header remembers destructor (may be null). */
void *qn_malloc(size_t size, qn_destructor_t destructor);
/* Runs the block's destructor (which releases what it owns and frees the block), or frees it. */
void qn_free(void *p);

/* ---- key/value lists -------------------------------------------------------- */

typedef struct qn_kv {
    void *key;   /* as a rule a NUL-terminated string; some result kinds store other blocks */
    void *value; /* string, 32-bit integer, byte block or nested key/value list */
} qn_kv_t;

/* An array of n pair pointers followed by a null slot. */
qn_kv_t **qn_kv_list_create(size_t n);
void qn_kv_list_destroy(qn_kv_t **list);
/* Number of pairs before the null slot (0 for a null list). */
size_t qn_kv_list_size(qn_kv_t *const *list);

/* ---- result records --------------------------------------------------------- */

#define QN_RESULT_SERVER_ERROR 10100

typedef struct qn_result {
    int32_t code;   /* 0 on success */
    char *message;  /* never null */
    qn_kv_t **data; /* parsed answer, or null */
    /* With code 10100: the status the server refused the request with (the
     * answer's JSON "code", else an HTTP status of 400 or more); 0 when the
     * answer was unusable rather than a refusal. Callers tell a refused login
     * (401, 403) from a broken server by it. */
    int32_t server_status;
} qn_result_t;

qn_result_t *qn_result_create(int32_t code, const char *message);
void qn_result_destroy(qn_result_t *r);
/* Sets code and a printf-formatted message of any length; returns the message length. */
int qn_result_set_error(qn_result_t *r, int32_t code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* ---- asynchronous results ---------------------------------------------------- */

typedef struct qn_asynch_result qn_asynch_result_t;
typedef void (*qn_asynch_callback_t)(qn_asynch_result_t *handle, void *user_data);

qn_asynch_result_t *qn_asynch_result_create(void);
int qn_asynch_result_is_ready(const qn_asynch_result_t *h);
/* 1: already complete, the callback ran in this thread; 0: it will run on the
 * reactor thread; -1: out of memory. One callback per handle. */
int qn_asynch_result_set_callback(qn_asynch_result_t *h, qn_asynch_callback_t callback, void *user_data);
/* Waits up to timeout_ms (0: not at all). The record belongs to the handle. */
qn_result_t *qn_asynch_result_get(qn_asynch_result_t *h, int timeout_ms);
/* Returns at once; the handle is released on the reactor thread. A pending
 * handle destroyed this way never gets its callback. */
void qn_asynch_result_destroy(qn_asynch_result_t *h);

/* ---- client context ----------------------------------------------------------- */

typedef struct qn_client_config {
    char host[128];   /* host name or address, NUL-terminated */
    uint32_t port;    /* 0: the URL names no port */
    int32_t ssl;      /* non-zero: https */
    uint32_t timeout; /* whole-transfer limit in seconds; 0: none */
} qn_client_config_t;

typedef struct qn_client qn_client_t;

/* Maximum number of transfers in flight per client. */
#define QN_CLIENT_POOL_LIMIT 16

qn_client_t *qn_client_create(const qn_client_config_t *config);
/* Sends the logout without waiting for it and releases the handle. */
void qn_client_destroy(qn_client_t *client);

/* Trusts the certificates of this PEM file in addition to the system's
 * authorities, for every later TLS connection of the process. Null clears it.
 * Returns 0, or -1 when the file holds no readable certificate. */
int qn_client_set_ca_file(const char *path);

/* Diagnostics. The library writes its diagnostic lines through this hook;
 * the default writes them to the line's stream. */
typedef enum QN_LOG_STREAM {
    QN_LOG_STDOUT = 1, /* progress lines: standard output */
    QN_LOG_STDERR = 2  /* details of answers and failures: standard error */
} QN_LOG_STREAM;
/* `stream` is a QN_LOG_STREAM value; it stays an int in the handler's type
 * so that handlers written for it keep their signature. */
typedef void (*qn_log_handler_t)(int stream, const char *line, void *user_data);
void qn_client_set_log_handler(qn_log_handler_t handler, void *user_data);

/* ---- login ------------------------------------------------------------------- */

/* Two-step digest login. On success the record holds ("DEFAULT_ROLE", role id). */
qn_asynch_result_t *qn_client_login(qn_client_t *client, const char *name, const char *password);

/* ---- catalogue ---------------------------------------------------------------- */

qn_asynch_result_t *qn_client_get_roles(qn_client_t *client);
qn_asynch_result_t *qn_client_get_sets(qn_client_t *client, const char *roleid);
qn_asynch_result_t *qn_client_get_resource_tree(qn_client_t *client, const char *roleid);
/* With busy given: when every transfer handle is out, sets *busy = 1 and returns null. */
qn_asynch_result_t *qn_client_get_objects(qn_client_t *client, const char *setid, uint8_t *busy);
qn_asynch_result_t *qn_client_get_users(qn_client_t *client);
qn_asynch_result_t *qn_client_get_server_info(qn_client_t *client);
qn_asynch_result_t *qn_client_get_events(qn_client_t *client, const char *roleid, const char *filter);
qn_asynch_result_t *qn_client_get_media_url(qn_client_t *client, const char *objid, const char *audioobjid,
                                            int64_t time_start, int64_t time_end, const char *transcode,
                                            const char *dimensions, int analytics);
qn_asynch_result_t *qn_client_get_snapshot(qn_client_t *client, const char *objid, int64_t ts, int full_size,
                                           int metadata);
qn_asynch_result_t *qn_client_perform_ptz_command(qn_client_t *client, const char *dev, const char *mode,
                                                  const char *command);
qn_asynch_result_t *qn_client_submit_action(qn_client_t *client, int eventid, const char *action,
                                            const char *roleid, const char *body);
qn_asynch_result_t *qn_client_set_object_attrs(qn_client_t *client, const char *objid, qn_kv_t **attributes);
qn_asynch_result_t *qn_client_add_object(qn_client_t *client, qn_kv_t **attributes);
qn_asynch_result_t *qn_client_register_device(qn_client_t *client, const char *hwid, const char *name,
                                              const char *phone, const char *media_format);
/* Event action through the request interface ("/api/call/submitAction"):
 * action such as "ack" or "clear" for the alert-log event eventid. The form
 * body goes with "Content-Type: application/text;charset=UTF-8". */
qn_asynch_result_t *qn_client_submit_event_action(qn_client_t *client, const char *action, const char *eventid);
qn_asynch_result_t *qn_client_get_geo(qn_client_t *client, const char **objids, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_QN_CLIENT_H */
