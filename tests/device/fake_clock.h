// A wall clock the tests control. The test binary defines time() itself
// (fake_clock.c): it returns the real time plus an adjustable offset, so
// everything that reads the wall clock through time() (Boost's second_clock,
// the device's timing line) sees the shifted time. The steady clock is left
// alone. The clock can also be frozen at one second, for exact intervals.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Seconds added to the real wall clock; 0 at start. Any thread.
void fake_clock_set_offset(long seconds);
long fake_clock_offset(void);
void fake_clock_advance(long seconds);
// Stops the wall clock at `at` (time() returns it until unfrozen; the offset
// is not applied meanwhile). Any thread.
void fake_clock_freeze(long at);
void fake_clock_unfreeze(void);
// The real time plus the offset, whether frozen or not.
long fake_clock_shifted_now(void);

#ifdef __cplusplus
}
#endif
