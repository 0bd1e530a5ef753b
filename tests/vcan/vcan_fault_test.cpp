// The wire's faults (vcan::set_fault in-process, zqn-vcand --fault across
// processes), each against what Debian 6.1's slcan driver gave a SocketCAN
// program in the VM (slcan/README.md): the error frames' ids and bytes,
// only to sockets that asked with CAN_RAW_ERR_FILTER; the controller's
// state; ENOBUFS once the transmit queue is full; held frames delivered
// late and in order; bus-off that only down and up end. Faults are the
// virtual bus's own (the kernel's vcan has none), so the cases run on the
// in-process bus and on a zqn-vcand.
#include "vcan_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace vcantest;

// An error frame as candump -e printed it in the VM.
struct ErrFrame {
    canid_t id;
    uint8_t data[8];
};
const ErrFrame kAck = {0x200000A8, {0, 0, 0, 0x19, 0, 0, 0, 0}};
const ErrFrame kWarning = {0x20000204, {0, 0x08, 0, 0, 0, 0, 0x60, 0}};
const ErrFrame kPassive = {0x20000204, {0, 0x20, 0, 0, 0, 0, 0x80, 0}};
const ErrFrame kBit0 = {0x20000088, {0, 0, 0x08, 0, 0, 0, 0, 0}};
const ErrFrame kBusOff = {0x20000040, {0, 0, 0, 0, 0, 0, 0, 0}};
const ErrFrame kCrc = {0x20000088, {0, 0, 0x01, 0x08, 0, 0, 0, 0}};

std::string hex(const struct can_frame& f) {
    char buf[64];
    snprintf(buf, sizeof buf, "%08X [%d] %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id, f.len,
             f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6],
             f.data[7]);
    return buf;
}
std::string hex(const ErrFrame& e) {
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = e.id;
    f.len = 8;
    memcpy(f.data, e.data, 8);
    return hex(f);
}

// What a socket read in the next `ms` (ACK errors come every 100 ms while
// nobody acknowledges): its frames, and how often a read failed with
// ENETDOWN.
struct Seen {
    std::vector<struct can_frame> frames;
    int netdown = 0;
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const struct can_frame& f : frames) {
            if (f.can_id & CAN_ERR_FLAG) {
                out.push_back(hex(f));
            }
        }
        return out;
    }
    std::vector<canid_t> data_ids() const {
        std::vector<canid_t> out;
        for (const struct can_frame& f : frames) {
            if (!(f.can_id & CAN_ERR_FLAG)) {
                out.push_back(f.can_id);
            }
        }
        return out;
    }
};
Seen collect(int fd, int ms) {
    Seen s;
    const double end = now_ms() + ms;
    for (;;) {
        int left = int(end - now_ms());
        if (left <= 0) {
            return s;
        }
        struct can_frame f;
        ssize_t n = read_frame(fd, &f, left);
        if (n == ssize_t(sizeof f)) {
            s.frames.push_back(f);
        } else if (n < 0 && errno == ENETDOWN) {
            s.netdown++;
        } else {
            EXPECT_TRUE(n < 0 && errno == EAGAIN) << "read: " << n << " " << strerror(errno);
            return s;
        }
    }
}

std::vector<std::string> hexes(std::initializer_list<ErrFrame> list) {
    std::vector<std::string> out;
    for (const ErrFrame& e : list) {
        out.push_back(hex(e));
    }
    return out;
}

class VcanFault : public VcanBus {
  protected:
    // The fault: vcan::set_fault in-process, zqn-vcand --fault otherwise.
    void set_fault(const std::string& fault) {
        if (in_process()) {
            std::string error;
            ASSERT_TRUE(vcan::set_fault("can0", fault, &error)) << error;
            return;
        }
        ASSERT_EQ(run_vcand({"--fault", "can0", fault}).rc, 0) << "zqn-vcand --fault " << fault;
    }

    struct Run {
        int rc;
        std::string out;
    };
    Run run_vcand(std::vector<std::string> args) {
        args.insert(args.begin(), {ZQN_VCAND, "--dir", top_ + "/bus"});
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0) << strerror(errno);
        pid_t pid = spawn_program(args, p[1]);
        close(p[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) {
            out.append(buf, size_t(n));
        }
        close(p[0]);
        EXPECT_GT(pid, 0) << strerror(errno);
        return Run{pid > 0 ? wait_program(pid) : -1, out};
    }

    // The interface's state as a person sees it: vcan::link_status, or the
    // line of zqn-vcand --link can0 show ("can0 up, NO-CARRIER, can state
    // BUS-OFF, ...").
    std::string state() {
        if (in_process()) {
            vcan::LinkStatus st;
            EXPECT_TRUE(vcan::link_status("can0", &st));
            return std::string(st.carrier ? "" : "NO-CARRIER ") + st.can_state;
        }
        Run r = run_vcand({"--link", "can0", "show"});
        EXPECT_EQ(r.rc, 0) << r.out;
        size_t at = r.out.find("can state ");
        if (at == std::string::npos) {
            return "no state in: " + r.out;
        }
        size_t end = r.out.find(',', at);
        return std::string(r.out.find("NO-CARRIER") != std::string::npos ? "NO-CARRIER " : "") +
               r.out.substr(at + 10, end - at - 10);
    }

    // A socket that asked for the error classes `mask`.
    int open_errors(can_err_mask_t mask) {
        int fd = open();
        EXPECT_EQ(setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask), 0)
            << strerror(errno);
        return fd;
    }

    // Writes frame `n` (id 0x1000 + n) on `fd`; returns write()'s result,
    // errno kept. Then waits until the bus took it: a setsockopt returns
    // only once the daemon passed on what the socket sent before.
    ssize_t write_one(int fd, int n) {
        struct can_frame f =
            make_frame(CAN_EFF_FLAG | canid_t(0x1000 + n), {1, 2, 3, 4, 5, 6, 7, 8});
        ssize_t r = write(fd, &f, sizeof f);
        int err = errno;
        int one = 1;
        EXPECT_EQ(setsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &one, sizeof one), 0);
        errno = err;
        return r;
    }
    static canid_t id_of(int n) { return CAN_EFF_FLAG | canid_t(0x1000 + n); }
};

// One fault of the table: what a program meets while it lasts and after
// "none".
struct Case {
    const char* fault;
    int writes;                       // frames written while it lasts
    int accepted;                     // of them taken
    int nobufs;                       // of them refused with ENOBUFS
    int netdown;                      // of them failing with ENETDOWN; as many reads do
    int wait_ms;                      // then read this long
    std::vector<std::string> errors;  // the error frames read first, in order
    bool only_ack_after;              // later error frames are ACK errors only
    int delivered;                    // data frames read while it lasts
    const char* state;
    int late;         // data frames that go out after "none"
    bool held_first;  // nothing has arrived yet right after the writes
};

TEST_P(VcanFault, EachFaultAsTheVmShowedIt) {
    const std::vector<Case> cases = {
        // Modules unpowered: ACK errors (reported once per 100 ms), warning
        // at 96, passive at 128; 1 frame in the mailbox and 10 in the
        // queue, then ENOBUFS; they go out after power comes back.
        {"unpowered", 14, 11, 3, 0, 250, hexes({kAck, kWarning, kPassive}), true, 0,
         "ERROR-PASSIVE", 11, true},
        // A short: bit error, warning, passive, bus-off; the link has no
        // carrier, every socket takes ENETDOWN once, later writes succeed
        // and go nowhere.
        {"busoff", 3, 2, 0, 1, 100, hexes({kBit0, kWarning, kPassive, kBusOff}), false, 0,
         "NO-CARRIER BUS-OFF", 0, false},
        // Destroyed frames: a CRC error each, the frame sent again.
        {"errors crc 3", 4, 4, 0, 0, 100, hexes({kCrc, kCrc, kCrc}), false, 4, "ERROR-ACTIVE", 0,
         false},
        // A slow wire: nothing to see but lateness.
        {"slow 300", 4, 4, 0, 0, 1400, {}, false, 4, "ERROR-ACTIVE", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A fresh controller: down and up restart it.
        set_fault("none");
        ASSERT_TRUE(set_link("can0", false));
        ASSERT_TRUE(set_link("can0", true));
        int all = open_errors(CAN_ERR_MASK);
        int plain = open();  // asked for no error frames
        int writer = open();
        set_fault(c.fault);
        int ok = 0, nobufs = 0, netdown = 0;
        for (int n = 0; n < c.writes; n++) {
            ssize_t r = write_one(writer, n);
            if (r == ssize_t(sizeof(struct can_frame))) {
                ok++;
            } else {
                EXPECT_TRUE(errno == ENOBUFS || errno == ENETDOWN)
                    << "write " << n << ": " << strerror(errno);
                (errno == ENOBUFS ? nobufs : netdown)++;
            }
        }
        EXPECT_EQ(ok, c.accepted);
        EXPECT_EQ(nobufs, c.nobufs);
        EXPECT_EQ(netdown, c.netdown);
        if (c.held_first) {
            struct can_frame f;
            errno = 0;
            EXPECT_EQ(recv(plain, &f, sizeof f, MSG_PEEK | MSG_DONTWAIT), -1) << hex(f);
            EXPECT_EQ(errno, EAGAIN) << strerror(errno);
        }
        Seen seen = collect(all, c.wait_ms);
        EXPECT_EQ(seen.netdown, c.netdown);
        std::vector<std::string> errs = seen.errors();
        ASSERT_GE(errs.size(), c.errors.size());
        EXPECT_EQ(std::vector<std::string>(errs.begin(), errs.begin() + c.errors.size()), c.errors);
        for (size_t k = c.errors.size(); k < errs.size(); k++) {
            EXPECT_TRUE(c.only_ack_after) << "more error frames: " << errs[k];
            EXPECT_EQ(errs[k], hex(kAck));
        }
        EXPECT_EQ(int(seen.data_ids().size()), c.delivered);
        Seen quiet = collect(plain, 20);
        EXPECT_EQ(quiet.netdown, c.netdown);
        EXPECT_TRUE(quiet.errors().empty()) << quiet.errors()[0];
        EXPECT_EQ(int(quiet.data_ids().size()), c.delivered);
        EXPECT_EQ(state(), c.state);
        set_fault("none");
        Seen after = collect(plain, 100);
        std::vector<canid_t> want;
        for (int n = 0; n < c.late; n++) {
            want.push_back(id_of(n));
        }
        EXPECT_EQ(after.data_ids(), want) << "held frames go out in order after the fault";
    }
}

// Only the classes a socket asked for, by CAN_RAW_ERR_FILTER or by an error
// filter (CAN_ERR_FLAG in its mask); none for a socket with no filters.
TEST_P(VcanFault, ErrorFramesOnlyOfTheClassesAsked) {
    int ack = open_errors(CAN_ERR_ACK);
    int crtl = open_errors(CAN_ERR_CRTL);
    int by_filter = open();
    struct can_filter f = {CAN_ERR_FLAG, CAN_ERR_FLAG | CAN_ERR_BUSERROR};
    ASSERT_EQ(setsockopt(by_filter, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f), 0);
    int none = open();
    ASSERT_EQ(setsockopt(none, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0), 0);
    int writer = open();
    set_fault("unpowered");
    ASSERT_EQ(write_one(writer, 0), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    usleep(50 * 1000);
    Seen a = collect(ack, 20), c = collect(crtl, 20), b = collect(by_filter, 20),
         n = collect(none, 20);
    ASSERT_FALSE(a.errors().empty());
    for (const std::string& e : a.errors()) {
        EXPECT_EQ(e, hex(kAck));
    }
    EXPECT_EQ(c.errors(), hexes({kWarning, kPassive}));
    ASSERT_FALSE(b.errors().empty());  // the ACK frames carry CAN_ERR_BUSERROR
    for (const std::string& e : b.errors()) {
        EXPECT_EQ(e, hex(kAck));
    }
    EXPECT_TRUE(n.frames.empty());
}

// Bus-off as slcan showed it: every reader takes ENETDOWN once, the next
// write fails once with ENETDOWN, later writes succeed and go nowhere;
// "none" ends the short but not bus-off: only down and up do, and the link
// comes back error-active.
TEST_P(VcanFault, BusOffEndsOnlyWithDownAndUp) {
    int reader = open();
    int writer = open();
    set_fault("busoff");
    ASSERT_EQ(write_one(writer, 0), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    Seen s = collect(reader, 50);
    EXPECT_EQ(s.netdown, 1);
    EXPECT_TRUE(s.frames.empty());
    errno = 0;
    EXPECT_EQ(write_one(writer, 1), -1);
    EXPECT_EQ(errno, ENETDOWN) << strerror(errno);
    EXPECT_EQ(write_one(writer, 2), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    set_fault("none");
    EXPECT_EQ(write_one(writer, 3), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    EXPECT_TRUE(collect(reader, 50).frames.empty()) << "a bus-off controller sends nothing";
    EXPECT_EQ(state(), "NO-CARRIER BUS-OFF");
    ASSERT_TRUE(set_link("can0", false));
    ASSERT_TRUE(set_link("can0", true));
    EXPECT_EQ(state(), "ERROR-ACTIVE");
    collect(reader, 20);  // the ENETDOWN of the down
    errno = 0;
    write_one(writer, 4);  // takes the writer's ENETDOWN of the down
    ASSERT_EQ(write_one(writer, 5), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    EXPECT_EQ(collect(reader, 50).data_ids(), std::vector<canid_t>({id_of(5)}));
}

// A down while frames are held drops them, as the kernel flushes the queue.
TEST_P(VcanFault, DownDropsWhatWasHeld) {
    int reader = open();
    int writer = open();
    set_fault("unpowered");
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(write_one(writer, n), ssize_t(sizeof(struct can_frame))) << strerror(errno);
    }
    ASSERT_TRUE(set_link("can0", false));
    ASSERT_TRUE(set_link("can0", true));
    set_fault("none");
    Seen s = collect(reader, 50);
    EXPECT_EQ(s.netdown, 1);
    EXPECT_TRUE(s.data_ids().empty());
}

INSTANTIATE_TEST_SUITE_P(, VcanFault, ::testing::Values(Bus::Virtual, Bus::CrossProcess),
                         BusName());

}  // namespace
