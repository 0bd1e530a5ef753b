// The module simulator (modsim/) and zqn-expect (tools/lib/session_expect)
// encode the protocol themselves, apart from the driver, so that a fault in
// one shows as a mismatch instead of being copied. This test holds both to
// the protocol core's table of commands (infy_protocol):
//   - the simulator, on the in-process virtual bus: for every row, a request
//     built by the core (identifier, device number, request length) to a
//     module, group or the system; the simulator must read the same fields,
//     and answer with an identifier the core takes as the answer and at
//     least the row's answer length, or (a row with no answer) stay silent;
//   - zqn-expect: the frames of a session with every command it writes; each
//     request must be a row's (code, device number, length) and each answer
//     the core's answer to it with at least the row's answer length.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "infy_protocol.h"
#include "modsim/modsim.h"
#include "session_expect.h"
#include "vcan/testbus.h"

namespace {

using namespace InfyCAN;

// Where each operation is sent in this test: a module, a group or the
// system (the table says what is sent, not to whom).
constexpr uint8_t kModule = 1;
constexpr uint8_t kGroup = 1;  // the simulator's default group
uint8_t destination(Op op) {
    switch (op) {
        case Op::READ_SYS_VOLT_CURR:
        case Op::READ_MODULE_COUNT:
        case Op::SET_ALL_POWER:
            return BROADCAST_ADDR;
        case Op::SET_GROUP_POWER:
        case Op::SET_SYS_VOLT_CURR:
            return kGroup;
        default:
            return kModule;
    }
}

class RawSocket {
  public:
    RawSocket() {
        fd_ = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
        EXPECT_GE(fd_, 0) << "socket: " << std::strerror(errno);
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, "can0", IFNAMSIZ - 1);
        EXPECT_EQ(::ioctl(fd_, SIOCGIFINDEX, &ifr), 0) << "SIOCGIFINDEX: " << std::strerror(errno);
        struct sockaddr_can addr;
        std::memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifr.ifr_ifindex;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
            << "bind: " << std::strerror(errno);
        struct timeval tv = {0, 300 * 1000};
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0)
            << "setsockopt(SO_RCVTIMEO): " << std::strerror(errno);
    }
    ~RawSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool send(const can_frame& f) { return ::write(fd_, &f, sizeof f) == ssize_t(sizeof f); }
    // The next frame within 300 ms; false when none came.
    bool receive(can_frame& f) { return ::read(fd_, &f, sizeof f) == ssize_t(sizeof f); }

  private:
    int fd_ = -1;
};

// A request payload of `len` bytes the simulator acts on: on for command
// 26, 400 V / 10 A for the setpoints, zeros for the reads.
can_frame request(const CommandInfo& row, uint8_t dst) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id =
        build_can_id(request_dev_id(row.op, dst), row.code, dst, MONITOR_ADDR) | CAN_EFF_FLAG;
    f.can_dlc = row.request_len;
    if (row.code == CMD_SET_POWER) {
        f.data[0] = POWER_STATE_ON;
    } else if (row.code == CMD_SET_VOLT_CURR || row.code == CMD_SET_SYS_VOLT_CURR) {
        put_big_endian(400000, f.data);
        put_big_endian(10000, f.data + 4);
    }
    return f;
}

TEST(ProtocolTable, SimulatorAnswersEveryCommandAsTheTableSays) {
    vcan::test_bus_setup("can0");
    modsim::Simulator sim("can0", 2);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    RawSocket bus;
    for (int i = 0; i < OP_COUNT; ++i) {
        const CommandInfo& row = command_info(static_cast<Op>(i));
        const uint8_t dst = destination(row.op);
        const uint8_t dev = request_dev_id(row.op, dst);
        SCOPED_TRACE(std::string(row.name) + ": command " + std::to_string(row.code) +
                     ", device number " + std::to_string(dev) + ", to " + std::to_string(dst));
        sim.clear_requests();
        const can_frame req = request(row, dst);
        ASSERT_TRUE(bus.send(req)) << std::strerror(errno);
        // The simulator's own decoder reads the core's fields.
        ASSERT_TRUE(sim.wait_requests(1, std::chrono::milliseconds(2000)));
        const modsim::Request seen = sim.requests().back();
        EXPECT_EQ(seen.dev(), dev);
        EXPECT_EQ(seen.cmd(), row.code);
        EXPECT_EQ(seen.dst(), dst);
        EXPECT_EQ(seen.src(), MONITOR_ADDR);
        EXPECT_EQ(seen.len, row.request_len);
        can_frame ans;
        const bool answered = bus.receive(ans);
        if (!row.awaits_answer) {
            EXPECT_FALSE(answered)
                << "an answer to a command that has none: " << std::hex << ans.can_id;
            continue;
        }
        ASSERT_TRUE(answered) << "no answer";
        EXPECT_TRUE(is_answer(ans.can_id, dev, row.code, dst))
            << "the core does not take identifier " << std::hex << (ans.can_id & CAN_EFF_MASK)
            << " as the answer";
        EXPECT_GE(ans.can_dlc, row.answer_len);
        // Exactly one answer.
        EXPECT_FALSE(bus.receive(ans)) << "a second answer: " << std::hex << ans.can_id;
    }
}

// The identifier (8 hex digits) and the data length of an expected frame
// ("ID#DATA" with literal data, or a data pattern of [0-9A-F]{16}).
bool frame_fields(const std::string& pattern, uint32_t& id, int& len) {
    const size_t hash = pattern.find('#');
    if (hash != 8) {
        return false;
    }
    id = uint32_t(std::stoul(pattern.substr(0, 8), nullptr, 16));
    const std::string data = pattern.substr(hash + 1);
    if (data == "[0-9A-F]{16}") {
        len = 8;
        return true;
    }
    if (data.find_first_not_of("0123456789ABCDEF") != std::string::npos || data.size() % 2 != 0) {
        return false;
    }
    len = int(data.size() / 2);
    return true;
}

TEST(ProtocolTable, ZqnExpectWritesTheTablesFrames) {
    // A session with every frame zqn-expect writes: the initialisation, a
    // polling round, a setpoint, on and off.
    const std::vector<std::string> script = {"wait 1", "set 400 20", "on", "off", "wait 1", "quit"};
    std::vector<zqntools::ExpectedFrame> frames;
    std::string error;
    ASSERT_TRUE(zqntools::expected_session(script, 2, frames, error)) << error;
    std::set<int> used;
    const CommandInfo* open = nullptr;  // the request waiting for its answer
    uint8_t open_dst = 0;
    for (const zqntools::ExpectedFrame& f : frames) {
        SCOPED_TRACE(f.pattern + " (" + f.note + ")");
        uint32_t id = 0;
        int len = 0;
        ASSERT_TRUE(frame_fields(f.pattern, id, len));
        const IdFields fields = id_fields(id | CAN_EFF_FLAG);
        if (fields.src_addr == MONITOR_ADDR) {
            // A request: a row of the table with this code, device number
            // and length.
            open = nullptr;
            for (int i = 0; i < OP_COUNT && open == nullptr; ++i) {
                const CommandInfo& row = command_info(static_cast<Op>(i));
                if (row.code == fields.cmd_id &&
                    request_dev_id(row.op, fields.dst_addr) == fields.dev_id &&
                    row.request_len == len) {
                    open = &row;
                }
            }
            ASSERT_NE(open, nullptr) << "no row of the table sends this request";
            open_dst = fields.dst_addr;
            used.insert(int(open->op));
        } else {
            // An answer: the core's answer to the request before it.
            ASSERT_NE(open, nullptr) << "an answer without its request";
            EXPECT_TRUE(open->awaits_answer) << open->name << " has no answer";
            EXPECT_TRUE(is_answer(id | CAN_EFF_FLAG, request_dev_id(open->op, open_dst), open->code,
                                  open_dst))
                << "not the core's answer to " << open->name;
            EXPECT_GE(len, open->answer_len);
            open = nullptr;
        }
    }
    // The commands a session uses, each seen.
    const std::set<int> session = {int(Op::READ_MODULE_COUNT), int(Op::READ_MODULE_VOLT_CURR_FIX),
                                   int(Op::READ_MODULE_STATUS), int(Op::SET_ALL_POWER),
                                   int(Op::SET_MODULE_VOLT_CURR)};
    EXPECT_EQ(used, session);
}

}  // namespace
