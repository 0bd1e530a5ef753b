// Soak: several chargers' devices in one host process, polling for minutes
// while faults are injected at random, with every published record checked.
//
//   zqn-soak [--seconds N | --minutes N] [--devices K] [--modules M]
//            [--start-value S]
//
// All devices are made by the real plug-in through the host's loader and all
// open can0 on one in-process virtual bus with one module simulator (the
// device always opens "can0"). Every device has its own socket and receives
// every frame, so an answer to one device's request can also satisfy another
// device waiting for the same module and command. That is how several
// monitors on one real bus behave too, so the soak accepts it and checks
// what must hold whatever the interleaving: every record is consistent
// (module_number, flags 0 or 1, finite readings within the modules' range,
// untouched slots above the count), and every device keeps publishing.
//
// Faults, one at a time, each for 1 to 4 s, chosen by a random generator
// from --start-value: a silent module, a late module, short answers, a wrong
// source address, a flood, ENOBUFS bursts, short writes, can0 down, garbage
// frames, a changed module count, and a device destroyed (during a cycle or
// a pause) and replaced. Meanwhile a host thread sends commands, read-backs
// and cache loads to random devices.
//
// At the end it prints the figures (cycles, faults, rounds, host calls,
// memory) and exits 0, or 1 with the problems found. Peak and resident
// memory are read from /proc/self/status once the devices run and at the
// end; resident memory must not grow beyond a small allowance.
#include <fcntl.h>
#include <linux/can.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_rig.h"

// Where a sanitizer writes its reports; present only in sanitizer builds.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using rig::Clock;
using rig::milliseconds;
using rig::seconds;

struct Options {
    int seconds = 90;
    int devices = 3;
    int modules = 4;
    uint32_t start_value = 20261222;
};

bool parse_int(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

void usage() {
    std::cerr << "usage: zqn-soak [--seconds N | --minutes N] [--devices K] [--modules M] "
                 "[--start-value S]\n"
                 "  --seconds N      run for N seconds (default 90)\n"
                 "  --minutes N      run for N minutes (at least 10 for a real soak)\n"
                 "  --devices K      devices in the host, 1..8 (default 3)\n"
                 "  --modules M      modules on the bus and in each device's settings, 1..16 "
                 "(default 4)\n"
                 "  --start-value S  start value of the fault generator's rng state\n";
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::cerr << "zqn-soak: " << a << " needs a value (or is unknown)\n";
            return false;
        }
        const char* v = argv[++i];
        int n = 0;
        if (a == "--seconds" && parse_int(v, 10, 7 * 24 * 3600, n)) {
            o.seconds = n;
        } else if (a == "--minutes" && parse_int(v, 1, 7 * 24 * 60, n)) {
            o.seconds = n * 60;
        } else if (a == "--devices" && parse_int(v, 1, 8, n)) {
            o.devices = n;
        } else if (a == "--modules" && parse_int(v, 1, 16, n)) {
            o.modules = n;
        } else if (a == "--start-value" && parse_int(v, 0, 2147483647, n)) {
            o.start_value = static_cast<uint32_t>(n);
        } else {
            std::cerr << "zqn-soak: bad argument: " << a << " " << v << "\n";
            return false;
        }
    }
    return true;
}

// VmHWM and VmRSS of this process in kB; false if /proc cannot be read.
bool memory_kb(long& hwm, long& rss) {
    std::ifstream f("/proc/self/status");
    if (!f) {
        return false;
    }
    hwm = rss = -1;
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            hwm = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.compare(0, 6, "VmRSS:") == 0) {
            rss = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return hwm >= 0 && rss >= 0;
}

// The log of the devices and of the protocol layer is of no interest here
// and large: standard output and error go to /dev/null, the report (and
// any sanitizer report) to a copy of the original standard error.
struct Report {
    FILE* out = nullptr;
    bool open() {
        const int fd = dup(STDERR_FILENO);
        if (fd < 0) {
            perror("zqn-soak: dup(stderr)");
            return false;
        }
        // Sanitizer reports must not vanish with standard error.
        if (__sanitizer_set_report_fd != nullptr) {
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        }
        out = fdopen(fd, "w");
        if (out == nullptr) {
            perror("zqn-soak: fdopen");
            close(fd);
            return false;
        }
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd < 0) {
            perror("zqn-soak: open(/dev/null)");
            return false;
        }
        if (dup2(null_fd, STDOUT_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0) {
            perror("zqn-soak: dup2(/dev/null)");
            close(null_fd);
            return false;
        }
        close(null_fd);
        return true;
    }
    void line(const std::string& s) {
        fprintf(out, "%s\n", s.c_str());
        fflush(out);
    }
};

class Soak {
  public:
    Soak(const Options& o, Report& report) : o_(o), report_(report), rng_(o.start_value) {}

    int run();

  private:
    struct Dev {
        std::shared_ptr<TVXSPDevice> d;
        uint64_t seen = 0;  // blocks at the last progress check
        Clock::time_point progress;
    };

    bool add_device();
    void replace_device(size_t k);
    void check_devices(bool final_check);
    void host_loop();
    void inject_fault();
    void problem(const std::string& what);
    void garbage_burst(milliseconds length);

    const Options o_;
    Report& report_;
    std::mt19937 rng_;  // fault choice; main thread only
    std::unique_ptr<modsim::Simulator> sim_;
    rig::Recorder rec_;

    std::mutex devs_m_;  // guards devs_
    std::vector<Dev> devs_;

    std::atomic<bool> stop_{false};
    std::mutex problems_m_;
    std::vector<std::string> problems_;

    uint64_t faults_ = 0;
    uint64_t replaced_ = 0;
    uint64_t rounds_checked_ = 0;
    uint64_t rounds_of_gone_ = 0;
    uint64_t cycles_seen_ = 0;
    std::atomic<uint64_t> host_calls_{0};
    std::atomic<uint64_t> host_refusals_{0};
};

void Soak::problem(const std::string& what) {
    std::lock_guard<std::mutex> l(problems_m_);
    if (problems_.size() < 50) {
        problems_.push_back(what);
    }
}

bool Soak::add_device() {
    std::string error;
    std::shared_ptr<TVXSPDevice> d = rig::new_device(&error);
    if (!d) {
        problem("device creation failed: " + error);
        return false;
    }
    rec_.keep_all(d.get());
    if (!d->InitSetting(rig::settings_with_addr(o_.modules))) {
        problem("InitSetting failed");
        return false;
    }
    Dev dev;
    dev.d = std::move(d);
    dev.progress = Clock::now();
    std::lock_guard<std::mutex> l(devs_m_);
    devs_.push_back(std::move(dev));
    return true;
}

// Drops device k (the host thread may still hold it for a moment, or a
// queued threshold work), waits until it is really gone, and adds a new one.
void Soak::replace_device(size_t k) {
    std::shared_ptr<TVXSPDevice> old;
    {
        std::lock_guard<std::mutex> l(devs_m_);
        if (k >= devs_.size()) {
            return;
        }
        old = std::move(devs_[k].d);
        devs_.erase(devs_.begin() + static_cast<long>(k));
    }
    const TVXVDevice* raw = old.get();
    std::weak_ptr<TVXSPDevice> watch = old;
    for (const QXRChargerZQN_Data_t& r : rec_.take(raw)) {
        const std::string why = rig::record_problems(r, o_.modules, {rig::UpperSlots()});
        if (!why.empty()) {
            problem("record: " + why);
        }
        ++rounds_checked_;
    }
    old.reset();
    if (!rig::wait_until(
            [&] {
                tvxhost::drain_threshold_work(milliseconds(100));
                return watch.expired();
            },
            seconds(60))) {
        problem("a dropped device was not destroyed within 60 s");
        return;
    }
    rounds_of_gone_ += rec_.count(raw);
    rec_.forget(raw);
    ++replaced_;
    add_device();
}

// Checks every record published since the last check, and that every
// device published within the last 45 s (a cycle with every module silent
// and a setpoint command before it stay well below that).
void Soak::check_devices(bool final_check) {
    std::lock_guard<std::mutex> l(devs_m_);
    const auto now = Clock::now();
    for (Dev& dev : devs_) {
        for (const QXRChargerZQN_Data_t& r : rec_.take(dev.d.get())) {
            std::string why = rig::record_problems(r, o_.modules, {rig::UpperSlots()});
            for (int i = 0; i < o_.modules; ++i) {
                if (r.module_voltage[i] < 0.0f || r.module_voltage[i] > 1000.0f ||
                    r.module_current[i] < 0.0f || r.module_current[i] > 200.0f) {
                    std::ostringstream v;
                    v << "slot " << i
                      << " reading out of the modules' range: " << r.module_voltage[i] << " V, "
                      << r.module_current[i] << " A, comm error "
                      << static_cast<int>(r.module_comm_error[i]) << "; ";
                    why += v.str();
                }
            }
            if (!why.empty()) {
                problem("record: " + why);
            }
            ++rounds_checked_;
        }
        if (rec_.bad_length(dev.d.get()) != 0) {
            problem("a block of the wrong length was published");
        }
        const uint64_t c = rec_.count(dev.d.get());
        if (c != dev.seen) {
            dev.seen = c;
            dev.progress = now;
        } else if (now - dev.progress > seconds(45) || (final_check && c == 0)) {
            problem("a device stopped publishing");
            dev.progress = now;
        }
    }
    cycles_seen_ += rig::polling_cycles_seen(*sim_);
    sim_->clear_requests();
}

// Host calls at random: setpoints, on/off, read-backs, cache loads and the
// small queries, to a random device, every 50 to 500 ms.
void Soak::host_loop() {
    std::mt19937 rng(o_.start_value ^ 0x5A5A5A5Au);
    while (!stop_) {
        std::this_thread::sleep_for(milliseconds(50 + rng() % 450));
        std::shared_ptr<TVXSPDevice> d;
        {
            std::lock_guard<std::mutex> l(devs_m_);
            if (devs_.empty()) {
                continue;
            }
            d = devs_[rng() % devs_.size()].d;
        }
        int n = -1;
        switch (rng() % 6) {
            case 0: {
                const std::string cmd = "{\"voltage\": " + std::to_string(2000 + rng() % 6000) +
                                        ", \"current\": " + std::to_string(rng() % 400) + "}";
                const int r =
                    d->DeviceIoControl(51, cmd.data(), static_cast<int>(cmd.size()), nullptr, 0, n);
                if (r != 0 && r != -1) {
                    problem("setpoint command returned " + std::to_string(r));
                }
                host_refusals_ += r != 0;
                break;
            }
            case 1: {
                const uint8_t v[2] = {static_cast<uint8_t>(rng() % 2), 0};
                const int r = d->DeviceIoControl(53, v, 2, nullptr, 0, n);
                if (r != 0 && r != -1) {
                    problem("on/off command returned " + std::to_string(r));
                }
                host_refusals_ += r != 0;
                break;
            }
            case 2: {
                int32_t out = 99;
                if (d->DeviceIoControl(0, nullptr, 0, &out, 4, n) != 0 || n != 4 ||
                    (out != 0 && out != 1 && out != -1)) {
                    problem("read-back broke its contract");
                }
                break;
            }
            case 3: {
                // The latest published image goes back in as a cache load.
                const QXRChargerZQN_Data_t last = rec_.last(d.get());
                if (last.module_number == static_cast<uint32_t>(o_.modules)) {
                    const std::string image(reinterpret_cast<const char*>(&last), sizeof last);
                    if (!d->LoadFromCache(image)) {
                        problem("a 303-byte cache image was refused");
                    }
                }
                if (d->LoadFromCache(nullptr, 303)) {
                    problem("a null cache image was taken");
                }
                break;
            }
            default:
                (void)d->IsProcessing();
                (void)d->IsStalled();
                (void)d->RefreshStatus();
                break;
        }
        ++host_calls_;
    }
}

void Soak::garbage_burst(milliseconds length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        struct can_frame f;
        std::memset(&f, 0, sizeof f);
        // Standard ids, or extended ones nobody acts on: a random frame
        // that happened to be a setpoint command would really change a
        // module's output.
        f.can_id = (rng_() % 2 != 0) ? (rng_() & CAN_SFF_MASK) : rig::unrelated_extended_id(rng_());
        f.can_dlc = static_cast<uint8_t>(rng_() % 9);
        for (auto& b : f.data) {
            b = static_cast<uint8_t>(rng_());
        }
        (void)vcan::inject("can0", f);  // refused while can0 is down
        std::this_thread::sleep_for(milliseconds(3));
    }
}

// One fault, applied for 1 to 4 s, then cleared.
void Soak::inject_fault() {
    const milliseconds length(1000 + rng_() % 3000);
    const int m = static_cast<int>(rng_() % o_.modules);
    ++faults_;
    switch (rng_() % 11) {
        case 0:
        case 1:
        case 2: {
            const int kind = static_cast<int>(rng_() % 4);
            modsim::ModuleConfig c = sim_->config(m);
            const modsim::ModuleConfig saved = c;
            if (kind == 0) {
                c.silent = true;
            } else if (kind == 1) {
                c.delay_ms = 200 + static_cast<int>(rng_() % 1200);
            } else if (kind == 2) {
                c.short_len = static_cast<int>(rng_() % 8);
            } else {
                c.wrong_source = static_cast<int>(rng_() % 256);
            }
            sim_->configure(m, c);
            std::this_thread::sleep_for(length);
            sim_->configure(m, saved);
            break;
        }
        case 3: {
            modsim::FloodConfig f;
            f.enabled = true;
            f.id_word = rng_() % 2 != 0 ? 0x321u : (CAN_EFF_FLAG | 0x18FF50E5u);
            f.rate_hz = rng_() % 2 != 0 ? 0 : 200;
            sim_->set_flood(f);
            std::this_thread::sleep_for(length);
            sim_->set_flood(modsim::FloodConfig());
            break;
        }
        case 4: {
            const auto end = Clock::now() + length;
            while (Clock::now() < end) {
                vcan::fail_next_writes("can0", 1 + static_cast<int>(rng_() % 6), ENOBUFS);
                std::this_thread::sleep_for(milliseconds(200));
            }
            vcan::fail_next_writes("can0", 0, 0);
            break;
        }
        case 5: {
            vcan::short_next_writes("can0", 1 + static_cast<int>(rng_() % 4));
            std::this_thread::sleep_for(length);
            vcan::short_next_writes("can0", 0);
            break;
        }
        case 6:
            vcan::set_interface_up("can0", false);
            std::this_thread::sleep_for(length);
            vcan::set_interface_up("can0", true);
            break;
        case 7:
            garbage_burst(length);
            break;
        case 8: {
            modsim::SystemConfig s;
            s.count_answer = static_cast<int>(rng_() % 20);
            sim_->configure_system(s);
            std::this_thread::sleep_for(length);
            sim_->configure_system(modsim::SystemConfig());
            break;
        }
        default: {
            size_t k;
            {
                std::lock_guard<std::mutex> l(devs_m_);
                k = rng_() % devs_.size();
            }
            replace_device(k);
            break;
        }
    }
}

int Soak::run() {
    vcan::enable_inprocess();
    if (vcan::add_interface("can0") <= 0) {
        report_.line("zqn-soak: vcan::add_interface(can0) failed");
        return 1;
    }
    sim_.reset(new modsim::Simulator("can0", o_.modules));
    std::string error;
    if (!sim_->start(&error)) {
        report_.line("zqn-soak: simulator start failed: " + error);
        return 1;
    }
    for (int i = 0; i < o_.devices; ++i) {
        if (!add_device()) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> l(problems_m_);
        if (!problems_.empty()) {
            report_.line("zqn-soak: " + problems_.front());
            return 1;
        }
    }
    const auto t0 = Clock::now();
    const auto end = t0 + seconds(o_.seconds);
    // Memory once every device polls, after a fifth of the run at most.
    {
        std::lock_guard<std::mutex> l(devs_m_);
        for (Dev& dev : devs_) {
            rec_.wait_count(dev.d.get(), 1, seconds(30));
        }
    }
    std::thread host([this] { host_loop(); });

    long hwm0 = 0, rss0 = 0;
    bool mem0 = false;
    const auto mem_at = t0 + seconds(o_.seconds / 5);
    auto last_check = Clock::now();
    auto last_line = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(300 + rng_() % 1500));
        if (Clock::now() >= end) {
            break;
        }
        inject_fault();
        if (Clock::now() - last_check > seconds(5)) {
            check_devices(false);
            last_check = Clock::now();
        }
        if (!mem0 && Clock::now() >= mem_at) {
            mem0 = memory_kb(hwm0, rss0);
        }
        if (Clock::now() - last_line > seconds(60)) {
            std::ostringstream s;
            s << "zqn-soak: running, "
              << std::chrono::duration_cast<seconds>(Clock::now() - t0).count() << " s, " << faults_
              << " faults, " << rounds_checked_ << " rounds checked";
            report_.line(s.str());
            last_line = Clock::now();
        }
    }
    // Every fault has been cleared: a last stretch of plain polling.
    std::this_thread::sleep_for(seconds(5));
    stop_ = true;
    host.join();
    check_devices(true);

    uint64_t rounds_live = 0;
    {
        std::lock_guard<std::mutex> l(devs_m_);
        for (Dev& dev : devs_) {
            rounds_live += rec_.count(dev.d.get());
        }
    }
    long hwm1 = 0, rss1 = 0;
    const bool mem1 = memory_kb(hwm1, rss1);
    const double secs =
        std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count() / 1000.0;

    {
        std::lock_guard<std::mutex> l(devs_m_);
        devs_.clear();
    }
    if (!tvxhost::drain_threshold_work(seconds(60))) {
        problem("threshold work did not drain at the end");
    }
    sim_->stop();

    std::ostringstream s;
    s << "zqn-soak: " << secs << " s, " << o_.devices << " devices, " << o_.modules
      << " modules, start value " << o_.start_value << "\n"
      << "  polling cycles seen on the bus: " << cycles_seen_ << "\n"
      << "  rounds published: " << (rounds_live + rounds_of_gone_)
      << " (all checked: " << rounds_checked_ << ")\n"
      << "  faults injected: " << faults_ << " (devices replaced: " << replaced_ << ")\n"
      << "  host calls: " << host_calls_.load()
      << " (commands refused or failed: " << host_refusals_.load() << ")\n"
      << "  memory at start: VmHWM " << hwm0 << " kB, VmRSS " << rss0 << " kB\n"
      << "  memory at end:   VmHWM " << hwm1 << " kB, VmRSS " << rss1 << " kB";
    report_.line(s.str());

    if (!mem0 || !mem1) {
        problem("could not read /proc/self/status");
    } else {
        // Allowance: allocator and sanitizer caches settle; a leak per round
        // or per fault would exceed it within minutes.
        const long allowance = 16 * 1024 + rss0 / 10;
        if (rss1 - rss0 > allowance) {
            problem("resident memory grew by " + std::to_string(rss1 - rss0) + " kB");
        }
    }
    if (rounds_checked_ == 0) {
        problem("no round was published");
    }
    std::lock_guard<std::mutex> l(problems_m_);
    for (const std::string& p : problems_) {
        report_.line("zqn-soak: PROBLEM: " + p);
    }
    report_.line(problems_.empty() ? "zqn-soak: PASS" : "zqn-soak: FAIL");
    return problems_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        usage();
        return 2;
    }
    Report report;
    if (!report.open()) {
        return 1;
    }
    Soak soak(o, report);
    return soak.run();
}
