// Test-side helpers shared by the channel and command tests: skipping tests
// that need the virtual bus's fault injection, and capturing the protocol
// layer's log lines on both standard streams.
//
// Test thread only (the capture swaps the process's standard streams).
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "can_bus.h"

// Skips the current test on the kernel's can0, where faults cannot be
// injected.
#define NEEDS_VIRTUAL_BUS()                                            \
    do {                                                               \
        if (cantest::kernel_bus()) {                                   \
            GTEST_SKIP() << "needs the virtual bus's fault injection"; \
        }                                                              \
    } while (0)

namespace cantest {

struct Captured {
    std::string out, err;
};

// Every line that prints a number in hexadecimal switches its stream back to
// decimal before it ends; a stream left in hex would garble the next line's
// decimal numbers. Checked after each captured call, then forced back so one
// fault does not spill into the following checks.
inline void expect_streams_decimal() {
    EXPECT_EQ(std::cout.flags() & std::ios::basefield, std::ios::dec) << "std::cout left in hex";
    EXPECT_EQ(std::cerr.flags() & std::ios::basefield, std::ios::dec) << "std::cerr left in hex";
    std::cout << std::dec;
    std::cerr << std::dec;
}

// Runs `f` with standard output and standard error captured; returns what
// each received.
template <typename F>
Captured capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    expect_streams_decimal();
    return c;
}

}  // namespace cantest
