// zqn-bench: how close the charger device comes to the bus's own limit.
//
// Everything runs in this one process: the in-process virtual CAN bus, the
// module simulator on "can0" and the device (linked in directly), with the
// host framework stand-in publishing its records. The device's log lines
// (several per module and cycle) go to the file given with --log, /dev/null
// by default; the figures go to the original standard output.
//
//   zqn-bench [--log FILE] [--quick] [--only FIGURES] [--mute]
//       figures 1 to 5 (--only 14: figures 1 and 4; --quick: fewer cycles;
//       --mute: the driver's log streams switched off, for comparison only)
//   zqn-bench [--log FILE] --callgrind-cycles N
//       16 modules, 2 warm-up cycles and N more, for valgrind
//       --tool=callgrind (figure 6, see scripts/bench.sh)
//
// Times come from the bus's record of its traffic (every frame with the time
// it was written) and from the host's publication callback, both on the
// wall clock in microseconds; CPU times from the publishing thread's own CPU
// clock. Each figure is a median or a ratio of one run.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/json.h>

#include "test_access/device_test_access.h"
#include "QXRChargerZQN.h"
#include "alloc_count.h"
#include "bus_math.h"
#include "modsim/modsim.h"
#include "tvx_host.h"
#include "vcan.h"

// The device's private state, for driving single cycles by hand.
using A = QXRChargerZQNTestAccess;
using namespace zqnbench;

// The wall clock's seconds as time() gives them to the whole process (the
// driver's timing line and its charge clock read it): the real clock, or a
// fixed second once freeze_time() was called, so that every cycle formats
// the same time and runs the same instructions.
std::atomic<time_t> g_frozen_time{0};

extern "C" time_t time(time_t* out) {
    time_t t = g_frozen_time.load(std::memory_order_relaxed);
    if (t == 0) {
        struct timespec ts;
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
            return static_cast<time_t>(-1);
        }
        t = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = t;
    }
    return t;
}

namespace {

constexpr int kDataId = 6400;
const char* const kIf = "can0";
constexpr uint32_t kFloodId = CAN_EFF_FLAG | 0x18FF50E5u;

FILE* g_out = stdout;  // the figures; the driver's stdout goes to the log

// Prints a line of the report.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_out, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

void blank() {
    std::fputc('\n', g_out);
}

[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("zqn-bench: ", g_out);
    std::vfprintf(g_out, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_out);
    std::fflush(g_out);
    std::exit(1);
}

int64_t wall_us() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        die("gettimeofday: %s", std::strerror(errno));
    }
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// ---- publications ---------------------------------------------------------

// One record the watched device published, with the publishing thread's
// clocks at that moment.
struct Publication {
    int64_t wall_us;
    int64_t mono_ns;
    int64_t thread_cpu_ns;
    QXRChargerZQN_Data_t rec;
};

constexpr int kMaxPubs = 512;
Publication g_pubs[kMaxPubs];
std::atomic<int> g_pub_count{0};
std::atomic<const TVXVDevice*> g_watch{nullptr};

// Host subscriber: notes every 6400 block of the watched device. Runs on the
// publishing thread with the device lock held; allocates nothing and takes
// no lock. One publishing thread at a time per watched device.
void on_block(TVXVDevice& device, int id, const unsigned char* data, unsigned len, bool) {
    if (&device != g_watch.load() || id != kDataId || len != sizeof(QXRChargerZQN_Data_t)) {
        return;
    }
    const int k = g_pub_count.load(std::memory_order_relaxed);
    if (k >= kMaxPubs) {
        return;
    }
    Publication& p = g_pubs[k];
    struct timeval tv;
    struct timespec mono, cpu;
    if (gettimeofday(&tv, nullptr) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0 ||
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) {
        return;  // counted as a missing publication by the caller
    }
    p.wall_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    p.mono_ns = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    p.thread_cpu_ns = static_cast<int64_t>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    std::memcpy(&p.rec, data, sizeof p.rec);
    g_pub_count.store(k + 1, std::memory_order_release);
}

void watch(const std::shared_ptr<QXRChargerZQN>& d) {
    g_pub_count = 0;
    g_watch = d ? static_cast<const TVXVDevice*>(d.get()) : nullptr;
}

// ---- bus, simulator and device ---------------------------------------------

// Module i answers 400 + i V and 10 + i/4 A (exact in milli-units and as
// floats), 25 degrees, no flags.
float module_volt(int i) {
    return 400.0f + static_cast<float>(i);
}
float module_curr(int i) {
    return 10.0f + static_cast<float>(i) / 4.0f;
}

// True when a published record holds what the modules answered, for modules
// 0..n-1: values as the device computes them from mV and mA, temperature 25
// and no flag set.
bool record_correct(const QXRChargerZQN_Data_t& r, int n) {
    if (r.module_number != static_cast<uint32_t>(n) || r.data_id != kDataId) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const float v =
            static_cast<float>(static_cast<uint32_t>(module_volt(i) * 1000.0f)) / 1000.0f;
        const float c =
            static_cast<float>(static_cast<uint32_t>(module_curr(i) * 1000.0f)) / 1000.0f;
        if (r.module_voltage[i] != v || r.module_current[i] != c || r.module_temp[i] != 25 ||
            r.module_comm_error[i] != 0 || r.module_fault[i] != 0 || r.module_over_temp[i] != 0 ||
            r.module_walkin_enabled[i] != 0) {
            return false;
        }
    }
    return true;
}

// Interface `ifname` on the in-process bus with `n` simulated modules on
// it, all on with their setpoints, answering at the bus's timing or at once.
std::unique_ptr<modsim::Simulator> start_sim(const char* ifname, int n, bool bus_timing) {
    if (vcan::add_interface(ifname) <= 0) {
        die("vcan::add_interface(%s) failed", ifname);
    }
    std::unique_ptr<modsim::Simulator> sim(new modsim::Simulator(ifname, n));
    for (int i = 0; i < n; ++i) {
        if (!sim->force_state(i, true, module_volt(i), module_curr(i))) {
            die("modsim force_state(%d) refused", i);
        }
    }
    sim->set_bus_timing(bus_timing);
    std::string error;
    if (!sim->start(&error)) {
        die("modsim start: %s", error.c_str());
    }
    return sim;
}

// A fresh in-process bus with can0 and `n` simulated modules on it.
std::unique_ptr<modsim::Simulator> start_bus(int n, bool bus_timing) {
    vcan::reset();
    vcan::enable_inprocess();
    return start_sim(kIf, n, bus_timing);
}

// Tears down what start_bus and a device built: the device first (it closes
// its channel), then the queued threshold work, the simulator and the bus.
void stop_all(std::shared_ptr<QXRChargerZQN>& d, std::unique_ptr<modsim::Simulator>& sim) {
    watch(nullptr);
    d.reset();
    if (!tvxhost::drain_threshold_work(std::chrono::seconds(10))) {
        die("threshold work did not drain");
    }
    if (sim) {
        sim->stop();
        sim.reset();
    }
    vcan::reset();
}

// A device as the host holds it (shared_ptr, data id set by the host's Init).
std::shared_ptr<QXRChargerZQN> new_device() {
    std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
    d->Init(std::weak_ptr<TVXController>(), kDataId, Json::Value());
    return d;
}

// A device whose modules count as initialised, without a sampling thread:
// the benchmark drives its cycles.
std::shared_ptr<QXRChargerZQN> ready_device(int n) {
    std::shared_ptr<QXRChargerZQN> d = new_device();
    std::unique_ptr<InfyCANComm> can(new InfyCANComm(kIf));
    if (can->init() != InfyCAN::ERR_SUCCESS) {
        die("InfyCANComm::init on can0 failed");
    }
    A::attach(*d, std::move(can), true, static_cast<uint32_t>(n));
    watch(d);
    return d;
}

// ---- one cycle, measured -----------------------------------------------------

// A stretch of traffic split into exchanges: each request (source 0xF0)
// paired with the next answer (destination 0xF0).
struct Exchanges {
    int count = 0;
    double answer_wait_us = 0;       // sum of request -> its answer on the bus
    double req_to_req_us = 0;        // mean time from a request to the next one
    double turnaround_us = 0;        // mean time from an answer to the next request
    double turnaround_total_us = 0;  // their sum
    BusTime bus;
    int64_t first_req_us = 0;
    bool paired = true;  // every request had its answer
};

Exchanges split_exchanges(const std::vector<vcan::Record>& all, const char* ifname) {
    std::vector<vcan::Record> recs;
    for (const vcan::Record& r : all) {
        if (r.ifname == ifname) {
            recs.push_back(r);
        }
    }
    Exchanges x;
    int64_t open_req = -1;
    int64_t last_req = -1;
    int64_t last_answer = -1;
    int requests = 0;
    double turnaround = 0;
    int turnarounds = 0;
    for (const vcan::Record& r : recs) {
        add_frame(x.bus, r.frame.can_dlc);
        const int64_t t = record_us(r);
        if (id_src(r.frame.can_id) == kMonitor) {
            if (open_req >= 0) {
                x.paired = false;
            }
            if (last_answer >= 0) {
                turnaround += static_cast<double>(t - last_answer);
                ++turnarounds;
                last_answer = -1;
            }
            if (requests == 0) {
                x.first_req_us = t;
            }
            ++requests;
            last_req = t;
            open_req = t;
        } else if (id_dst(r.frame.can_id) == kMonitor && open_req >= 0) {
            x.answer_wait_us += static_cast<double>(t - open_req);
            last_answer = t;
            open_req = -1;
            ++x.count;
        }
    }
    if (open_req >= 0) {
        x.paired = false;
    }
    if (requests > 1) {
        x.req_to_req_us = static_cast<double>(last_req - x.first_req_us) / (requests - 1);
    }
    x.turnaround_total_us = turnaround;
    if (turnarounds > 0) {
        x.turnaround_us = turnaround / turnarounds;
    }
    return x;
}

struct CycleSample {
    double cycle_us;        // first request -> publication
    double answer_wait_us;  // the modules' share: request -> answer, summed
    double driver_us;       // the rest: answer -> next request, last answer -> publication
    double req_to_req_us;
    double turnaround_us;
    BusTime bus;
    int exchanges;
    bool correct;
};

// Runs one polling cycle of `d` on this thread with the bus recording, and
// measures it. Dies when the cycle published nothing.
CycleSample measured_cycle(QXRChargerZQN& d, int n) {
    vcan::clear_recorded();
    vcan::record(true);
    const int before = g_pub_count.load();
    A::cycle(d);
    vcan::record(false);
    if (g_pub_count.load() != before + 1) {
        die("a polling cycle published %d records", g_pub_count.load() - before);
    }
    const Publication& pub = g_pubs[before];
    const std::vector<vcan::Record> recs = vcan::recorded();
    const Exchanges x = split_exchanges(recs, kIf);
    CycleSample s;
    s.cycle_us = static_cast<double>(pub.wall_us - x.first_req_us);
    s.answer_wait_us = x.answer_wait_us;
    s.driver_us = s.cycle_us - s.answer_wait_us;
    s.req_to_req_us = x.req_to_req_us;
    s.turnaround_us = x.turnaround_us;
    s.bus = x.bus;
    s.exchanges = x.count;
    s.correct = x.paired && x.count == 2 * n && record_correct(pub.rec, n);
    return s;
}

// ---- bare ping-pong ------------------------------------------------------------

// A plain raw CAN socket on `ifname` with a 1 s receive timeout.
int open_raw_socket(const char* ifname) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        die("socket(PF_CAN): %s", std::strerror(errno));
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        die("ioctl(SIOCGIFINDEX): %s", std::strerror(errno));
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        die("bind(%s): %s", ifname, std::strerror(errno));
    }
    struct timeval tv = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        die("setsockopt(SO_RCVTIMEO): %s", std::strerror(errno));
    }
    return fd;
}

// The requests of one polling cycle of n modules (command 9, then command 4,
// to each module, no data), each answered before the next goes out; no
// driver logic: one write, then reads until the answer. Returns the
// exchanges as the bus recorded them on `ifname`, the socket's interface.
Exchanges bare_round(int fd, const char* ifname, int n) {
    vcan::clear_recorded();
    vcan::record(true);
    for (const uint8_t cmd : {uint8_t{InfyCAN::CMD_READ_MODULE_VOLT_CURR_FIX},
                              uint8_t{InfyCAN::CMD_READ_MODULE_STATUS}}) {
        for (int i = 0; i < n; ++i) {
            const uint8_t addr = static_cast<uint8_t>(i);
            struct can_frame req;
            std::memset(&req, 0, sizeof req);
            req.can_id =
                CAN_EFF_FLAG | InfyCAN::build_can_id(InfyCAN::DEV_ID_SINGLE, cmd, addr, kMonitor);
            req.can_dlc = 0;
            if (write(fd, &req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
                die("write(request): %s", std::strerror(errno));
            }
            const canid_t want =
                CAN_EFF_FLAG | InfyCAN::build_can_id(InfyCAN::DEV_ID_SINGLE, cmd, kMonitor, addr);
            for (;;) {
                struct can_frame ans;
                const ssize_t r = read(fd, &ans, sizeof ans);
                if (r != static_cast<ssize_t>(sizeof ans)) {
                    die("read(answer): %s", r < 0 ? std::strerror(errno) : "short read");
                }
                if (ans.can_id == want) {
                    break;
                }
            }
        }
    }
    vcan::record(false);
    return split_exchanges(vcan::recorded(), ifname);
}

struct CycleFigures {
    double cycle_us, answer_wait_us, driver_us, req_to_req_us, turnaround_us;
    BusTime bus;
    int exchanges;
    int correct, runs;
    // The bare ping-pong of the same requests, taken between the cycles.
    double bare_req_to_req_us, bare_turnaround_us;
    double bare_share_us;   // the bare loop's answer -> next request, summed
    double exchange_ratio;  // median over the pairs of driver / bare request -> request
};

// The bare ping-pong runs on an interface of its own, "can1", with a
// simulator of its own, so that neither sees the other's frames.
const char* const kBareIf = "can1";

// `runs` polling cycles of a ready device with n modules on can0, each
// followed by a bare round of the same requests on can1, after `warmup`
// pairs that are not counted. Taking them in turns exposes both to the same
// load of the machine.
CycleFigures cycles(int n, bool timing, int warmup, int runs) {
    std::unique_ptr<modsim::Simulator> sim = start_bus(n, timing);
    std::unique_ptr<modsim::Simulator> bare_sim = start_sim(kBareIf, n, timing);
    std::shared_ptr<QXRChargerZQN> d = ready_device(n);
    const int fd = open_raw_socket(kBareIf);
    for (int i = 0; i < warmup; ++i) {
        (void)measured_cycle(*d, n);
        (void)bare_round(fd, kBareIf, n);
    }
    std::vector<double> cyc, wait, drv, r2r, turn, bare_r2r, bare_turn, bare_share, ratio;
    CycleFigures f{};
    for (int i = 0; i < runs; ++i) {
        const CycleSample s = measured_cycle(*d, n);
        const Exchanges x = bare_round(fd, kBareIf, n);
        if (!x.paired || x.count != 2 * n) {
            die("bare ping-pong: %d exchanges, expected %d", x.count, 2 * n);
        }
        cyc.push_back(s.cycle_us);
        wait.push_back(s.answer_wait_us);
        drv.push_back(s.driver_us);
        r2r.push_back(s.req_to_req_us);
        turn.push_back(s.turnaround_us);
        bare_r2r.push_back(x.req_to_req_us);
        bare_turn.push_back(x.turnaround_us);
        bare_share.push_back(x.turnaround_total_us);
        ratio.push_back(s.req_to_req_us / x.req_to_req_us);
        f.bus = s.bus;
        f.exchanges = s.exchanges;
        f.correct += s.correct ? 1 : 0;
    }
    if (close(fd) != 0) {
        die("close(raw socket): %s", std::strerror(errno));
    }
    f.runs = runs;
    f.cycle_us = median(cyc);
    f.answer_wait_us = median(wait);
    f.driver_us = median(drv);
    f.req_to_req_us = median(r2r);
    f.turnaround_us = median(turn);
    f.bare_req_to_req_us = median(bare_r2r);
    f.bare_turnaround_us = median(bare_turn);
    f.bare_share_us = median(bare_share);
    f.exchange_ratio = median(ratio);
    bare_sim->stop();
    stop_all(d, sim);
    return f;
}

// ---- figures ---------------------------------------------------------------------

struct Options {
    bool quick = false;
    bool mute = false;  // log streams switched off, to show what the lines cost
    std::string only;   // figure numbers to run ("" = all), e.g. "14"
    bool wants(char fig) const { return only.empty() || only.find(fig) != std::string::npos; }
};

void figure1_2(const Options& o) {
    const int runs_timed = o.quick ? 3 : 25;
    const int runs_instant = o.quick ? 5 : 60;
    blank();
    say("Figure 1: polling cycle, first request -> publication (median of %d cycles at bus "
        "timing, %d answered at once)",
        runs_timed, runs_instant);
    say("  modules  frames  bus floor  floor worst  cycle     (cycle-floor)/floor  driver-only  "
        "driver/floor  bare loop/floor  instant/floor  correct");
    CycleFigures f16_timed{}, f16_instant{};
    for (const int n : {1, 4, 16}) {
        const CycleFigures t = cycles(n, true, 2, runs_timed);
        const CycleFigures i = cycles(n, false, 3, runs_instant);
        if (n == 16) {
            f16_timed = t;
            f16_instant = i;
        }
        const double floor_us = t.bus.nominal_us;
        say("  %7d  %6d  %6.2f ms  %8.2f ms  %6.2f ms  %19.4f  %8.3f ms  %12.4f  %15.4f  %13.4f  "
            "%d/%d",
            n, t.bus.frames, floor_us / 1000, t.bus.worst_us / 1000, t.cycle_us / 1000,
            (t.cycle_us - floor_us) / floor_us, t.driver_us / 1000, t.driver_us / floor_us,
            t.bare_share_us / floor_us, i.cycle_us / floor_us, t.correct + i.correct,
            t.runs + i.runs);
    }
    say("  bus floor: the frames of the cycle as recorded, 67 + 8*len bits each (worst: with "
        "all stuff bits), 8 us a bit");
    say("  cycle-floor: everything that is not wire time (driver, simulator, scheduling)");
    say("  driver-only: cycle minus the time each request waited for its answer on the bus, "
        "i.e. answer -> next request and last answer -> publication: the driver's own share");
    say("  bare loop: the same hand-offs (answer -> next request) of a bare ping-pong with no "
        "driver logic, taken between the cycles: what waking a blocked reader costs here");
    say("  instant: the whole cycle with the simulator answering at once (all software time)");
    say("  target: driver time / bus time <= 0.02 for 16 modules: driver-only %.4f, "
        "cycle-floor %.4f -> %s",
        f16_timed.driver_us / f16_timed.bus.nominal_us,
        (f16_timed.cycle_us - f16_timed.bus.nominal_us) / f16_timed.bus.nominal_us,
        f16_timed.driver_us / f16_timed.bus.nominal_us <= 0.02 ? "met" : "MISSED");

    blank();
    say("Figure 2: one request-and-answer exchange, request -> next request (16 modules, "
        "32 exchanges a round; each cycle followed by a bare round, medians)");
    say("  simulator          driver      bare ping-pong  added      ratio   answer -> next "
        "request: driver / bare");
    for (const auto& row : {std::make_pair("at bus timing", f16_timed),
                            std::make_pair("answering at once", f16_instant)}) {
        const CycleFigures& f = row.second;
        say("  %-17s  %7.1f us  %7.1f us      %7.1f us  %.3f   %6.1f us / %6.1f us", row.first,
            f.req_to_req_us, f.bare_req_to_req_us, f.req_to_req_us - f.bare_req_to_req_us,
            f.exchange_ratio, f.turnaround_us, f.bare_turnaround_us);
    }
    say("  bare: one write of the request, then reads until its answer, on a bus and simulator "
        "of its own (can1); ratio: median over the pairs; wire floor per exchange %.1f us",
        (frame_bits(0) + frame_bits(8)) * kBitUs);
    say("  target: ratio <= 1.2: at bus timing %s, answering at once %s",
        f16_timed.exchange_ratio <= 1.2 ? "met" : "MISSED",
        f16_instant.exchange_ratio <= 1.2 ? "met" : "MISSED");
}

void figure3(const Options& o) {
    const int n = 16;
    const int runs = o.quick ? 3 : 10;
    std::unique_ptr<modsim::Simulator> sim = start_bus(n, false);
    std::shared_ptr<QXRChargerZQN> d = ready_device(n);
    for (int i = 0; i < 3; ++i) {  // first-use work (time zone, statics) out of the way
        A::cycle(*d);
    }
    const int before = g_pub_count.load();
    alloc_count_clear();
    alloc_count_thread(true);
    for (int i = 0; i < runs; ++i) {
        A::cycle(*d);
    }
    alloc_count_thread(false);
    const bool published = g_pub_count.load() == before + runs;
    bool correct = published;
    for (int k = before; published && k < before + runs; ++k) {
        correct = correct && record_correct(g_pubs[k].rec, n);
    }
    const std::vector<AllocSite> sites = alloc_sites();
    stop_all(d, sim);

    // The driver's own sites split into the polling path and its side of
    // the hand-off (RoundDone packs the threshold work for the host).
    uint64_t polling = 0, handoff_driver = 0, handoff_host = 0, bus = 0, other = 0;
    std::vector<std::string> where;
    for (const AllocSite& s : sites) {
        where.push_back(describe_site(s));
        switch (s.module) {
            case Module::Program:
                (where.back().find("QXRChargerZQN::RoundDone") != std::string::npos ? handoff_driver
                                                                                    : polling) +=
                    s.count;
                break;
            case Module::Host:
                handoff_host += s.count;
                break;
            case Module::Bus:
                bus += s.count;
                break;
            case Module::Other:
                other += s.count;
                break;
        }
    }
    blank();
    say("Figure 3: heap allocations per healthy polling cycle (16 modules, %d cycles counted "
        "on the cycle's thread, records %s)",
        runs, correct ? "correct" : "NOT CORRECT");
    const double r = runs;
    say("  driver's polling path %.1f   hand-off: driver side %.1f, host side %.1f   virtual bus "
        "%.1f   other %.1f",
        polling / r, handoff_driver / r, handoff_host / r, bus / r, other / r);
    for (size_t k = 0; k < sites.size(); ++k) {
        say("  %6.1f  %-12s %s", static_cast<double>(sites[k].count) / r,
            module_name(sites[k].module), where[k].c_str());
    }
    say("  (each allocation is charged to the innermost caller outside the C and C++ runtime; "
        "the host's threshold worker, which runs and frees the handed-off work, is another "
        "thread and not counted)");
    say("  target: none in the driver's own polling path: %s", polling == 0 ? "met" : "MISSED");
}

// Unrelated traffic: 8-byte frames with id kFloodId, back to back at the
// bus's rate (one per 131-bit wire time), from a socket of its own, on a
// thread of its own, until stop is set. Counts its frames and failed writes.
struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
    std::thread thread;

    void start() {
        const int fd = open_raw_socket(kIf);
        thread = std::thread([this, fd] {
            const auto period =
                std::chrono::nanoseconds(static_cast<int64_t>(frame_bits(8) * kBitUs * 1000));
            auto next = std::chrono::steady_clock::now();
            struct can_frame f;
            std::memset(&f, 0, sizeof f);
            f.can_id = kFloodId;
            f.can_dlc = 8;
            std::memset(f.data, 0x55, 8);
            while (!stop.load()) {
                next += period;
                std::this_thread::sleep_until(next);
                if (write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) {
                    sent.fetch_add(1);
                } else {
                    failed.fetch_add(1);
                }
            }
            if (close(fd) != 0) {
                failed.fetch_add(1);
            }
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Figure 4: the device as the host runs it (InitSetting, its own sampling
// thread, 2 s pauses), first on a quiet bus, then with the bus full of
// unrelated frames.
void figure4(const Options& o) {
    const int n = 16;
    const int per_phase = o.quick ? 2 : 5;
    std::unique_ptr<modsim::Simulator> sim = start_bus(n, true);
    std::shared_ptr<QXRChargerZQN> d = new_device();
    watch(d);
    Json::Value settings;
    settings["appSetting"]["addr"] = n;
    if (!d->InitSetting(settings)) {
        die("InitSetting failed");
    }
    auto wait_pubs = [&](int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6 * count + 10);
        while (g_pub_count.load() < count) {
            if (std::chrono::steady_clock::now() > end) {
                die("the sampling thread published %d of %d records", g_pub_count.load(), count);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    struct Phase {
        double cpu_ms = 0, wall_ms = 0, cycle_ms = 0, cpu_per_cycle_ms = 0;
        int cycles = 0, correct = 0;
    };
    // Publications a..b (b > a): CPU and wall time between them, cycle
    // times (first request -> publication) from the simulator's arrival
    // times of the driver's requests.
    auto phase = [&](int a, int b) {
        Phase p;
        const std::vector<modsim::Request> reqs = sim->requests();
        std::vector<double> cyc, cpu;
        for (int k = a + 1; k <= b; ++k) {
            const Publication& prev = g_pubs[k - 1];
            const Publication& cur = g_pubs[k];
            p.cpu_ms += (cur.thread_cpu_ns - prev.thread_cpu_ns) / 1e6;
            p.wall_ms += (cur.mono_ns - prev.mono_ns) / 1e6;
            cpu.push_back((cur.thread_cpu_ns - prev.thread_cpu_ns) / 1e6);
            for (const modsim::Request& r : reqs) {
                const int64_t t =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch())
                        .count();
                if (r.src() == kMonitor && t > prev.mono_ns) {
                    cyc.push_back((cur.mono_ns - t) / 1e6);
                    break;
                }
            }
            ++p.cycles;
            p.correct += record_correct(cur.rec, n) ? 1 : 0;
        }
        p.cycle_ms = median(cyc);
        p.cpu_per_cycle_ms = median(cpu);
        return p;
    };

    // The initialising cycle switched every module off: on again, with
    // their setpoints, before the cycles that count.
    wait_pubs(1);
    for (int i = 0; i < n; ++i) {
        if (!sim->force_state(i, true, module_volt(i), module_curr(i))) {
            die("modsim force_state(%d) refused", i);
        }
    }
    const int q0 = g_pub_count.load() + 1;
    wait_pubs(q0 + 1 + per_phase);
    const Phase quiet = phase(q0, q0 + per_phase);

    Flood flood;
    vcan::clear_recorded();
    vcan::record(true);
    const int64_t flood_from = wall_us();
    flood.start();
    const int f0 = g_pub_count.load() + 1;  // a whole pause and cycle under the flood
    wait_pubs(f0 + 1 + per_phase);
    const int64_t flood_to = wall_us();
    flood.finish();
    vcan::record(false);
    const Phase busy = phase(f0, f0 + per_phase);
    const double flood_hz = flood.sent.load() / ((flood_to - flood_from) / 1e6);
    uint64_t frames = 0;
    double bits = 0;
    for (const vcan::Record& r : vcan::recorded()) {
        ++frames;
        bits += frame_bits(r.frame.can_dlc);
    }
    const double load = bits * kBitUs / static_cast<double>(flood_to - flood_from);
    stop_all(d, sim);

    blank();
    say("Figure 4: the sampling thread's CPU time (device run by its own thread, 16 modules, "
        "simulator at bus timing)");
    say("  bus         cycles  correct  cycle (median)  CPU per cycle  CPU / wall (with the "
        "pauses)  CPU / cycle time");
    for (const auto& row : {std::make_pair("quiet", quiet), std::make_pair("saturated", busy)}) {
        const Phase& p = row.second;
        say("  %-10s  %6d  %3d/%-3d  %11.2f ms  %10.3f ms  %9.3f %%                %8.2f %%",
            row.first, p.cycles, p.correct, p.cycles, p.cycle_ms, p.cpu_per_cycle_ms,
            100.0 * p.cpu_ms / p.wall_ms, 100.0 * p.cpu_per_cycle_ms / p.cycle_ms);
    }
    say("  flood: unrelated 8-byte frames (id %08X), one per 131-bit wire time: %.1f frames/s "
        "sent (125 kbit/s allows %.1f/s, %.1f/s with worst-case stuffing), %llu failed writes; "
        "bus load with the driver's traffic %.1f %% of 125 kbit/s",
        kFloodId & CAN_EFF_MASK, flood_hz, 125000.0 / frame_bits(8), 125000.0 / frame_bits_worst(8),
        static_cast<unsigned long long>(flood.failed.load()), 100.0 * load);
    say("  CPU: the sampling thread's own CPU clock, read at each publication; a cycle's CPU "
        "is the CPU between two publications (the pause costs none)");
    say("  target: under 1 %% of one core with the bus saturated: %.3f %% -> %s; every cycle "
        "complete and correct: %s",
        100.0 * busy.cpu_ms / busy.wall_ms,
        100.0 * busy.cpu_ms / busy.wall_ms < 1.0 ? "met" : "MISSED",
        busy.correct == busy.cycles && quiet.correct == quiet.cycles ? "yes" : "NO");
}

// One WRITE_V_C of 400 V / 30 A in all: its completion time in us, and
// (command_frames) the bus time of everything the bus carried meanwhile.
struct CommandRun {
    int64_t t0_us;  // when the call was made
    double us;
    double lock_wait_us;  // call -> its first setpoint frame
    BusTime all;          // every frame during the call
    BusTime own;          // the command's own frames (command 0x1C)
    bool ok;
};

// Makes the call on this thread and times it; the bus side stays empty.
CommandRun write_v_c(QXRChargerZQN& d) {
    static const char kJson[] = "{\"voltage\": 4000, \"current\": 300}";
    int returned = -1;
    const int64_t t0 = wall_us();
    const int rc =
        d.DeviceIoControl(QXRChargerZQN::WRITE_V_C, kJson, sizeof kJson - 1, nullptr, 0, returned);
    const int64_t t1 = wall_us();
    CommandRun c{};
    c.t0_us = t0;
    c.us = static_cast<double>(t1 - t0);
    c.ok = rc == 0;
    return c;
}

// Fills in the bus side of a command run from the recording, once the
// recording has stopped (stopping it waits for a frame being delivered).
// Every frame from the call on counts: the bus stamps a frame after handing
// it to its receivers, so the last echo may carry a time just after the
// return; nothing else is sent once the command is done.
void command_frames(CommandRun& c) {
    int64_t first_own = -1;
    for (const vcan::Record& r : frames_between(vcan::recorded(), c.t0_us, INT64_MAX)) {
        add_frame(c.all, r.frame.can_dlc);
        if (id_cmd(r.frame.can_id) == InfyCAN::CMD_SET_VOLT_CURR) {
            add_frame(c.own, r.frame.can_dlc);
            if (first_own < 0) {
                first_own = record_us(r);
            }
        }
    }
    c.lock_wait_us = first_own < 0 ? 0 : static_cast<double>(first_own - c.t0_us);
}

void figure5(const Options& o) {
    const int n = 16;
    const int runs = o.quick ? 3 : 9;
    std::unique_ptr<modsim::Simulator> sim = start_bus(n, true);
    std::shared_ptr<QXRChargerZQN> d = ready_device(n);
    A::cycle(*d);  // warm-up

    std::vector<double> idle_us;
    CommandRun idle{};
    int ok = 0;
    for (int i = 0; i < runs; ++i) {
        vcan::clear_recorded();
        vcan::record(true);
        idle = write_v_c(*d);
        vcan::record(false);
        command_frames(idle);
        idle_us.push_back(idle.us);
        ok += idle.ok ? 1 : 0;
    }
    bool applied = true;
    for (int i = 0; i < n; ++i) {
        const modsim::ModuleState s = sim->state(i);
        applied = applied && s.set_voltage == 400.0f && s.set_current == 1.875f;
    }

    std::vector<double> busy_us, busy_floor, busy_wait;
    CommandRun busy{};
    for (int i = 0; i < runs; ++i) {
        vcan::clear_recorded();
        vcan::record(true);
        sim->clear_requests();
        std::thread cycle([&d] { A::cycle(*d); });
        if (!sim->wait_requests(1, std::chrono::seconds(5))) {
            die("the polling cycle sent nothing");
        }
        busy = write_v_c(*d);
        cycle.join();
        vcan::record(false);
        command_frames(busy);
        busy_us.push_back(busy.us);
        busy_floor.push_back(busy.all.nominal_us);
        busy_wait.push_back(busy.lock_wait_us);
        ok += busy.ok ? 1 : 0;
    }
    stop_all(d, sim);

    blank();
    say("Figure 5: WRITE_V_C (400 V, 30 A in all) to 16 modules, call -> return (median of %d, "
        "simulator at bus timing)",
        runs);
    say("  when                     completion  bus floor (worst)       ratio  waited for the "
        "lock");
    say("  idle                     %7.2f ms  %6.2f ms (%6.2f ms)  %.3f  -", median(idle_us) / 1000,
        idle.own.nominal_us / 1000, idle.own.worst_us / 1000,
        median(idle_us) / idle.own.nominal_us);
    say("  during a polling cycle   %7.2f ms  %6.2f ms (%6.2f ms)  %.3f  %.2f ms (rest of the "
        "cycle)",
        median(busy_us) / 1000, median(busy_floor) / 1000, busy.all.worst_us / 1000,
        median(busy_us) / median(busy_floor), median(busy_wait) / 1000);
    say("  floor idle: 16 setpoints and their echoes, 32 frames of 8 bytes; floor during a "
        "cycle: every frame of the rest of the cycle and of the command");
    say("  commands accepted %d/%d, every module holds 400 V / 1.875 A: %s", ok, 2 * runs,
        applied ? "yes" : "NO");
}

// The run for figure 6: callgrind counts the instructions of each
// QXRChargerZQN::do_sample call (scripts/bench.sh passes --toggle-collect
// and --dump-after for it).
void callgrind_run(int cycles_n) {
    const int n = 16;
    // A fixed second (2026-01-01 00:00:00 UTC), so that the count also
    // repeats from run to run in the same time zone.
    g_frozen_time = 1767225600;
    std::unique_ptr<modsim::Simulator> sim = start_bus(n, false);
    std::shared_ptr<QXRChargerZQN> d = ready_device(n);
    int correct = 0;
    for (int i = 0; i < 2 + cycles_n; ++i) {
        const int before = g_pub_count.load();
        A::cycle(*d);
        if (g_pub_count.load() == before + 1 && record_correct(g_pubs[before].rec, n)) {
            ++correct;
        }
    }
    stop_all(d, sim);
    say("callgrind run: %d cycles, %d published correct records", 2 + cycles_n, correct);
}

void machine_line() {
    std::string model = "?";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(colon + 2);
            }
            break;
        }
    }
    struct utsname u;
    if (uname(&u) != 0) {
        die("uname: %s", std::strerror(errno));
    }
    say("machine: %ld CPUs online, %s, %s %s %s", sysconf(_SC_NPROCESSORS_ONLN), model.c_str(),
        u.sysname, u.release, u.machine);
}

// Sends the process's standard output and error (the driver's log lines) to
// `path` and keeps the original standard output for the figures.
void redirect_logs(const char* path) {
    const int keep = dup(1);
    if (keep < 0) {
        die("dup(1): %s", std::strerror(errno));
    }
    g_out = fdopen(keep, "w");
    if (g_out == nullptr) {
        g_out = stdout;
        die("fdopen: %s", std::strerror(errno));
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("open(%s): %s", path, std::strerror(errno));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
        die("dup2(%s): %s", path, std::strerror(errno));
    }
    if (close(fd) != 0) {
        die("close(%s): %s", path, std::strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const char* log = "/dev/null";
    int callgrind_cycles = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--mute") {
            o.mute = true;
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            log = argv[++i];
        } else if (a == "--callgrind-cycles" && i + 1 < argc) {
            callgrind_cycles = std::atoi(argv[++i]);
            if (callgrind_cycles < 1) {
                die("--callgrind-cycles needs a count of 1 or more");
            }
        } else {
            std::fprintf(stderr,
                         "usage: zqn-bench [--log FILE] [--quick] [--only FIGURES] [--mute]\n"
                         "       zqn-bench [--log FILE] --callgrind-cycles N\n");
            return 2;
        }
    }
    redirect_logs(log);
    if (!alloc_count_init()) {
        die("could not tell the program, host and bus libraries apart");
    }
    tvxhost::Subscription sub(on_block);

    if (callgrind_cycles > 0) {
        callgrind_run(callgrind_cycles);
        return 0;
    }
    machine_line();
    if (o.mute) {
        // A stream in a failed state formats and writes nothing.
        std::cout.setstate(std::ios::badbit);
        std::cerr.setstate(std::ios::badbit);
        say("driver log lines: none (std::cout and std::cerr switched off, for comparison)");
    } else {
        say("driver log lines: %s", log);
    }
    if (o.wants('1') || o.wants('2')) {
        figure1_2(o);
    }
    if (o.wants('3')) {
        figure3(o);
    }
    if (o.wants('4')) {
        figure4(o);
    }
    if (o.wants('5')) {
        figure5(o);
    }
    return 0;
}
