// For test suites that run either on the virtual bus or on a kernel's CAN
// interface: ZQN_TEST_BUS=kernel selects the kernel (the interface must
// exist and be up there); anything else the in-process virtual bus.
#pragma once

#include "vcan.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace vcan {

// True when the suite runs on the kernel's bus (ZQN_TEST_BUS=kernel).
inline bool test_on_kernel_bus() {
    const char* bus = getenv("ZQN_TEST_BUS");
    return bus != nullptr && strcmp(bus, "kernel") == 0;
}

// On the virtual bus: resets it and adds `ifname` (up). On the kernel bus:
// nothing, the interface is the machine's. Call at the start of each test;
// tests that need fault injection GTEST_SKIP() on the kernel bus.
inline void test_bus_setup(const std::string& ifname = "can0") {
    if (test_on_kernel_bus()) {
        return;
    }
    reset();
    add_interface(ifname);
}

}  // namespace vcan
