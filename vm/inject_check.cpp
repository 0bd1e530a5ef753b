// inject-check: one fixed-point voltage/current read through the production
// InfyCANComm on a real SocketCAN interface, for a peer (the VM's shell with
// can-utils' cansend) that answers it by hand.
//
//   inject-check IFACE MODULE_ADDR TIMEOUT_MS
//
// Opens the channel, performs read_module_volt_curr_fixed(MODULE_ADDR, 3,
// TIMEOUT_MS) once, and prints one line on stdout:
//   inject-check: err=0x<hex> voltage_mV=<n> current_mA=<n>
// Exit status 0 when the read succeeded, 1 when it returned an error, 2 when
// the channel did not open or the arguments are wrong. The channel's own log
// lines go to stdout and stderr as they are.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "infy_can_comm.h"

namespace {

// Parses a whole decimal number in [0, max]; false for anything else.
bool parse_number(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > max) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long addr = 0;
    unsigned long timeout_ms = 0;
    if (argc != 4 || !parse_number(argv[2], 255, addr) ||
        !parse_number(argv[3], 60000, timeout_ms)) {
        std::fprintf(stderr, "usage: inject-check IFACE MODULE_ADDR(0-255) TIMEOUT_MS(0-60000)\n");
        return 2;
    }
    InfyCANComm comm(argv[1]);
    if (comm.init() != InfyCAN::ERR_SUCCESS) {
        std::fprintf(stderr, "inject-check: channel on %s did not open\n", argv[1]);
        return 2;
    }
    InfyCAN::FixedVoltCurrData r = comm.read_module_volt_curr_fixed(
        static_cast<uint8_t>(addr), 3, static_cast<uint32_t>(timeout_ms));
    std::printf("inject-check: err=0x%x voltage_mV=%u current_mA=%u\n",
                static_cast<unsigned>(r.err), r.voltage_mV, r.current_mA);
    std::fflush(stdout);
    return r.err == InfyCAN::ERR_SUCCESS ? 0 : 1;
}
