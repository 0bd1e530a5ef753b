// The whole system: the built plug-in loaded by the host library, a device
// created through its provider, four simulated modules on can0, and the host
// driving it with commands while its sampling thread polls.
#include <linux/can.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "QXRChargerZQN_interface.h"
#include "SPModbus.h"
#include "device_fixture.h"
#include "driver_lines.h"

namespace {

using std::chrono::seconds;

// Every record the device published, decoded.
class Records {
  public:
    // The callback runs on whichever thread publishes, so it shares m_ with the test's reads.
    // Blocks from other devices or under other ids are dropped before they can touch ok_.
    explicit Records(const TVXVDevice* device)
        : device_(device),
          sub_([this](TVXVDevice& d, int id, const unsigned char* data, unsigned len, bool flag) {
              if (&d != device_ || id != 6400) {
                  return;
              }
              std::lock_guard<std::mutex> l(m_);
              // ok_ latches: one block of the wrong size, or with the flag set, leaves it false
              // for the rest of the test.
              ok_ = ok_ && len == sizeof(QXRChargerZQN_Data_t) && !flag;
              if (len == sizeof(QXRChargerZQN_Data_t)) {
                  QXRChargerZQN_Data_t r;
                  // Copied only when the size matches, so a short block is never read past its
                  // end. memcpy also avoids assuming that the byte buffer is aligned for the
                  // struct.
                  std::memcpy(&r, data, sizeof r);
                  all_.push_back(r);
              }
          }) {}
    size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return all_.size();
    }
    // Needs at least one record, since back() on an empty vector is undefined; wait for one first.
    // Returns a copy because a later push_back may move the storage.
    QXRChargerZQN_Data_t last() {
        std::lock_guard<std::mutex> l(m_);
        return all_.back();
    }
    // True once a record published after the first `from` satisfies pred.
    template <typename P>
    bool wait_for(size_t from, P pred) {
        // Each check scans every record from `from` on, not just the newest, so a match that a
        // later round has already replaced still counts. The lock is held for one scan at a time,
        // which lets the callback append in between.
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> l(m_);
                for (size_t i = from; i < all_.size(); ++i) {
                    if (pred(all_[i])) {
                        return true;
                    }
                }
                return false;
            },
            seconds(20));
    }
    bool well_formed() {
        std::lock_guard<std::mutex> l(m_);
        return ok_;
    }

  private:
    // Used for comparison and never dereferenced, so the object may outlive the device.
    const TVXVDevice* device_;
    std::mutex m_;
    bool ok_ = true;
    std::vector<QXRChargerZQN_Data_t> all_;
    // Declared last: the callback uses the members above, so they must exist before the
    // subscription starts and outlast it on destruction.
    tvxhost::Subscription sub_;
};

// Every frame on can0 from its start to stop(), in bus order, read by a socket
// of its own (on either bus a frame reaches every other socket on can0).
class Tap {
  public:
    // Any failed step reports a failure and returns before the thread starts; stop() then yields
    // an empty list, and the destructor still closes a socket that was opened.
    Tap() {
        fd_ = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        if (fd_ < 0) {
            ADD_FAILURE() << "tap socket: " << std::strerror(errno);
            return;
        }
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, "can0", IFNAMSIZ - 1);
        struct sockaddr_can addr;
        std::memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        struct timeval tv = {0, 50000};
        if (ioctl(fd_, SIOCGIFINDEX, &ifr) < 0) {
            ADD_FAILURE() << "tap ioctl(SIOCGIFINDEX): " << std::strerror(errno);
            return;
        }
        addr.can_ifindex = ifr.ifr_ifindex;
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
            ADD_FAILURE() << "tap bind: " << std::strerror(errno);
            return;
        }
        // Without the 50 ms limit a read on a quiet bus would block for good, the loop would not
        // look at stop_ again, and join() would hang.
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
            ADD_FAILURE() << "tap setsockopt(SO_RCVTIMEO): " << std::strerror(errno);
            return;
        }
        th_ = std::thread([this] {
            while (!stop_) {
                struct can_frame f;
                // A timeout returns -1 and is skipped like any other incomplete read; the loop
                // then checks stop_ again.
                if (read(fd_, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) {
                    frames_.push_back(f);
                }
            }
        });
    }
    // The reader must be joined before its descriptor is closed, and destroying a std::thread that
    // is still joinable would end the program.
    ~Tap() {
        stop();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Waits for the frames already sent, then stops reading.
    const std::vector<can_frame>& stop() {
        // A second call, such as the destructor's, finds nothing to join and returns the same list
        // without the pause.
        if (th_.joinable()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop_ = true;
            th_.join();
        }
        // frames_ has no lock: the reader thread alone touches it until join(), and after that it
        // no longer changes.
        return frames_;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<can_frame> frames_;
    std::thread th_;
};

// "ID#DATA" of a frame, for failure messages.
std::string frame_text(const can_frame& f) {
    // The longest text is 8 id digits, '#', 16 data digits and the terminator, 26 bytes. The mask
    // strips the flag bits: can_id 0x820903F0 prints as "020903F0#" and its data.
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%08X#", f.can_id & CAN_EFF_MASK);
    for (int i = 0; i < f.can_dlc && i < 8; ++i) {
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%02X", f.data[i]);
    }
    return buf;
}

class DevicePlugin : public DeviceBus {
  protected:
    void SetUp() override {
        DeviceBus::SetUp();
        std::string error;
        lib_ = tvxhost::PluginLibrary::load(ZQN_PLUGIN_PATH, &error);
        // A fatal failure here skips the test body but not TearDown, which is why TearDown accepts
        // a null lib_.
        ASSERT_TRUE(lib_ != nullptr) << error;
    }
    void TearDown() override {
        // Queued work can hold the last reference to a device whose code lives in the plug-in, so
        // it has to finish before the library is unloaded.
        EXPECT_TRUE(tvxhost::drain_threshold_work());
        std::string why;
        EXPECT_TRUE(lib_ == nullptr || lib_->unload(&why)) << why;
        lib_.reset();
        DeviceBus::TearDown();
    }

    // A device from the plug-in, initialised by the host for 4 modules.
    std::shared_ptr<TVXSPDevice> running_device() {
        std::string error;
        std::shared_ptr<TVXSPDevice> d = lib_->create_device(&error);
        EXPECT_TRUE(d != nullptr) << error;
        // ASSERT_* cannot be used in a function that returns a value, so a null device goes back
        // to the caller, which asserts on it.
        if (d == nullptr) {
            return d;
        }
        EXPECT_EQ(d->DeviceType(), "qxrchargerzqn");
        d->Init(std::weak_ptr<TVXController>(), kDataId, Json::Value());
        Json::Value settings;
        settings["appSetting"]["addr"] = "4";
        settings["appSetting"]["param2"] = 300;
        EXPECT_TRUE(d->InitSetting(settings));
        return d;
    }

    static int command(TVXSPDevice& d, int code, const std::string& in) {
        int n = 0;
        return d.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, n);
    }
    static int power(TVXSPDevice& d, bool on) {
        const uint16_t v = on ? 1 : 0;
        int n = 0;
        return d.DeviceIoControl(53, &v, 2, nullptr, 0, n);
    }
    static int32_t outcome(TVXSPDevice& d) {
        // 99 is neither of the results 0 and 1, so a call that leaves the buffer untouched shows
        // up.
        int32_t v = 99;
        int n = 0;
        EXPECT_EQ(d.DeviceIoControl(0, nullptr, 0, &v, 4, n), 0);
        EXPECT_EQ(n, 4);
        return v;
    }

    std::unique_ptr<tvxhost::PluginLibrary> lib_;
};

TEST_P(DevicePlugin, InitialisePollCommandAndChargeEndToEnd) {
    start_bus(4);
    Capture cap;
    std::shared_ptr<TVXSPDevice> d = running_device();
    ASSERT_TRUE(d != nullptr);
    Records rec(d.get());

    ASSERT_TRUE(
        rec.wait_for(0, [](const QXRChargerZQN_Data_t& r) { return r.module_number == 4; }));
    QXRChargerZQN_Data_t first = rec.last();
    EXPECT_EQ(first.data_id, 6400u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(first.module_voltage[i], 0.0f);  // switched off by the initialisation
        EXPECT_EQ(first.module_comm_error[i], 0);
        EXPECT_EQ(first.module_temp[i], 25);
    }

    // The command is in tenths and gives the total current: 4000 is 400.0 V, and 300 is 30.0 A,
    // which four modules share at 7.5 A each.
    EXPECT_EQ(command(*d, 51, "{\"voltage\": 4000, \"current\": 300}"), 0);
    EXPECT_EQ(power(*d, true), 0);
    EXPECT_EQ(outcome(*d), 1);
    ASSERT_TRUE(wait_until([&] { return sim().state(3).on; }));
    for (int i = 0; i < 4; ++i) {
        const modsim::ModuleState s = sim().state(i);
        EXPECT_TRUE(s.on);
        EXPECT_EQ(s.set_voltage, 400.0f);
        EXPECT_EQ(s.set_current, 7.5f);
    }
    // Records from before the switch-on are left out. A round that was already under way may still
    // show mixed values, so the wait goes on until one record has all four modules right.
    size_t mark = rec.size();
    ASSERT_TRUE(rec.wait_for(mark, [](const QXRChargerZQN_Data_t& r) {
        for (int i = 0; i < 4; ++i) {
            if (r.module_voltage[i] != 400.0f || r.module_current[i] != 7.5f ||
                r.module_status[i] != 1) {
                return false;
            }
        }
        return r.module_status[4] == 0;
    }));

    // An hour passes: 7.5 A for an hour and a bit.
    fake_clock_elapse(3600);
    mark = rec.size();
    // 7.5 A for 3600 s is 7.5 Ah. The upper limit leaves 0.5 Ah, or 240 s at this current, for the
    // time the test itself takes.
    ASSERT_TRUE(rec.wait_for(mark, [](const QXRChargerZQN_Data_t& r) {
        return r.module_charge_ah[0] >= 7.5f && r.module_charge_ah[3] >= 7.5f &&
               r.module_charge_ah[0] < 8.0f;
    }));

    EXPECT_EQ(power(*d, false), 0);
    ASSERT_TRUE(wait_until([&] { return !sim().state(0).on; }));
    mark = rec.size();
    ASSERT_TRUE(rec.wait_for(mark, [](const QXRChargerZQN_Data_t& r) {
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            if (r.module_charge_ah[i] != 0.0f || r.module_status[i] != 0) {
                return false;
            }
        }
        return r.module_voltage[0] == 0.0f && r.module_current[0] == 0.0f;
    }));
    EXPECT_TRUE(rec.well_formed());
    // Dropped before the output is checked, because the channel's closing line is among the texts
    // expected there.
    d.reset();
    // A round's threshold work may still hold the device: the channel closes
    // when that last reference goes, on the host's worker.
    EXPECT_TRUE(tvxhost::drain_threshold_work());

    const std::string& out = cap.out();
    EXPECT_TRUE(contains(out, ".................................ZQN:模块初始化完成"));
    EXPECT_TRUE(contains(out, "0x09: 读取模块 3 电压电流成功，Volt: 400V, Curr: 7.5A\n"));
    EXPECT_TRUE(contains(out, "0x1C: 设置模块 3 电压电流（400V, 7.5A）成功\n"));
    EXPECT_TRUE(contains(out, std::string(driverlines::kCanClosed) + "\n"));
}

// Host threads send commands while the sampling thread polls. On the bus,
// every request that expects an answer is answered before the device sends
// its next frame: the exchanges never overlap.
TEST_P(DevicePlugin, CommandsFromSeveralThreadsNeverOverlapAnExchange) {
    start_bus(4);
    Capture cap;
    std::shared_ptr<TVXSPDevice> d = running_device();
    ASSERT_TRUE(d != nullptr);
    Records rec(d.get());
    ASSERT_TRUE(
        rec.wait_for(0, [](const QXRChargerZQN_Data_t& r) { return r.module_number == 4; }));
    Tap tap;

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> host;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value since the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        host.emplace_back([&, t] {
            int round = 0;
            while (!stop) {
                const std::string vc = "{\"voltage\": " + std::to_string(4000 + 10 * t) +
                                       ", \"current\": " + std::to_string(100 + round % 50) + "}";
                if (command(*d, 51, vc) != 0) {
                    ++failures;
                }
                // Threads 0 and 2 start with on and thread 1 with off, so opposite switch commands
                // compete.
                if (power(*d, (round + t) % 2 == 0) != 0) {
                    ++failures;
                }
                int32_t v = 0;
                int n = 0;
                // This result and those of the next calls are ignored: they are here to run
                // alongside the polling and the commands.
                d->DeviceIoControl(7, nullptr, 0, &v, 4, n);
                d->IsProcessing();
                d->IsStalled();
                static_cast<SPModbus&>(*d).process_payload(SPModbus::TAB_REG, 0);
                d->RefreshStatus();
                ++round;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    const size_t mark = rec.size();
    ASSERT_TRUE(wait_until([&] { return rec.size() >= mark + 3; }, seconds(30)));
    stop = true;
    for (std::thread& th : host) {
        th.join();
    }
    const std::vector<can_frame>& traffic = tap.stop();
    d.reset();
    EXPECT_EQ(failures.load(), 0);

    size_t answered = 0;
    for (size_t i = 0; i < traffic.size(); ++i) {
        const uint32_t id = traffic[i].can_id & CAN_EFF_MASK;
        // The id holds the command in bits 16 to 21, the destination in bits 8 to 15 and the
        // source in bits 0 to 7. 0x020903F0 is command 9 from the device (0xF0) to module 3.
        const uint8_t cmd = (id >> 16) & 0x3F, dst = (id >> 8) & 0xFF, src = id & 0xFF;
        if (src != 0xF0 || dst == 63) {
            continue;  // an answer, or a broadcast that awaits none
        }
        // The device's next frame must come after this request's answer.
        bool seen_answer = false;
        for (size_t j = i + 1; j < traffic.size(); ++j) {
            const uint32_t jd = traffic[j].can_id & CAN_EFF_MASK;
            // Another frame from the device before the answer means two exchanges overlapped, so
            // the search ends without one.
            if ((jd & 0xFF) == 0xF0) {
                break;
            }
            // An answer repeats the command with the addresses swapped: 0x020903F0 is answered by
            // 0x0209F003.
            if (((jd >> 16) & 0x3F) == cmd && ((jd >> 8) & 0xFF) == 0xF0 && (jd & 0xFF) == dst) {
                seen_answer = true;
                break;
            }
        }
        EXPECT_TRUE(seen_answer) << "request " << i << ": " << frame_text(traffic[i]);
        // One lost answer can upset the requests after it, so only the first is reported.
        if (!seen_answer) {
            break;
        }
        ++answered;
    }
    // Keeps an empty or tiny capture from passing. Three rounds with two reads for each of 4
    // modules already make 24 requests, before any commands are counted.
    EXPECT_GT(answered, 20u);
}

INSTANTIATE_ON_EACH_BUS(DevicePlugin);

}  // namespace
