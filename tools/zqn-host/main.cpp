// zqn-host: the reference host program. Loads the charger plug-in, creates
// one device, initialises it like the host framework does, shows the
// modules and every published record, and carries out commands. On a
// terminal it shows a live view (live_view.h); for scripts, pipes, --json
// and --plain it reads commands line by line (line_mode.h).
//
// Threads:
// - the main thread runs the line mode's commands, or the live view (whose
//   commands run on a worker thread), so a command that waits for the device
//   lock never blocks the showing of records;
// - the device's sampling thread calls DeviceRunner::on_block (through the
//   host library's subscription) with the device lock held; it only
//   decodes the record, hands a copy of it to the output (its text is made
//   by the output queue's writer) and the bytes to the saver, never calls
//   into the device;
// - with --cache, a saver thread writes the cache file;
// - the driver's log thread reads the driver's standard output (and in the
//   live view its standard error) and passes it on, to the log file and to
//   the diagnosis;
// - in line mode, a writer thread per output (output_queue.h), so a stalled
//   reader of standard output or standard error never blocks the device;
// - the signal thread turns SIGINT/SIGTERM/SIGHUP into a stop request;
// - the host library's threshold worker runs the device's threshold work.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bus_watch.h"
#include "cache_file.h"
#include "cache_guard.h"
#include "cli_options.h"
#include "commands.h"
#include "device_runner.h"
#include "driver_log.h"
#include "host_options.h"
#include "infy_can_comm.h"
#include "line_mode.h"
#include "live_view.h"
#include "output.h"
#include "output_queue.h"
#include "plugin_files.h"
#include "record_format.h"
#include "signal_thread.h"

// Where the plug-in is, relative to this program: in the build tree (from
// the program's folder) and in an installation (from the prefix, the program
// being prefix/bin/zqn-host). Both come from the build.
#ifndef ZQN_BUILT_PLUGIN_REL
#define ZQN_BUILT_PLUGIN_REL ""
#endif
#ifndef ZQN_INSTALLED_PLUGIN
#define ZQN_INSTALLED_PLUGIN "lib/tvx/plugins/qxrchargerzqn.so"
#endif

using namespace zqntools;
using namespace zqnhost;

namespace {

std::string this_program() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "./zqn-host";
    }
    return std::string(exe, size_t(n));
}

std::string default_plugin() {
    std::string p = default_plugin_path(
        this_program(), ZQN_BUILT_PLUGIN_REL, ZQN_INSTALLED_PLUGIN, [](const std::string& path) {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        });
    // Shown in --help and the log: without "bin/.." steps.
    char* real = ::realpath(p.c_str(), nullptr);
    if (real != nullptr) {
        p = real;
        std::free(real);
    }
    return p;
}

// What each output queue holds at most while its reader is stalled.
const size_t kOutputQueueBytes = 1 << 20;
// How long the outputs are given at the stop without taking anything.
const int kOutputGraceMs = 2000;

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zqn-host: %s\n", msg.c_str());
    return 2;
}

// The log file: --log, else beside the cache, else in the working directory.
std::string log_path(const HostOptions& o) {
    if (!o.log_file.empty()) {
        return o.log_file;
    }
    if (!o.cache_file.empty()) {
        size_t slash = o.cache_file.rfind('/');
        if (slash != std::string::npos) {
            return o.cache_file.substr(0, slash + 1) + "zqn-host.log";
        }
    }
    return "zqn-host.log";
}

std::string settings_text(const Json::Value& settings) {
    const Json::Value& app = settings["appSetting"];
    std::string t = "addr " + (app.isMember("addr") ? app["addr"].asString() : std::string("-"));
    t += ", param2 " + (app.isMember("param2") ? app["param2"].asString() : std::string("-"));
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string plugin = default_plugin();
    OptionsResult parsed = parse_host_options(argc, argv, plugin);
    if (!parsed.ok) {
        return usage_error(parsed.error);
    }
    const HostOptions& opts = parsed.opts;
    if (opts.help) {
        std::fputs(host_usage(plugin).c_str(), stdout);
        return 0;
    }
    if (opts.version) {
        std::fputs(host_version().c_str(), stdout);
        return 0;
    }
    if (!opts.bus_dir.empty()) {
        std::string error;
        if (!zqncli::use_bus_dir(opts.bus_dir.c_str(), error)) {
            return usage_error(error);
        }
    }
    const char* bus = std::getenv("ZQN_VCAN_DIR");
    const std::string virtual_bus = bus != nullptr ? bus : "";
    Json::Value settings;
    std::string error;
    if (!build_settings(opts, settings, error)) {
        return usage_error(error);
    }
    // A cache is read before anything starts, so a bad one is reported
    // first; it is loaded into the device after InitSetting.
    std::vector<unsigned char> cached;
    CacheLock cache_lock;
    int refused = 0;
    if (!opts.cache_file.empty() && !take_cache(opts.cache_file, cache_lock, refused)) {
        return refused;
    }
    if (!opts.cache_file.empty()) {
        CacheRead cr = read_cache_file(opts.cache_file, RECORD_SIZE, cached, error);
        if (cr == CacheRead::WrongSize || cr == CacheRead::Error) {
            std::fprintf(stderr, "zqn-host: %s; cache ignored\n", error.c_str());
            cached.clear();
        } else if (cr == CacheRead::Missing) {
            std::fprintf(stderr, "zqn-host: no cache at %s yet\n", opts.cache_file.c_str());
        }
    }
    const bool live = !opts.plain && !opts.json && !opts.no_input && ::isatty(STDIN_FILENO) &&
                      ::isatty(STDOUT_FILENO);
    if (!no_other_master(InfyCAN::DEFAULT_CAN_IF, opts.listen, opts.force)) {
        return 1;
    }
    SignalThread signals;
    if (!signals.start(error)) {
        std::fprintf(stderr, "zqn-host: %s\n", error.c_str());
        return 1;
    }
    // Line mode: the outputs through bounded queues (made before Output and
    // the driver log, which use them, and gone after them).
    OutputQueue out_queue, err_queue;
    Output out;
    if (!out.open(opts.json, error) ||
        (!live && (!out_queue.start(
                       out.json_fd(), kOutputQueueBytes, true,
                       opts.json ? OutputQueue::json_notice : OutputQueue::plain_notice, error) ||
                   !err_queue.start(STDERR_FILENO, kOutputQueueBytes, false, nullptr, error)))) {
        std::fprintf(stderr, "zqn-host: %s\n", error.c_str());
        return 1;
    }

    Board board;
    RunnerOptions ro;
    ro.plugin = opts.plugin;
    ro.data_id = opts.data_id;
    ro.settings = settings;
    ro.cache_file = opts.cache_file;
    ro.have_addr = opts.have_addr;
    ro.addr = opts.addr;
    ro.ifname = InfyCAN::DEFAULT_CAN_IF;
    ro.virtual_bus = virtual_bus;
    ro.print_records = !live;
    ro.rounds = opts.rounds;
    DeviceRunner runner(out, board, ro);
    Host host{out, board, runner, settings};
    // The console's own listening socket on the bus (it never sends): what
    // the modules did with a command, and the link's state.
    BusWatch watch;
    if (watch.start(InfyCAN::DEFAULT_CAN_IF, error)) {
        host.watch = &watch;
        runner.set_watch(&watch);
    } else {
        out.note("zqn-host: " + error + "; commands are reported without the bus's view");
    }

    // The driver's lines: in the live view fds 1 and 2 go to the log file
    // and the pane only (the terminal is the view's, through copies made
    // first); in line mode fd 1 passes on unchanged (it is read for the
    // diagnosis, and with --log kept in the file as well).
    int tty_in = -1, tty_out = -1;
    if (live) {
        tty_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        tty_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (tty_in < 0 || tty_out < 0) {
            std::fprintf(stderr, "zqn-host: fcntl(F_DUPFD_CLOEXEC) failed: %s\n",
                         std::strerror(errno));
            return 1;
        }
    }
    const std::string log_file = live ? log_path(opts) : opts.log_file;
    ViewInfo info;
    info.title =
        "zqn-host " ZQN_VERSION " on " + InfyCAN::DEFAULT_CAN_IF +
        (virtual_bus.empty() ? std::string(" (kernel CAN)") : " (virtual bus " + virtual_bus + ")");
    info.settings = settings_text(settings);
    info.log_path = log_file;
    info.data_id = opts.data_id;
    LiveView view(host, info);
    DriverLog driver_log;
    // Live view: fds 1 and 2 to the log and the pane. Line mode: fd 1 to
    // standard output and fd 2 to standard error, each through its queue;
    // --json: both to standard error (fd 1 is a copy of it).
    std::vector<DriverLog::Route> routes;
    if (live) {
        routes = {{{1, 2}, nullptr}};
    } else if (opts.json) {
        routes = {{{1, 2}, &err_queue}};
    } else {
        routes = {{{1}, &out_queue}, {{2}, &err_queue}};
    }
    // Only the live view listens to the driver's lines one by one.
    std::function<void(const std::string&)> on_driver_line;
    if (live) {
        on_driver_line = [&](const std::string& line) { view.driver_line(line); };
    }
    if (!driver_log.start(routes, log_file, opts.log_limit, on_driver_line, error)) {
        std::fprintf(stderr, "zqn-host: %s\n", error.c_str());
        return 1;
    }
    // Records are handed on as they are and made into text by the queue's
    // writer, not on the device's thread.
    if (opts.json) {
        out.set_passage(
            [&](const std::string& text) { out_queue.push(text, OutputQueue::Kind::Host); },
            [&](OutputQueue::Later later) {
                out_queue.push_later(std::move(later), OutputQueue::Kind::Host);
            });
    } else if (!live) {
        out.set_passage(
            [&](const std::string& text) { driver_log.host_text(0, text); },
            [&](OutputQueue::Later later) { driver_log.host_later(0, std::move(later)); });
    }
    if (live) {
        out.set_sink([&](const std::string& text) {
            std::string t = text;
            while (!t.empty() && t.back() == '\n') {
                t.pop_back();
            }
            driver_log.log_line(t);
            view.host_text(t);
        });
    }

    if (!runner.load(error)) {
        driver_log.stop();
        out.set_sink(nullptr);
        out.set_passage(nullptr);
        return usage_error(error);
    }
    if (!runner.plugin_version().empty()) {
        info.title += ", plug-in " + runner.plugin_version();
        view.set_info(info);
    }
    int status = runner.start(cached);
    if (status == 2) {
        runner.stop();
        driver_log.stop();
        out.set_sink(nullptr);
        out.set_passage(nullptr);
        std::fprintf(stderr, "zqn-host: the device could not be created\n");
        return 2;
    }
    if (status == 0) {
        if (live) {
            if (!view.run(tty_in, tty_out, opts.seconds, error)) {
                out.note("zqn-host: " + error + "; use --plain");
                status = 1;
            }
        } else {
            if (!opts.no_input && ::isatty(STDIN_FILENO)) {
                out.note("zqn-host: type 'help' for the commands");
            }
            run_line_mode(host, !opts.no_input, opts.seconds);
        }
    }

    // Never leave the modules switched on without saying so.
    if (opts.off_at_exit && runner.device()) {
        out.note("zqn-host: --off-at-exit: switching the modules off");
        run_line(host, "off");
    }
    const std::string still_on = still_on_text(switched_on(host));
    out.note("zqn-host: stopping");
    int stopped = runner.stop();
    watch.stop();
    if (stopped != 0 && status == 0) {
        status = stopped;
    }
    unsigned long count;
    {
        std::lock_guard<std::mutex> lock(board.mu);
        count = board.count;
    }
    std::fflush(stdout);
    // The live view's terminal is the program's again for the last lines.
    if (live) {
        driver_log.stop();
        out.set_sink(nullptr);
    }
    // The last line a person sees; before "stopped", the last object, in JSON.
    const std::string still_on_line =
        "zqn-host: " + still_on +
        " (the last power command was on; 'off' in a new session, or --off-at-exit, switches "
        "them off)";
    if (!still_on.empty() && out.json()) {
        out.note(still_on_line);
    }
    if (out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "stopped";
        v["records"] = Json::UInt64(count);
        v["status"] = status;
        out.json_line(v);
    } else {
        out.write("zqn-host: stopped after " + std::to_string(count) + " records" +
                  (live ? " (the driver's lines are in " + log_file + ")" : std::string()) + "\n");
    }
    if (!still_on.empty() && !out.json()) {
        out.note(still_on_line);
    }
    std::string why;
    if (!runner.unload(why)) {
        std::fprintf(stderr, "zqn-host: plug-in left loaded: %s\n", why.c_str());
    }
    driver_log.stop();
    out_queue.stop(kOutputGraceMs);
    err_queue.stop(kOutputGraceMs);
    out.set_passage(nullptr);
    signals.stop();
    return status;
}
