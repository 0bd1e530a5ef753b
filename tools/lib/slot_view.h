// A module slot as a person reads it: its state in words, and only the values
// the record really holds. A slot in communication error holds zeros where its
// measurements would be (the device clears them before each read), so they
// are shown as "-", never as 0 V or 0 °C. Also the charge delivered in a
// session, which the device's counters lose when the modules are switched off.
#pragma once

#include <string>

#include "QXRChargerZQN_interface.h"

namespace zqntools {

// "ok", "no answer", "fault", "over-temp" or "fault, over-temp".
std::string slot_state(const QXRChargerZQN_Data_t& rec, unsigned slot);

// The table's columns, as bits of a set; `mod` and `state` always show.
enum SlotColumn : unsigned {
    COL_VOLTS = 1u << 0,
    COL_AMPS = 1u << 1,
    COL_OUT = 1u << 2,
    COL_TEMP = 1u << 3,
    COL_SETPOINT = 1u << 4,
    COL_CHARGE = 1u << 5,
    COL_WALKIN = 1u << 6,
};
constexpr unsigned ALL_SLOT_COLUMNS = 0x7F;

// What the record does not hold but the console knows of a slot.
struct SlotExtra {
    bool have_setpoint = false;  // the setpoint the module last echoed
    float set_volts = 0.0f;
    float set_amps = 0.0f;
    double reading_age = -1.0;  // a silent module: seconds since its last reading (< 0: none)
};

// The header and one row of the live table (no line end), columns aligned.
// Every value of a module that does not answer shows "-" (the state says
// how old its last reading is).
std::string slot_header(unsigned columns = ALL_SLOT_COLUMNS);
std::string slot_row(const QXRChargerZQN_Data_t& rec, unsigned slot, const SlotExtra& extra = {},
                     unsigned columns = ALL_SLOT_COLUMNS);
// The width of a row with `columns`.
int slot_width(unsigned columns);
// The columns that fit `cols` terminal columns: the least needed go first
// (walk-in, charge, setpoint, temperature, out, current, voltage).
unsigned slot_columns_for(int cols);
// The names of the columns of ALL_SLOT_COLUMNS that `columns` leaves out
// ("charge, walk-in"), empty when none.
std::string hidden_columns(unsigned columns);

// What a record says the modules put out, in one line: "modules 0, 1, 3
// output 400.0 V, 7.50 A each; 2 does not answer" (modules with the same
// reading together).
std::string output_summary(const QXRChargerZQN_Data_t& rec);

// The charge delivered since the first record seen: per slot, every rise of
// the device's counter. A counter that falls (cleared when the modules are
// switched off, or a new device) starts over from its new value; what it had
// delivered stays counted. The first record's counters (a loaded cache) are
// not counted.
class SessionCharge {
  public:
    void add(const QXRChargerZQN_Data_t& rec);
    double delivered_ah() const { return delivered_; }

  private:
    bool have_ = false;
    float last_[QXR_MAX_MODULES] = {};
    double delivered_ = 0.0;
};

}  // namespace zqntools
