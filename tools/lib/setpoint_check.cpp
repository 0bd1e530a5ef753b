/*
 * Judges a typed setpoint by redoing the device's single-precision arithmetic and comparing the
 * results with the limits in InfyCAN. The voltage is checked first, then each module's share of
 * the current. The first failure ends the check, so an error and a warning never come together.
 */
#include "setpoint_check.h"

#include <cstdio>

#include "infy_protocol.h"

namespace zqntools {

namespace {

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

SetpointCheck check_setpoint(double volts, double total_amps, unsigned modules, bool have_max,
                             unsigned max_current) {
    SetpointCheck r;
    // The values as the device computes them from the control document
    // (tenths, read as single floats, divided by 10 and by the module count).
    const float voltage = static_cast<float>(volts * 10.0) / 10.0f;
    const float total = static_cast<float>(total_amps * 10.0) / 10.0f;
    // The range test is negated so that NaN, which fails both comparisons, is refused as well.
    if (!(voltage >= InfyCAN::MODULE_MIN_VOLT && voltage <= InfyCAN::MODULE_MAX_VOLT)) {
        r.ok = false;
        r.error = "set: " + num(volts) + " V is outside the modules' range of " +
                  num(InfyCAN::MODULE_MIN_VOLT) + " to " + num(InfyCAN::MODULE_MAX_VOLT) +
                  " V; nothing sent";
        return r;
    }
    // With no modules the division is skipped and per_module stays 0. Otherwise 30 A over 4
    // modules gives 7.5 A, and that share must lie in the range.
    if (modules > 0) {
        r.per_module = total / static_cast<float>(modules);
        if (!(r.per_module >= InfyCAN::MODULE_MIN_CURR &&
              r.per_module <= InfyCAN::MODULE_MAX_CURR_LOW)) {
            r.ok = false;
            r.error = "set: " + num(total_amps) + " A in total is " + num(r.per_module) +
                      " A for each of the " + std::to_string(modules) +
                      " modules, outside a module's range of " + num(InfyCAN::MODULE_MIN_CURR) +
                      " to " + num(InfyCAN::MODULE_MAX_CURR_LOW) + " A (at most " +
                      num(double(InfyCAN::MODULE_MAX_CURR_LOW) * modules) +
                      " A in total); nothing sent";
            return r;
        }
    }
    // This compares the total as typed, not the float used above. A total equal to the maximum
    // gives no warning.
    if (have_max && total_amps > double(max_current)) {
        r.warning = "warning: " + num(total_amps) + " A in total is above \"param2\" " +
                    std::to_string(max_current) + " A; sent as asked" +
                    (modules > 0 ? ", " + num(r.per_module) + " A to each module" : "") +
                    " (the device does not limit it)";
    }
    return r;
}

}  // namespace zqntools
