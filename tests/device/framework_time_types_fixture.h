// A header the framework-time check must refuse, for that check's own test.
// Comments and literals may name time_t and timeval: /* struct timeval tv; */
#pragma once

struct FixtureRecord {
    const char* name = "time_t";
    struct timespec at;  // the one use the check must report (line 7)
};
