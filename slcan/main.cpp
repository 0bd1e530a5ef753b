// zqn-slcan: an emulated serial CAN adapter. Its serial side is a unix
// stream socket (a qemu serial port's "-chardev socket,server=on" end, which
// the VM's kernel slcan driver drives); behind it, a wire at 125 kbit/s with
// the module simulator's modules on it, in this process. Fault commands
// (slcan/adapter.h) come from stdin, or from --control's socket (another
// qemu serial port), one a line; each gets a reply line. Runs until the
// serial side closes. Exit status: 0 then, 1 when something fails, 2 for bad
// arguments.
#include <getopt.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cli_options.h"
#include "modsim/modsim.h"
#include "slcan/adapter.h"
#include "vcan/vcan.h"

namespace {

const char* const kUsage =
    "usage: zqn-slcan --serial PATH [options]\n"
    "\n"
    "An emulated serial CAN adapter (the ASCII protocol of the kernel's slcan\n"
    "driver) on the unix socket PATH, with simulated power modules on its wire\n"
    "(module ADDR reports 30 + ADDR degrees, so that an answer taken for\n"
    "another module's shows in the records).\n"
    "Fault commands on stdin (or --control), one a line:\n"
    "  unpowered on|off, busoff, recover, errors stuff|crc|form N, slow MS, status\n"
    "\n"
    "options:\n"
    "  -s, --serial PATH    unix socket to connect to\n"
    "  -w, --wait S         wait up to S seconds for PATH to be served (default 10)\n"
    "  -c, --control PATH   read commands from this unix socket instead of stdin\n"
    "  -n, --modules N      number of modules, addresses 0..N-1 (1..60, default 4)\n"
    "  -l, --log FILE       log of every serial line and fault (default: stderr)\n"
    "  -h, --help           this text\n";

// Each long option returns its short letter, so one switch in main() serves both forms. The zero
// entry ends the table for getopt_long.
const struct option kOptions[] = {{"serial", required_argument, nullptr, 's'},
                                  {"control", required_argument, nullptr, 'c'},
                                  {"modules", required_argument, nullptr, 'n'},
                                  {"log", required_argument, nullptr, 'l'},
                                  {"wait", required_argument, nullptr, 'w'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};

// A unix stream socket connected to `path`, retried for `wait_s` seconds
// while the other end is not there yet; -1 with the reason on stderr.
int connect_unix(const std::string& path, long long wait_s) {
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The path must leave room for its closing NUL, which the memset has already put there.
    if (path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "zqn-slcan: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    for (int i = 0;; ++i) {
        // Each try gets a new socket, since the state of one whose connect failed is not to be
        // relied on.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "zqn-slcan: socket(AF_UNIX): %s\n", std::strerror(errno));
            return -1;
        }
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0)
            return fd;
        // Kept aside because close() may change errno before it is tested and printed.
        const int e = errno;
        close(fd);
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it;
        // both may pass, while other errors end the wait at once. With ten tries a second, a wait
        // of 10 gives up after the try with i = 100, and a wait of 0 tries just once.
        if ((e != ENOENT && e != ECONNREFUSED) || i >= wait_s * 10) {
            std::fprintf(stderr, "zqn-slcan: connect(%s): %s\n", path.c_str(), std::strerror(e));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The adapter's own raw socket on the in-process wire `ifname`.
int open_wire(const std::string& ifname) {
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        std::fprintf(stderr, "zqn-slcan: socket(PF_CAN): %s\n", std::strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    // bind() takes an interface index, not a name, so the name is looked up first.
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        std::fprintf(stderr, "zqn-slcan: ioctl(SIOCGIFINDEX %s): %s\n", ifname.c_str(),
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    struct sockaddr_can a;
    std::memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    a.can_ifindex = ifr.ifr_ifindex;
    // Bound to this one interface; an index of 0 would mean all CAN interfaces.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0) {
        std::fprintf(stderr, "zqn-slcan: bind(%s): %s\n", ifname.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string serial_path, control_path, log_path;
    long long modules = 4;
    long long wait_s = 10;
    // getopt's own messages are off, so errors are printed below under the program's name.
    opterr = 0;
    int c;
    // The leading colon makes a missing argument return ':' and an unknown option '?', so that
    // option_error() is given which of the two it was.
    while ((c = getopt_long(argc, argv, ":s:c:n:l:w:h", kOptions, nullptr)) != -1) {
        switch (c) {
            case 's':
                serial_path = optarg;
                break;
            case 'c':
                control_path = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 'n':
                // The number goes straight into modules; without the option the 4 set above stays.
                if (!zqncli::parse_whole(optarg, 1, modsim::MAX_MODULES, modules)) {
                    std::fprintf(stderr, "zqn-slcan: --modules %s: not a number from 1 to %d\n",
                                 optarg, modsim::MAX_MODULES);
                    return 2;
                }
                break;
            case 'w':
                if (!zqncli::parse_whole(optarg, 0, 3600, wait_s)) {
                    std::fprintf(stderr,
                                 "zqn-slcan: --wait %s: not a number of seconds from 0 to 3600\n",
                                 optarg);
                    return 2;
                }
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            default:
                std::fprintf(stderr, "zqn-slcan: %s\n",
                             zqncli::option_error(c, argv[optind - 1]).c_str());
                return 2;
        }
    }
    // Anything left after the options is refused, as the program takes no plain arguments.
    if (optind != argc || serial_path.empty()) {
        std::fprintf(stderr, "zqn-slcan: %s\n%s",
                     serial_path.empty() ? "--serial is required" : "stray arguments", kUsage);
        return 2;
    }
    // A control peer that has gone must show up as a failed write in run(), which logs it and
    // carries on. With the default action the signal would end the process.
    signal(SIGPIPE, SIG_IGN);

    std::FILE* log = stderr;
    if (!log_path.empty()) {
        // "w" empties a log left by an earlier run.
        log = std::fopen(log_path.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "zqn-slcan: fopen(%s): %s\n", log_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    const std::string wire_name = "wire0";
    // The interface has to exist before the simulator and open_wire() below use its name.
    if (vcan::add_interface(wire_name) < 0) {
        std::fprintf(stderr, "zqn-slcan: could not make the in-process wire %s\n",
                     wire_name.c_str());
        return 1;
    }
    modsim::Simulator sim(wire_name, static_cast<int>(modules));
    sim.set_bus_timing(true);
    // Gives each module its own temperature before the simulator starts: module 0 reports 30 and
    // module 3 reports 33.
    for (int a = 0; a < modules; ++a) {
        modsim::ModuleConfig cfg = sim.config(a);
        cfg.temp = 30 + a;
        sim.configure(a, cfg);
    }
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "zqn-slcan: the module simulator did not start: %s\n", err.c_str());
        return 1;
    }
    // The modules and our end of the wire are up before the serial side is connected, so the
    // driver's first frame already finds them there.
    const int wire = open_wire(wire_name);
    if (wire < 0)
        return 1;
    const int serial = connect_unix(serial_path, wait_s);
    if (serial < 0)
        return 1;
    // Without --control the commands come from stdin and the replies go to stdout. The log goes to
    // stderr by default, so it does not mix with the replies.
    int control_in = 0, control_out = 1;
    if (!control_path.empty()) {
        control_in = connect_unix(control_path, wait_s);
        if (control_in < 0)
            return 1;
        // The socket works both ways, so each reply goes back to the side that sent the command.
        control_out = control_in;
    }
    std::fprintf(log, "zqn-slcan: serial line %s, %lld modules on the wire, commands from %s\n",
                 serial_path.c_str(), modules,
                 control_path.empty() ? "stdin" : control_path.c_str());
    // A log file is buffered, so without the flush this line could stay unseen until the adapter
    // writes its first entry.
    std::fflush(log);

    // The adapter borrows the two descriptors and the log; they must stay open until run()
    // returns.
    slcan::Adapter adapter(serial, wire, log);
    // Blocks here for the life of the program. True means that the serial side closed, which is
    // the normal end; err is filled in when it returns false.
    const bool ok = adapter.run(control_in, control_out, &err);
    if (!ok)
        std::fprintf(stderr, "zqn-slcan: %s\n", err.c_str());
    // The simulator is stopped on both outcomes, after the adapter has finished with the wire.
    sim.stop();
    return ok ? 0 : 1;
}
