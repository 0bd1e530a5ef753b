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

// The header and one row of the live table (no line end), columns aligned,
// 78 columns wide (an 80-column terminal holds it).
std::string slot_header();
std::string slot_row(const QXRChargerZQN_Data_t& rec, unsigned slot);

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
