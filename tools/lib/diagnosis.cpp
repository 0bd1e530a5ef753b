/*
 * Turns facts already gathered about a CAN interface and its charger modules into short advice for
 * a technician. The output of ip goes through parse_ip_link_json into a LinkState, which
 * link_diagnosis then judges; a published record goes through silent_modules and
 * module_alarms_diagnosis, whose texts record_diagnosis joins. No state is kept between calls. An
 * empty string stands for nothing to report, and the joining code relies on that to decide whether
 * a separator is needed.
 */
#include "diagnosis.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <linux/can/error.h>

#include <json/json.h>

namespace zqntools {

bool parse_ip_link_json(const std::string& text, const std::string& ifname, LinkState& out,
                        std::string& error) {
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    Json::Value root;
    std::string errs;
    if (!Json::parseFromStream(b, in, &root, &errs) || !root.isArray()) {
        error = "not the JSON array of ip -json link show";
        return false;
    }
    for (const Json::Value& link : root) {
        if (!link.isObject() || link["ifname"].asString() != ifname) {
            continue;
        }
        LinkState s;
        // Linux numbers interfaces from 1, so 0 marks an index that was absent or not an integer.
        s.ifindex = link["ifindex"].isInt() ? link["ifindex"].asInt() : 0;
        for (const Json::Value& f : link["flags"]) {
            if (f.isString() && f.asString() == "UP") {
                s.up = true;
            }
        }
        const Json::Value& info = link["linkinfo"];
        // JsonCpp refuses to look up a member in a string, number or array, so each level is
        // checked before going deeper. A link with a kind but no info_data keeps its kind, an
        // empty can_state and bitrate 0, which link_diagnosis takes as no rate to compare.
        if (info.isObject()) {
            s.kind = info["info_kind"].isString() ? info["info_kind"].asString() : "";
            const Json::Value& data = info["info_data"];
            if (data.isObject()) {
                if (data["state"].isString()) {
                    s.can_state = data["state"].asString();
                }
                const Json::Value& bt = data["bittiming"];
                if (bt.isObject() && bt["bitrate"].isUInt64()) {
                    s.bitrate = static_cast<unsigned long>(bt["bitrate"].asUInt64());
                }
            }
        }
        // The caller's LinkState is written only here, so a failed call leaves it as it was.
        out = s;
        return true;
    }
    error = "no interface " + ifname + " in the output of ip -json link show";
    return false;
}

std::string probe_diagnosis(ProbeResult r, int err, const std::string& ifname,
                            const std::string& virtual_bus) {
    switch (r) {
        case ProbeResult::Ok:
            return "";
        case ProbeResult::NoCan:
            return "this kernel has no CAN support (socket(PF_CAN): " +
                   std::string(std::strerror(err)) +
                   "): load it with 'sudo modprobe can_raw' (a virtual " + ifname +
                   ": 'sudo modprobe vcan'), or use the virtual bus: 'zqn-vcand --dir DIR " +
                   ifname + " &' and 'zqn-host -d DIR ...'";
        case ProbeResult::SocketFailed:
            return "a CAN socket cannot be made (socket(PF_CAN): " +
                   std::string(std::strerror(err)) + ")";
        case ProbeResult::Missing:
            // The remedy differs by bus: a directory means the virtual bus must offer the
            // interface, an empty one that the kernel must. err plays no part in this case.
            if (!virtual_bus.empty()) {
                return "the virtual bus at " + virtual_bus + " has no " + ifname +
                       ": start it with 'zqn-vcand --dir " + virtual_bus + " " + ifname + "'";
            }
            return "there is no interface " + ifname +
                   ": plug in the CAN adapter (and check 'ip link show'); for a virtual one: "
                   "'sudo ip link add dev " +
                   ifname + " type vcan && sudo ip link set " + ifname + " up'";
        case ProbeResult::LookupFailed:
            return "the interface " + ifname +
                   " cannot be looked up (SIOCGIFINDEX: " + std::string(std::strerror(err)) + ")";
    }
    return "";
}

// The first test that matches is the only one reported, so their order is the priority. With
// 125000 expected, a link at 250000 that is also BUS-OFF gets the bit rate line, since a wrong
// rate can itself cause the errors.
std::string link_diagnosis(const LinkState& link, const std::string& ifname,
                           unsigned long bitrate) {
    const std::string br = std::to_string(bitrate);
    // The command takes the interface down first because the kernel refuses to change the bit
    // timing of a CAN link that is up.
    const std::string setup = "'sudo ip link set " + ifname + " down; sudo ip link set " + ifname +
                              " type can bitrate " + br + " restart-ms 100; sudo ip link set " +
                              ifname + " up'";
    if (!link.up) {
        if (link.kind == "can") {
            return ifname + " is down: " + setup;
        }
        return ifname + " is down: 'sudo ip link set " + ifname + " up'";
    }
    if (link.kind == "can" && link.bitrate != 0 && link.bitrate != bitrate) {
        return ifname + " runs at " + std::to_string(link.bitrate) + " bit/s, the modules at " +
               br + ": " + setup;
    }
    if (link.can_state == "BUS-OFF") {
        return ifname +
               "'s controller is bus-off (it stopped sending after too many errors): check the "
               "wiring, the termination and the bit rate, then restart it: " +
               setup;
    }
    if (link.can_state == "ERROR-PASSIVE") {
        return ifname +
               "'s controller is error-passive (many errors on the bus): check the wiring, the "
               "termination and that every node runs at " +
               br + " bit/s";
    }
    if (link.can_state == "STOPPED") {
        return ifname + "'s controller is stopped: " + setup;
    }
    return "";
}

std::string count_no_answer_diagnosis(long configured) {
    return "no module answers the count request (the settings say " + std::to_string(configured) +
           "): check that the modules are powered and wired to the bus, and the bus's bit rate";
}

std::string count_mismatch_diagnosis(long answered, long configured) {
    // Zero has to be caught before the general text, which would otherwise advise --addr 0, a
    // value parse_host_options refuses.
    if (answered == 0) {
        return "the modules answered a count of 0 but the settings say " +
               std::to_string(configured) +
               " (\"addr\"): check the modules' addressing and that they are powered";
    }
    if (answered > QXR_MAX_MODULES) {
        return "the modules answered a count of " + std::to_string(answered) + ", more than the " +
               std::to_string(QXR_MAX_MODULES) +
               " this device supervises: check the modules' addressing";
    }
    return "modules answered " + std::to_string(answered) + " but the settings say " +
           std::to_string(configured) + ": set \"addr\" to " + std::to_string(answered) +
           " (--addr " + std::to_string(answered) +
           "), or check the modules' addressing (addresses 0 to " + std::to_string(configured - 1) +
           ")";
}

std::vector<unsigned> silent_modules(const QXRChargerZQN_Data_t& rec) {
    std::vector<unsigned> out;
    // The cap keeps the index below QXR_MAX_MODULES even if the record claims more modules.
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    for (unsigned i = 0; i < n; ++i) {
        if (rec.module_comm_error[i] != 0) {
            out.push_back(i);
        }
    }
    return out;
}

std::string silent_modules_diagnosis(const std::vector<unsigned>& silent, unsigned modules) {
    if (silent.empty()) {
        return "";
    }
    // Both sides must count the same slots, so modules has to be the capped number, as
    // record_diagnosis passes it. A lone silent module is named instead: with modules 1 the result
    // is "module 0 does not answer".
    if (silent.size() == modules && modules > 1) {
        return "no module answers (all " + std::to_string(modules) +
               " in communication error): check the bus, its wiring and the modules' power";
    }
    std::string list;
    for (size_t i = 0; i < silent.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(silent[i]);
    }
    return silent.size() == 1 ? "module " + list + " does not answer (communication error)"
                              : "modules " + list + " do not answer (communication error)";
}

std::string error_frame_diagnosis(uint32_t err_class, const uint8_t* data, size_t len,
                                  const std::string& ifname) {
    // Several class bits may be set in one frame; bus-off is tested first because a controller in
    // that state no longer takes part in the bus, whatever else is reported.
    if ((err_class & CAN_ERR_BUSOFF) != 0) {
        return ifname + "'s controller is bus-off: restart it with 'sudo ip link set " + ifname +
               " down', then 'up' (and check the wiring, the termination and the bit rate)";
    }
    if ((err_class & CAN_ERR_ACK) != 0) {
        return "no other node acknowledges " + ifname +
               "'s frames: modules unpowered, or the cable or termination";
    }
    const uint8_t passive = CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE;
    // The controller details sit in data[1], so the length is checked before the byte is read.
    // Other controller reports, such as a buffer overflow, end in the empty string.
    if ((err_class & CAN_ERR_CRTL) != 0 && len > 1 && (data[1] & passive) != 0) {
        return ifname +
               "'s controller is error-passive (many errors on the bus): check the wiring, the "
               "termination and that every node runs at 125000 bit/s";
    }
    return "";
}

// Input must be ascending without duplicates for runs to be found. For 0, 1, 2, 5, 6, 9 the first
// pass stretches j to index 2 and writes "0-2", the next finds a pair and writes "5, 6", the last
// writes "9", giving "0-2, 5, 6, 9".
std::string module_list(const std::vector<unsigned>& list) {
    std::string out;
    for (size_t i = 0; i < list.size();) {
        size_t j = i;
        while (j + 1 < list.size() && list[j + 1] == list[j] + 1) {
            ++j;
        }
        out += out.empty() ? "" : ", ";
        if (j >= i + 2) {
            out += std::to_string(list[i]) + "-" + std::to_string(list[j]);
        } else {
            out += std::to_string(list[i]);
            if (j == i + 1) {
                out += ", " + std::to_string(list[j]);
            }
        }
        i = j + 1;
    }
    return out;
}

// Faults are gathered under one heading, while each hot module gets its own entry because it
// carries its own temperature. A module with both flags shows up in both parts.
std::string module_alarms_diagnosis(const QXRChargerZQN_Data_t& rec) {
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    std::vector<unsigned> faults;
    std::string hot;
    for (unsigned i = 0; i < n; ++i) {
        if (rec.module_comm_error[i] != 0) {
            continue;  // a silent slot's flags are not a reading
        }
        if (rec.module_fault[i] != 0) {
            faults.push_back(i);
        }
        if (rec.module_over_temp[i] != 0) {
            hot += (hot.empty() ? "" : "; ") + std::string("module ") + std::to_string(i) +
                   ": over-temperature " + std::to_string(int(rec.module_temp[i])) + " C";
        }
    }
    std::string out;
    if (!faults.empty()) {
        out = (faults.size() == 1 ? "module " : "modules ") + module_list(faults) + ": fault";
    }
    if (!hot.empty()) {
        out += (out.empty() ? "" : "; ") + hot;
    }
    return out;
}

std::string record_diagnosis(const QXRChargerZQN_Data_t& rec) {
    const unsigned n = rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
    const std::string silent = silent_modules_diagnosis(silent_modules(rec), n);
    const std::string alarms = module_alarms_diagnosis(rec);
    // With at least one side empty, plain joining yields the other or nothing, without a stray
    // separator. The two sides never name the same module, since module_alarms_diagnosis skips
    // silent slots.
    if (silent.empty() || alarms.empty()) {
        return silent + alarms;
    }
    return silent + "; " + alarms;
}

}  // namespace zqntools
