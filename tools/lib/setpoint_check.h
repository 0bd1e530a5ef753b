// Checks a setpoint command before it reaches the device: the voltage and the
// per-module current must lie within what a module accepts (the protocol's
// limits), and a total current above the configured maximum ("param2") is
// sent as asked but with a warning (the device itself does not limit it).
#pragma once

#include <string>

namespace zqntools {

struct SetpointCheck {
    bool ok = true;
    std::string error;        // when !ok: names the wrong value and the accepted range
    std::string warning;      // when ok: something to tell the person, or empty
    float per_module = 0.0f;  // the current each module gets, A (as the device divides)
};

// `volts` and `total_amps` as typed; `modules` is the device's accepted module
// count (0 while it has none: the per-module current is then not checked);
// `max_current` is "param2" when `have_max` is set.
SetpointCheck check_setpoint(double volts, double total_amps, unsigned modules, bool have_max,
                             unsigned max_current);

}  // namespace zqntools
