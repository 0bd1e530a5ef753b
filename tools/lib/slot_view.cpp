#include "slot_view.h"

#include <cmath>
#include <cstdio>

namespace zqntools {

std::string slot_state(const QXRChargerZQN_Data_t& rec, unsigned slot) {
    if (rec.module_comm_error[slot] != 0) {
        return "no answer";
    }
    const bool fault = rec.module_fault[slot] != 0;
    const bool hot = rec.module_over_temp[slot] != 0;
    if (fault && hot) {
        return "fault, over-temp";
    }
    if (fault) {
        return "fault";
    }
    if (hot) {
        return "over-temp";
    }
    return "ok";
}

std::string slot_header() {
    return "  mod  state             voltage/V  current/A  charge/Ah  out  temp/C  walk-in";
}

std::string slot_row(const QXRChargerZQN_Data_t& rec, unsigned slot) {
    char line[200];
    const bool silent = rec.module_comm_error[slot] != 0;
    char volts[32] = "-", amps[32] = "-", temp[16] = "-";
    if (!silent) {
        std::snprintf(volts, sizeof volts, "%.2f", double(rec.module_voltage[slot]));
        std::snprintf(amps, sizeof amps, "%.2f", double(rec.module_current[slot]));
        std::snprintf(temp, sizeof temp, "%d", int(rec.module_temp[slot]));
    }
    std::snprintf(line, sizeof line, "  %3u  %-16s  %9s  %9s  %9.4f  %-3s  %6s  %-7s", slot,
                  slot_state(rec, slot).c_str(), volts, amps, double(rec.module_charge_ah[slot]),
                  rec.module_status[slot] != 0 ? "on" : "off", temp,
                  silent ? "-" : (rec.module_walkin_enabled[slot] != 0 ? "yes" : "no"));
    return line;
}

void SessionCharge::add(const QXRChargerZQN_Data_t& rec) {
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        float v = i < n ? rec.module_charge_ah[i] : 0.0f;
        if (!std::isfinite(v)) {
            v = 0.0f;
        }
        if (have_ && v > last_[i]) {
            delivered_ += double(v) - double(last_[i]);
        }
        last_[i] = v;
    }
    have_ = true;
}

}  // namespace zqntools
