// Power-module simulator: see modsim.h for the behaviour on the bus.
#include "modsim/modsim.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

namespace modsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBitTime = std::chrono::microseconds(8);  // 125 kbit/s
constexpr int kRecvTimeoutMs = 20;                       // how soon rx_loop sees stop()

// The bit count covers the whole frame, not just its data. With 8 data bytes it is 64 + 64 + 3 =
// 131 bits, or 1048 us; an empty frame still takes 67 bits, or 536 us, so the result is above zero
// for every valid length.
Clock::duration wire_time(int len) {
    return frame_bits(len) * kBitTime;
}

// Shifting the value, rather than copying its memory, gives the same bytes on any host: 10000
// (0x00002710) becomes 00 00 27 10.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
    // The casts come before the shifts because a uint8_t would promote to signed int, and a first
    // byte of 0x80 or more shifted by 24 would reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void put_float(uint8_t* p, float f) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof f, "IEEE single expected");
    // Copying the bits through memcpy avoids the aliasing rules a pointer cast would break.
    // put_be32 then fixes the byte order, so 1.0f goes out as 3F 80 00 00.
    std::memcpy(&bits, &f, sizeof bits);
    put_be32(p, bits);
}

std::string errno_text(const char* call, int err) {
    return std::string(call) + ": " + std::strerror(err);
}

// "028905F0 [8] 00 06 1A 80 00 00 27 10"; standard ids as 3 digits.
std::string frame_text(uint32_t id, int len, const uint8_t* data) {
    char buf[64];
    int n;
    // The flag bits share the word with the identifier, so they are masked off before printing.
    // The extended flag itself shows only as the choice of 8 digits over 3.
    if (id & CAN_EFF_FLAG) {
        n = std::snprintf(buf, sizeof buf, "%08X", id & CAN_EFF_MASK);
    } else {
        n = std::snprintf(buf, sizeof buf, "%03X", id & CAN_SFF_MASK);
    }
    std::string s(buf, n);
    if (id & CAN_RTR_FLAG) {
        s += " R";
    }
    n = std::snprintf(buf, sizeof buf, " [%d]", len);
    s.append(buf, n);
    // The second bound keeps the loop inside the 8 data bytes whatever length is passed.
    for (int i = 0; i < len && i < 8; ++i) {
        n = std::snprintf(buf, sizeof buf, " %02X", data[i]);
        s.append(buf, n);
    }
    return s;
}

uint32_t to_milli(float v) {
    // Rounds to the nearest unit instead of truncating, so a float just below its decimal value
    // does not lose one: 48.5 V gives 48500 mV. The caller must have checked the value with
    // milli_ok first.
    return static_cast<uint32_t>(std::llround(double(v) * 1000.0));
}

bool milli_ok(float v) {
    // The upper limit keeps to_milli inside uint32_t: just under 4.0e6 times 1000 stays below
    // 4294967295. NaN and infinities are refused as well.
    return std::isfinite(v) && v >= 0.0f && v < 4.0e6f;
}

}  // namespace

Simulator::Simulator(std::string ifname, int module_count)
    : ifname_(std::move(ifname)), count_(module_count) {
    // A bad count is not reported here. It leaves modules_ empty, so each address check fails, and
    // start() returns the error. The test also keeps a negative count from turning into a huge
    // size in resize().
    if (count_ > 0 && count_ <= MAX_MODULES) {
        modules_.resize(count_);
    }
}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(std::string* error) {
    // Held for the whole start, so a concurrent stop() waits and never sees a half-started
    // simulator. Settings, module states, recorded requests and counters are not reset, and so
    // carry over from one run to the next.
    std::lock_guard<std::mutex> run(run_mu_);
    if (running_) {
        return true;
    }
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    if (count_ < 1 || count_ > MAX_MODULES) {
        return fail("module count " + std::to_string(count_) + " outside 1.." +
                    std::to_string(MAX_MODULES));
    }
    // The name must be shorter than IFNAMSIZ so that at least one zero byte from the memset below
    // remains after it as terminator.
    if (ifname_.empty() || ifname_.size() >= IFNAMSIZ) {
        return fail("interface name \"" + ifname_ + "\" empty or too long");
    }
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return fail(errno_text("socket(PF_CAN, SOCK_RAW, CAN_RAW)", errno));
    }
    auto fail_close = [&](const char* call) {
        // errno is saved first because close() may overwrite it before the message is built.
        int err = errno;
        close(fd);
        return fail(errno_text(call, err));
    };
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, ifname_.c_str(), ifname_.size());
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        // The temporary string lives until the end of this full expression, so the pointer stays
        // valid throughout the call.
        return fail_close(("ioctl(SIOCGIFINDEX, " + ifname_ + ")").c_str());
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        return fail_close("bind");
    }
    // Without a receive timeout, read() on a quiet bus would block indefinitely and stop() would
    // hang in rx_.join(). tv_usec must stay below 1000000, which limits kRecvTimeoutMs to 999 as
    // written.
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = kRecvTimeoutMs * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        return fail_close("setsockopt(SO_RCVTIMEO)");
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending_.clear();
        // The clock's epoch lies in the past for the max() with now in tx_loop, so the bus counts
        // as free when a run begins.
        bus_free_ = Clock::time_point{};
        next_flood_ = Clock::now();
    }
    // fd_ and stop_ are set before either thread exists. The threads read fd_ without a lock,
    // which works because it changes again only after they have been joined.
    fd_ = fd;
    stop_ = false;
    try {
        rx_ = std::thread(&Simulator::rx_loop, this);
    } catch (const std::system_error& e) {
        // No thread is using the socket at this point, so it can be closed at once.
        fd_ = -1;
        close(fd);
        return fail(std::string("std::thread: ") + e.what());
    }
    try {
        tx_ = std::thread(&Simulator::tx_loop, this);
    } catch (const std::system_error& e) {
        // The receive thread is already reading the socket, so it must be told to end and be
        // joined before the descriptor is closed. The next start() sets stop_ back to false.
        stop_ = true;
        rx_.join();
        fd_ = -1;
        close(fd);
        return fail(std::string("std::thread: ") + e.what());
    }
    running_ = true;
    return true;
}

void Simulator::stop() {
    std::lock_guard<std::mutex> run(run_mu_);
    if (!running_) {
        return;
    }
    // Set before mu_ is taken for the notify. The send thread checks stop_ and enters its wait
    // without releasing mu_ in between, so it either sees the flag or is already waiting when the
    // notify comes.
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        tx_cv_.notify_all();
    }
    // run_mu_ is held but mu_ is not, since both threads need mu_ to finish their current pass.
    // Called from one of these threads, this would join the thread to itself.
    rx_.join();
    tx_.join();
    // Closed only after both joins; otherwise a thread could still read or write a descriptor
    // number that the process had reused.
    if (close(fd_) < 0) {
        log_line(errno_text("close", errno));
    }
    fd_ = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending_.clear();
    }
    running_ = false;
}

bool Simulator::running() const {
    return running_;
}

bool Simulator::configure(int addr, const ModuleConfig& cfg) {
    std::lock_guard<std::mutex> lock(mu_);
    if (addr < 0 || addr >= static_cast<int>(modules_.size())) {
        return false;
    }
    // Replaces the settings only. Power state and setpoint stay, and answers already queued keep
    // the delay, length and source they were built with.
    modules_[addr].cfg = cfg;
    return true;
}

ModuleConfig Simulator::config(int addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (addr < 0 || addr >= static_cast<int>(modules_.size())) {
        return ModuleConfig{};
    }
    return modules_[addr].cfg;
}

void Simulator::configure_system(const SystemConfig& cfg) {
    std::lock_guard<std::mutex> lock(mu_);
    sys_ = cfg;
}

SystemConfig Simulator::system_config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sys_;
}

ModuleState Simulator::state(int addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    ModuleState s;
    if (addr < 0 || addr >= static_cast<int>(modules_.size())) {
        return s;
    }
    const Module& m = modules_[addr];
    // The output is computed on demand, not stored, so a changed load resistance shows in the next
    // call without a new command.
    uint32_t mV, mA;
    out_mV_mA(m, &mV, &mA);
    s.on = m.on;
    s.set_voltage = m.set_mV / 1000.0f;
    s.set_current = m.set_mA / 1000.0f;
    s.out_voltage = mV / 1000.0f;
    s.out_current = mA / 1000.0f;
    return s;
}

bool Simulator::force_state(int addr, bool on, float set_voltage, float set_current) {
    // Both values are checked before the lock and before anything is written, so a refused call
    // leaves the module as it was. Zero is accepted.
    if (!milli_ok(set_voltage) || !milli_ok(set_current)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (addr < 0 || addr >= static_cast<int>(modules_.size())) {
        return false;
    }
    Module& m = modules_[addr];
    // Written directly, without consulting refuse_on: a module that refuses power-on commands can
    // still be put on here.
    m.on = on;
    m.set_mV = to_milli(set_voltage);
    m.set_mA = to_milli(set_current);
    return true;
}

void Simulator::set_bus_timing(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    timing_ = on;
}

void Simulator::set_flood(const FloodConfig& cfg) {
    std::lock_guard<std::mutex> lock(mu_);
    flood_ = cfg;
    // The length bounds the fill of the 8-byte data array in tx_loop, so it is cut here, once,
    // under the lock.
    flood_.len = std::min<uint8_t>(flood_.len, 8);
    // A negative rate becomes 0, which means back-to-back. The upper bound keeps the gap at 10 us
    // or more.
    flood_.rate_hz = std::max(0, std::min(flood_.rate_hz, 100000));
    next_flood_ = Clock::now();
    // Wakes the send thread, which may be waiting on a time worked out from the old settings.
    tx_cv_.notify_all();
}

std::vector<Request> Simulator::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void Simulator::clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

bool Simulator::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before waiting and after each wake-up, so frames already recorded
    // count and spurious wake-ups do not. On timeout the result is the predicate's last value. A
    // clear_requests() during the wait restarts the count from zero.
    return req_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

uint64_t Simulator::frames_received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

uint64_t Simulator::answers_sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
}

uint64_t Simulator::write_failures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return write_failures_;
}

void Simulator::set_logger(std::function<void(const std::string&)> logger) {
    // Waits for a logger call in progress, so once this returns the old function is no longer
    // running.
    std::lock_guard<std::mutex> lock(log_mu_);
    logger_ = std::move(logger);
}

void Simulator::log_line(const std::string& line) {
    // The lock is held during the callback, which keeps calls one at a time; a logger that called
    // set_logger() would therefore deadlock. Callers here do not hold mu_, so a logger may use the
    // members that take it.
    std::lock_guard<std::mutex> lock(log_mu_);
    if (logger_) {
        logger_(line);
    }
}

// Caller holds mu_.
void Simulator::out_mV_mA(const Module& m, uint32_t* mV, uint32_t* mA) const {
    *mV = 0;
    *mA = 0;
    // Off reads as zero even though the setpoint is kept, so switching on again restores the
    // earlier values.
    if (!m.on) {
        return;
    }
    *mV = m.set_mV;
    *mA = m.set_mA;
    // The limit is rounded down to whole mA. With 500000 mV and 50 ohm it is 10000 mA, so a
    // setpoint of 20000 mA delivers 10000 and one of 5000 is unchanged. Zero or a negative
    // resistance means no limit.
    if (m.cfg.load_ohm > 0.0) {
        // V / R amperes is mV / R milliamperes.
        double limit = std::floor(double(m.set_mV) / m.cfg.load_ohm);
        if (limit < double(*mA)) {
            *mA = static_cast<uint32_t>(limit);
        }
    }
}

// Receive thread: reads until stop(); the short receive timeout bounds how
// long a stop waits.
void Simulator::rx_loop() {
    // stop_ is looked at once per pass, and a pass lasts about one receive timeout when the bus is
    // quiet.
    while (!stop_) {
        struct can_frame f;
        std::memset(&f, 0, sizeof f);
        ssize_t n = read(fd_, &f, sizeof f);
        if (n == static_cast<ssize_t>(sizeof f)) {
            handle(f, Clock::now());
            continue;
        }
        // A timeout or an interrupted call is normal here and only leads back to the stop_ check,
        // without a log line.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (n < 0) {
            log_line(errno_text("read", errno));
        } else {
            log_line("read: short read of " + std::to_string(n) + " bytes");
        }
        // An interface that went down fails every read at once: do not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRecvTimeoutMs));
    }
}

// Records the frame and queues the answer it calls for. Receive thread only;
// takes mu_.
void Simulator::handle(const struct can_frame& f, Clock::time_point t) {
    Request r;
    r.time = t;
    r.id = f.can_id;
    // Cut to 8 before the copy, which writes into an 8-byte array.
    r.len = std::min<uint8_t>(f.can_dlc, 8);
    std::copy(f.data, f.data + r.len, r.data.begin());
    log_line("rx " + frame_text(r.id, r.len, r.data.data()));

    // Filled in under mu_ but logged after its release, so that the logger never runs with mu_
    // held.
    std::string note;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before any filtering, so frames that get no answer still show in requests() and
        // wake wait_requests().
        requests_.push_back(r);
        ++received_;
        req_cv_.notify_all();
        if (!r.extended() || (r.id & (CAN_RTR_FLAG | CAN_ERR_FLAG))) {
            return;
        }
        const uint8_t dev = r.dev(), cmd = r.cmd(), dst = r.dst(), src = r.src();
        const int n = static_cast<int>(modules_.size());
        // A module address can never equal the system address, because at most 60 modules exist
        // and the system address is 63.
        const bool to_module = dev == DEV_SINGLE && dst < n;
        const bool to_system = dst == SYSTEM_ADDR;
        // Group members, for dev 11 to a group address other than 63.
        std::vector<int> group;
        // An empty group stands for both "not a group request" and "a group without modules"; the
        // cases below leave either one unanswered.
        if (dev == DEV_GROUP && !to_system) {
            for (int i = 0; i < n; ++i) {
                if (modules_[i].cfg.group == dst) {
                    group.push_back(i);
                }
            }
        }
        std::vector<int> all(n);
        for (int i = 0; i < n; ++i) {
            all[i] = i;
        }
        // Starts as zeros, so each case sets only the bytes that carry something and the rest of
        // the answer goes out as 00.
        uint8_t out[8] = {0};

        auto module_answer = [&](int addr, int len) {
            const ModuleConfig& c = modules_[addr].cfg;
            // The answer goes back to the request's source, and its own source is the module. The
            // fault settings come from that module, so one module can misbehave while the others
            // answer normally.
            queue_answer(dev, cmd, static_cast<uint8_t>(addr), src, out, len, c.delay_ms,
                         c.short_len, c.wrong_source, c.silent, t, r.len);
            if (c.silent) {
                note = "-- module " + std::to_string(addr) + " silent";
            }
        };
        auto system_answer = [&](int len) {
            // The request's destination becomes the source, so this serves both 63 and group
            // numbers; faults come from the system settings, not from the members.
            queue_answer(dev, cmd, dst, src, out, len, sys_.delay_ms, sys_.short_len,
                         sys_.wrong_source, sys_.silent, t, r.len);
            if (sys_.silent) {
                note = "-- system silent";
            }
        };
        // Output of a set of modules: highest voltage, summed current.
        auto totals = [&](const std::vector<int>& members, uint32_t* mV, uint32_t* mA) {
            *mV = 0;
            // Summed in 64 bits because 60 modules may each hold a setpoint near the 32-bit limit;
            // the total is then capped instead of wrapping.
            uint64_t sum = 0;
            for (int i : members) {
                uint32_t v, a;
                out_mV_mA(modules_[i], &v, &a);
                *mV = std::max(*mV, v);
                sum += a;
            }
            *mA = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
        };
        auto put_values = [&](uint32_t mV, uint32_t mA, bool as_float) {
            if (as_float) {
                put_float(out, mV / 1000.0f);
                put_float(out + 4, mA / 1000.0f);
            } else {
                put_be32(out, mV);
                put_be32(out + 4, mA);
            }
        };
        auto set_power = [&](const std::vector<int>& members, bool on) {
            for (int i : members) {
                // A refusing module ends up off after either command, and the answers read this
                // state back, so a refusal shows as 0x01.
                modules_[i].on = on && !modules_[i].cfg.refuse_on;
            }
        };
        auto set_point = [&](const std::vector<int>& members, uint32_t mV, uint32_t total_mA,
                             bool share) {
            // Integer division: 10000 mA over 3 modules gives 3333 each, and 1 mA is dropped. The
            // list must not be empty when sharing; the callers pass a non-empty group or all
            // modules, of which a running simulator has at least one.
            uint32_t mA = share ? total_mA / static_cast<uint32_t>(members.size()) : total_mA;
            for (int i : members) {
                modules_[i].set_mV = mV;
                modules_[i].set_mA = mA;
            }
        };

        uint32_t mV = 0, mA = 0;
        switch (cmd) {
            case 1:  // system or group output, floats
                // Tested before the group branch, since a request to 63 leaves the group list
                // empty. A request to a single module matches neither branch and gets no answer.
                if (to_system && (dev == DEV_GROUP || dev == DEV_SINGLE)) {
                    totals(all, &mV, &mA);
                } else if (!group.empty()) {
                    totals(group, &mV, &mA);
                } else {
                    break;
                }
                put_values(mV, mA, true);
                system_answer(8);
                break;
            case 2: {  // module count
                int count;
                if (dev == DEV_SINGLE && to_system) {
                    count = n;
                } else if (!group.empty()) {
                    count = static_cast<int>(group.size());
                } else {
                    break;
                }
                // Replaces the real count for groups as well as for the system. Only the low 8
                // bits are sent.
                if (sys_.count_answer >= 0) {
                    count = sys_.count_answer;
                }
                out[0] = sys_.count_byte0;
                out[1] = sys_.count_byte1;
                out[2] = static_cast<uint8_t>(count);
                system_answer(8);
                break;
            }
            case 3:  // module output, floats
            case 9:  // module output, mV / mA
                if (dev != DEV_SINGLE) {
                    break;
                }
                if (to_module) {
                    out_mV_mA(modules_[dst], &mV, &mA);
                    // The two commands differ only in encoding: floats in V and A for 3, integers
                    // in mV and mA for 9.
                    put_values(mV, mA, cmd == 3);
                    module_answer(dst, 8);
                } else if (to_system) {
                    totals(all, &mV, &mA);
                    put_values(mV, mA, cmd == 3);
                    system_answer(8);
                }
                break;
            case 4:  // status
                if (to_module) {
                    const ModuleConfig& c = modules_[dst].cfg;
                    out[2] = static_cast<uint8_t>(c.group);
                    // Clamped first, then passed through int8_t to get the two's complement byte:
                    // -5 is sent as FB and 200 as 7F (127).
                    out[4] = static_cast<uint8_t>(
                        static_cast<int8_t>(std::max(-128, std::min(127, c.temp))));
                    out[5] = c.walkin ? 0x40 : 0;
                    out[6] = static_cast<uint8_t>((c.comm_error ? 0x80 : 0) |
                                                  (c.over_temp ? 0x10 : 0) | (c.fault ? 0x02 : 0));
                    module_answer(dst, 8);
                }
                break;
            case 26: {  // power on / off
                if (r.len < 1) {
                    break;
                }
                const bool on = r.data[0] == 0x00;
                if (dev == DEV_SINGLE && to_system) {
                    set_power(all, on);  // broadcast: no answer
                } else if (!group.empty()) {
                    set_power(group, on);
                    // Computed after set_power, from the resulting states. One refusing member
                    // makes a power-on answer 0x01, and an off command answers 0x01 too.
                    bool all_on = true;
                    for (int i : group) {
                        all_on = all_on && modules_[i].on;
                    }
                    out[0] = all_on ? 0x00 : 0x01;
                    system_answer(1);
                } else if (to_module) {
                    set_power({dst}, on);
                    out[0] = modules_[dst].on ? 0x00 : 0x01;
                    module_answer(dst, 1);
                }
                break;
            }
            case 28:  // module setpoint
                if (r.len < 8 || dev != DEV_SINGLE) {
                    break;
                }
                if (to_system) {
                    set_point(all, get_be32(&r.data[0]), get_be32(&r.data[4]), false);
                } else if (to_module) {
                    set_point({dst}, get_be32(&r.data[0]), get_be32(&r.data[4]), false);
                    // Echoes the request bytes themselves instead of re-encoding the stored
                    // setpoint.
                    std::copy(r.data.begin(), r.data.end(), out);
                    module_answer(dst, 8);
                }
                break;
            case 27:  // group / system setpoint, total current shared
                if (r.len < 8 || dev != DEV_GROUP) {
                    break;
                }
                if (to_system) {
                    set_point(all, get_be32(&r.data[0]), get_be32(&r.data[4]), true);
                } else if (!group.empty()) {
                    set_point(group, get_be32(&r.data[0]), get_be32(&r.data[4]), true);
                    std::copy(r.data.begin(), r.data.end(), out);
                    system_answer(8);
                }
                break;
            default:
                break;
        }
    }
    if (!note.empty()) {
        log_line(note);
    }
}

// Queues one answer to `dst` from `src`. Caller holds mu_.
void Simulator::queue_answer(uint8_t dev, uint8_t cmd, uint8_t src, uint8_t dst,
                             const uint8_t* data, int len, int delay_ms, int short_len,
                             int wrong_source, bool silent, Clock::time_point rx_time, int rx_len) {
    // Checked first, so a silent source uses no sequence number and leaves nothing in the queue.
    // The command has already taken effect by then.
    if (silent) {
        return;
    }
    if (wrong_source >= 0 && wrong_source <= 255) {
        src = static_cast<uint8_t>(wrong_source);
    }
    // Can only shorten: with short_len 3 an 8-byte answer is cut to 3 bytes, while a 1-byte answer
    // stays at 1. Zero sends a frame without data.
    if (short_len >= 0 && short_len < len) {
        len = short_len;
    }
    Pending p;
    std::memset(&p.frame, 0, sizeof p.frame);
    // Example: device 11, command 26, destination 0xF0 and source 5 give identifier 02DAF005, with
    // the extended flag added on top.
    p.frame.can_id = CAN_EFF_FLAG | ((uint32_t(dev) & 0x0F) << 22) |
                     ((uint32_t(cmd) & 0x3F) << 16) | (uint32_t(dst) << 8) | src;
    p.frame.can_dlc = static_cast<uint8_t>(len);
    std::copy(data, data + len, p.frame.data);
    // Counted from the time the request was read, not from now, so processing time does not add to
    // the delay. A negative delay counts as 0.
    p.due = rx_time + std::chrono::milliseconds(std::max(0, delay_ms));
    if (timing_) {
        p.due += wire_time(rx_len);  // the request's own time on the wire
    }
    // Breaks ties between equal due times, so such answers come off the heap in the order they
    // were queued.
    p.seq = seq_++;
    p.wired = false;
    pending_.push_back(p);
    // std::greater puts the earliest answer at the front. Every push and pop on pending_ must use
    // this same comparison or the heap order is lost.
    std::push_heap(pending_.begin(), pending_.end(), std::greater<Pending>());
    tx_cv_.notify_all();
}

// Send thread: writes queued answers when due, and the flood. Owns the
// writes on fd_ while running.
void Simulator::tx_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        // Caps each wait at 50 ms even when nothing is scheduled.
        Clock::time_point next = now + std::chrono::milliseconds(50);
        struct can_frame f;
        bool send = false, answer = false;
        if (!pending_.empty()) {
            // Only the front entry is looked at per pass. It is taken out because its due time may
            // change below, and a heap entry must not be altered in place.
            std::pop_heap(pending_.begin(), pending_.end(), std::greater<Pending>());
            Pending p = pending_.back();
            pending_.pop_back();
            // With bus timing an answer passes here twice: first it is given its slot on the bus
            // and goes back with a later due time, then it is sent. The wired flag keeps it from
            // being charged twice.
            if (p.due <= now && timing_ && !p.wired) {
                // Ready: it occupies the bus after whatever is on it now.
                p.due = std::max(now, bus_free_) + wire_time(p.frame.can_dlc);
                bus_free_ = p.due;
                p.wired = true;
            }
            if (p.due <= now) {
                f = p.frame;
                send = true;
                answer = true;
            } else {
                next = std::min(next, p.due);
                pending_.push_back(p);
                std::push_heap(pending_.begin(), pending_.end(), std::greater<Pending>());
            }
        }
        // Due answers go first; a flood frame is considered only in a pass that sends none.
        if (!send && flood_.enabled) {
            if (next_flood_ <= now) {
                std::memset(&f, 0, sizeof f);
                f.can_id = flood_.id_word;
                f.can_dlc = flood_.len;
                std::memset(f.data, 0x55, flood_.len);
                const Clock::duration wire = wire_time(flood_.len);
                // At 1000 frames per second the gap is 1 ms. A frame 0.2 ms late leaves the
                // schedule as it was, so the average rate holds; one 10 ms late puts the next
                // frame at now and drops the rest of the backlog.
                const Clock::duration gap =
                    flood_.rate_hz > 0
                        ? Clock::duration(std::chrono::nanoseconds(1000000000LL / flood_.rate_hz))
                        : wire;
                // No catch-up burst after a pause: at most one frame late.
                next_flood_ = std::max(next_flood_, now - gap) + gap;
                if (timing_) {
                    bus_free_ = std::max(now, bus_free_) + wire;
                }
                send = true;
            } else {
                next = std::min(next, next_flood_);
            }
        }
        if (!send) {
            // Releases mu_ while waiting. An early or spurious wake-up does no harm, since the
            // loop works everything out again from the current time.
            tx_cv_.wait_until(lock, next);
            continue;
        }
        // write() may block and the logger may take its time, so neither happens under mu_. The
        // frame is a local copy, so changes to pending_ or flood_ meanwhile do not touch it.
        lock.unlock();
        ssize_t n = write(fd_, &f, sizeof f);
        // Saved at once, before the logging can change errno.
        int err = errno;
        const bool ok = n == static_cast<ssize_t>(sizeof f);
        if (!ok) {
            log_line(n < 0 ? errno_text("write", err)
                           : "write: short write of " + std::to_string(n) + " bytes");
        } else if (answer) {
            log_line("tx " + frame_text(f.can_id, f.can_dlc, f.data));
        }
        lock.lock();
        // Counted only once the lock is held again, since the getters read these counters under
        // mu_. A failed frame is already off the queue, and a flood frame that went out is not
        // counted.
        if (!ok) {
            ++write_failures_;
        } else if (answer) {
            ++answers_;
        }
    }
}

}  // namespace modsim
