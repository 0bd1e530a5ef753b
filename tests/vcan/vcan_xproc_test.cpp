// The virtual CAN bus across processes: zqn-vcand, clients in this process
// and in child processes (vcan_peer), and the monitor zqn-canmon.
#include "vcan/vcan.h"
#include "vcan/vcand_proto.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdlib>
#include <errno.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kWaitMs = 20000;  // generous: sanitizer builds start slowly

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout
    int err = -1;  // its stderr
    std::string out_text, err_text;
};

// Starts `args` with the environment of this process minus ZQN_VCAN_DIR,
// plus ZQN_VCAN_DIR=`bus_dir` unless that is empty; its stdout on
// `stdout_fd` if given (then Child::out is -1).
Child spawn(const std::vector<std::string>& args, const std::string& bus_dir, int stdout_fd = -1) {
    Child c;
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return c;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; p++) {
        if (strncmp(*p, "ZQN_VCAN_DIR=", 13) != 0) {
            env.push_back(*p);
        }
    }
    if (!bus_dir.empty()) {
        env.push_back("ZQN_VCAN_DIR=" + bus_dir);
    }
    std::vector<char*> argv, envp;
    // Under a cross build's emulator the project's programs are started
    // through it (the kernel here cannot run them itself).
    if (const char* emu = getenv("ZQN_EMULATOR"); emu != nullptr && *emu != '\0') {
        argv.push_back(const_cast<char*>(emu));
    }
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (auto& v : env) {
        envp.push_back(const_cast<char*>(v.c_str()));
    }
    envp.push_back(nullptr);
    int r = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    if (stdout_fd >= 0) {
        close(o[0]);
        o[0] = -1;
    }
    c.out = o[0];
    c.err = e[0];
    if (r != 0) {
        ADD_FAILURE() << "posix_spawn " << args[0] << ": " << strerror(r);
        c.pid = -1;
    }
    return c;
}

// Reads `fd` into `text` until it holds `want` (true) or until EOF or the
// deadline (false).
bool wait_for(int fd, std::string* text, const std::string& want, int ms = kWaitMs) {
    double end = now_ms() + ms;
    while (text->find(want) == std::string::npos) {
        int left = int(end - now_ms());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text->append(buf, size_t(n));
    }
    return true;
}

// Waits for the child to end and collects the rest of its output. Returns its
// exit status, or -1 (after killing it) if it did not end in time or died of
// a signal.
int finish(Child& c, int ms = kWaitMs) {
    if (c.pid < 0) {
        return -1;
    }
    double end = now_ms() + ms;
    int status = 0;
    pid_t r;
    while ((r = waitpid(c.pid, &status, WNOHANG)) == 0 && now_ms() < end) {
        usleep(5000);
    }
    if (r == 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
        status = -1;
    }
    c.pid = -1;
    if (c.out >= 0) {
        wait_for(c.out, &c.out_text, std::string(1, '\0'), 200);  // drain to EOF
        close(c.out);
    }
    wait_for(c.err, &c.err_text, std::string(1, '\0'), 200);
    close(c.err);
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// A candump log line without its "(seconds.micros) " time stamp.
std::string untimed(const std::string& line) {
    size_t p = line.find(") ");
    EXPECT_TRUE(line.size() > 20 && line[0] == '(' && p == 18) << line;
    return p == std::string::npos ? line : line.substr(p + 2);
}

// A bus directory with a daemon serving can0 and can1, torn down at the end.
class CrossProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vcan-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        top_ = tmpl;
        bus_ = top_ + "/bus";
        daemon_ = spawn({ZQN_VCAND, "--dir", bus_, "can0", "can1"}, "");
        ASSERT_TRUE(wait_for(daemon_.out, &daemon_.out_text, "zqn-vcand: ready\n"))
            << daemon_.out_text << daemon_.err_text;
    }
    void TearDown() override {
        unsetenv("ZQN_VCAN_DIR");
        if (daemon_.pid > 0) {
            kill(daemon_.pid, SIGKILL);
            finish(daemon_);
        }
        std::string cmd = "rm -rf '" + top_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Stops the daemon as a user would. Returns its exit status.
    int stop_daemon() {
        kill(daemon_.pid, SIGTERM);
        return finish(daemon_);
    }
    // Starts a daemon again on the same directory (can0 and can1).
    void restart_daemon() {
        daemon_ = spawn({ZQN_VCAND, "--dir", bus_, "can0", "can1"}, "");
        ASSERT_TRUE(wait_for(daemon_.out, &daemon_.out_text, "zqn-vcand: ready\n"))
            << daemon_.out_text << daemon_.err_text;
    }
    std::string top_, bus_;
    Child daemon_;
};

TEST_F(CrossProcess, PeersExchangeFramesAndTheMonitorSeesExactlyThem) {
    const int kPings = 5;
    std::string log = top_ + "/can0.log";
    Child mon =
        spawn({ZQN_CANMON, "-i", "can0", "-f", std::to_string(2 * kPings), "-o", log}, bus_);
    ASSERT_TRUE(wait_for(mon.err, &mon.err_text, "listening on can0\n")) << mon.err_text;
    Child echo = spawn({VCAN_PEER, "echo", "can0", std::to_string(kPings)}, bus_);
    ASSERT_TRUE(wait_for(echo.out, &echo.out_text, "bound\n")) << echo.err_text;
    // A frame on the other interface, bound by index alone, reaches nobody here.
    Child other = spawn({VCAN_PEER, "send", "2", "0x555"}, bus_);
    ASSERT_EQ(finish(other), 0) << other.err_text;
    Child ping = spawn({VCAN_PEER, "ping", "can0", std::to_string(kPings)}, bus_);
    EXPECT_EQ(finish(ping), 0) << ping.err_text;
    EXPECT_EQ(finish(echo), 0) << echo.err_text;
    ASSERT_EQ(finish(mon), 0) << mon.err_text;

    std::vector<std::string> want;
    for (int k = 0; k < kPings; k++) {
        char buf[64];
        snprintf(buf, sizeof buf, "can0 %08X#%02X", 0x100 + 2 * k, k);
        want.push_back(buf);
        snprintf(buf, sizeof buf, "can0 %08X#%02X", 0x100 + 2 * k + 1, k);
        want.push_back(buf);
    }
    std::ifstream in(log);
    std::stringstream file;
    file << in.rdbuf();
    std::vector<std::string> got;
    for (const auto& l : lines_of(file.str())) {
        got.push_back(untimed(l));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(mon.out_text, file.str());  // the same lines on its stdout

    EXPECT_EQ(stop_daemon(), 0) << daemon_.err_text;
    EXPECT_NE(daemon_.out_text.find("zqn-vcand: stopped"), std::string::npos);
    DIR* d = opendir(bus_.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent* e = readdir(d)) {
        entries += e->d_name[0] != '.';
    }
    closedir(d);
    // Only the next index stays, for a daemon started again.
    EXPECT_EQ(entries, 1) << "sockets left in " << bus_;
    EXPECT_EQ(access((bus_ + "/next-ifindex").c_str(), F_OK), 0) << strerror(errno);
}

// Clients in this process, on the daemon's bus: the same errors as on a
// kernel's CAN socket.
TEST_F(CrossProcess, ClientsBehaveAsKernelCanSockets) {
    ASSERT_EQ(setenv("ZQN_VCAN_DIR", bus_.c_str(), 1), 0);
    int a = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    int b = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(a, 0) << strerror(errno);
    ASSERT_GE(b, 0) << strerror(errno);
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_EFF_FLAG | 0x1234;
    errno = 0;
    EXPECT_EQ(write(a, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO);

    // Names that are no interface, or no safe file name in the directory.
    struct ifreq ifr;
    for (const char* name : {"can7", "../bus/can0", ".", "..", "can0/x"}) {
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        errno = 0;
        EXPECT_EQ(ioctl(a, SIOCGIFINDEX, &ifr), -1) << name;
        EXPECT_EQ(errno, ENODEV) << name;
    }
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "can1");
    ASSERT_EQ(ioctl(a, SIOCGIFINDEX, &ifr), 0) << strerror(errno);
    EXPECT_EQ(ifr.ifr_ifindex, 2);
    strcpy(ifr.ifr_name, "can0");
    ASSERT_EQ(ioctl(a, SIOCGIFINDEX, &ifr), 0) << strerror(errno);
    EXPECT_EQ(ifr.ifr_ifindex, 1);

    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = 9;
    errno = 0;
    EXPECT_EQ(bind(a, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ENODEV);
    // A receive timeout set before bind stays in force after it.
    struct timeval tv = {0, 100000};
    ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    addr.can_ifindex = 1;
    ASSERT_EQ(bind(a, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
        << strerror(errno);
    ASSERT_EQ(bind(b, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
        << strerror(errno);
    double t0 = now_ms();
    errno = 0;
    EXPECT_EQ(read(b, &f, sizeof f), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(now_ms() - t0, 90.0);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(b, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_RAW);

    errno = 0;
    EXPECT_EQ(write(a, &f, sizeof f - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // A burst: the writer never blocks (a full queue toward the daemon is
    // ENOBUFS, as on a kernel socket); what arrives, arrives in order.
    const int kFrames = 20000;
    int sent = 0, nobufs = 0;
    for (int k = 0; k < kFrames; k++) {
        memset(&f, 0, sizeof f);
        f.can_id = CAN_EFF_FLAG | uint32_t(k);
        if (write(a, &f, sizeof f) == ssize_t(sizeof f)) {
            sent++;
        } else {
            ASSERT_EQ(errno, ENOBUFS) << "frame " << k;
            nobufs++;
        }
    }
    int got = 0;
    uint32_t last = 0;
    while (read(b, &f, sizeof f) == ssize_t(sizeof f)) {
        uint32_t id = f.can_id & CAN_EFF_MASK;
        if (got > 0) {
            ASSERT_GT(id, last);
        }
        last = id;
        got++;
    }
    EXPECT_GT(got, 0);
    EXPECT_LE(got, sent);
    printf("burst of %d: %d written, %d ENOBUFS, %d received\n", kFrames, sent, nobufs, got);
    // The sender hears nothing of its own.
    struct pollfd p = {a, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);

    // The daemon goes away: the interface is gone for its clients.
    ASSERT_EQ(stop_daemon(), 0) << daemon_.err_text;
    errno = 0;
    EXPECT_EQ(read(b, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENODEV);
    memset(&f, 0, sizeof f);
    errno = 0;
    EXPECT_EQ(write(a, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
}

// A plain connection to the daemon's socket, as any program of the user can
// make; -1 on failure.
int connect_raw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// A socket's binding and options change only for its own process: another
// client of the same user that names tokens (the setup request's handle on
// a socket) at random or in order takes over nothing.
TEST_F(CrossProcess, NoClientCanSetUpAnotherProcesssSocket) {
    ASSERT_EQ(setenv("ZQN_VCAN_DIR", bus_.c_str(), 1), 0);
    auto open_bound = [] {
        int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        struct sockaddr_can addr;
        memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        addr.can_ifindex = 1;
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        struct timeval tv = {2, 0};
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        return fd;
    };
    int tx = open_bound(), rx = open_bound();
    // Rebind every socket it can name to can1 with a filter list that takes
    // nothing: tokens 1 to 2000 and a few large ones.
    namespace proto = vcan::proto;
    std::vector<uint64_t> tokens;
    for (uint64_t t = 1; t <= 2000; t++) {
        tokens.push_back(t);
    }
    for (uint64_t t : {uint64_t(1) << 32, ~uint64_t(0), uint64_t(0x7a76636e)}) {
        tokens.push_back(t);
    }
    int taken = 0, answers = 0;
    int fd = connect_raw(bus_ + "/vcand.sock");
    ASSERT_GE(fd, 0) << strerror(errno);
    for (uint64_t t : tokens) {
        proto::CtlMsg msg = proto::ctl_msg(proto::OP_SETUP);
        msg.token = t;
        proto::SetupBody body;
        memset(&body, 0, sizeof body);
        body.bound = 1;
        body.ifindex = 2;
        body.loopback = 1;
        unsigned char buf[sizeof msg + sizeof body];
        memcpy(buf, &msg, sizeof msg);
        memcpy(buf + sizeof msg, &body, sizeof body);
        ASSERT_EQ(send(fd, buf, sizeof buf, MSG_NOSIGNAL), ssize_t(sizeof buf)) << strerror(errno);
        proto::CtlMsg ans;
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        ASSERT_EQ(recv(fd, &ans, sizeof ans, 0), ssize_t(sizeof ans));
        answers++;
        taken += ans.op == proto::OP_ACK;
    }
    close(fd);
    EXPECT_EQ(answers, int(tokens.size()));
    EXPECT_EQ(taken, 0) << "setups accepted for sockets of another process";
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_EFF_FLAG | 0x4711;
    ASSERT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
    memset(&f, 0, sizeof f);
    EXPECT_EQ(read(rx, &f, sizeof f), ssize_t(sizeof f)) << "the receiver was taken over";
    EXPECT_EQ(f.can_id, CAN_EFF_FLAG | 0x4711);
    close(tx);
    close(rx);
}

// Out of descriptors, with connections waiting: the daemon refuses them
// (their clients read ENODEV, as with no daemon), says so once instead of
// once per turn of its loop, does not spin, and serves again once clients
// have gone.
TEST_F(CrossProcess, OutOfDescriptorsTheDaemonRefusesWithoutSpinning) {
    ASSERT_EQ(stop_daemon(), 0) << daemon_.err_text;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 24;  // its own few, then a dozen clients or so
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << strerror(errno);
    daemon_ = spawn({ZQN_VCAND, "--dir", bus_, "can0"}, "");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0) << strerror(errno);
    ASSERT_TRUE(wait_for(daemon_.out, &daemon_.out_text, "zqn-vcand: ready\n")) << daemon_.err_text;
    std::vector<int> conns;
    for (int k = 0; k < 60; k++) {
        int fd = connect_raw(bus_ + "/vcand.sock");
        if (fd >= 0) {
            conns.push_back(fd);
        }
    }
    EXPECT_GE(conns.size(), 30u);
    auto cpu_ticks = [&] {
        std::ifstream in("/proc/" + std::to_string(daemon_.pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string v;
        long ticks = 0;
        for (int k = 3; k <= 15 && fields >> v; k++) {
            if (k >= 14) {
                ticks += std::stol(v);  // utime, stime
            }
        }
        return ticks;
    };
    // Its stderr is read meanwhile, as a terminal or a log would take it (a
    // full pipe would stop a spinning loop and hide it).
    const std::string never(1, '\x01');
    wait_for(daemon_.err, &daemon_.err_text, never, 200);
    long t0 = cpu_ticks();
    wait_for(daemon_.err, &daemon_.err_text, never, 1500);
    long used = cpu_ticks() - t0;
    // A spinning loop uses all of the 1.5 s (150 ticks at 100 Hz).
    EXPECT_LT(used, 40) << "CPU ticks in 1.5 s while out of descriptors";
    int refused = 0;
    for (int fd : conns) {
        char c;
        struct pollfd p = {fd, POLLIN, 0};
        refused += poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        close(fd);
    }
    EXPECT_GT(refused, 0) << "no waiting connection was refused";
    Child send = spawn({VCAN_PEER, "send", "can0", "1"}, bus_);
    EXPECT_EQ(finish(send), 0) << send.err_text;
    EXPECT_EQ(stop_daemon(), 0);
    int lines = 0;
    for (const auto& l : lines_of(daemon_.err_text)) {
        lines += l.find("accept4") != std::string::npos;
    }
    EXPECT_EQ(lines, 1) << daemon_.err_text.substr(0, 2000);
    printf(
        "out of descriptors: %zu connections, %d refused, %ld CPU ticks in 1.5 s, %d log lines\n",
        conns.size(), refused, used, lines);
}

// A bus folder another user owns, or others can write to, lets them replace
// the daemon's sockets: the daemon and its clients refuse it and say what to
// do.
TEST_F(CrossProcess, ABusFolderOthersCanWriteIsRefused) {
    std::string shared = top_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp
    std::string foreign = top_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    bool can_chown = chown(foreign.c_str(), geteuid() + 1, getegid()) == 0;
    struct {
        std::string dir;
        const char* why;
    } dirs[] = {
        {shared, "is writable by other users (mode 1777)"},
        {foreign, "not by this user"},
    };
    for (const auto& d : dirs) {
        if (d.dir == foreign && !can_chown) {
            printf("skipped: a folder of another user (chown needs root)\n");
            continue;
        }
        Child daemon = spawn({ZQN_VCAND, "--dir", d.dir, "can0"}, "");
        EXPECT_EQ(finish(daemon), 1) << d.dir;
        EXPECT_NE(daemon.err_text.find(d.why), std::string::npos) << daemon.err_text;
        EXPECT_NE(daemon.err_text.find("mkdir -m 0700"), std::string::npos) << daemon.err_text;
        EXPECT_EQ(access((d.dir + "/vcand.sock").c_str(), F_OK), -1) << "served " << d.dir;
        // A client: its socket is refused, and the library says why.
        Child probe = spawn({VCAN_PEER, "probe"}, d.dir);
        ASSERT_EQ(finish(probe), 0) << probe.err_text;
        EXPECT_EQ(probe.out_text, std::string(strerror(EACCES)) + "\n") << d.dir;
        EXPECT_NE(probe.err_text.find(d.why), std::string::npos) << probe.err_text;
        Child mon = spawn({ZQN_CANMON, "-d", d.dir}, "");
        EXPECT_EQ(finish(mon), 1) << d.dir;
        EXPECT_NE(mon.err_text.find(d.why), std::string::npos) << mon.err_text;
    }
}

// What the documents tell a person to type puts the bus in a private folder,
// never straight into the shared /tmp (where another user may own the name
// first). The by-hand block makes one.
TEST(BusDocs, ExamplesUseAPrivateFolder) {
    int checked = 0;
    bool by_hand = false;
    for (const char* doc : {"README.md", "vcan/README.md", "docs/testing.md", "modsim/README.md",
                            "tools/README.md"}) {
        std::ifstream in(std::string(ZQN_SOURCE_DIR) + "/" + doc);
        ASSERT_TRUE(in.good()) << doc;
        int n = 0;
        bool in_block = false;
        for (std::string line; std::getline(in, line);) {
            n++;
            if (line.rfind("## ", 0) == 0) {
                in_block = line == "## Running it by hand";
            }
            if (in_block && line.find("mktemp -d") != std::string::npos) {
                by_hand = true;
            }
            for (const char* opt : {"-d /tmp", "--dir /tmp", "ZQN_VCAN_DIR=/tmp"}) {
                EXPECT_EQ(line.find(opt), std::string::npos) << doc << ":" << n << ": " << line;
            }
            checked += line.find("zqn-vcand") != std::string::npos ||
                       line.find("ZQN_VCAN_DIR=") != std::string::npos;
        }
    }
    EXPECT_TRUE(by_hand) << "README.md's block makes no private folder";
    EXPECT_GT(checked, 5);
}

// The daemon stopped (cleanly, or killed outright) and started again is, to
// its clients, an adapter unplugged and plugged in again: a socket bound to
// its interface reads ENODEV once and then nothing, writes fail with ENXIO,
// the name is unknown while it is away, and it comes back under a new
// index (so a watch for a new index, as on a kernel, sees it).
TEST_F(CrossProcess, ARestartedDaemonLooksLikeAReplug) {
    ASSERT_EQ(setenv("ZQN_VCAN_DIR", bus_.c_str(), 1), 0);
    auto open_bound = [](int ifindex) {
        int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        struct sockaddr_can addr;
        memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifindex;
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        struct timeval tv = {0, 200000};
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        return fd;
    };
    // The bus's index of can0 as a new CAN socket sees it (if_nametoindex
    // would fall back to a kernel interface of that name), 0 for none.
    auto can0_index = [] {
        int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "can0");
        unsigned idx = ioctl(fd, SIOCGIFINDEX, &ifr) == 0 ? unsigned(ifr.ifr_ifindex) : 0;
        close(fd);
        return idx;
    };
    std::vector<unsigned> seen = {can0_index()};
    ASSERT_EQ(seen[0], 1u);
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
        int rx = open_bound(int(seen.back()));
        struct can_frame f;
        memset(&f, 0, sizeof f);
        kill(daemon_.pid, sig);
        finish(daemon_);
        EXPECT_EQ(can0_index(), 0u);
        errno = 0;
        EXPECT_EQ(read(rx, &f, sizeof f), -1);
        EXPECT_EQ(errno, ENODEV);
        double t0 = now_ms();
        errno = 0;
        EXPECT_EQ(read(rx, &f, sizeof f), -1);  // then it waits, as unbound
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_GE(now_ms() - t0, 150.0);
        errno = 0;
        EXPECT_EQ(write(rx, &f, sizeof f), -1);
        EXPECT_EQ(errno, ENXIO);

        restart_daemon();
        unsigned idx = can0_index();
        EXPECT_GT(idx, seen.back()) << "the same index again";
        EXPECT_EQ(if_nametoindex("can0"), idx);
        seen.push_back(idx);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "can0");
        ASSERT_EQ(ioctl(rx, SIOCGIFINDEX, &ifr), 0) << strerror(errno);
        EXPECT_EQ(unsigned(ifr.ifr_ifindex), idx);
        int tx = open_bound(int(idx)), fresh = open_bound(int(idx));
        f.can_id = CAN_EFF_FLAG | 0x99;
        ASSERT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
        EXPECT_EQ(read(fresh, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
        errno = 0;
        EXPECT_EQ(read(rx, &f, sizeof f), -1);  // the old socket stays off it
        EXPECT_EQ(errno, EAGAIN);
        close(rx);
        close(tx);
        close(fresh);
    }
}

// zqn-canmon lives through what happens to an interface in service: down
// and up, removed and added (a re-plug: a new index), the daemon killed and
// started again, and stopped and started again. It says so once each, with
// the gap, and records every frame sent while the interface was there.
TEST_F(CrossProcess, TheMonitorRecordsThroughDownUpReplugAndRestarts) {
    std::string log = top_ + "/mon.log";
    Child mon = spawn({ZQN_CANMON, "-i", "can0", "-o", log}, bus_);
    ASSERT_TRUE(wait_for(mon.err, &mon.err_text, "listening on can0\n")) << mon.err_text;
    int id = 0;
    auto send = [&] {
        Child p = spawn({VCAN_PEER, "send", "can0", std::to_string(++id)}, bus_);
        EXPECT_EQ(finish(p), 0) << p.err_text;
    };
    auto link = [&](const char* action) {
        Child c = spawn({ZQN_VCAND, "--dir", bus_, "--link", "can0", action}, "");
        EXPECT_EQ(finish(c), 0) << c.err_text;
    };
    // Waits for a note that is not there yet.
    auto expect_note = [&](const std::string& text) {
        std::string fresh;
        bool seen = wait_for(mon.err, &fresh, text);
        mon.err_text += fresh;
        EXPECT_TRUE(seen) << "no '" << text << "' in\n" << mon.err_text;
    };
    send();
    link("down");
    expect_note("can0 down at ");
    link("up");
    send();
    expect_note("can0 up again: frames after a gap of ");
    link("remove");
    expect_note("can0 gone at ");
    link("add");
    expect_note("can0 back at ");
    send();
    for (int sig : {SIGKILL, SIGTERM}) {
        kill(daemon_.pid, sig);
        finish(daemon_);
        expect_note("can0 gone at ");
        restart_daemon();
        expect_note("can0 back at ");
        send();
    }
    usleep(300000);
    kill(mon.pid, SIGINT);
    ASSERT_EQ(finish(mon), 0) << mon.err_text;
    std::vector<std::string> got;
    for (const auto& l : lines_of(mon.out_text)) {
        got.push_back(untimed(l));
    }
    std::vector<std::string> want;
    for (int k = 1; k <= id; k++) {
        char buf[32];
        snprintf(buf, sizeof buf, "can0 %08X#", k);
        want.push_back(buf);
    }
    EXPECT_EQ(got, want) << mon.err_text;
    std::ifstream in(log);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), mon.out_text);  // stdout is no terminal here: both
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t p = mon.err_text.find(text); p != std::string::npos;
             p = mon.err_text.find(text, p + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count(" down at "), 1) << mon.err_text;
    EXPECT_EQ(count(" gone at "), 3) << mon.err_text;
    EXPECT_EQ(count(" back at "), 3) << mon.err_text;
    printf("%s", mon.err_text.c_str());
}

// zqn-canmon -o FILE on a terminal: the frames go to the file only (on the
// terminal they would scroll through the live view of zqn-host run there).
// Started before the bus, it waits for it and says so.
TEST_F(CrossProcess, TheMonitorWaitsForTheBusAndKeepsATerminalClear) {
    ASSERT_EQ(stop_daemon(), 0);
    std::string later = top_ + "/later";
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    std::string log = top_ + "/mon.log";
    Child mon = spawn({ZQN_CANMON, "-d", later, "-o", log, "-f", "2"}, "", slave);
    close(slave);
    ASSERT_TRUE(wait_for(mon.err, &mon.err_text, "waiting for the bus in " + later))
        << mon.err_text;
    usleep(300000);
    bus_ = later;
    restart_daemon();
    ASSERT_TRUE(wait_for(mon.err, &mon.err_text, "listening on can0\n")) << mon.err_text;
    for (const char* id : {"1", "2"}) {
        Child p = spawn({VCAN_PEER, "send", "can0", id}, bus_);
        EXPECT_EQ(finish(p), 0) << p.err_text;
    }
    EXPECT_EQ(finish(mon), 0) << mon.err_text;
    std::string tty;
    wait_for(master, &tty, std::string(1, '\0'), 300);
    close(master);
    EXPECT_EQ(tty, "") << "frames on the terminal";
    std::ifstream in(log);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(lines_of(file.str()).size(), 2u) << file.str();
}

TEST_F(CrossProcess, WithoutABusDirectoryTheKernelIsUsed) {
    const std::string kernel = vcan::kernel_has_can() ? "created" : strerror(EAFNOSUPPORT);
    std::string file = top_ + "/not-a-dir";
    std::ofstream(file) << "x";
    for (const std::string& dir : {std::string(), file, top_ + "/missing"}) {
        Child probe = spawn({VCAN_PEER, "probe"}, dir);
        ASSERT_EQ(finish(probe), 0) << probe.err_text;
        EXPECT_EQ(probe.out_text, kernel + "\n") << "ZQN_VCAN_DIR=" << dir;
    }
}

TEST_F(CrossProcess, ProgramsRefuseBadArgumentsAndASecondDaemon) {
    struct {
        std::vector<std::string> args;
        int status;
        const char* text;  // in stdout or stderr
    } cases[] = {
        {{ZQN_VCAND, "--help"}, 0, "usage: zqn-vcand"},
        {{ZQN_VCAND, "can0"}, 2, "--dir DIR is required"},
        {{ZQN_VCAND, "--dir", top_ + "/b2", "../x"}, 2, "bad interface name '../x'"},
        {{ZQN_VCAND, "--dir", top_ + "/b2", "--bogus"}, 2, "unknown option '--bogus'"},
        {{ZQN_VCAND, "--dir", bus_, "can0"}, 1, "served by another daemon"},
        {{ZQN_CANMON, "--help"}, 0, "usage: zqn-canmon"},
        {{ZQN_CANMON, "-f", "0"}, 2, "-f/--frames needs a positive count"},
        {{ZQN_CANMON, "-x"}, 2, "unknown option"},
        {{ZQN_CANMON, "-i", "can9"}, 1, "no interface can9 on the virtual bus of"},
    };
    for (const auto& c : cases) {
        Child p = spawn(c.args, bus_);
        EXPECT_EQ(finish(p), c.status) << c.args[1];
        EXPECT_NE((p.out_text + p.err_text).find(c.text), std::string::npos)
            << c.args[1] << ": " << p.out_text << p.err_text;
    }
    // The monitor, waiting for frames, stops cleanly on SIGINT.
    Child mon = spawn({ZQN_CANMON}, bus_);
    ASSERT_TRUE(wait_for(mon.err, &mon.err_text, "listening on can0\n")) << mon.err_text;
    kill(mon.pid, SIGINT);
    EXPECT_EQ(finish(mon), 0) << mon.err_text;
    EXPECT_EQ(mon.out_text, "");

    // A daemon killed outright leaves its sockets; the next one takes over.
    kill(daemon_.pid, SIGKILL);
    finish(daemon_);
    daemon_ = spawn({ZQN_VCAND, "--dir", bus_}, "");
    ASSERT_TRUE(wait_for(daemon_.out, &daemon_.out_text, "zqn-vcand: ready\n")) << daemon_.err_text;
    Child send = spawn({VCAN_PEER, "send", "can0", "1"}, bus_);
    EXPECT_EQ(finish(send), 0) << send.err_text;
}

// zqn-vcand --link, as a test driving programs in other processes uses it:
// down and up with the kernel's errors (see VcanTest.LinkDownAndUpWhilePolling),
// remove (sockets unbound, ENODEV once, writes ENXIO, DIR/can0 gone) and add
// (a new index, DIR/can0 back; old sockets stay off it).
TEST_F(CrossProcess, LinkControlsActOnEveryClient) {
    ASSERT_EQ(setenv("ZQN_VCAN_DIR", bus_.c_str(), 1), 0);
    auto link = [&](const char* iface, const char* action) {
        Child c = spawn({ZQN_VCAND, "--dir", bus_, "--link", iface, action}, "");
        int rc = finish(c);
        return std::make_pair(rc, c.out_text + c.err_text);
    };
    auto open_bound = [](int ifindex) {
        int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        struct sockaddr_can addr;
        memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifindex;
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        struct timeval tv = {0, 200000};
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        return fd;
    };
    int tx = open_bound(1), rx = open_bound(1);
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_EFF_FLAG | 0x77;

    auto r = link("can0", "down");
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_NE(r.second.find("zqn-vcand: can0 down (ifindex 1)"), std::string::npos) << r.second;
    struct pollfd p = {rx, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    errno = 0;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENETDOWN);
    errno = 0;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int k = 0; k < 2; k++) {
        errno = 0;
        EXPECT_EQ(write(tx, &f, sizeof f), -1);
        EXPECT_EQ(errno, ENETDOWN);
    }
    r = link("can0", "up");
    ASSERT_EQ(r.first, 0) << r.second;
    ASSERT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
    ASSERT_EQ(read(rx, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);

    r = link("can0", "remove");
    ASSERT_EQ(r.first, 0) << r.second;
    struct stat st;
    EXPECT_NE(stat((bus_ + "/can0").c_str(), &st), 0) << "DIR/can0 left behind";
    errno = 0;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    EXPECT_EQ(write(tx, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "can0");
    errno = 0;
    EXPECT_EQ(ioctl(tx, SIOCGIFINDEX, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);

    r = link("can0", "add");
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_NE(r.second.find("zqn-vcand: can0 add (ifindex 3)"), std::string::npos) << r.second;
    EXPECT_EQ(stat((bus_ + "/can0").c_str(), &st), 0);
    ASSERT_EQ(ioctl(tx, SIOCGIFINDEX, &ifr), 0) << strerror(errno);
    EXPECT_EQ(ifr.ifr_ifindex, 3);
    int fresh = open_bound(3);
    ASSERT_EQ(write(fresh, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
    errno = 0;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);  // still bound to nothing
    EXPECT_EQ(errno, EAGAIN);

    // Refusals, with the reason.
    struct {
        const char* iface;
        const char* action;
        int status;
        const char* text;
    } bad[] = {
        {"can7", "down", 1, "can7 down: No such device"},
        {"can0", "add", 1, "can0 add: File exists"},
        {"can0", "sideways", 2, "down|up|remove|add"},
        {"links", "add", 1, "Invalid argument"},
    };
    for (const auto& b : bad) {
        r = link(b.iface, b.action);
        EXPECT_EQ(r.first, b.status) << b.iface << " " << b.action;
        EXPECT_NE(r.second.find(b.text), std::string::npos) << r.second;
    }
    close(tx);
    close(rx);
    close(fresh);
}

}  // namespace
