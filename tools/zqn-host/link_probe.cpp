/*
 * Finds out why a CAN interface cannot be used and puts it into one line of text. It asks in two
 * steps: a raw CAN socket looks up the interface's index, and only when that works and no virtual
 * bus is given does a child process, ip, report the link state as JSON. The wording for both steps
 * comes from zqntools.
 */
#include "link_probe.h"

#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infy_can_comm.h"

extern char** environ;

namespace zqnhost {

using zqntools::ProbeResult;

int interface_index(const std::string& ifname, ProbeResult& result, int& err) {
    int fd = -1;
    const int index = interface_index_kept(fd, ifname, result, err);
    if (fd >= 0) {
        ::close(fd);
    }
    return index;
}

int interface_index_kept(int& fd, const std::string& ifname, ProbeResult& result, int& err) {
    err = 0;
    if (fd < 0) {
        fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (fd < 0) {
            err = errno;
            // These two errnos mean the kernel offers no CAN sockets, which is told apart from a
            // socket call that failed for another reason.
            result = (err == EAFNOSUPPORT || err == EPROTONOSUPPORT) ? ProbeResult::NoCan
                                                                     : ProbeResult::SocketFailed;
            return -1;
        }
    }
    struct ifreq ifr;
    // Zeroed first: strncpy copies at most IFNAMSIZ - 1 bytes and adds no terminator to a name
    // that fills them, so the last byte must already be 0.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) == 0) {
        result = ProbeResult::Ok;
        return ifr.ifr_ifindex;
    }
    // A missing interface is an answer, not a failure: the socket stays open in fd for the next
    // call and err stays 0.
    if (errno == ENODEV) {
        result = ProbeResult::Missing;
        return 0;
    }
    err = errno;
    result = ProbeResult::LookupFailed;
    ::close(fd);
    fd = -1;
    return -1;
}

bool read_ip_link(const std::string& ifname, zqntools::LinkState& out, std::string& error) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 loses close-on-exec, so ip keeps it, while both original ends close
    // at its exec.
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name = ifname;
    char arg0[] = "ip", arg1[] = "-details", arg2[] = "-json", arg3[] = "link", arg4[] = "show";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, &name[0], nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        error = std::string("cannot run ip: ") + std::strerror(rc);
        return false;
    }
    std::string text;
    char buf[4096];
    // The parent's write end is closed by now; were it still open, read would never return 0 and
    // the loop would wait for ever.
    for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() > 1 << 20) {
            break;
        }
        text.append(buf, size_t(n));
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "ip -details -json link show " + ifname + " failed";
        return false;
    }
    return zqntools::parse_ip_link_json(text, ifname, out, error);
}

std::string diagnose_interface(const std::string& ifname, const std::string& virtual_bus) {
    ProbeResult result = ProbeResult::Ok;
    int err = 0;
    interface_index(ifname, result, err);
    if (result != ProbeResult::Ok) {
        return zqntools::probe_diagnosis(result, err, ifname, virtual_bus);
    }
    if (!virtual_bus.empty()) {
        return "";
    }
    zqntools::LinkState link;
    std::string error;
    if (!read_ip_link(ifname, link, error)) {
        return "";  // nothing known beyond the probe: say nothing rather than guess
    }
    return zqntools::link_diagnosis(link, ifname, InfyCAN::CAN_BAUDRATE);
}

}  // namespace zqnhost
