// Every answer a module could send: arbitrary frames (any identifier word,
// flags, length and bytes) sent from the modules' side after each request,
// before, between and as the answers of each read and set operation of InfyCANComm, of a
// polling cycle and of an initialising cycle of the device.
//
// Input: byte 0 picks the operation, byte 1 the address (or module count),
// then operation arguments, then 14-byte frame records (see queue_exchange).
// Afterwards the results must be within their contracts: zero values after a
// failure, known error codes, and for a cycle a consistent record.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "tvx_host.h"

using A = QXRChargerZQNTestAccess;
using namespace InfyCAN;
using zqnfuzz::Answer;
using zqnfuzz::Bytes;
using zqnfuzz::fail;

namespace {

// Short answer wait: every awaited answer comes right after its request.
const uint32_t kWaitMs = 20;
// Frame records read per execution.
const size_t kMaxRecords = 64;

// A code falls through to the default and counts as unknown unless it is listed here, so a new
// ErrorCode that an operation may return has to be added or check_code aborts the run.
bool known_code(ErrorCode e) {
    switch (e) {
        case ERR_SUCCESS:
        case ERR_DATA_INVALID:
        case ERR_TIMEOUT:
        case ERR_CAN_SOCKET:
        case ERR_RESPONSE_MISMATCH:
            return true;
        default:
            return false;
    }
}

void check_code(ErrorCode e) {
    if (!known_code(e)) {
        fail("unexpected error code");
    }
}

// The comparison with zero is exact: any leftover reading, and NaN too, fails after an error.
// After ERR_SUCCESS the values are not looked at, since arbitrary frame bytes may decode to
// anything.
void check_volt_curr(const VoltCurrData& r) {
    check_code(r.err);
    if (r.err != ERR_SUCCESS && (r.voltage != 0.0f || r.current != 0.0f)) {
        fail("values after a failed read");
    }
}

// Device number a group-or-system read is sent with.
uint8_t sys_dev(uint8_t a) {
    // Address 59 gives DEV_ID_GROUP, 60 gives DEV_ID_SINGLE. This must agree with the device
    // number the channel puts in its request: Exchange compares the two, and on a mismatch it
    // sends no answer, so the read would run into its timeout.
    return (a == BROADCAST_ADDR || a < 60) ? DEV_ID_GROUP : DEV_ID_SINGLE;
}

// Each arm names the request it expects, arms the answers with queue_exchange and only then calls
// the operation. The returned Exchange has to stay in a named local: its destructor removes the
// write hook, so a discarded result would leave the request unanswered. The frame records use up
// the input, so an arm with arguments of its own reads them before queue_exchange.
void run_channel_op(uint8_t op, uint8_t addr, Bytes& in) {
    std::unique_ptr<InfyCANComm> can = zqnfuzz::open_can0();
    switch (op) {
        case 0: {
            const Answer a[] = {{sys_dev(addr), CMD_READ_SYS_VOLT_CURR, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            check_volt_curr(can->read_sys_volt_curr(addr, 3, kWaitMs));
            break;
        }
        case 1: {
            // The choice is the reverse of sys_dev for broadcast: here BROADCAST_ADDR goes with
            // DEV_ID_SINGLE and any other address with DEV_ID_GROUP.
            const uint8_t dev = addr == BROADCAST_ADDR ? DEV_ID_SINGLE : DEV_ID_GROUP;
            const Answer a[] = {{dev, CMD_READ_MODULE_COUNT, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            const ModuleCountData r = can->read_module_count(addr, 3, kWaitMs);
            check_code(r.err);
            if (r.err != ERR_SUCCESS && r.module_count != 0) {
                fail("count after a failed read");
            }
            break;
        }
        case 2: {
            const Answer a[] = {{DEV_ID_SINGLE, CMD_READ_MODULE_VOLT_CURR, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            check_volt_curr(can->read_module_volt_curr(addr, 3, kWaitMs));
            break;
        }
        case 3: {
            const Answer a[] = {{DEV_ID_SINGLE, CMD_READ_MODULE_VOLT_CURR_FIX, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            const FixedVoltCurrData r = can->read_module_volt_curr_fixed(addr, 3, kWaitMs);
            check_code(r.err);
            if (r.err != ERR_SUCCESS && (r.voltage_mV != 0 || r.current_mA != 0)) {
                fail("fixed values after a failed read");
            }
            break;
        }
        case 4: {
            const Answer a[] = {{DEV_ID_SINGLE, CMD_READ_MODULE_STATUS, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            const std::pair<ModuleStatus, ErrorCode> r = can->read_module_status(addr, 3, kWaitMs);
            check_code(r.second);
            const ModuleStatus& s = r.first;
            if (r.second != ERR_SUCCESS && (s.group_id != 0 || s.temp != 0 || s.walkin_enabled ||
                                            s.comm_error || s.over_temp || s.fault)) {
                fail("status after a failed read");
            }
            break;
        }
        case 5: {
            const bool on = (in.u8() & 1) != 0;
            const Answer a[] = {{DEV_ID_GROUP, CMD_SET_POWER, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            const PowerCtrlResult r = can->set_group_modules_power(addr, on, 3, kWaitMs);
            check_code(r.err);
            // The check works both ways: success reported with an error code fails, and so does
            // ERR_SUCCESS without is_success.
            if (r.is_success != (r.err == ERR_SUCCESS)) {
                fail("group power: is_success disagrees with err");
            }
            break;
        }
        case 6: {
            const bool on = (in.u8() & 1) != 0;
            const Answer a[] = {{DEV_ID_SINGLE, CMD_SET_POWER, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            check_code(can->set_module_power(addr, on, 3));
            break;
        }
        case 7: {
            // The floats are raw input bits, so NaN, infinities and negative setpoints occur:
            // bytes 00 00 80 7F give 0x7F800000, which is plus infinity. Together v and c take 8
            // bytes ahead of the first frame record.
            const float v = in.f32();
            const float c = in.f32();
            const Answer a[] = {{DEV_ID_SINGLE, CMD_SET_VOLT_CURR, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            check_code(can->set_module_volt_curr(addr, v, c, 3, kWaitMs));
            break;
        }
        case 8: {
            const float v = in.f32();
            const float c = in.f32();
            const Answer a[] = {{DEV_ID_GROUP, CMD_SET_SYS_VOLT_CURR, addr}};
            const auto modules_side = zqnfuzz::queue_exchange(in, a, 1, kMaxRecords);
            check_code(can->set_sys_total_volt_curr(addr, v, c, 3, kWaitMs));
            break;
        }
        default: {
            // Broadcast: nothing is awaited, but frames may be queued anyway.
            const auto modules_side = zqnfuzz::queue_exchange(in, nullptr, 0, kMaxRecords);
            // The address byte serves only as the on/off choice here, through its bit 0. With no
            // step to match, the queued frames go out after the first request written, whatever it
            // is.
            const PowerCtrlResult r = can->set_all_modules_power((addr & 1) != 0, 3, kWaitMs);
            check_code(r.err);
            break;
        }
    }
}

bool flag(uint8_t v) {
    return v == 0 || v == 1;
}

// A polling cycle (or an initialising one) of a device whose modules count
// as initialised, with the frames of the input as the modules' answers.
void run_cycle(bool polling, uint8_t modules_byte, Bytes& in) {
    // The result lies in 1..QXR_MAX_MODULES, so a polling cycle has at least one slot to poll and
    // never more than the record holds. An initialising run starts from a count of 0 instead and
    // ignores this byte.
    const uint32_t modules = 1 + modules_byte % QXR_MAX_MODULES;
    std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
    d->Init(std::weak_ptr<TVXController>(), 6400, Json::Value());
    A::attach(*d, zqnfuzz::open_can0(), polling, polling ? modules : 0);

    // Slots: the switched-on flags from the input, the rest a marker that
    // must survive in every slot the cycle does not poll.
    QXRChargerZQN_Data_t before = A::record(*d);
    const uint16_t on_mask = static_cast<uint16_t>(in.u8() | (in.u8() << 8));
    for (int i = 0; i < QXR_MAX_MODULES; ++i) {
        // Bit i of the mask is slot i: a mask of 0x0005 marks slots 0 and 2 as on.
        before.module_status[i] = (on_mask >> i) & 1;
        // The value differs from slot to slot (slot 3 gets 1003), so a reading stored in the wrong
        // slot shows up, and it is exact in a float, so the later comparison needs no tolerance.
        before.module_voltage[i] = 1000.0f + static_cast<float>(i);
        before.module_temp[i] = static_cast<int8_t>(-i);
        before.module_comm_error[i] = 7;  // impossible flag value: must be overwritten
    }
    // The whole record is replaced. Because the copy was taken from the device, fields not set
    // above go back unchanged.
    A::set_record(*d, before);

    std::vector<Answer> steps;
    if (polling) {
        // The steps must follow the cycle's own request order, all voltage and current reads
        // first, then all status reads; for 2 modules that is V0, V1, S0, S1. Exchange moves on
        // only when the request matches its current step, so one request out of order would leave
        // the later ones without answers.
        for (uint32_t i = 0; i < modules; ++i) {
            steps.push_back(
                {DEV_ID_SINGLE, CMD_READ_MODULE_VOLT_CURR_FIX, static_cast<uint8_t>(i)});
        }
        for (uint32_t i = 0; i < modules; ++i) {
            steps.push_back({DEV_ID_SINGLE, CMD_READ_MODULE_STATUS, static_cast<uint8_t>(i)});
        }
    } else {
        // The steps are identical, so each repeated count request takes the next batch; a fourth
        // would get nothing.
        for (int i = 0; i < 3; ++i) {
            steps.push_back({DEV_ID_SINGLE, CMD_READ_MODULE_COUNT, BROADCAST_ADDR});
        }
    }
    const auto modules_side = zqnfuzz::queue_exchange(in, steps.data(), steps.size(), kMaxRecords);

    TVXPublishedBlock block_before;
    // The block count is taken just before the cycle, so that the difference afterwards belongs to
    // this cycle alone. block_before is used only if had_block is true.
    const bool had_block = TVXHostAccess::latest_block(*d, 6400, block_before);
    A::cycle(*d);
    const QXRChargerZQN_Data_t after = A::record(*d);
    TVXPublishedBlock block;
    const bool published = TVXHostAccess::latest_block(*d, 6400, block);

    if (!polling) {
        // A block from before the cycle would set this flag as well, so the check relies on Init
        // and attach publishing nothing.
        if (published) {
            fail("an initialising cycle published");
        }
        if (after.module_number > QXR_MAX_MODULES) {
            fail("initialising cycle accepted an impossible count");
        }
    } else {
        if (!published || (had_block && block.count != block_before.count + 1)) {
            fail("a polling cycle did not publish exactly once");
        }
        // The size is tested first, which keeps memcmp from reading past a shorter block.
        if (block.bytes.size() != sizeof(QXRChargerZQN_Data_t) ||
            std::memcmp(block.bytes.data(), &after, sizeof after) != 0) {
            fail("published block differs from the record");
        }
        if (after.module_number != modules) {
            fail("module_number changed by polling");
        }
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            const bool polled = static_cast<uint32_t>(i) < modules;
            if (!polled) {
                if (after.module_voltage[i] != before.module_voltage[i] ||
                    after.module_temp[i] != before.module_temp[i] ||
                    after.module_comm_error[i] != before.module_comm_error[i] ||
                    after.module_status[i] != before.module_status[i]) {
                    fail("a slot above module_num changed");
                }
                // An unpolled slot still holds the comm_error marker 7, which the flag check below
                // would reject.
                continue;
            }
            if (!flag(after.module_comm_error[i]) || !flag(after.module_walkin_enabled[i]) ||
                !flag(after.module_over_temp[i]) || !flag(after.module_fault[i]) ||
                !flag(after.module_status[i])) {
                fail("a flag other than 0 or 1");
            }
            // The isfinite test is needed beside the sign test, because NaN and plus infinity are
            // both not below zero.
            if (!std::isfinite(after.module_voltage[i]) || after.module_voltage[i] < 0.0f ||
                !std::isfinite(after.module_current[i]) || after.module_current[i] < 0.0f) {
                fail("voltage or current not a finite reading");
            }
        }
    }
    // This reference to the device is dropped before the drain, so that no threshold work is
    // carried into the next input. The Exchange is still alive here, so a request written while
    // the device goes away finds a valid hook.
    d.reset();
    if (!tvxhost::drain_threshold_work()) {
        fail("threshold work did not drain");
    }
}

}  // namespace

// libFuzzer calls this once before the first input. can0 has to exist by then, since open_can0
// aborts if the channel cannot be opened.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqnfuzz::bus_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    // Values 0 to 9 are channel operations, 10 is a polling cycle and 11 an initialising one: byte
    // 22 polls, byte 23 initialises. Empty input reads as zeros, so it runs operation 0 at address
    // 0 with the zero answer queue_exchange fills in.
    const uint8_t op = in.u8() % 12;
    const uint8_t addr = in.u8();
    if (op < 10) {
        run_channel_op(op, addr, in);
    } else {
        run_cycle(op == 10, addr, in);
    }
    return 0;
}
