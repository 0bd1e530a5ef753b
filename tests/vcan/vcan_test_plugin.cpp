// A stand-in for a plug-in: plain SocketCAN calls, built without the virtual
// bus library, loaded by the test with dlopen.
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Sends one frame with identifier `id` and no data on `ifname`. Returns 0, or
// the errno of the first call that failed.
extern "C" __attribute__((visibility("default"))) int vcan_plugin_send(const char* ifname,
                                                                       uint32_t id) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return errno;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    int err = 0;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        err = errno;
    } else if ((addr.can_ifindex = ifr.ifr_ifindex,
                bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr)) != 0) {
        err = errno;
    } else if (write(fd, &f, sizeof f) != ssize_t(sizeof f)) {
        err = errno;
    }
    close(fd);
    return err;
}
