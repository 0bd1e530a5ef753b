// Replaces the C library's time() in the test binary (and, through the
// executable's exported symbols, in a plug-in it loads).
#include "fake_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long g_offset;

void fake_clock_set_offset(long seconds) {
    __atomic_store_n(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

long fake_clock_offset(void) {
    return __atomic_load_n(&g_offset, __ATOMIC_SEQ_CST);
}

void fake_clock_advance(long seconds) {
    __atomic_add_fetch(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

time_t time(time_t* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        perror("fake_clock: clock_gettime(CLOCK_REALTIME) failed");
        abort();
    }
    time_t value = now.tv_sec + (time_t)fake_clock_offset();
    if (out != NULL) {
        *out = value;
    }
    return value;
}
