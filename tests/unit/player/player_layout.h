/* Offsets and sizes of the player records as a C compiler lays them out. */
#ifndef PLAYER_LAYOUT_H
#define PLAYER_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct layout_entry {
    const char *name;
    size_t value;
};

const struct layout_entry *player_layout(size_t *count);
const char *player_state_name_from_c(int state);

#ifdef __cplusplus
}
#endif

#endif
