// Plain-language diagnosis of the states a technician meets at a charger: no
// CAN in the kernel, no can0, can0 down, a wrong bit rate, a controller in
// error-passive or bus-off, a module count that does not match "addr", and
// modules that do not answer. Pure: the facts come from the caller (a probe
// of the interface, the output of `ip -details -json link show`, the bus, the
// records); here they become one line of text each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QXRChargerZQN_interface.h"

namespace zqntools {

// What `ip -details -json link show IFACE` says about one interface.
struct LinkState {
    int ifindex = 0;
    bool up = false;            // "UP" among the flags
    std::string kind;           // linkinfo.info_kind: "can", "vcan", ... or empty
    std::string can_state;      // linkinfo.info_data.state: "ERROR-ACTIVE", "BUS-OFF", ...
    unsigned long bitrate = 0;  // linkinfo.info_data.bittiming.bitrate; 0 when none
};

// Reads the JSON array that `ip -details -json link show IFACE` prints. False
// with `error` set when the text is not such an array or holds no object
// named `ifname`.
bool parse_ip_link_json(const std::string& text, const std::string& ifname, LinkState& out,
                        std::string& error);

// What a probe of the interface found before the device opens it.
enum class ProbeResult {
    Ok,            // a CAN socket could be made and the interface exists
    NoCan,         // socket(PF_CAN) failed with EAFNOSUPPORT (or EPROTONOSUPPORT)
    SocketFailed,  // socket(PF_CAN) failed otherwise (`err`)
    Missing,       // the interface does not exist (ENODEV)
    LookupFailed,  // SIOCGIFINDEX failed otherwise (`err`)
};

// One line for a probe that found a problem; empty for ProbeResult::Ok.
// `virtual_bus` names the virtual bus's directory when the host runs on it
// (empty on the kernel's CAN).
std::string probe_diagnosis(ProbeResult r, int err, const std::string& ifname,
                            const std::string& virtual_bus);

// One line for a link state that keeps the modules from being reached or
// that a technician should know of: down, a controller at another bit rate
// than `bitrate` (not checked where the link has none, as on vcan), in
// error-passive or bus-off. Empty when nothing is wrong.
std::string link_diagnosis(const LinkState& link, const std::string& ifname, unsigned long bitrate);

// The line for a count request nobody answered.
std::string count_no_answer_diagnosis(long configured);

// The line for a count the device did not accept.
std::string count_mismatch_diagnosis(long answered, long configured);

// The module slots of a record that are in communication error, ascending.
std::vector<unsigned> silent_modules(const QXRChargerZQN_Data_t& rec);

// "module 2 does not answer" / "modules 1, 3 do not answer" / "no module
// answers"; empty when every module answers.
std::string silent_modules_diagnosis(const std::vector<unsigned>& silent, unsigned modules);

// The alarms the answering modules report: "module 12: fault", "module 3:
// over-temperature 95 C", "modules 1, 4: fault", joined with "; "; empty
// when none does.
std::string module_alarms_diagnosis(const QXRChargerZQN_Data_t& rec);

// Everything a record says is wrong, in one line: the modules that do not
// answer (as silent_modules_diagnosis) and then the alarms; empty when every
// module answers without one.
std::string record_diagnosis(const QXRChargerZQN_Data_t& rec);

// What a controller's error frame (its class bits, CAN_ERR_FLAG removed, and
// data bytes) says a technician must act on: bus-off, no acknowledgement,
// error-passive, in that order. Empty for one that says none of these.
std::string error_frame_diagnosis(uint32_t err_class, const uint8_t* data, size_t len,
                                  const std::string& ifname);

// The modules of `list` as a person reads them: "2", "0, 1", "0-3" (three
// or more in a row as a range).
std::string module_list(const std::vector<unsigned>& list);

}  // namespace zqntools
