// Clocks the tests control. The test binary defines time() and
// clock_gettime() itself (fake_clock.c):
//   - the wall clock, time(): the real time plus an adjustable offset, so
//     everything that reads it (Boost's second_clock, the device's timing
//     line) sees the shifted time;
//   - the monotonic clock the charge integral measures on, CLOCK_BOOTTIME:
//     the real one plus an offset of its own.
// Every other clock (CLOCK_MONOTONIC above all, which the sampling pause, the
// protocol's deadlines and the tests' own waits use) is left alone. Both
// clocks can be frozen, for exact intervals.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Seconds added to the real wall clock; 0 at start. Moving it alone is a
// step of the wall clock (NTP, the date set by hand): no time passes on the
// monotonic clock. Any thread.
void fake_clock_set_offset(long long seconds);
long long fake_clock_offset(void);
void fake_clock_advance(long long seconds);
// Time passes: both clocks move on by `seconds`. Any thread.
void fake_clock_elapse(long long seconds);
// Stops both clocks, time() at `at` and the monotonic clock at `at` too (the
// offsets are not applied meanwhile). Any thread.
void fake_clock_freeze(long long at);
// Stops the wall clock at `wall` and the monotonic clock at `mono`: a frozen
// moment after a step of the wall clock.
void fake_clock_freeze_apart(long long wall, long long mono);
void fake_clock_unfreeze(void);
// Unfrozen, both offsets 0.
void fake_clock_reset(void);
// The real time plus the offset, whether frozen or not.
long long fake_clock_shifted_now(void);

#ifdef __cplusplus
}
#endif
