/* Compiled as C: the interface header must be usable from C, and the record
 * layout seen by a C caller is what the C++ side has to match. */
#include <stddef.h>

#include "player/qn_player.h"
#include "player_layout.h"

/* Builds a name and offset pair: FIELD(qn_player_frame_t, ts) gives "qn_player_frame_t.ts" and the
   offset of ts, the adjacent literals being joined by the compiler. */
#define FIELD(rec, member) {#rec "." #member, offsetof(rec, member)}
/* The size also reveals differences in trailing padding, which no member offset shows. */
#define SIZE(rec) {"sizeof " #rec, sizeof(rec)}

/* A member added to a record needs its own line here, because nothing derives the list from the
   header. */
static const struct layout_entry entries[] = {
    FIELD(qn_player_config_t, transport),
    FIELD(qn_player_config_t, decode),
    FIELD(qn_player_config_t, pixel_format),
    FIELD(qn_player_config_t, cache_size_mb),
    FIELD(qn_player_config_t, jitter_buffer_len),
    FIELD(qn_player_config_t, user_data),
    SIZE(qn_player_config_t),
    FIELD(qn_player_stream_info_t, type),
    FIELD(qn_player_stream_info_t, tag),
    FIELD(qn_player_stream_info_t, duration),
    FIELD(qn_player_stream_info_t, codec),
    FIELD(qn_player_stream_info_t, sample_rate),
    FIELD(qn_player_stream_info_t, bits_per_sample),
    FIELD(qn_player_stream_info_t, channels),
    FIELD(qn_player_stream_info_t, extradata),
    FIELD(qn_player_stream_info_t, extradata_size),
    SIZE(qn_player_stream_info_t),
    FIELD(qn_player_frame_t, stream_info),
    FIELD(qn_player_frame_t, data),
    FIELD(qn_player_frame_t, linesize),
    FIELD(qn_player_frame_t, width),
    FIELD(qn_player_frame_t, height),
    FIELD(qn_player_frame_t, aspect),
    FIELD(qn_player_frame_t, ts),
    FIELD(qn_player_frame_t, metadata),
    FIELD(qn_player_frame_t, metadata_len),
    SIZE(qn_player_frame_t),
    FIELD(qn_player_cache_boundaries_t, begin),
    FIELD(qn_player_cache_boundaries_t, end),
    SIZE(qn_player_cache_boundaries_t),
    FIELD(qn_player_result_status_t, code),
    FIELD(qn_player_result_status_t, message),
    SIZE(qn_player_result_status_t),
    FIELD(qn_player_callbacks_t, new_frame),
    FIELD(qn_player_callbacks_t, msg_log),
    SIZE(qn_player_callbacks_t),
};

/* The table has static storage, so the caller may keep the pointer and must not free it. count is
   written unconditionally and must not be null. */
const struct layout_entry *player_layout(size_t *count) {
    *count = sizeof entries / sizeof entries[0];
    return entries;
}

/* Taking an int keeps player_layout.h free of the player header. The value is cast without a range
   check, so unknown states reach qn_player_state_to_str() as they are. */
const char *player_state_name_from_c(int state) {
    return qn_player_state_to_str((QN_PLAYER_STREAM_STATE)state);
}
