// Replaces the C library's time() in the test binary (and, through the
// executable's exported symbols, in a plug-in it loads).
#include "fake_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long g_offset;
static int g_frozen;
static long g_frozen_at;

void fake_clock_set_offset(long seconds) {
    __atomic_store_n(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

long fake_clock_offset(void) {
    return __atomic_load_n(&g_offset, __ATOMIC_SEQ_CST);
}

void fake_clock_advance(long seconds) {
    __atomic_add_fetch(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

void fake_clock_freeze(long at) {
    __atomic_store_n(&g_frozen_at, at, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_frozen, 1, __ATOMIC_SEQ_CST);
}

void fake_clock_unfreeze(void) {
    __atomic_store_n(&g_frozen, 0, __ATOMIC_SEQ_CST);
}

long fake_clock_shifted_now(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        perror("fake_clock: clock_gettime(CLOCK_REALTIME) failed");
        abort();
    }
    return (long)now.tv_sec + fake_clock_offset();
}

time_t time(time_t* out) {
    time_t value;
    if (__atomic_load_n(&g_frozen, __ATOMIC_SEQ_CST)) {
        value = (time_t)__atomic_load_n(&g_frozen_at, __ATOMIC_SEQ_CST);
    } else {
        value = (time_t)fake_clock_shifted_now();
    }
    if (out != NULL) {
        *out = value;
    }
    return value;
}
