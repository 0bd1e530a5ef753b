// What the device's publications tell the rest of the host: written on the
// sampling thread (in the subscription), read by the main thread, the
// commands and the live view. Everything under `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "QXRChargerZQN_interface.h"
#include "slot_view.h"

namespace zqnhost {

struct Board {
    std::mutex mu;
    std::condition_variable cv;  // notified after each record
    unsigned long count = 0;     // records published (and shown) so far
    bool have_record = false;
    QXRChargerZQN_Data_t last{};                      // the latest record
    std::chrono::steady_clock::time_point last_at{};  // when it came
    double cycle_s = 0.0;                             // time between the last two records, s
    zqntools::SessionCharge charge;                   // delivered in this session
    unsigned silent_rounds = 0;                       // records in a row with every module silent
    std::chrono::steady_clock::time_point device_since{};  // the device's creation
    std::string diagnosis;  // the latest plain-language diagnosis, or empty
    // Per slot, when the module last answered (its last reading).
    bool answered[QXR_MAX_MODULES] = {};
    std::chrono::steady_clock::time_point answered_at[QXR_MAX_MODULES] = {};
    // The commands (commands.cpp): whether the last device command was
    // refused before any CAN traffic, and the last one that reached the
    // modules, as typed.
    bool last_refused = false;
    std::string last_reached;
};

}  // namespace zqnhost
