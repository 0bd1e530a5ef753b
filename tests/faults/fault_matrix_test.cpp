// The fault matrix: the real plug-in in the host stand-in, the module
// simulator and the in-process virtual bus, one fault per scenario. After
// each, the device must still poll and publish a round per polling cycle,
// and every record it published must be consistent (module_number right,
// flags 0 or 1, slots from module_num up untouched, and a slot reported
// healthy carries its own module's reading, never another's).
//
// Modules i = 0, 1, 2 are driven to 400 + i V and 10 + i A after the
// initialisation (whose power-off broadcast switched them off), so a reading
// in the wrong slot shows.
#include <gtest/gtest.h>

#include <linux/can.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin_rig.h"
#include "driver_lines.h"

namespace {

using rig::milliseconds;
using rig::seconds;

class Faults : public ::testing::Test {
  protected:
    static constexpr uint32_t kModules = 3;

    void TearDown() override {
        dev_.reset();
        EXPECT_TRUE(tvxhost::drain_threshold_work());
        sim_.reset();
        rec_.reset();
        vcan::reset();
    }

    // Bus, simulator with `sim_modules` modules (configured by `before`
    // ahead of the device), a device with "addr" kModules, and its first
    // polling round.
    void start(int sim_modules = static_cast<int>(kModules),
               const std::function<void(modsim::Simulator&)>& before = {}) {
        vcan::reset();
        vcan::enable_inprocess();
        ASSERT_GT(vcan::add_interface("can0"), 0);
        sim_.reset(new modsim::Simulator("can0", sim_modules));
        if (before) {
            before(*sim_);
        }
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        rec_.reset(new rig::Recorder);
        dev_ = rig::new_device(&error);
        ASSERT_TRUE(dev_) << error;
        rec_->keep_all(dev_.get());
        ASSERT_TRUE(dev_->InitSetting(rig::settings_with_addr(kModules)));
        ASSERT_TRUE(rec_->wait_count(dev_.get(), 1, seconds(30))) << "no first round";
        drive_modules();
        // The round in progress may have read the modules before they were
        // driven: start checking values from the round after it.
        ASSERT_TRUE(more_rounds(2));
        (void)rec_->take(dev_.get());
    }

    void drive_modules() {
        for (int i = 0; i < static_cast<int>(kModules); ++i) {
            ASSERT_TRUE(sim_->force_state(i, true, 400.0f + i, 10.0f + i));
        }
    }

    // Waits for `n` more published rounds.
    bool more_rounds(uint64_t n, milliseconds timeout = milliseconds(60000)) {
        const uint64_t c = rec_->count(dev_.get());
        return rec_->wait_count(dev_.get(), c + n, timeout);
    }

    // True once a round published within the next `n` rounds shows every
    // module read without a communication error. Under a fault that only
    // adds traffic every round should be clean; a loaded machine (a
    // sanitizer build among many tests) may still lose one frame to a full
    // receive queue, as a real bus would, so one clean round is asked for.
    bool clean_round_within(uint64_t n) {
        for (uint64_t k = 0; k < n; ++k) {
            if (!more_rounds(1)) {
                return false;
            }
            const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
            bool clean = true;
            for (uint32_t i = 0; i < kModules; ++i) {
                clean = clean && r.module_comm_error[i] == 0;
            }
            if (clean) {
                return true;
            }
        }
        return false;
    }

    // Checks every record published since the last check. With `values`, a
    // slot without a communication error must carry its module's driven
    // reading.
    void check_records(bool values = true,
                       const std::vector<rig::UpperSlots>& upper = {rig::UpperSlots()}) {
        const std::vector<QXRChargerZQN_Data_t> recs = rec_->take(dev_.get());
        EXPECT_FALSE(recs.empty());
        for (size_t k = 0; k < recs.size(); ++k) {
            const QXRChargerZQN_Data_t& r = recs[k];
            EXPECT_EQ(rig::record_problems(r, kModules, upper), "") << "record " << k;
            if (!values) {
                continue;
            }
            for (uint32_t i = 0; i < kModules; ++i) {
                if (r.module_comm_error[i] == 0) {
                    EXPECT_FLOAT_EQ(r.module_voltage[i], 400.0f + i)
                        << "record " << k << " slot " << i;
                    EXPECT_FLOAT_EQ(r.module_current[i], 10.0f + i)
                        << "record " << k << " slot " << i;
                }
            }
        }
        EXPECT_EQ(rec_->bad_length(dev_.get()), 0u);
    }

    // Every polling cycle that reached the bus has published, or is the one
    // running now. With `all_reached`, every round's first request also
    // reached the simulator (no write faults), so rounds and cycles match.
    void check_round_per_cycle(bool all_reached = true) {
        const uint64_t blocks = rec_->count(dev_.get());
        const size_t cycles = rig::polling_cycles_seen(*sim_);
        EXPECT_LE(cycles, blocks + 1) << "a polling cycle did not publish";
        if (all_reached) {
            EXPECT_GE(cycles, blocks) << "a round without a polling cycle";
        }
    }

    // After a fault is gone: two more rounds, the latest all healthy with
    // the driven readings.
    void check_recovered() {
        ASSERT_TRUE(more_rounds(2)) << "rounds stopped after the fault";
        const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
        for (uint32_t i = 0; i < kModules; ++i) {
            EXPECT_EQ(r.module_comm_error[i], 0) << "slot " << i;
            EXPECT_FLOAT_EQ(r.module_voltage[i], 400.0f + i) << "slot " << i;
        }
        check_records();
    }

    void configure(int addr, const std::function<void(modsim::ModuleConfig&)>& f) {
        modsim::ModuleConfig c = sim_->config(addr);
        f(c);
        ASSERT_TRUE(sim_->configure(addr, c));
    }

    std::unique_ptr<modsim::Simulator> sim_;
    std::unique_ptr<rig::Recorder> rec_;
    std::shared_ptr<TVXSPDevice> dev_;
};

TEST_F(Faults, SilentModule) {
    start();
    configure(1, [](modsim::ModuleConfig& c) { c.silent = true; });
    ASSERT_TRUE(more_rounds(3));
    const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
    EXPECT_EQ(r.module_comm_error[1], 1);
    EXPECT_EQ(r.module_voltage[1], 0.0f);
    EXPECT_EQ(r.module_comm_error[0], 0);
    EXPECT_EQ(r.module_comm_error[2], 0);
    check_records();
    check_round_per_cycle();
    configure(1, [](modsim::ModuleConfig& c) { c.silent = false; });
    check_recovered();
    check_round_per_cycle();
}

// The wire dies right after a backlog of late answers arrived, as on the
// kernel's slcan driver when modules power up again: the requests the
// kernel queued while nothing answered are answered all at once, many for
// each module and read, with healthy readings. None of them was sent after
// the request it would answer, so from the second round of the dead wire
// on every module must be in communication error (no record of healthy
// readings while nothing answers).
TEST_F(Faults, BacklogOfLateAnswersThenTheWireDies) {
    start();
    (void)rec_->take(dev_.get());
    // Identifier of module `i`'s answer to command `cmd` (device number 10,
    // to the monitor, 0xF0).
    auto answer_id = [](uint32_t cmd, uint32_t i) {
        return CAN_EFF_FLAG | (0x0Au << 22) | (cmd << 16) | (0xF0u << 8) | i;
    };
    auto put_be = [](uint32_t v, uint8_t* p) {
        for (int b = 0; b < 4; ++b) {
            p[b] = static_cast<uint8_t>(v >> (24 - 8 * b));
        }
    };
    int injected = 0;
    for (int copy = 0; copy < 7; ++copy) {
        for (uint32_t i = 0; i < kModules; ++i) {
            struct can_frame fixed;  // output in mV and mA
            std::memset(&fixed, 0, sizeof fixed);
            fixed.can_id = answer_id(0x09, i);
            fixed.can_dlc = 8;
            put_be((400 + i) * 1000, &fixed.data[0]);
            put_be((10 + i) * 1000, &fixed.data[4]);
            struct can_frame status;  // no alarm, 30 + i degrees
            std::memset(&status, 0, sizeof status);
            status.can_id = answer_id(0x04, i);
            status.can_dlc = 8;
            status.data[4] = static_cast<uint8_t>(30 + i);
            injected += vcan::inject("can0", fixed) ? 1 : 0;
            injected += vcan::inject("can0", status) ? 1 : 0;
        }
    }
    ASSERT_EQ(injected, 42);
    for (uint32_t i = 0; i < kModules; ++i) {
        configure(static_cast<int>(i), [](modsim::ModuleConfig& c) { c.silent = true; });
    }
    ASSERT_TRUE(more_rounds(3));
    const std::vector<QXRChargerZQN_Data_t> dead = rec_->take(dev_.get());
    ASSERT_GE(dead.size(), 3u);
    // The first may be the round the backlog came in.
    for (size_t k = 1; k < dead.size(); ++k) {
        for (uint32_t i = 0; i < kModules; ++i) {
            // Copies: the record is packed, its members not aligned.
            const int comm_error = dead[k].module_comm_error[i];
            const float volts = dead[k].module_voltage[i];
            EXPECT_EQ(comm_error, 1) << "round " << k << " slot " << i;
            EXPECT_EQ(volts, 0.0f) << "round " << k << " slot " << i;
        }
    }
    for (uint32_t i = 0; i < kModules; ++i) {
        configure(static_cast<int>(i), [](modsim::ModuleConfig& c) { c.silent = false; });
    }
    check_recovered();
}

// Answers later than the status wait (300 ms) but within the voltage wait
// (1000 ms), and later than both: the stale answer arrives while the next
// module is being asked and must not land in its slot.
TEST_F(Faults, LateModule) {
    start();
    struct Case {
        int delay_ms;
        bool voltage_ok;
    };
    for (const Case c : {Case{500, true}, Case{1200, false}}) {
        SCOPED_TRACE(c.delay_ms);
        configure(1, [&](modsim::ModuleConfig& m) { m.delay_ms = c.delay_ms; });
        ASSERT_TRUE(more_rounds(3));
        const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
        EXPECT_EQ(r.module_comm_error[1], 1);
        EXPECT_EQ(r.module_voltage[1], c.voltage_ok ? 401.0f : 0.0f);
        EXPECT_EQ(r.module_comm_error[2], 0);
        check_records();
        check_round_per_cycle();
    }
    configure(1, [](modsim::ModuleConfig& m) { m.delay_ms = 0; });
    check_recovered();
}

TEST_F(Faults, AnswersWithTooFewBytes) {
    start();
    for (const int len : {0, 4, 7}) {
        SCOPED_TRACE(len);
        configure(0, [&](modsim::ModuleConfig& m) { m.short_len = len; });
        ASSERT_TRUE(more_rounds(2));
        const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
        EXPECT_EQ(r.module_comm_error[0], 1);
        EXPECT_EQ(r.module_voltage[0], 0.0f);
        EXPECT_EQ(r.module_temp[0], 0);
        EXPECT_EQ(r.module_comm_error[1], 0);
        check_records();
    }
    configure(0, [](modsim::ModuleConfig& m) { m.short_len = -1; });
    check_recovered();
    check_round_per_cycle();
}

// Random frames from another node between the answers: standard and
// extended ids, remote and error frames, any length and bytes. None is
// addressed to the monitor or is a module command, so none may change a
// reading.
TEST_F(Faults, GarbageAndStandardIdFramesBetweenAnswers) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread noise([&] {
        std::mt19937 rng(12345);
        while (!stop) {
            struct can_frame f;
            std::memset(&f, 0, sizeof f);
            const uint32_t kind = rng() % 4;
            if (kind == 0) {
                f.can_id = rng() & CAN_SFF_MASK;  // standard id
            } else if (kind == 1) {
                f.can_id = (rng() & CAN_SFF_MASK) | CAN_RTR_FLAG;
            } else if (kind == 2) {
                f.can_id = CAN_ERR_FLAG | (rng() & CAN_ERR_MASK);
            } else {
                f.can_id = rig::unrelated_extended_id(rng());
            }
            f.can_dlc = static_cast<uint8_t>(rng() % 9);
            for (auto& b : f.data) {
                b = static_cast<uint8_t>(rng());
            }
            if (vcan::inject("can0", f)) {
                ++sent;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    const bool rounds = more_rounds(2);
    const bool clean = clean_round_within(8);
    stop = true;
    noise.join();
    ASSERT_TRUE(rounds);
    EXPECT_TRUE(clean) << "no round without a communication error amid the garbage";
    EXPECT_GT(sent.load(), 100u);
    check_records();
    check_round_per_cycle();
    check_recovered();
}

// The simulator floods the bus back to back with an unrelated extended
// frame, then with a standard-id one.
TEST_F(Faults, FloodOfUnrelatedFrames) {
    start();
    for (const uint32_t id : {CAN_EFF_FLAG | 0x18FF50E5u, 0x123u}) {
        SCOPED_TRACE(id);
        modsim::FloodConfig flood;
        flood.enabled = true;
        flood.id_word = id;
        flood.rate_hz = 0;
        sim_->set_flood(flood);
        ASSERT_TRUE(more_rounds(1));
        EXPECT_TRUE(clean_round_within(8)) << "no round without a communication error in the flood";
        check_records();
    }
    sim_->set_flood(modsim::FloodConfig());
    check_recovered();
    check_round_per_cycle();
}

// Writes on can0 fail with ENOBUFS in bursts (the device's requests and the
// simulator's answers alike). A burst of up to 2 is absorbed by the write
// attempts; longer ones fail single reads, never the round.
TEST_F(Faults, WritesFailingWithEnobufs) {
    start();
    std::atomic<bool> stop{false};
    std::thread faults([&] {
        int burst = 1;
        while (!stop) {
            vcan::fail_next_writes("can0", burst, ENOBUFS);
            burst = burst % 6 + 1;
            std::this_thread::sleep_for(milliseconds(250));
        }
        vcan::fail_next_writes("can0", 0, 0);
    });
    const bool rounds = more_rounds(3);
    stop = true;
    faults.join();
    ASSERT_TRUE(rounds);
    check_records();
    check_round_per_cycle(false);
    check_recovered();
}

// can0 goes down for 3 s and comes back: the rounds go on while it is down
// (every module then reported in error), and the readings return after.
// While down the driver meets what the kernel gives (see the bus suite's
// LinkDownAndUpWhilePolling, run on the kernel's vcan too): every write
// fails with ENETDOWN (errno 100), and reads only time out once the
// socket's one pending ENETDOWN is taken (by the first write, or by a read
// that was waiting when the link went down).
TEST_F(Faults, InterfaceDownAndBackUp) {
    start();
    const uint64_t before = rec_->count(dev_.get());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vcan::set_interface_up("can0", false));
    std::this_thread::sleep_for(milliseconds(2500));
    const bool polled = more_rounds(1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(polled);
    const QXRChargerZQN_Data_t down = rec_->last(dev_.get());
    ASSERT_TRUE(vcan::set_interface_up("can0", true));
    size_t failed = 0;
    for (size_t p = out.find("[SEND] Failed"); p != std::string::npos;
         p = out.find("[SEND] Failed", p + 1)) {
        const std::string line = out.substr(p, out.find('\n', p) - p);
        EXPECT_NE(line.find("errno: 100"), std::string::npos) << line;
        ++failed;
    }
    EXPECT_GT(failed, 0u) << out;
    // A read in progress when the link went down may take the error instead.
    size_t recv_failed = 0;
    for (size_t p = err.find("[RECV] Failed"); p != std::string::npos;
         p = err.find("[RECV] Failed", p + 1)) {
        EXPECT_EQ(err.compare(p, 31, std::string(driverlines::kRecvNetDown) + "\n"), 0)
            << err.substr(p, 80);
        ++recv_failed;
    }
    EXPECT_LE(recv_failed, 1u) << err;
    EXPECT_GE(rec_->count(dev_.get()), before + 1);
    for (uint32_t i = 0; i < kModules; ++i) {
        EXPECT_EQ(down.module_comm_error[i], 1) << "slot " << i;
    }
    check_records();
    check_round_per_cycle(false);
    check_recovered();
}

// can0 disappears (as when a USB adapter is unplugged) and a new can0 comes
// back. The device's socket stays bound to the interface that is gone, so
// it cannot reach the modules again; it must still publish every round,
// truthfully reporting every module in error, and never crash.
TEST_F(Faults, InterfaceRemovedAndAddedAgain) {
    start();
    ASSERT_TRUE(vcan::remove_interface("can0"));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_GT(vcan::add_interface("can0"), 0);
    // The simulator's socket went with the old interface too: a new one.
    sim_.reset(new modsim::Simulator("can0", kModules));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    drive_modules();
    (void)rec_->take(dev_.get());
    ASSERT_TRUE(more_rounds(3));
    const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
    for (uint32_t i = 0; i < kModules; ++i) {
        EXPECT_EQ(r.module_comm_error[i], 1) << "slot " << i << ": no module can be reached";
    }
    check_records();
}

// The system reports 3 modules at initialisation but really holds 5; later
// it reports 5, and module 2 disappears. The device keeps the 3 it accepted:
// slots 3 and 4 are never touched, module_number stays 3.
TEST_F(Faults, ModuleCountChangesAfterInitialisation) {
    start(5, [](modsim::Simulator& s) {
        modsim::SystemConfig sys;
        sys.count_answer = 3;
        s.configure_system(sys);
    });
    sim_->configure_system(modsim::SystemConfig());  // now answers 5
    ASSERT_TRUE(sim_->force_state(3, true, 500.0f, 20.0f));
    ASSERT_TRUE(sim_->force_state(4, true, 500.0f, 20.0f));
    configure(2, [](modsim::ModuleConfig& m) { m.silent = true; });
    ASSERT_TRUE(more_rounds(3));
    const QXRChargerZQN_Data_t r = rec_->last(dev_.get());
    EXPECT_EQ(r.module_number, 3u);
    EXPECT_EQ(r.module_comm_error[2], 1);
    check_records();  // slots 3.. must still be all zero
    for (const modsim::Request& q : sim_->requests()) {
        EXPECT_FALSE(q.extended() && (q.cmd() == 9 || q.cmd() == 4) && q.dst() >= 3 && q.dst() < 60)
            << "a module above the accepted count was polled";
    }
    configure(2, [](modsim::ModuleConfig& m) { m.silent = false; });
    check_recovered();
    check_round_per_cycle();
}

// Host threads issue setpoint and on/off commands, read-backs, cache loads
// and the small queries while the sampling thread polls. Every command
// succeeds (all modules answer), rounds go on, and every record is
// consistent; the cache image marks the slots above the module count, which
// polling must then leave as loaded.
TEST_F(Faults, HostThreadsWhilePolling) {
    start();
    rig::UpperSlots marked;
    {
        const QXRChargerZQN_Data_t last = rec_->last(dev_.get());
        marked.image = last;
        for (int i = kModules; i < QXR_MAX_MODULES; ++i) {
            marked.image.module_temp[i] = static_cast<int8_t>(i);
            marked.image.module_voltage[i] = 1.5f * i;
        }
    }
    const std::string image(reinterpret_cast<const char*>(&marked.image), sizeof marked.image);
    const uint64_t rounds_before = rec_->count(dev_.get());

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> host;
    host.emplace_back([&] {
        const std::string cmd = "{\"voltage\": 4000, \"current\": 300}";
        while (!stop) {
            int n = -1;
            if (dev_->DeviceIoControl(51, cmd.data(), static_cast<int>(cmd.size()), nullptr, 0,
                                      n) != 0 ||
                n != 0) {
                ++bad;
            }
            ++calls;
        }
    });
    host.emplace_back([&] {
        bool on = true;
        while (!stop) {
            const uint8_t v[2] = {static_cast<uint8_t>(on ? 1 : 0), 0};
            int n = -1;
            if (dev_->DeviceIoControl(53, v, 2, nullptr, 0, n) != 0) {
                ++bad;
            }
            on = !on;
            ++calls;
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    host.emplace_back([&] {
        while (!stop) {
            int32_t out = 99;
            int n = -1;
            if (dev_->DeviceIoControl(0, nullptr, 0, &out, 4, n) != 0 || n != 4 ||
                (out != 0 && out != 1)) {
                ++bad;
            }
            ++calls;
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    host.emplace_back([&] {
        while (!stop) {
            if (!dev_->LoadFromCache(image) || dev_->LoadFromCache(image.substr(1)) ||
                dev_->LoadFromCache(nullptr, 303)) {
                ++bad;
            }
            (void)dev_->IsProcessing();
            (void)dev_->IsStalled();
            if (dev_->RefreshStatus()) {
                ++bad;
            }
            ++calls;
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    const bool rounds = more_rounds(3, milliseconds(90000));
    stop = true;
    for (std::thread& t : host) {
        t.join();
    }
    ASSERT_TRUE(rounds);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(calls.load(), 20u);
    EXPECT_GE(rec_->count(dev_.get()), rounds_before + 3);
    // Commands switch modules off and change setpoints: no reading checks.
    check_records(false, {rig::UpperSlots(), marked});
    check_round_per_cycle();
}

// The host drops its device while a polling cycle runs (module 1 is silent,
// so the cycle lasts over a second): the cycle finishes and publishes, then
// the device stops and closes its socket.
TEST_F(Faults, DestroyedDuringACycle) {
    start();
    configure(1, [](modsim::ModuleConfig& m) { m.silent = true; });
    ASSERT_TRUE(more_rounds(1));
    const size_t cycles = rig::polling_cycles_seen(*sim_);
    ASSERT_TRUE(rig::wait_until([&] { return rig::polling_cycles_seen(*sim_) > cycles; },
                                milliseconds(20000)));
    const uint64_t blocks = rec_->count(dev_.get());
    const TVXSPDevice* raw = dev_.get();
    std::weak_ptr<TVXSPDevice> watch = dev_;
    dev_.reset();
    EXPECT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(rec_->count(raw), blocks + 1) << "the running cycle did not finish its round";
    EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u) << "device socket left open";
}

// The host drops its reference while a host thread runs a setpoint command
// (module 1 silent: over a second). The command's thread holds its own
// reference, finishes the command, and the device goes with its release.
TEST_F(Faults, DestroyedDuringACommand) {
    start();
    configure(1, [](modsim::ModuleConfig& m) { m.silent = true; });
    sim_->clear_requests();
    std::weak_ptr<TVXSPDevice> watch = dev_;
    int result = 99;
    std::thread host([&result, mine = dev_]() mutable {
        const std::string cmd = "{\"voltage\": 4000, \"current\": 300}";
        int n = -1;
        result = mine->DeviceIoControl(51, cmd.data(), static_cast<int>(cmd.size()), nullptr, 0, n);
        mine.reset();  // the last owner: the device is destroyed here
    });
    ASSERT_TRUE(rig::wait_until(
        [&] {
            for (const modsim::Request& q : sim_->requests()) {
                if (q.cmd() == 0x1C && q.dst() == 0) {
                    return true;
                }
            }
            return false;
        },
        milliseconds(30000)));
    dev_.reset();
    host.join();
    EXPECT_EQ(result, -1);  // module 1 never acknowledged
    EXPECT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u) << "device socket left open";
}

// The last owner of the device is a round's threshold work, run on the
// host's worker thread after the host dropped the device: the device is
// destroyed on that thread and its sampling thread stops.
TEST_F(Faults, LastOwnerIsAThresholdWork) {
    start();
    std::string error;
    std::shared_ptr<TVXSPDevice> other = rig::new_device(&error);
    ASSERT_TRUE(other) << error;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    other->CheckThresholdWork([&] {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return release; });
    });
    ASSERT_TRUE(more_rounds(1));  // its work is now queued behind the blocker
    std::weak_ptr<TVXSPDevice> watch = dev_;
    const TVXSPDevice* raw = dev_.get();
    dev_.reset();
    EXPECT_FALSE(watch.expired()) << "the queued work should keep the device";
    // Still polling while only the work owns it.
    const uint64_t c = rec_->count(raw);
    EXPECT_TRUE(rec_->wait_count(raw, c + 1, milliseconds(20000)));
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u) << "device socket left open";
    other.reset();
}

}  // namespace
