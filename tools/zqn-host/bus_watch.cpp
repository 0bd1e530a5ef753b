/*
 * Listens to a CAN interface and turns its frames into answers about what the modules did. A
 * thread sleeps in poll() and opens or reopens the socket; catch_up() drains it and hands each
 * frame to take(), which updates the shared state. The public questions call catch_up() themselves
 * before they read that state, so frames may be taken in on any calling thread. `read_mu_` guards
 * the socket and keeps frames in order, `mu_` guards what was learnt from them, and where both are
 * held `read_mu_` comes first.
 */
#include "bus_watch.h"
#include "thread_name.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>

#include "diagnosis.h"
#include "infy_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zqnhost {

namespace {

// since() can look back no further than this many frames, error frames included.
const size_t kKeptFrames = 512;
// How long the thread lets a burst of frames come before it reads them (at
// 125 kbit/s at most about 50 frames, well within the socket's buffer).
// Every question reads what waits first, so none depends on it.
const int kBatchMs = 50;
// Frames read in one catch_up (a flood is read on at the thread's next turn),
// at most kReadPerCall in one system call.
const int kReadAtOnce = 1024;
const int kReadPerCall = 64;
const unsigned kMonitor = InfyCAN::MONITOR_ADDR;
const unsigned kCmdSetpoint = InfyCAN::CMD_SET_VOLT_CURR;
const unsigned kCmdPower = InfyCAN::CMD_SET_POWER;
const unsigned kCmdCount = InfyCAN::CMD_READ_MODULE_COUNT;
const unsigned kBroadcast = InfyCAN::BROADCAST_ADDR;

// Most significant byte first: 00 00 C3 50 gives 50000. The casts come before the shifts so that a
// high first byte does not reach the sign bit of an int.
uint32_t be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

// A frame that is neither from nor to the monitor leaves both flags false and `module` at 0, so
// callers have to test `request` or `answer` before they trust `module`.
FrameMeaning frame_meaning(uint32_t id) {
    FrameMeaning m;
    const InfyCAN::IdFields f = InfyCAN::id_fields(id);
    const unsigned dst = f.dst_addr, src = f.src_addr;
    m.cmd = f.cmd_id;
    if (src == kMonitor && dst != kMonitor) {
        m.request = true;
        m.module = dst;
    } else if (dst == kMonitor && src != kMonitor) {
        m.answer = true;
        m.module = src;
    }
    return m;
}

// Expects the frames in the order read. With three modules, a request to 0, its echo and a request
// to 1 give took {0}, silent {1} and not_sent {2}. Any answer with the setpoint command counts as
// the echo; its values are not compared.
SetpointOutcome setpoint_outcome(const std::vector<SeenFrame>& frames, unsigned modules) {
    std::vector<int> state(modules, 0);  // 0 no request, 1 request, 2 echoed
    for (const SeenFrame& f : frames) {
        if (f.error_frame) {
            continue;
        }
        const FrameMeaning m = frame_meaning(f.id);
        if (m.cmd != kCmdSetpoint || m.module >= modules) {
            continue;
        }
        if (m.request) {
            // A repeated request starts over, so an echo of an earlier one does not count for it.
            state[m.module] = 1;
        } else if (m.answer && state[m.module] == 1) {
            state[m.module] = 2;
        }
    }
    SetpointOutcome out;
    for (unsigned i = 0; i < modules; ++i) {
        (state[i] == 2 ? out.took : state[i] == 1 ? out.silent : out.not_sent).push_back(i);
    }
    return out;
}

BusWatch::~BusWatch() {
    // The thread uses this object's members, and destroying a joinable std::thread would end the
    // process.
    stop();
}

bool BusWatch::start(const std::string& ifname, std::string& error) {
    // Set before the thread starts and not changed by it, which is why the thread reads it without
    // a lock. start() must not be called while a thread is running.
    ifname_ = ifname;
    if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    // A kernel without CAN, or no interface yet: the thread tries again
    // every second (the device's own diagnosis tells the person why).
    thread_ = std::thread([this] { run(); });
    return true;
}

void BusWatch::stop() {
    if (thread_.joinable()) {
        const char c = 's';
        ssize_t n = ::write(stop_pipe_[1], &c, 1);
        (void)n;
        // Joined before the pipe is closed, since the thread polls its read end. The byte is never
        // read, so every later poll of the pipe also returns at once. A second stop() finds no
        // thread and no descriptors and does nothing.
        thread_.join();
    }
    for (int& fd : stop_pipe_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

// A bound socket, or -1 with the reason in `error` (and errno kept).
int BusWatch::open_socket(std::string& error) {
    int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        error = "socket";
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // One byte less than the field, which was zeroed above, so the name always ends in a null; a
    // longer name is cut.
    std::strncpy(ifr.ifr_name, ifname_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        // close() may change errno, and run() reads it after this returns to tell a missing
        // interface from other failures.
        int e = errno;
        ::close(fd);
        errno = e;
        error = "SIOCGIFINDEX";
        return -1;
    }
    // The controller's error frames as well (no acknowledgement, passive,
    // bus-off); they only arrive, nothing is sent for them.
    can_err_mask_t mask = CAN_ERR_MASK;
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        error = "setsockopt(CAN_RAW_ERR_FILTER)";
        return -1;
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        error = "bind";
        return -1;
    }
    return fd;
}

void BusWatch::run() {
    name_this_thread("zqn-buswatch");
    for (;;) {
        int fd;
        {
            // Other threads may be inside catch_up() on this socket, so it is opened and closed
            // only under this lock.
            std::lock_guard<std::mutex> rl(read_mu_);
            if (fd_ >= 0 && broken_) {
                // Gone (or a socket that cannot be read): made anew next
                // time round, a second later.
                ::close(fd_);
                fd_ = -1;
                broken_ = false;
                fd = -1;
            } else if (fd_ < 0) {
                std::string step;
                fd_ = open_socket(step);
                // Taken at once, before another call can change it.
                const int e = errno;
                std::lock_guard<std::mutex> lock(mu_);
                if (fd_ < 0) {
                    last_error_ = e;
                    // Other failures only record the errno and leave the link state as it was.
                    if (e == ENODEV || e == ENXIO) {
                        link_ = LinkSeen::Gone;
                    }
                } else if (link_ != LinkSeen::Down) {
                    link_ = LinkSeen::Ok;
                }
                fd = fd_;
            } else {
                fd = fd_;
            }
        }
        if (fd < 0) {
            // Serves as a one-second pause between attempts to open the socket, which stop() can
            // cut short.
            struct pollfd p = {stop_pipe_[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                break;
            }
            continue;
        }
        // Polled without `read_mu_`, so questions from other threads are not held up. The
        // descriptor stays valid meanwhile because only this thread closes it.
        struct pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        // After EINTR both revents are 0, so the loop simply goes round again.
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        // Any event goes on to catch_up(), not just readable data: an error on the socket gets its
        // errno from the read there.
        if (fds[1].revents == 0) {
            continue;
        }
        // A burst has begun: let it come, then read it whole.
        struct pollfd p = {stop_pipe_[0], POLLIN, 0};
        if (::poll(&p, 1, kBatchMs) > 0) {
            break;
        }
        catch_up();
    }
    // With fd_ at -1, a later catch_up() reads nothing and the questions answer from what was
    // already seen.
    std::lock_guard<std::mutex> rl(read_mu_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void BusWatch::catch_up() {
    std::lock_guard<std::mutex> rl(read_mu_);
    struct can_frame cf[kReadPerCall];
    struct iovec iov[kReadPerCall];
    struct mmsghdr vec[kReadPerCall];
    // Up to 1024 frames in passes of 64, so at most 16 full passes; this bounds how long a caller
    // is held during a flood.
    for (int done = 0; done < kReadAtOnce && fd_ >= 0 && !broken_;) {
        // Done on each pass, as the kernel writes lengths and flags back into these headers.
        std::memset(vec, 0, sizeof vec);
        for (int i = 0; i < kReadPerCall; ++i) {
            iov[i] = {&cf[i], sizeof cf[i]};
            vec[i].msg_hdr.msg_iov = &iov[i];
            vec[i].msg_hdr.msg_iovlen = 1;
        }
        // Must not block: `read_mu_` is held, and both the thread and every question need it.
        const int n = ::recvmmsg(fd_, vec, kReadPerCall, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) {
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK) {
                return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            last_error_ = e;
            if (e == ENETDOWN) {
                link_ = LinkSeen::Down;  // the socket stays: the link may come up
                return;
            }
            if (e == ENODEV || e == ENXIO) {
                link_ = LinkSeen::Gone;
            }
            // Ends reading for all callers. The descriptor is left to run(), which may be polling
            // it right now.
            broken_ = true;
            return;
        }
        // One time for the whole batch: when it was read, not when each frame arrived. Ages and
        // waits are measured from here.
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            if (vec[i].msg_len != sizeof cf[i]) {
                continue;
            }
            SeenFrame f;
            f.at = now;
            f.error_frame = (cf[i].can_id & CAN_ERR_FLAG) != 0;
            // Drops the flag bits: 0x8207803F becomes 0x0207803F. An error frame keeps its error
            // class bits, which take() tests.
            f.id = cf[i].can_id & (f.error_frame ? CAN_ERR_MASK : CAN_EFF_MASK);
            // Limited to the size of `data`, so the copy below cannot run past it.
            f.len = cf[i].can_dlc > 8 ? 8 : cf[i].can_dlc;
            std::memcpy(f.data, cf[i].data, f.len);
            take(f);
        }
        if (n < kReadPerCall) {
            return;  // nothing more waits
        }
        done += n;
    }
}

// Called with `read_mu_` held, which makes the numbering follow the order of reading. Numbers
// start at 1, so a mark() of 0 means that no frame had come yet.
void BusWatch::take(const SeenFrame& frame) {
    std::lock_guard<std::mutex> lock(mu_);
    SeenFrame f = frame;
    f.seq = ++seq_;
    // Error frames count here too, so they also prolong settle().
    last_frame_at_ = f.at;
    frames_.push_back(f);
    if (frames_.size() > kKeptFrames) {
        frames_.pop_front();
    }
    if (!f.error_frame) {
        link_ = LinkSeen::Ok;
        last_error_ = 0;
        // A frame got across, so bus-off is over. Other trouble keeps its words and fades by age
        // in controller_trouble().
        if (bus_off_) {
            bus_off_ = false;
            trouble_.clear();
        }
    }
    if (f.error_frame) {
        const std::string words = zqntools::error_frame_diagnosis(f.id, f.data, f.len, ifname_);
        // An error frame without words leaves the earlier trouble standing.
        if (!words.empty()) {
            trouble_ = words;
            trouble_at_ = f.at;
            bus_off_ = (f.id & CAN_ERR_BUSOFF) != 0;
        }
        // Comes after the words are stored, so a frame that reports a restart ends with no
        // trouble, whatever else it says.
        if ((f.id & CAN_ERR_RESTARTED) != 0) {
            trouble_.clear();
            bus_off_ = false;
        }
        return;
    }
    const FrameMeaning m = frame_meaning(f.id);
    if (m.request) {
        // Only the newest request is tracked. A broadcast clears the wait, even that of an earlier
        // request to one module.
        pending_ = m.module != kBroadcast;
        pending_module_ = m.module;
        pending_cmd_ = m.cmd;
        pending_at_ = f.at;
        if (m.cmd == kCmdCount && m.module == kBroadcast) {
            ++count_.asked_unanswered;
            count_asked_at_ = f.at;
        }
        // The first data byte is inverted against `power_`: 0x00 is stored as 1 (on), anything
        // else as 0.
        if (m.cmd == kCmdPower && m.module == kBroadcast && f.len >= 1) {
            power_ = f.data[0] == 0x00 ? 1 : 0;
        }
        if (m.cmd == kCmdSetpoint && m.module < 16 && f.len == 8) {
            // Thousandths to whole units: 50000 becomes 50.0. The values are held back here until
            // the module answers.
            req_volts_[m.module] = float(be32(f.data)) / 1000.0f;
            req_amps_[m.module] = float(be32(f.data + 4)) / 1000.0f;
            req_open_[m.module] = true;
        }
    } else if (m.answer) {
        // An answer to some other request leaves the newest one waiting.
        if (pending_ && m.module == pending_module_ && m.cmd == pending_cmd_) {
            pending_ = false;
        }
        // The count is byte 2; a shorter answer is none.
        if (m.cmd == kCmdCount && m.module == kBroadcast && f.len >= 3) {
            ++count_.answers;
            count_.count = f.data[2];
            count_.asked_unanswered = 0;
        }
        if (m.cmd == kCmdSetpoint && m.module < 16 && req_open_[m.module]) {
            req_open_[m.module] = false;
            have_setpoint_[m.module] = true;
            // The published setpoint is the one requested, not the bytes of the echo.
            set_volts_[m.module] = req_volts_[m.module];
            set_amps_[m.module] = req_amps_[m.module];
        }
    }
}

CountSeen BusWatch::module_count() {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    CountSeen c = count_;
    if (c.asked_unanswered > 0) {
        // Worked out in the copy only; the stored field stays 0.
        c.newest_waiting_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - count_asked_at_)
                .count();
    }
    return c;
}

unsigned long BusWatch::mark() {
    // Reads first, so frames already waiting on the socket get numbers up to the mark and are not
    // taken for results of what follows.
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
}

std::vector<SeenFrame> BusWatch::since(unsigned long seq) {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SeenFrame> out;
    for (const SeenFrame& f : frames_) {
        // Strictly greater: since(40) starts at frame 41. If more than 512 frames came after
        // `seq`, the oldest are missing from the result.
        if (f.seq > seq) {
            out.push_back(f);
        }
    }
    return out;
}

void BusWatch::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds most) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        catch_up();
        const auto now = std::chrono::steady_clock::now();
        {
            // Quiet since the call too: the copies of frames just sent may
            // still be on their way to this socket.
            std::lock_guard<std::mutex> lock(mu_);
            // With `quiet` 100 ms and `most` 500 ms, a last frame read 60 ms after the call lets
            // this return at about 160 ms; with no frame at all it returns at about 100 ms.
            if (now - std::max(last_frame_at_, start) >= quiet) {
                return;
            }
        }
        // Tested after the quiet check, so even with a `most` of 0 the socket is read once.
        if (now - start >= most) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LinkSeen BusWatch::link() {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    return link_;
}

int BusWatch::last_error() {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    return last_error_;
}

// On false, `volts` and `amps` are left as the caller had them.
bool BusWatch::setpoint_of(unsigned module, float& volts, float& amps) {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    if (module >= 16 || !have_setpoint_[module]) {
        return false;
    }
    volts = set_volts_[module];
    amps = set_amps_[module];
    return true;
}

int BusWatch::last_power() {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    return power_;
}

std::string BusWatch::controller_trouble(double seconds) {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    const double age =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - trouble_at_).count();
    // With `seconds` 5, an error-passive report 8 s old gives an empty string, while a bus-off of
    // the same age is still told.
    return trouble_.empty() || (age > seconds && !bus_off_) ? std::string() : trouble_;
}

bool BusWatch::waiting_request(unsigned& module, unsigned& cmd, double& seconds) {
    catch_up();
    std::lock_guard<std::mutex> lock(mu_);
    // The outputs are written only when a request waits. An older request may also be unanswered,
    // but it is not reported.
    if (!pending_) {
        return false;
    }
    module = pending_module_;
    cmd = pending_cmd_;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pending_at_).count();
    return true;
}

}  // namespace zqnhost
