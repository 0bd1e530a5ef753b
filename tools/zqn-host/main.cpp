// zqn-host: the reference host program. Loads the charger plug-in, creates
// one device, initialises it like the host framework does, shows the
// driver's log and every published record, and carries out commands read
// from standard input, one per line.
//
// Threads:
// - the main thread reads standard input and runs every command, so a
//   command that waits for the device lock never blocks the printing;
// - the device's sampling thread calls on_block() (through the host
//   library's subscription) with the device lock held; it only decodes,
//   prints and hands a record to the saver, never calls into the device;
// - with --cache, a saver thread writes the cache file, so disk latency
//   never lengthens a polling cycle;
// - the host library's threshold worker runs the device's threshold work.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "cache_file.h"
#include "command_parser.h"
#include "host_options.h"
#include "SPModbus.h"
#include "record_format.h"
#include "tvx_host.h"

// The plug-in built with this program, and where an installation puts it,
// relative to the installation's prefix (the program is in prefix/bin).
#ifndef ZQN_BUILT_PLUGIN
#define ZQN_BUILT_PLUGIN ""
#endif
#ifndef ZQN_INSTALLED_PLUGIN
#define ZQN_INSTALLED_PLUGIN "lib/tvx/plugins/qxrchargerzqn.so"
#endif

using namespace zqntools;

namespace {

// ---- stop requests -----------------------------------------------------------

std::atomic<bool> g_stop{false};
int g_stop_pipe[2] = {-1, -1};

// Sets the flag and wakes the main loop; callable from any thread.
void request_stop() {
    g_stop.store(true);
    const char c = 's';
    ssize_t n = ::write(g_stop_pipe[1], &c, 1);
    (void)n;  // a full pipe already wakes the loop
}

// ---- output ----------------------------------------------------------------

// Everything the host itself prints goes through here, one whole block per
// call under a lock, through stdio so that it stays in order with the
// driver's own std::cout / printf lines. In --json mode `out_` is a copy of
// the original standard output, and file descriptor 1 (the driver's stdout)
// is standard error.
class Output {
  public:
    bool open(bool json, std::string& error) {
        json_ = json;
        if (!json) {
            out_ = stdout;
            return true;
        }
        int fd = ::dup(STDOUT_FILENO);
        if (fd < 0) {
            error = std::string("dup(1) failed: ") + std::strerror(errno);
            return false;
        }
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            error = std::string("fcntl(FD_CLOEXEC) failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        std::fflush(stdout);
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            error = std::string("dup2(2, 1) failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        out_ = ::fdopen(fd, "w");
        if (out_ == nullptr) {
            error = std::string("fdopen failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        return true;
    }

    bool json() const { return json_; }

    // Writes `text` whole and flushes. A failed write (the reader went away)
    // is reported once on standard error and stops the host.
    void write(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        if (failed_) {
            return;
        }
        if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
            std::fflush(out_) != 0) {
            failed_ = true;
            std::fprintf(stderr, "zqn-host: writing the output failed: %s; stopping\n",
                         std::strerror(errno));
            request_stop();
        }
    }

    // A JSON object as one line.
    void json_line(const Json::Value& v) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["precision"] = 7;
        write(Json::writeString(b, v) + "\n");
    }

    // A note for people: a text line, or {"type":"note","text":...}.
    void note(const std::string& text) {
        if (json_) {
            Json::Value v(Json::objectValue);
            v["type"] = "note";
            v["text"] = text;
            json_line(v);
        } else {
            write(text + "\n");
        }
    }

  private:
    std::mutex mu_;
    FILE* out_ = stdout;
    bool json_ = false;
    bool failed_ = false;
};

// ---- cache saver -------------------------------------------------------------

// Writes records to the cache file on its own thread. save() only queues the
// newest record (an older one not yet written is replaced).
class CacheSaver {
  public:
    CacheSaver(std::string path, Output& out) : path_(std::move(path)), out_(out) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // Called on the sampling thread; never blocks on disk.
    void save(const std::vector<unsigned char>& rec) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            pending_ = rec;
            have_pending_ = true;
        }
        cv_.notify_one();
    }

    // Writes what is still queued, then ends the thread.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    unsigned long saved() const { return saved_.load(); }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return have_pending_ || stopping_; });
            if (have_pending_) {
                std::vector<unsigned char> rec;
                rec.swap(pending_);
                have_pending_ = false;
                lock.unlock();
                std::string error;
                if (write_cache_file(path_, rec.data(), rec.size(), error)) {
                    saved_.fetch_add(1);
                    out_.note("zqn-host: record saved to cache " + path_);
                } else {
                    out_.note("zqn-host: saving the cache failed: " + error);
                }
                lock.lock();
                continue;
            }
            if (stopping_) {
                return;
            }
        }
    }

    const std::string path_;
    Output& out_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<unsigned char> pending_;
    bool have_pending_ = false;
    bool stopping_ = false;
    std::atomic<unsigned long> saved_{0};
};

// ---- publications --------------------------------------------------------------

// What the subscription shares with the main thread.
struct Records {
    std::mutex mu;
    std::condition_variable cv;
    unsigned long count = 0;  // records published so far
};

struct Session {
    HostOptions opts;
    Output out;
    Records records;
    TVXVDevice* device = nullptr;  // the one device whose blocks we show
    std::unique_ptr<CacheSaver> saver;
    // Sampling-thread state: touched only in on_block (and before the
    // device's thread starts).
    unsigned long shown = 0;
    boost::posix_time::ptime seen_save_time;
    std::vector<unsigned char> previous;
};

// The subscriber: runs on the sampling thread inside RoundDone, with the
// device lock held. It must not call into the device.
void on_block(Session& s, TVXVDevice& device, int id, const unsigned char* data, unsigned len) {
    if (&device != s.device || id != RECORD_DATA_ID) {
        return;
    }
    QXRChargerZQN_Data_t rec;
    if (!decode_record(data, len, rec)) {
        s.out.note("zqn-host: block " + std::to_string(id) + " has " + std::to_string(len) +
                   " bytes, expected " + std::to_string(RECORD_SIZE) + "; not shown");
        return;
    }
    // Counted only once printed, so that a wait that ends on this record
    // reports after it.
    const unsigned long seq = ++s.shown;
    if (s.out.json()) {
        s.out.write(format_record_json(rec, seq));
    } else {
        s.out.write(format_record_table(rec, seq));
    }
    // The device moves last_save_time_ after it has published, at the end
    // of the round; read here, on the thread that writes it, a move shows at
    // the next round: the record to save is the one published in the round
    // that moved it.
    if (s.saver) {
        boost::posix_time::ptime t = TVXHostAccess::last_save_time(device);
        if (t != s.seen_save_time && !s.previous.empty()) {
            s.saver->save(s.previous);
        }
        s.seen_save_time = t;
        s.previous.assign(data, data + len);
    }
    {
        std::lock_guard<std::mutex> lock(s.records.mu);
        s.records.count = seq;
    }
    s.records.cv.notify_all();
    if (s.opts.rounds != 0 && seq >= s.opts.rounds) {
        request_stop();
    }
}

// ---- commands ------------------------------------------------------------------

const char* kind_name(CommandKind k) {
    switch (k) {
        case CommandKind::Set:
            return "set";
        case CommandKind::On:
            return "on";
        case CommandKind::Off:
            return "off";
        case CommandKind::ReadBack:
            return "readback";
        case CommandKind::Ioctl:
            return "ioctl";
        case CommandKind::Payload:
            return "payload";
        case CommandKind::Wait:
            return "wait";
        case CommandKind::Echo:
            return "echo";
        case CommandKind::Help:
            return "help";
        case CommandKind::Quit:
            return "quit";
        default:
            return "";
    }
}

const char* outcome_text(int v) {
    switch (v) {
        case 0:
            return "none yet";
        case 1:
            return "success";
        case -1:
            return "failure";
        default:
            return "unknown value";
    }
}

// Runs a device command on the calling (main) thread. DeviceIoControl may
// wait for a polling cycle to finish: the sampling thread never waits for
// us, so this cannot deadlock.
void run_device_command(Session& s, TVXSPDevice& dev, const Command& c, const std::string& line) {
    unsigned char outbuf[64] = {};
    int returned = 0;
    const void* in = c.null_input ? nullptr : c.input.data();
    int rc =
        dev.DeviceIoControl(c.code, in, int(c.input.size()), outbuf, int(sizeof outbuf), returned);
    if (returned < 0 || returned > int(sizeof outbuf)) {
        returned = 0;  // never trust a size beyond our buffer
    }
    int32_t outcome = 0;
    bool have_outcome = c.kind == CommandKind::ReadBack && rc == 0 && returned >= 4;
    if (have_outcome) {
        std::memcpy(&outcome, outbuf, sizeof outcome);
    }
    if (s.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "result";
        v["command"] = kind_name(c.kind);
        v["line"] = line;
        v["code"] = c.code;
        v["return"] = rc;
        v["bytes_returned"] = returned;
        if (returned > 0) {
            v["output_hex"] = to_hex(outbuf, size_t(returned));
        }
        if (c.kind == CommandKind::Set) {
            v["volts"] = c.volts;
            v["amps"] = c.amps;
            v["document"] = std::string(c.input.begin(), c.input.end());
        }
        if (have_outcome) {
            v["outcome"] = outcome;
        }
        if (c.kind != CommandKind::Ioctl) {
            v["ok"] = rc == 0;
        }
        s.out.json_line(v);
        return;
    }
    std::string text = "result: ";
    char buf[160];
    switch (c.kind) {
        case CommandKind::Set:
            std::snprintf(buf, sizeof buf, "set %g V, %g A in total (code 51, ", c.volts, c.amps);
            text += buf + std::string(c.input.begin(), c.input.end()) + ")";
            break;
        case CommandKind::On:
        case CommandKind::Off:
            text += std::string(kind_name(c.kind)) + " (code 53, value " +
                    (c.kind == CommandKind::On ? "1" : "0") + ")";
            break;
        case CommandKind::ReadBack:
            text += "read back (code " + std::to_string(c.code) + ")";
            break;
        default:
            text += "ioctl " + std::to_string(c.code) + " with " +
                    (c.null_input ? std::string("no input")
                                  : std::to_string(c.input.size()) + " bytes " +
                                        to_hex(c.input.data(), c.input.size()));
            break;
    }
    text += ": returned " + std::to_string(rc);
    if (have_outcome) {
        text += ", last outcome " + std::to_string(outcome) + " (" + outcome_text(outcome) + ")";
    } else if (c.kind == CommandKind::Ioctl) {
        text += ", bytesReturned " + std::to_string(returned);
        if (returned > 0) {
            text += ", output " + to_hex(outbuf, size_t(returned));
        }
    } else {
        text += rc == 0 ? " (ok)" : " (FAILED)";
    }
    s.out.write(text + "\n");
}

// Waits until `c.rounds` more records were published, a stop was requested
// or the wait's time ran out.
void run_wait(Session& s, const Command& c) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(c.timeout_s * 1000.0));
    unsigned long start, now;
    bool stopped = false, timed_out = false;
    {
        std::unique_lock<std::mutex> lock(s.records.mu);
        start = s.records.count;
        while (s.records.count < start + c.rounds) {
            if (g_stop.load()) {
                stopped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            // Short slices, so a signal's stop request is seen promptly.
            s.records.cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        now = s.records.count;
    }
    const unsigned long got = now - start;
    if (s.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "result";
        v["command"] = "wait";
        v["rounds"] = c.rounds;
        v["got"] = Json::UInt64(got);
        v["ok"] = !stopped && !timed_out;
        s.out.json_line(v);
        return;
    }
    std::string text = "result: wait " + std::to_string(c.rounds) + ": ";
    if (stopped) {
        text += "stopped after " + std::to_string(got) + " records";
    } else if (timed_out) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", c.timeout_s);
        text += "TIMED OUT after " + std::string(buf) + " s with " + std::to_string(got) + " of " +
                std::to_string(c.rounds) + " records";
    } else {
        text += std::to_string(got) + " records (up to #" + std::to_string(now) + ")";
    }
    s.out.write(text + "\n");
}

// Runs one input line. False when the host should stop (quit).
bool run_line(Session& s, TVXSPDevice& dev, const std::string& line) {
    ParseResult p = parse_command(line);
    if (!p.ok) {
        if (s.out.json()) {
            Json::Value v(Json::objectValue);
            v["type"] = "error";
            v["line"] = line;
            v["error"] = p.error;
            s.out.json_line(v);
        } else {
            s.out.write("error: " + p.error + "\n");
        }
        return true;
    }
    const Command& c = p.cmd;
    switch (c.kind) {
        case CommandKind::Empty:
            return true;
        case CommandKind::Quit:
            return false;
        case CommandKind::Help:
            s.out.note(command_help());
            return true;
        case CommandKind::Echo:
            if (s.out.json()) {
                Json::Value v(Json::objectValue);
                v["type"] = "echo";
                v["text"] = c.text;
                s.out.json_line(v);
            } else {
                s.out.write("== " + c.text + "\n");
            }
            return true;
        case CommandKind::Wait:
            run_wait(s, c);
            return true;
        case CommandKind::Payload: {
            SPModbus* sp = dynamic_cast<SPModbus*>(&dev);
            if (sp == nullptr) {
                s.out.note("error: the device has no process_payload");
                return true;
            }
            bool r = sp->process_payload(c.tab == 0 ? SPModbus::TAB_BIT : SPModbus::TAB_REG, c.len);
            std::fflush(stdout);  // the device prints with printf
            if (s.out.json()) {
                Json::Value v(Json::objectValue);
                v["type"] = "result";
                v["command"] = "payload";
                v["return"] = r;
                s.out.json_line(v);
            } else {
                s.out.write(std::string("result: payload ") + (c.tab == 0 ? "bit " : "reg ") +
                            std::to_string(c.len) + ": returned " + (r ? "true" : "false") + "\n");
            }
            return true;
        }
        default:
            run_device_command(s, dev, c, line);
            return true;
    }
}

// ---- input -----------------------------------------------------------------

// Splits standard input into lines; poll()-driven, so the main loop also
// sees stop requests and the --seconds deadline.
class LineReader {
  public:
    // Reads what is available. False at end of input or on a read error
    // (`error` set then); complete lines are appended to `lines`.
    bool fill(std::vector<std::string>& lines, std::string& error) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return true;
            }
            error = std::string("read(stdin) failed: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            if (!partial_.empty()) {
                lines.push_back(partial_);
                partial_.clear();
            }
            return false;
        }
        partial_.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        if (partial_.size() > 65536) {
            lines.push_back(partial_);  // refused by the parser as too long/unknown
            partial_.clear();
        }
        return true;
    }

  private:
    std::string partial_;
};

// Runs until a stop request, quit, end of input or the deadline.
void main_loop(Session& s, TVXSPDevice& dev) {
    const bool timed = s.opts.seconds > 0.0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(s.opts.seconds * 1000.0));
    bool input_open = !s.opts.no_input;
    LineReader reader;
    while (!g_stop.load()) {
        int timeout_ms = -1;
        if (timed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                s.out.note("zqn-host: time limit reached");
                return;
            }
            timeout_ms = int(left > 1000 ? 1000 : left);
        }
        struct pollfd fds[2];
        fds[0] = {g_stop_pipe[0], POLLIN, 0};
        fds[1] = {STDIN_FILENO, POLLIN, 0};
        int nfds = input_open ? 2 : 1;
        int r = ::poll(fds, nfds_t(nfds), timeout_ms);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            s.out.note(std::string("zqn-host: poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (input_open && fds[1].revents != 0) {
            std::vector<std::string> lines;
            std::string error;
            bool more = reader.fill(lines, error);
            for (const std::string& line : lines) {
                if (g_stop.load()) {
                    return;
                }
                if (!run_line(s, dev, line)) {
                    return;
                }
            }
            if (!more) {
                if (!error.empty()) {
                    s.out.note("zqn-host: " + error);
                }
                s.out.note("zqn-host: end of input");
                return;
            }
        }
    }
}

// ---- start and stop ------------------------------------------------------------

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask:
// this runs before any is created) and taken by one thread with sigwait, so
// no system call of the driver is ever interrupted by them.
class SignalThread {
  public:
    ~SignalThread() { stop(); }

    bool start(std::string& error) {
        if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("pipe2 failed: ") + std::strerror(errno);
            return false;
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
            error = std::string("sigaction(SIGPIPE) failed: ") + std::strerror(errno);
            return false;
        }
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        int rc = ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        if (rc != 0) {
            error = std::string("pthread_sigmask failed: ") + std::strerror(rc);
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Ends the thread (it is waiting in sigwait: wake it with a signal).
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        exiting_.store(true);
        int rc = ::pthread_kill(thread_.native_handle(), SIGTERM);
        if (rc != 0) {
            std::fprintf(stderr, "zqn-host: pthread_kill failed: %s\n", std::strerror(rc));
            thread_.detach();
            return;
        }
        thread_.join();
    }

  private:
    void run() {
        while (!exiting_.load()) {
            int sig = 0;
            int rc = ::sigwait(&set_, &sig);
            if (rc != 0) {
                std::fprintf(stderr, "zqn-host: sigwait failed: %s\n", std::strerror(rc));
                return;
            }
            if (!exiting_.load()) {
                request_stop();
            }
        }
    }

    sigset_t set_;
    std::thread thread_;
    std::atomic<bool> exiting_{false};
};

// The plug-in used without --plugin: the one built beside this program when
// it is there, else the installed one next to this program's prefix.
std::string default_plugin_path() {
    struct stat st;
    const std::string built = ZQN_BUILT_PLUGIN;
    if (!built.empty() && ::stat(built.c_str(), &st) == 0) {
        return built;
    }
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return built.empty() ? std::string("./qxrchargerzqn.so") : built;
    }
    std::string dir(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));      // prefix/bin
    dir = dir.substr(0, dir.rfind('/') + 1);  // prefix/
    return dir + ZQN_INSTALLED_PLUGIN;
}

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zqn-host: %s\n", msg.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string default_plugin = default_plugin_path();
    OptionsResult parsed = parse_host_options(argc, argv, default_plugin);
    if (!parsed.ok) {
        return usage_error(parsed.error);
    }
    if (parsed.opts.help) {
        std::fputs(host_usage(default_plugin).c_str(), stdout);
        return 0;
    }
    Session s;
    s.opts = parsed.opts;
    Json::Value settings;
    std::string error;
    if (!build_settings(s.opts, settings, error)) {
        return usage_error(error);
    }
    // A cache is read before anything starts, so a bad one is reported
    // first; it is loaded into the device after InitSetting (see below).
    std::vector<unsigned char> cached;
    if (!s.opts.cache_file.empty()) {
        CacheRead cr = read_cache_file(s.opts.cache_file, RECORD_SIZE, cached, error);
        if (cr == CacheRead::WrongSize || cr == CacheRead::Error) {
            std::fprintf(stderr, "zqn-host: %s; cache ignored\n", error.c_str());
            cached.clear();
        } else if (cr == CacheRead::Missing) {
            std::fprintf(stderr, "zqn-host: no cache at %s yet\n", s.opts.cache_file.c_str());
        }
    }
    SignalThread signals;
    if (!signals.start(error) || !s.out.open(s.opts.json, error)) {
        std::fprintf(stderr, "zqn-host: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<tvxhost::PluginLibrary> lib =
        tvxhost::PluginLibrary::load(s.opts.plugin, &error);
    if (!lib) {
        return usage_error(error);
    }
    std::shared_ptr<TVXSPDevice> dev = lib->create_device(&error);
    if (!dev) {
        return usage_error("plug-in " + s.opts.plugin + " gave no device: " + error);
    }
    s.device = dev.get();
    std::weak_ptr<TVXSPDevice> watch = dev;
    if (!dev->Init(std::weak_ptr<TVXController>(), s.opts.data_id, settings)) {
        std::fprintf(stderr, "zqn-host: the framework's Init failed\n");
        return 1;
    }
    // The first round counts as a new save interval: with --cache the
    // record of the first round is saved, not only after a minute.
    // (Before InitSetting: the sampling thread does not exist yet.)
    const boost::posix_time::ptime start_save_time =
        boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(60);
    TVXHostAccess::set_last_save_time(*dev, start_save_time);
    s.seen_save_time = start_save_time;
    if (!s.opts.cache_file.empty()) {
        s.saver.reset(new CacheSaver(s.opts.cache_file, s.out));
        s.saver->start();
    }
    tvxhost::Subscription sub([&s](TVXVDevice& d, int id, const unsigned char* data, unsigned len,
                                   bool) { on_block(s, d, id, data, len); });

    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    s.out.note("zqn-host: device " + dev->DeviceType() + ", data id " +
               std::to_string(dev->DataId()) + ", settings " +
               Json::writeString(compact, settings));
    bool ok = dev->InitSetting(settings);
    int status = 0;
    if (!ok) {
        std::fflush(stdout);
        s.out.note("zqn-host: InitSetting failed (see the driver's lines above)");
        status = 1;
    } else {
        // InitSetting zeroes the record before it starts the sampling
        // thread, so a cache is loaded only now; the first polling round
        // then replaces the polled fields. A cache of another device (data
        // id or module count) is not loaded.
        if (!cached.empty()) {
            QXRChargerZQN_Data_t rec;
            decode_record(cached.data(), cached.size(), rec);
            if (rec.data_id != s.opts.data_id ||
                (s.opts.have_addr && rec.module_number != s.opts.addr)) {
                s.out.note("zqn-host: cache " + s.opts.cache_file + " is of data id " +
                           std::to_string(rec.data_id) + " with " +
                           std::to_string(rec.module_number) +
                           " modules, not this device's; cache ignored");
            } else {
                std::string image(cached.begin(), cached.end());
                bool loaded = dev->LoadFromCache(image);
                s.out.note(std::string("zqn-host: LoadFromCache(") + std::to_string(image.size()) +
                           " bytes from " + s.opts.cache_file + ") returned " +
                           (loaded ? "true" : "false"));
            }
        }
        if (!s.opts.no_input && ::isatty(STDIN_FILENO)) {
            s.out.note("zqn-host: type 'help' for the commands");
        }
        main_loop(s, *dev);
    }

    // Stop: destroy the device (its destructor ends the sampling thread and
    // closes the channel). A threshold work may hold the last reference, and
    // a round closing right now may still be about to queue one, so drain
    // the worker until the device is gone (or 30 s have passed).
    s.out.note("zqn-host: stopping");
    dev.reset();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool drained = true;
    while (!watch.expired() && std::chrono::steady_clock::now() < give_up) {
        drained = tvxhost::drain_threshold_work(std::chrono::seconds(30));
        if (!watch.expired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!drained) {
        s.out.note("zqn-host: threshold work did not finish within 30 s");
        status = status == 0 ? 1 : status;
    }
    std::fflush(stdout);
    if (!watch.expired()) {
        s.out.note("zqn-host: the device is still referenced after the stop");
        status = status == 0 ? 1 : status;
    }
    sub.reset();
    if (s.saver) {
        s.saver->stop();
    }
    unsigned long count;
    {
        std::lock_guard<std::mutex> lock(s.records.mu);
        count = s.records.count;
    }
    if (s.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "stopped";
        v["records"] = Json::UInt64(count);
        v["status"] = status;
        s.out.json_line(v);
    } else {
        s.out.write("zqn-host: stopped after " + std::to_string(count) + " records\n");
    }
    std::string why;
    if (!lib->unload(&why)) {
        std::fprintf(stderr, "zqn-host: plug-in left loaded: %s\n", why.c_str());
    }
    signals.stop();
    return status;
}
