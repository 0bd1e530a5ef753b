// Replaces the C library's time() and clock_gettime() in the test binary
// (and, through the executable's exported symbols, in a plug-in it loads).
// Built with the same time-size flags as the device, so on a 32-bit target
// with 64-bit time (armhf) these definitions carry the names the device's
// calls are redirected to: __time64 and __clock_gettime64. Those are the only
// clock readings the device and the plug-in import there (nm -D); the other
// 64-bit time entries they import convert or wait (__localtime64_r,
// __difftime64, __nanosleep64, __pthread_cond_clockwait64 on the steady
// clock) and stay the C library's.
#define _GNU_SOURCE
#include "fake_clock.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long g_offset;
static long long g_mono_offset;
static int g_frozen;
static long long g_frozen_at;
static long long g_frozen_mono;

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

// The C library's own clock_gettime, found once.
static clock_gettime_fn real_clock_gettime(void) {
    static clock_gettime_fn fn;
    clock_gettime_fn f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
    if (f == NULL) {
#if defined(__USE_TIME_BITS64)
        const char* name = "__clock_gettime64";
#else
        const char* name = "clock_gettime";
#endif
        f = (clock_gettime_fn)dlsym(RTLD_NEXT, name);
        if (f == NULL) {
            fprintf(stderr, "fake_clock: dlsym(RTLD_NEXT, %s) failed: %s\n", name, dlerror());
            abort();
        }
        __atomic_store_n(&fn, f, __ATOMIC_RELEASE);
    }
    return f;
}

static long long real_seconds(clockid_t id, const char* name) {
    struct timespec now;
    if (real_clock_gettime()(id, &now) != 0) {
        fprintf(stderr, "fake_clock: clock_gettime(%s) failed\n", name);
        abort();
    }
    return (long long)now.tv_sec;
}

void fake_clock_set_offset(long long seconds) {
    __atomic_store_n(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

long long fake_clock_offset(void) {
    return __atomic_load_n(&g_offset, __ATOMIC_SEQ_CST);
}

void fake_clock_advance(long long seconds) {
    __atomic_add_fetch(&g_offset, seconds, __ATOMIC_SEQ_CST);
}

void fake_clock_elapse(long long seconds) {
    __atomic_add_fetch(&g_offset, seconds, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g_mono_offset, seconds, __ATOMIC_SEQ_CST);
}

void fake_clock_freeze(long long at) {
    fake_clock_freeze_apart(at, at);
}

void fake_clock_freeze_apart(long long wall, long long mono) {
    __atomic_store_n(&g_frozen_at, wall, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_frozen_mono, mono, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_frozen, 1, __ATOMIC_SEQ_CST);
}

void fake_clock_unfreeze(void) {
    __atomic_store_n(&g_frozen, 0, __ATOMIC_SEQ_CST);
}

void fake_clock_reset(void) {
    fake_clock_unfreeze();
    __atomic_store_n(&g_offset, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_mono_offset, 0, __ATOMIC_SEQ_CST);
}

long long fake_clock_shifted_now(void) {
    return real_seconds(CLOCK_REALTIME, "CLOCK_REALTIME") + fake_clock_offset();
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

int clock_gettime(clockid_t id, struct timespec* ts) {
    if (id != CLOCK_BOOTTIME) {
        return real_clock_gettime()(id, ts);
    }
    if (__atomic_load_n(&g_frozen, __ATOMIC_SEQ_CST)) {
        ts->tv_sec = (time_t)__atomic_load_n(&g_frozen_mono, __ATOMIC_SEQ_CST);
        ts->tv_nsec = 0;
        return 0;
    }
    const int r = real_clock_gettime()(id, ts);
    if (r == 0) {
        ts->tv_sec += (time_t)__atomic_load_n(&g_mono_offset, __ATOMIC_SEQ_CST);
    }
    return r;
}
