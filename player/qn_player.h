/*
 * Player interface: plays one media URL (RTSP, motion JPEG over HTTP, local
 * file) per handle and reports frames, stream states and diagnostics through
 * plain C callbacks. Usable from C and C++.
 *
 * Threads: every function may be called from any thread. Callbacks arrive on
 * the player's own threads (the session thread, the playout threads, the
 * resume threads) and, for a state change that an operation makes itself, on
 * the calling thread. Callbacks are serialised with each other. No callback
 * runs after qn_player_destroy() has returned.
 *
 * A callback may call the functions of this interface, except
 * qn_player_destroy() on its own handle while another thread destroys it.
 */
#ifndef CORVANE_QN_PLAYER_H
#define CORVANE_QN_PLAYER_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tag of a live handle; a handle with any other tag is a programming error. */
#define QN_PLAYER_MAGIC 0x3c3d3e3fu

typedef enum QN_PLAYER_STREAM_STATE {
    QN_PLAYER_IDLE = 0,             /* paused, not started, or a stream event ended reception */
    QN_PLAYER_PLAY_FROM_SERVER = 1, /* frames play as they arrive */
    QN_PLAYER_PLAY_FROM_BUFFER = 2, /* frames play from the frame cache */
    QN_PLAYER_STOPPED = 3,          /* the session failed or ended for good */
    QN_PLAYER_OPENING = 4,          /* connecting and describing */
    QN_PLAYER_BUFFERING = 5,        /* the jitter buffer is filling */
    QN_PLAYER_OPENED = 6            /* set up, ready to play */
} QN_PLAYER_STREAM_STATE;

/* The enumerations below are 32-bit integers in the records, as seen from C
 * and C++ alike; in C++ they are fixed to int32_t, so that any value a C
 * caller stores (e.g. a non-zero transport other than 1) is a valid one. */
#ifdef __cplusplus
#define QN_PLAYER_ENUM_INT32 : int32_t
#else
#define QN_PLAYER_ENUM_INT32
#endif

/* How RTP reaches the player (RTSP sessions). */
typedef enum QN_PLAYER_TRANSPORT QN_PLAYER_ENUM_INT32 {
    QN_PLAYER_TRANSPORT_TCP = 0, /* interleaved in the RTSP connection */
    QN_PLAYER_TRANSPORT_UDP = 1  /* RTP and RTCP over UDP; every non-zero value means this */
} QN_PLAYER_TRANSPORT;

/* Whether and how frames are decoded before they are handed to new_frame. */
typedef enum QN_PLAYER_DECODE_MODE QN_PLAYER_ENUM_INT32 {
    QN_PLAYER_DECODE_NONE = 0,               /* compressed frames as received; pixel_format is unused */
    QN_PLAYER_DECODE_PREFER_HARDWARE = 1,    /* a hardware decoder where the platform has one, else as 2 */
    QN_PLAYER_DECODE_SOFTWARE = 2,           /* software, on as many threads as the decoder chooses */
    QN_PLAYER_DECODE_SOFTWARE_ONE_THREAD = 3 /* software, one decoding thread per stream */
} QN_PLAYER_DECODE_MODE;

/* Layout of decoded pictures handed to new_frame. */
typedef enum QN_PLAYER_PIXEL_FORMAT QN_PLAYER_ENUM_INT32 {
    QN_PLAYER_PIXEL_FORMAT_NATIVE = 0,  /* the decoder's own picture, unconverted */
    QN_PLAYER_PIXEL_FORMAT_YUV420P = 1, /* planar Y, U, V; chroma at half width and height */
    QN_PLAYER_PIXEL_FORMAT_BGR24 = 2,   /* packed, 3 bytes a pixel: blue, green, red */
    QN_PLAYER_PIXEL_FORMAT_BGRA = 3,    /* packed, 4 bytes a pixel: blue, green, red, alpha */
    QN_PLAYER_PIXEL_FORMAT_RGBA = 4     /* packed, 4 bytes a pixel: red, green, blue, alpha */
} QN_PLAYER_PIXEL_FORMAT;

/* What an elementary stream carries. */
typedef enum QN_PLAYER_MEDIA_TYPE QN_PLAYER_ENUM_INT32 {
    QN_PLAYER_MEDIA_AUDIO = 0, /* sound: frames hold samples */
    QN_PLAYER_MEDIA_VIDEO = 1  /* pictures */
} QN_PLAYER_MEDIA_TYPE;

/* Records are packed to 4-byte alignment: 64-bit members may start at any
 * multiple of 4. */
#pragma pack(push, 4)

typedef struct qn_player_config_t {
    QN_PLAYER_TRANSPORT transport;       /* how RTP reaches the player */
    QN_PLAYER_DECODE_MODE decode;        /* whether and how frames are decoded */
    QN_PLAYER_PIXEL_FORMAT pixel_format; /* output pixel format of decoded pictures */
    uint32_t cache_size_mb;     /* frame-cache size in megabytes */
    uint32_t jitter_buffer_len; /* jitter-buffer length in milliseconds (0: none) */
    void *user_data;            /* handed back to every callback */
} qn_player_config_t;

typedef struct qn_player_stream_info_t {
    QN_PLAYER_MEDIA_TYPE type;
    uint32_t tag;
    uint32_t duration; /* only in new_stream and stream_removed; 0 in frames */
    const char *codec; /* codec name, e.g. "H264", "MPEG4-GENERIC", "JPEG" */
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    const uint8_t *extradata;
    uint32_t extradata_size;
} qn_player_stream_info_t;

typedef struct qn_player_frame_t {
    const qn_player_stream_info_t *stream_info;
    uint8_t *data[4];
    uint32_t linesize[4];
    uint32_t width;
    uint32_t height;
    float aspect;
    const struct timeval *ts;
    const char *metadata; /* null when the frame has no metadata text */
    uint32_t metadata_len;
} qn_player_frame_t;

typedef struct qn_player_cache_boundaries_t {
    struct timeval begin;
    struct timeval end;
} qn_player_cache_boundaries_t;

typedef struct qn_player_result_status_t {
    int32_t code;
    const char *message;
} qn_player_result_status_t;

/* Every member may be null. Records handed to callbacks are valid only
 * during the call. */
typedef struct qn_player_callbacks_t {
    void (*new_frame)(const qn_player_frame_t *frame, const qn_player_cache_boundaries_t *bounds,
                      void *user_data);
    void (*buffer_changed)(const qn_player_cache_boundaries_t *bounds, void *user_data);
    void (*state_changed)(QN_PLAYER_STREAM_STATE state, const qn_player_result_status_t *status,
                          void *user_data);
    void (*new_stream)(const qn_player_stream_info_t *info, void *user_data);
    void (*stream_removed)(const qn_player_stream_info_t *info, void *user_data);
    /* Memory for converted pictures (owned by the caller), or null to let
     * the decoder allocate its own. */
    void *(*create_image_buffer)(int width, int height, float aspect, void *user_data);
    void (*lock_image_buffer)(void *user_data);
    void (*unlock_image_buffer)(void *user_data);
    void (*msg_log)(const char *text, void *user_data);
} qn_player_callbacks_t;

#pragma pack(pop)

typedef struct qn_player_context qn_player_context_t;

/* A new idle handle with a copy of the configuration; null without memory. */
qn_player_context_t *qn_player_create(const qn_player_config_t *config);
/* Copied; takes effect at the next qn_player_open(). */
void qn_player_set_callbacks(qn_player_context_t *ctx, const qn_player_callbacks_t *callbacks);
/* Starts a session on a thread of the player. 1 when it runs (or a session
 * already exists), 0 when memory or a thread could not be had. Failures of
 * the session itself arrive as state_changed(STOPPED, ...). */
int qn_player_open(qn_player_context_t *ctx, const char *url);
void qn_player_play(qn_player_context_t *ctx);
void qn_player_pause(qn_player_context_t *ctx);
/* Plays on from a pause, 1 forward or -1 backward, on a thread of the
 * player (the frame cache first). 0 when the thread could not be started. */
int qn_player_resume(qn_player_context_t *ctx, int direction);
void qn_player_set_step_mode(qn_player_context_t *ctx, int on);

/* Outcomes of qn_player_step():
 * SHOWN       exactly one picture went to new_frame;
 * NO_SESSION  no handle or no session;
 * NOT_PAUSED  steps are made only while paused;
 * NO_PICTURE  no picture shown yet to step from, decoding off, or a stream
 *             type without steps (HTTP, file);
 * AT_END      forward: no picture after the one shown has been received
 *             (an archive server is not asked for more);
 * NOT_CACHED  the wanted picture, or the key picture it decodes from, is not
 *             in the frame cache (backward past its oldest pictures). */
#define QN_PLAYER_STEP_SHOWN 1
#define QN_PLAYER_STEP_NO_SESSION 0
#define QN_PLAYER_STEP_NOT_PAUSED (-1)
#define QN_PLAYER_STEP_NO_PICTURE (-2)
#define QN_PLAYER_STEP_AT_END (-3)
#define QN_PLAYER_STEP_NOT_CACHED (-4)
/* While paused (qn_player_pause), shows exactly the picture after (direction
 * 1) or before (-1) `from` in presentation order and stays paused. `from` is
 * the presentation time of the picture on screen; null means the last one
 * handed to new_frame (a caller that may drop pictures it was handed passes
 * the time of the one it shows). The picture is decoded from the key picture before it in the
 * frame cache, on the calling thread, and handed to new_frame before the
 * call returns; pictures between are decoded but not handed over. Forward,
 * frames that the jitter buffer holds are taken into the cache as needed.
 * qn_player_resume() afterwards plays on from the picture shown. Returns
 * one of the QN_PLAYER_STEP_ codes; nothing is handed over unless it is
 * QN_PLAYER_STEP_SHOWN, and the picture on screen stays the last one. */
int qn_player_step(qn_player_context_t *ctx, int direction, const struct timeval *from);
void qn_player_set_playback_speed(qn_player_context_t *ctx, float speed);
void qn_player_set_jitter_buffer_len(qn_player_context_t *ctx, unsigned len);
/* 1 (the default): the configured transport is tried first; a server that
 * refuses it (461) is set up over the other one, and a session over UDP
 * that brings no RTP within 5 s of play is set up again over TCP. 0: the
 * configured transport only. Takes effect at the next qn_player_open(). */
void qn_player_set_transport_fallback(qn_player_context_t *ctx, int on);
/* 1: the first key picture of a session is decoded and handed to new_frame
 * as soon as it arrives, while the jitter buffer fills; play from the
 * buffer then goes on after it (that picture is not handed over again).
 * 0 (the default): the first picture comes when the buffer has filled.
 * Takes effect at the next qn_player_open(); RTSP sessions only. */
void qn_player_set_first_picture_at_once(qn_player_context_t *ctx, int on);
/* The size pictures are shown at, in pixels: converted pictures larger than
 * width x height are delivered smaller, fitted into it with their display
 * aspect, from the next picture on (the conversion scales in the same
 * pass). 0, 0 (the default): the decoded size. Pictures converted into
 * memory from create_image_buffer keep the decoded size. Any thread. */
void qn_player_set_output_size(qn_player_context_t *ctx, int width, int height);
/* Repositions to a time in seconds since the epoch, the cache first. */
void qn_player_move_to_ts(qn_player_context_t *ctx, long seconds);
/* Ends the session and releases the handle, at once or, while a session
 * thread still runs, when it has ended. Returns at once either way. */
void qn_player_destroy(qn_player_context_t *ctx);
/* "IDLE", "PLAY_FROM_SERVER", ..., "UNKNOWN" for values outside 0..6. */
const char *qn_player_state_to_str(QN_PLAYER_STREAM_STATE state);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_QN_PLAYER_H */
