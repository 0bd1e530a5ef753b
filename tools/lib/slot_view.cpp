/*
 * Turns a device record into text for people, and adds up the charge over successive records. The
 * width, the header and the rows all walk kColumns with the same set of bits, so a caller should
 * pass the set from slot_columns_for to both slot_header and slot_row to keep them aligned. In the
 * rows and the summary, a slot's communication-error flag keeps its measurements out of the text.
 * Only SessionCharge holds state between calls.
 */
#include "slot_view.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "diagnosis.h"

namespace zqntools {

std::string slot_state(const QXRChargerZQN_Data_t& rec, unsigned slot) {
    // The communication error wins over the other flags: a silent module whose fault flag is also
    // set still reads "no answer".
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

namespace {

struct Column {
    unsigned bit;
    const char* name;  // in the hint of hidden columns
    const char* head;
    int width;
    bool left;  // left-aligned
};

// In the order shown; the order they are left out is kDropOrder.
const Column kColumns[] = {
    {COL_VOLTS, "voltage", "voltage/V", 9, false},
    {COL_AMPS, "current", "current/A", 9, false},
    {COL_OUT, "out", "out", 3, true},
    {COL_TEMP, "temp", "temp/C", 6, false},
    {COL_SETPOINT, "setpoint", "set V/A", 9, false},
    {COL_CHARGE, "charge", "charge/Ah", 9, false},
    {COL_WALKIN, "walk-in", "walk-in", 7, true},
};
// Each column bit must stand here once, or slot_columns_for could never leave that column out.
const unsigned kDropOrder[] = {COL_WALKIN, COL_CHARGE, COL_SETPOINT, COL_TEMP,
                               COL_OUT,    COL_AMPS,   COL_VOLTS};
// Wide enough for the longest text of slot_state, "fault, over-temp", which has 16 characters.
const int kStateWidth = 16;

// The width is a minimum: longer text is not cut and pushes the columns after it to the right. The
// two leading spaces are the 2 that slot_width adds for each column.
std::string cell(const Column& c, const std::string& text) {
    char buf[64];
    std::snprintf(buf, sizeof buf, c.left ? "  %-*s" : "  %*s", c.width, text.c_str());
    return buf;
}

std::string number(double v, const char* format) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "12 s", "17 min", "3 h".
std::string age_text(double s) {
    // The unit changes late so that at least two digits remain: 999 s stays in seconds, 1000 s
    // becomes "16 min" and 60000 s becomes "16 h". The casts drop the fraction.
    if (s < 1000) {
        return std::to_string(long(s)) + " s";
    }
    if (s < 60000) {
        return std::to_string(long(s / 60)) + " min";
    }
    return std::to_string(long(s / 3600)) + " h";
}

}  // namespace

int slot_width(unsigned columns) {
    // The 4 is a space and a three-character slot number, the 2 is the gap before the state. This
    // must follow the formats in slot_header and slot_row. With every column the sum is 22 + 66 =
    // 88.
    int w = 4 + 2 + kStateWidth;
    for (const Column& c : kColumns) {
        if ((columns & c.bit) != 0) {
            w += 2 + c.width;
        }
    }
    return w;
}

unsigned slot_columns_for(int cols) {
    unsigned columns = ALL_SLOT_COLUMNS;
    for (unsigned bit : kDropOrder) {
        // The test is strict, so a row stays at least one column short of the terminal's width.
        // For 80 columns, the full 88 is too wide; dropping walk-in takes off 9, and 79 fits. At
        // 22 or fewer every optional column goes and the result is 0.
        if (slot_width(columns) < cols) {
            break;
        }
        columns &= ~bit;
    }
    return columns;
}

std::string hidden_columns(unsigned columns) {
    std::string out;
    for (const Column& c : kColumns) {
        if ((columns & c.bit) == 0) {
            out += (out.empty() ? "" : ", ") + std::string(c.name);
        }
    }
    return out;
}

std::string slot_header(unsigned columns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " mod  %-*s", kStateWidth, "state");
    std::string line = buf;
    for (const Column& c : kColumns) {
        if ((columns & c.bit) != 0) {
            line += cell(c, c.head);
        }
    }
    return line;
}

std::string slot_row(const QXRChargerZQN_Data_t& rec, unsigned slot, const SlotExtra& extra,
                     unsigned columns) {
    const bool silent = rec.module_comm_error[slot] != 0;
    std::string state = slot_state(rec, slot);
    // A negative age means no earlier reading is known, and the state then stands alone. Otherwise
    // it becomes, for example, "no answer 12 s".
    if (silent && extra.reading_age >= 0) {
        state += " " + age_text(extra.reading_age);
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, " %3u  %-*s", slot, kStateWidth, state.c_str());
    std::string line = buf;
    for (const Column& c : kColumns) {
        if ((columns & c.bit) == 0) {
            continue;
        }
        // The dash stays unless a branch below has a real value to put in its place.
        std::string v = "-";
        if (c.bit == COL_SETPOINT) {
            if (extra.have_setpoint) {
                v = number(double(extra.set_volts), "%.4g") + "/" +
                    number(double(extra.set_amps), "%.4g");
            }
        } else if (!silent) {
            switch (c.bit) {
                case COL_VOLTS:
                    v = number(double(rec.module_voltage[slot]), "%.2f");
                    break;
                case COL_AMPS:
                    v = number(double(rec.module_current[slot]), "%.2f");
                    break;
                case COL_OUT:
                    v = rec.module_status[slot] != 0 ? "on" : "off";
                    break;
                case COL_TEMP:
                    v = std::to_string(int(rec.module_temp[slot]));
                    break;
                case COL_CHARGE:
                    v = number(double(rec.module_charge_ah[slot]), "%.4f");
                    break;
                case COL_WALKIN:
                    v = rec.module_walkin_enabled[slot] != 0 ? "yes" : "no";
                    break;
            }
        }
        line += cell(c, v);
    }
    return line;
}

std::string output_summary(const QXRChargerZQN_Data_t& rec) {
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    // The key is the formatted text, so modules group by what is displayed: 400.01 V and 400.04 V
    // both read "400.0 V" and share a group if their currents also print alike.
    std::map<std::string, std::vector<unsigned>> groups;  // reading -> modules
    std::vector<std::string> order;
    std::vector<unsigned> silent;
    for (unsigned i = 0; i < n; ++i) {
        if (rec.module_comm_error[i] != 0) {
            silent.push_back(i);
            continue;
        }
        const std::string r = number(double(rec.module_voltage[i]), "%.1f") + " V, " +
                              number(double(rec.module_current[i]), "%.2f") + " A";
        if (groups.find(r) == groups.end()) {
            order.push_back(r);
        }
        groups[r].push_back(i);
    }
    auto list = [](const std::vector<unsigned>& m) { return module_list(m); };
    std::string out;
    // Walking `order` instead of the map lists the groups by their lowest module number; the map
    // would sort them as text.
    for (const std::string& r : order) {
        const std::vector<unsigned>& m = groups[r];
        out += (out.empty() ? "" : "; ") + std::string(m.size() == 1 ? "module " : "modules ") +
               list(m) + " output " + r + (m.size() == 1 ? "" : " each");
    }
    if (!silent.empty()) {
        // When no module answers, this clause opens the line and needs its own "module" or
        // "modules". After other groups it continues them, as in "; 2 does not answer".
        out += (out.empty() ? std::string(silent.size() == 1 ? "module " : "modules ") : "; ") +
               list(silent) + (silent.size() == 1 ? " does not answer" : " do not answer");
    }
    return out.empty() ? "no module" : out;
}

void SessionCharge::add(const QXRChargerZQN_Data_t& rec) {
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    // Slots past the record's count are handled too: their baseline falls to 0, so a slot that
    // appears later counts from there.
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        float v = i < n ? rec.module_charge_ah[i] : 0.0f;
        // An infinite counter would otherwise make the total infinite for good.
        if (!std::isfinite(v)) {
            v = 0.0f;
        }
        // For counters 1.5, 2.0, 0 and 0.3 the first only sets the baseline, then 0.5 is added,
        // the fall adds nothing, and 0.3 is added: 0.8 Ah in all.
        if (have_ && v > last_[i]) {
            delivered_ += double(v) - double(last_[i]);
        }
        last_[i] = v;
    }
    have_ = true;
}

}  // namespace zqntools
