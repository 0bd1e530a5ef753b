// A wall clock the tests control. The test binary defines time() itself
// (fake_clock.c): it returns the real time plus an adjustable offset, so
// everything that reads the wall clock through time() (Boost's second_clock,
// the device's timing line) sees the shifted time. The steady clock is left
// alone.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Seconds added to the real wall clock; 0 at start. Any thread.
void fake_clock_set_offset(long seconds);
long fake_clock_offset(void);
void fake_clock_advance(long seconds);

#ifdef __cplusplus
}
#endif
