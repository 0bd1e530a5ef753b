// Framework-wide records shared between the host and its devices.
#pragma once

#include <string>

#pragma GCC visibility push(default)

// One threshold rule of a device, evaluated by the host after each round.
struct rule_value {
    bool isCheckBool = false;
    std::string key;
    std::string label;
    float value = 0.0f;
    int level = 0;
    std::string signal_id;
    std::string signal_name;
    int signal_index = 0;
};

// Parity of a serial-port device's line.
enum EnumParity { NONE = 0, EVEN = 1, ODD = 2, MARK = 3, SPACE = 4 };

#pragma GCC visibility pop
