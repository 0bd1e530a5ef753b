// The framework's base for devices driven by a polled protocol.
#pragma once

#include <cstddef>
#include <iostream>

#include "TVXSPDevice.h"

#pragma GCC visibility push(default)

class SPModbus : public TVXSPDevice {
  public:
    enum tab_type : unsigned { TAB_BIT = 0, TAB_REG = 1 };

    // Slot 31: a decoded payload of the given table type and length.
    virtual bool process_payload(tab_type type, size_t len) = 0;
    // Slot 32.
    virtual bool on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return false;
    }
};

#pragma GCC visibility pop
