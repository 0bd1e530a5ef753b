#include "device_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "cache_file.h"
#include "diagnosis.h"
#include "infy_protocol.h"
#include "link_probe.h"
#include "plugin_files.h"
#include "record_format.h"
#include "stop_request.h"

namespace zqnhost {

using namespace zqntools;

namespace {

// How long to wait for a record before the interface's index is compared
// anyway (a device that lost its channel while initialising publishes none).
const std::chrono::seconds kNoRecordWait(10);
// How long a stopping device may take to go (its thread, its threshold work).
const std::chrono::seconds kStopWait(30);
// How often the link is looked at while the modules cannot be reached.
const std::chrono::seconds kLinkLookEvery(5);
// The least time between two devices made anew because the interface went
// away and came back.
const std::chrono::seconds kGoneRetry(15);

// The interface went away, so the device's sends fail: never the wiring.
std::string gone_text(const std::string& ifname, int err) {
    return ifname + " is gone (sends fail: " + std::strerror(err) +
           "): the bus daemon stopped or the CAN adapter was unplugged; the device is made anew "
           "when " +
           ifname + " is back";
}

// What a state a link was seen in means for a person.
std::string link_down_text(const std::string& ifname, const std::string& virtual_bus) {
    if (!virtual_bus.empty()) {
        return ifname + " is down: bring it up with 'zqn-vcand --dir " + virtual_bus + " --link " +
               ifname + " up'";
    }
    return ifname + " is down: 'sudo ip link set " + ifname + " up'";
}

// Empty when the file cannot be read (the caller says no version was found).
std::string read_version(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string v = version_text_in_stream([fd](char* buf, size_t n) -> size_t {
        for (;;) {
            const ssize_t r = ::read(fd, buf, n);
            if (r >= 0) {
                return size_t(r);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    });
    ::close(fd);
    return v;
}

}  // namespace

DeviceRunner::DeviceRunner(Output& out, Board& board, RunnerOptions opts)
    : out_(out), board_(board), opts_(std::move(opts)) {}

DeviceRunner::~DeviceRunner() {
    stop();
    if (probe_fd_ >= 0) {
        ::close(probe_fd_);
    }
}

bool DeviceRunner::load(std::string& error) {
    lib_ = tvxhost::PluginLibrary::load(opts_.plugin, &error);
    if (!lib_) {
        return false;
    }
    plugin_version_ = read_version(opts_.plugin);
    out_.note("zqn-host: plug-in " + opts_.plugin + ": " +
              (plugin_version_.empty() ? std::string("no version text found")
                                       : "qxrchargerzqn version " + plugin_version_));
    return true;
}

std::vector<unsigned char> DeviceRunner::read_cache() {
    std::vector<unsigned char> cached;
    std::string error;
    CacheRead cr = read_cache_file(opts_.cache_file, RECORD_SIZE, cached, error);
    if (cr == CacheRead::WrongSize || cr == CacheRead::Error) {
        out_.note("zqn-host: " + error + "; cache ignored");
        cached.clear();
    }
    return cached;
}

int DeviceRunner::start(const std::vector<unsigned char>& cached) {
    sub_.reset(
        new tvxhost::Subscription([this](TVXVDevice& d, int id, const unsigned char* data,
                                         unsigned len, bool) { on_block(d, id, data, len); }));
    if (!opts_.cache_file.empty()) {
        saver_.reset(new CacheSaver(opts_.cache_file, out_));
        saver_->start();
    }
    return create(cached);
}

int DeviceRunner::create(const std::vector<unsigned char>& cached) {
    std::string error;
    std::shared_ptr<TVXSPDevice> dev = lib_->create_device(&error);
    if (!dev) {
        out_.note("zqn-host: plug-in " + opts_.plugin + " gave no device: " + error);
        return 2;
    }
    if (!dev->Init(std::weak_ptr<TVXController>(), opts_.data_id, opts_.settings)) {
        out_.note("zqn-host: the framework's Init failed");
        return 2;
    }
    // The index the device's channel will be bound to, for watch_adapter.
    ProbeResult probe = ProbeResult::Ok;
    int err = 0;
    int index = interface_index(opts_.ifname, probe, err);
    start_index_.store(index > 0 ? index : 0);
    {
        // A new device, a new channel: what the old one lost is over.
        std::lock_guard<std::mutex> lock(diag_mu_);
        gone_errno_ = 0;
        link_why_.clear();
    }
    // The first round counts as a new save interval: with --cache the record
    // of the first round is saved, not only after a minute. (Before
    // InitSetting: the sampling thread does not exist yet.)
    const boost::posix_time::ptime start_save_time =
        boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(60);
    TVXHostAccess::set_last_save_time(*dev, start_save_time);
    seen_save_time_ = start_save_time;
    previous_.clear();
    {
        std::lock_guard<std::mutex> lock(board_.mu);
        board_.silent_rounds = 0;
        board_.device_since = std::chrono::steady_clock::now();
    }
    current_.store(dev.get());
    {
        std::lock_guard<std::mutex> lock(dev_mu_);
        dev_ = dev;
    }

    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    out_.note("zqn-host: device " + dev->DeviceType() + ", data id " +
              std::to_string(dev->DataId()) + ", settings " +
              Json::writeString(compact, opts_.settings));
    if (!dev->InitSetting(opts_.settings)) {
        std::fflush(stdout);
        const std::string why = diagnose_interface(opts_.ifname, opts_.virtual_bus);
        if (!why.empty()) {
            set_diagnosis(why);
        }
        out_.note("zqn-host: InitSetting failed (see the driver's lines above)");
        return 1;
    }
    // InitSetting zeroes the record before it starts the sampling thread, so
    // a cache is loaded only now; the first polling round then replaces the
    // polled fields. A cache of another device (data id or module count) is
    // not loaded.
    if (!cached.empty()) {
        QXRChargerZQN_Data_t rec;
        decode_record(cached.data(), cached.size(), rec);
        if (rec.data_id != opts_.data_id || (opts_.have_addr && rec.module_number != opts_.addr)) {
            out_.note("zqn-host: cache " + opts_.cache_file + " is of data id " +
                      std::to_string(rec.data_id) + " with " + std::to_string(rec.module_number) +
                      " modules, not this device's; cache ignored");
        } else {
            std::string image(cached.begin(), cached.end());
            bool loaded = dev->LoadFromCache(image);
            out_.note(std::string("zqn-host: LoadFromCache(") + std::to_string(image.size()) +
                      " bytes from " + opts_.cache_file + ") returned " +
                      (loaded ? "true" : "false"));
        }
    }
    return 0;
}

std::shared_ptr<TVXSPDevice> DeviceRunner::device() {
    std::lock_guard<std::mutex> lock(dev_mu_);
    return dev_;
}

int DeviceRunner::destroy() {
    std::weak_ptr<TVXSPDevice> watch;
    {
        std::lock_guard<std::mutex> lock(dev_mu_);
        watch = dev_;
        dev_.reset();
    }
    if (watch.expired() && current_.load() == nullptr) {
        return 0;
    }
    // The device's destructor ends the sampling thread and closes the
    // channel. A threshold work (or a command still running) may hold the
    // last reference, and a round closing right now may still be about to
    // queue one, so drain the worker until the device is gone.
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kStopWait;
    bool drained = true;
    while (!watch.expired() && std::chrono::steady_clock::now() < give_up) {
        drained = tvxhost::drain_threshold_work(kStopWait);
        if (!watch.expired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    current_.store(nullptr);
    if (!drained) {
        out_.note("zqn-host: threshold work did not finish within 30 s");
        status = 1;
    }
    std::fflush(stdout);
    if (!watch.expired()) {
        out_.note("zqn-host: the device is still referenced after the stop");
        status = 1;
    }
    return status;
}

void DeviceRunner::report_next_round(const std::string& command) {
    std::lock_guard<std::mutex> lock(board_.mu);
    after_round_ = command;
    after_seq_ = board_.count;
}

int DeviceRunner::gone_errno_seen() const {
    if (watch_ != nullptr) {
        const int e = watch_->last_error();
        if (e == ENODEV || e == ENXIO) {
            return e;
        }
    }
    return ENODEV;
}

bool DeviceRunner::recreate(const std::string& why) {
    out_.note("zqn-host: " + why + ": re-creating the device");
    if (destroy() != 0) {
        request_stop();
        return false;
    }
    std::vector<unsigned char> cached;
    if (!opts_.cache_file.empty()) {
        cached = read_cache();
    }
    if (create(cached) != 0) {
        out_.note("zqn-host: the re-created device did not start; stopping");
        request_stop();
    }
    return true;
}

bool DeviceRunner::watch_adapter() {
    if (!device()) {
        return false;
    }
    count_from_bus();
    const auto now = std::chrono::steady_clock::now();
    ProbeResult probe = ProbeResult::Ok;
    int err = 0;
    const int index = interface_index_kept(probe_fd_, opts_.ifname, probe, err);
    // With the console's own socket on the bus: the interface went away
    // when that socket read ENODEV/ENXIO or the interface's name is not
    // known any more. The channel the device opened is dead then (a
    // restarted bus daemon, an unplugged adapter), even if the interface
    // comes back under the same index. Not the wiring: say so, and make the
    // device anew once the interface is back. (Without that socket only a
    // new index tells, below.)
    const bool gone_now = watch_ != nullptr && (watch_->link() == LinkSeen::Gone || index == 0);
    int gone_errno;
    {
        std::lock_guard<std::mutex> lock(diag_mu_);
        if (gone_now) {
            gone_errno_ = gone_errno_seen();
            link_why_ = gone_text(opts_.ifname, gone_errno_);
        }
        gone_errno = gone_errno_;
    }
    if (gone_now) {
        set_diagnosis(gone_text(opts_.ifname, gone_errno));
        return false;
    }
    if (gone_errno != 0 && index > 0) {
        // Not more often than every kGoneRetry: a new device switches the
        // modules off as it starts.
        if (now < next_gone_recreate_) {
            return false;
        }
        next_gone_recreate_ = now + kGoneRetry;
        return recreate("sends failed (" + std::string(std::strerror(gone_errno)) +
                        "): " + opts_.ifname + " went away and is back (index " +
                        std::to_string(index) + ")");
    }
    bool stuck;
    {
        std::lock_guard<std::mutex> lock(board_.mu);
        const auto since = board_.have_record && board_.last_at > board_.device_since
                               ? board_.last_at
                               : board_.device_since;
        stuck = board_.silent_rounds >= opts_.replug_rounds || now - since > kNoRecordWait;
    }
    if (!stuck) {
        return false;
    }
    const int was = start_index_.load();
    if (index <= 0 || was <= 0 || index == was) {
        // Still the same interface: say what the link's state explains
        // (down, bus-off, ...), kept while no module answers.
        if (now >= next_link_look_) {
            next_link_look_ = now + kLinkLookEvery;
            std::string why = diagnose_interface(opts_.ifname, opts_.virtual_bus);
            // What the controller's error frames say (a bus-off takes the
            // link down too, but only a restart ends it).
            if (why.empty() && watch_ != nullptr) {
                why = watch_->controller_trouble(10.0);
            }
            // The console's own socket read ENETDOWN (the virtual bus has no
            // link state to ask for).
            if (why.empty() && watch_ != nullptr && watch_->link() == LinkSeen::Down) {
                why = link_down_text(opts_.ifname, opts_.virtual_bus);
            }
            {
                std::lock_guard<std::mutex> lock(diag_mu_);
                link_why_ = why;
            }
            if (!why.empty()) {
                set_diagnosis(why);
            }
        }
        return false;
    }
    return recreate(opts_.ifname + " came back as a new interface (index " + std::to_string(index) +
                    ", was " + std::to_string(was) + ")");
}

void DeviceRunner::set_diagnosis(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(diag_mu_);
        if (text == diagnosis_) {
            return;
        }
        diagnosis_ = text;
    }
    {
        std::lock_guard<std::mutex> lock(board_.mu);
        board_.diagnosis = text;
    }
    if (!text.empty()) {
        out_.note("zqn-host: " + text);
    }
}

void DeviceRunner::count_from_bus() {
    if (watch_ == nullptr) {
        return;
    }
    // The module number the settings hand the device ("addr", 0 without).
    const Json::Value& addr = opts_.settings["appSetting"]["addr"];
    const long configured = addr.isNull() ? 0 : std::atol(addr.asString().c_str());
    const CountSeen c = watch_->module_count();
    if (c.answers != count_answers_told_) {
        count_answers_told_ = c.answers;
        count_silence_told_ = false;
        // The device accepts a count of 1 to 16 that equals "addr".
        if (c.count == 0 || c.count > QXR_MAX_MODULES || long(c.count) != configured) {
            set_diagnosis(count_mismatch_diagnosis(c.count, configured));
        }
        return;
    }
    // Every attempt of a count request unanswered, or the last one past its
    // wait.
    const InfyCAN::CommandInfo& row = InfyCAN::command_info(InfyCAN::Op::READ_MODULE_COUNT);
    const bool silent =
        c.asked_unanswered >= unsigned(row.retries) ||
        (c.asked_unanswered > 0 && c.newest_waiting_s * 1000 > row.answer_timeout_ms);
    if (silent && !count_silence_told_) {
        count_silence_told_ = true;
        set_diagnosis(count_no_answer_diagnosis(configured));
    }
}

// The subscriber: runs on the sampling thread inside RoundDone, with the
// device lock held. It must not call into the device.
void DeviceRunner::on_block(TVXVDevice& device, int id, const unsigned char* data, unsigned len) {
    if (&device != current_.load() || id != RECORD_DATA_ID) {
        return;
    }
    QXRChargerZQN_Data_t rec;
    if (!decode_record(data, len, rec)) {
        out_.note("zqn-host: block " + std::to_string(id) + " has " + std::to_string(len) +
                  " bytes, expected " + std::to_string(RECORD_SIZE) + "; not shown");
        return;
    }
    unsigned long seq;
    {
        std::lock_guard<std::mutex> lock(board_.mu);
        seq = board_.count + 1;
    }
    if (opts_.print_records) {
        out_.record(rec, seq);
    }
    // The device moves last_save_time_ after it has published, at the end
    // of the round; read here, on the thread that writes it, a move shows at
    // the next round: the record to save is the one published in the round
    // that moved it.
    if (saver_) {
        boost::posix_time::ptime t = TVXHostAccess::last_save_time(device);
        if (t != seen_save_time_ && !previous_.empty()) {
            saver_->save(previous_);
        }
        seen_save_time_ = t;
        previous_.assign(data, data + len);
    }
    const std::vector<unsigned> silent = silent_modules(rec);
    const unsigned shown = shown_modules(rec);
    // The diagnosis first: a view that shows this record shows what it
    // says of the modules too, never the one of the round before.
    std::string diag = record_diagnosis(rec);
    std::string told;
    {
        std::lock_guard<std::mutex> lock(diag_mu_);
        told = diagnosis_;
        // While no module answers, what the link said stays the diagnosis;
        // an interface gone (seen by the adapter watch, by the console's
        // socket, or by its name asked now) is told at once.
        if (shown > 0 && silent.size() == shown && gone_errno_ != 0) {
            diag = gone_text(opts_.ifname, gone_errno_);
        } else if (shown > 0 && silent.size() == shown &&
                   ((watch_ != nullptr && watch_->link() == LinkSeen::Gone) ||
                    if_nametoindex(opts_.ifname.c_str()) == 0)) {
            diag = gone_text(opts_.ifname, gone_errno_seen());
        } else if (shown > 0 && silent.size() == shown && watch_ != nullptr &&
                   !watch_->controller_trouble(10.0).empty()) {
            diag = watch_->controller_trouble(10.0);
        } else if (shown > 0 && silent.size() == shown && watch_ != nullptr &&
                   watch_->link() == LinkSeen::Down) {
            diag = link_down_text(opts_.ifname, opts_.virtual_bus);
        } else if (shown > 0 && silent.size() == shown && !link_why_.empty()) {
            diag = link_why_;
        } else if (silent.size() < shown) {
            link_why_.clear();
        }
    }
    if (!diag.empty()) {
        set_diagnosis(diag);
    } else if (!told.empty()) {
        set_diagnosis("");
        out_.note("zqn-host: all " + std::to_string(shown) + " modules answer, without alarms");
    }
    {
        // Counted only once printed, so that a wait that ends on this record
        // reports after it.
        std::lock_guard<std::mutex> lock(board_.mu);
        const auto now = std::chrono::steady_clock::now();
        if (board_.have_record) {
            board_.cycle_s = std::chrono::duration<double>(now - board_.last_at).count();
        }
        board_.count = seq;
        board_.have_record = true;
        board_.last = rec;
        board_.last_at = now;
        board_.charge.add(rec);
        board_.silent_rounds = shown > 0 && silent.size() == shown ? board_.silent_rounds + 1 : 0;
        for (unsigned i = 0; i < shown && i < QXR_MAX_MODULES; ++i) {
            if (rec.module_comm_error[i] == 0) {
                board_.answered[i] = true;
                board_.answered_at[i] = now;
            }
        }
    }
    std::string after;
    {
        std::lock_guard<std::mutex> lock(board_.mu);
        if (!after_round_.empty() && seq > after_seq_) {
            after.swap(after_round_);
        }
    }
    if (!after.empty()) {
        out_.note("zqn-host: after " + after + ", the next round: " + output_summary(rec));
    }
    board_.cv.notify_all();
    if (opts_.rounds != 0 && seq >= opts_.rounds) {
        request_stop();
    }
}

int DeviceRunner::stop() {
    int status = destroy();
    sub_.reset();
    if (saver_) {
        saver_->stop();
        saver_.reset();
    }
    return status;
}

bool DeviceRunner::unload(std::string& why) {
    if (!lib_) {
        return true;
    }
    bool ok = lib_->unload(&why);
    lib_.reset();
    return ok;
}

}  // namespace zqnhost
