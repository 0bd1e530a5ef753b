/*
 * Listens on a CAN interface for a limited time and turns what comes from the monitor address into
 * text. listen_for_master() opens a raw socket, filters, binds and then polls until a deadline;
 * each matching identifier goes through request_text(), and MasterHeard gathers the count and the
 * first distinct descriptions. master_text() builds one sentence from that result. Once the socket
 * is open, each way out of listen_for_master() closes it.
 */
#include "master_check.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "infy_protocol.h"

namespace zqnhost {

namespace {

// The kinds of request named in the refusal.
const size_t kKindsShown = 4;

// Reads errno, so it has to run before close() or another call that may change it.
std::string sys_error(const std::string& call, const std::string& ifname) {
    return call + " on " + ifname + " failed: " + std::strerror(errno);
}

// Null for a command without a text here; request_text() then shows its number. The two
// voltage/current reads share one text, so they count as one kind.
const char* command_text(unsigned cmd) {
    switch (cmd) {
        case InfyCAN::CMD_READ_SYS_VOLT_CURR:
            return "read system voltage/current";
        case InfyCAN::CMD_READ_MODULE_COUNT:
            return "read module count";
        case InfyCAN::CMD_READ_MODULE_VOLT_CURR:
        case InfyCAN::CMD_READ_MODULE_VOLT_CURR_FIX:
            return "read voltage/current";
        case InfyCAN::CMD_READ_MODULE_STATUS:
            return "read status";
        case InfyCAN::CMD_SET_VOLT_CURR:
            return "set voltage/current";
        case InfyCAN::CMD_SET_SYS_VOLT_CURR:
            return "set system voltage/current";
        case InfyCAN::CMD_SET_POWER:
            return "power on/off";
        default:
            return nullptr;
    }
}

}  // namespace

// The identifier holds the device number in bits 22-25, the command in 16-21, the destination in
// 8-15 and the source in 0-7. For example 0x028403F0 splits into device 0x0A, command 0x04,
// destination 3 and source 0xF0.
std::string request_text(unsigned id) {
    const unsigned dev = (id >> 22) & 0x0F;
    const unsigned cmd = (id >> 16) & 0x3F;
    const unsigned dst = (id >> 8) & 0xFF;
    std::string who;
    // Tested before the group, so a group request to the broadcast address also reads "all
    // modules".
    if (dst == InfyCAN::BROADCAST_ADDR) {
        who = "all modules";
    } else if (dev == InfyCAN::DEV_ID_GROUP) {
        who = "group " + std::to_string(dst);
    } else {
        who = "module " + std::to_string(dst);
    }
    const char* what = command_text(cmd);
    char buf[32];
    std::snprintf(buf, sizeof buf, "command 0x%02X", cmd);
    return who + " " + (what != nullptr ? what : buf);
}

bool listen_for_master(const std::string& ifname, double seconds, MasterHeard& out,
                       std::string& error) {
    // Cleared before the first early return, so counts of an earlier call cannot remain in the
    // result.
    out = MasterHeard();
    int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) {
            return true;  // no CAN here: the device's start says so
        }
        error = sys_error("socket(PF_CAN)", ifname);
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        // errno is kept before other calls can change it. A missing interface ends with true and
        // `listened` false, while another failure ends with false and `error` set.
        const bool missing = errno == ENODEV;
        if (!missing) {
            error = sys_error("ioctl(SIOCGIFINDEX)", ifname);
        }
        ::close(fd);
        return missing;
    }
    // Only extended data frames whose source is the monitor address.
    struct can_filter f;
    // A frame passes when its identifier and this one agree in the masked bits: the extended flag
    // must be set, the remote flag, absent here, must be clear, and the low byte must be the
    // monitor address.
    f.can_id = CAN_EFF_FLAG | InfyCAN::MONITOR_ADDR;
    f.can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG | 0xFF;
    // The filter goes in before bind(), so frames from other sources are not queued once reception
    // starts.
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f) != 0) {
        error = sys_error("setsockopt(CAN_RAW_FILTER)", ifname);
        ::close(fd);
        return false;
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        error = sys_error("bind", ifname);
        ::close(fd);
        return false;
    }
    // Stays true even if poll() or read() fails later, so the return value has to be looked at
    // first.
    out.listened = true;
    using clock = std::chrono::steady_clock;
    // A steady clock keeps the wait independent of changes to the system time; 2.5 seconds become
    // 2500 ms.
    const auto deadline = clock::now() + std::chrono::milliseconds(long(seconds * 1000.0));
    for (;;) {
        // Recomputed on each pass, so frames and interrupted calls do not prolong the listening.
        // Less than one millisecond left rounds down to 0 and ends it.
        const long left = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0) {
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = sys_error("poll", ifname);
            ::close(fd);
            return false;
        }
        if (r == 0) {
            break;
        }
        struct can_frame frame;
        ssize_t n = ::read(fd, &frame, sizeof frame);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            error = sys_error("read", ifname);
            ::close(fd);
            return false;
        }
        if (size_t(n) != sizeof frame || (frame.can_id & CAN_EFF_FLAG) == 0 ||
            (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) != 0 ||
            (frame.can_id & 0xFF) != InfyCAN::MONITOR_ADDR) {
            continue;
        }
        // Repeats count here too, while `kinds` takes a text only once, in the order first heard.
        ++out.requests;
        const std::string kind = request_text(frame.can_id & CAN_EFF_MASK);
        bool known = false;
        for (const std::string& k : out.kinds) {
            known = known || k == kind;
        }
        if (!known && out.kinds.size() < kKindsShown) {
            out.kinds.push_back(kind);
        }
    }
    if (::close(fd) != 0) {
        error = sys_error("close", ifname);
        return false;
    }
    return true;
}

std::string master_text(const std::string& ifname, double seconds, const MasterHeard& heard) {
    char secs[32];
    // %g drops trailing zeros: 2.5 gives "2.5" and 3.0 gives "3".
    std::snprintf(secs, sizeof secs, "%g", seconds);
    std::string kinds;
    for (const std::string& k : heard.kinds) {
        kinds += (kinds.empty() ? "" : ", ") + k;
    }
    return "another master polls " + ifname + ": " + std::to_string(heard.requests) +
           (heard.requests == 1 ? " request" : " requests") + " from the monitor address in " +
           secs + " s (" + kinds + (heard.kinds.size() >= kKindsShown ? ", ..." : "") + ")";
}

}  // namespace zqnhost
