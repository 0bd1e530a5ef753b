// The one device: loads the plug-in, creates the device and initialises it
// as the host framework does (Init, InitSetting, the cache), shows what it
// publishes, and destroys it at the stop. It also re-creates the device when
// the CAN adapter came back as a new interface: the device opens its channel
// once, so after an adapter was unplugged and plugged back (can0 gone and
// there again under another index) it would never reach the modules again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "board.h"
#include "bus_watch.h"
#include "cache_saver.h"
#include "output.h"
#include "tvx_host.h"

namespace zqnhost {

struct RunnerOptions {
    std::string plugin;
    unsigned data_id = 1;
    Json::Value settings;
    std::string cache_file;
    bool have_addr = false;
    unsigned addr = 0;
    std::string ifname;         // the device's interface (the protocol's can0)
    std::string virtual_bus;    // the virtual bus's directory, or empty
    bool print_records = true;  // line mode: each record as a table or JSON
    unsigned long rounds = 0;   // stop after this many records; 0 = no limit
    // Records in a row with every module silent before the interface's index
    // is compared with the one at the device's start.
    unsigned replug_rounds = 2;
};

class DeviceRunner {
  public:
    DeviceRunner(Output& out, Board& board, RunnerOptions opts);
    ~DeviceRunner();

    // Loads the plug-in; false with `error` set (the caller exits with 2).
    bool load(std::string& error);
    // The version text in the plug-in file ("1.0.0"), or empty.
    const std::string& plugin_version() const { return plugin_version_; }
    // Creates and initialises the device. 0 when it runs, 1 when InitSetting
    // failed, 2 when the plug-in gave no device or Init failed.
    int start(const std::vector<unsigned char>& cached);
    // The device, for a command (it stays alive while the caller holds it).
    std::shared_ptr<TVXSPDevice> device();
    // Called regularly by the main thread: re-creates the device when the
    // interface went away (seen through the watch of set_watch: its socket
    // read ENODEV/ENXIO, or the name was unknown) and is back, or when every module has been silent
    // for a few rounds (or no record came for a while) and the interface
    // exists again under another index. True when it did. While the
    // interface is the same, it tells what the link's state explains
    // (missing, down, bus-off, ...), looked at every few seconds. It reads
    // no line of the driver's.
    bool watch_adapter();
    // Destroys the device and waits until it is gone. 0, or 1 when it did
    // not go (or its threshold work did not finish) within 30 s.
    int stop();
    // Unloads the plug-in; false with `why` set when it stays loaded.
    bool unload(std::string& why);
    // The interface index taken when the device was created (0 unknown).
    int start_index() const { return start_index_.load(); }
    // The console's own view of the bus, for what the link's state explains
    // (down, gone); may stay unset.
    void set_watch(BusWatch* watch) { watch_ = watch; }
    // After a power command: the next record's module states are told in a
    // line ("after on, the next round: ...").
    void report_next_round(const std::string& command);

  private:
    int create(const std::vector<unsigned char>& cached);
    int destroy();
    // Tells `why` ("...: re-creating the device"), destroys the device and
    // creates it anew (with the cache file's record); a device that does not
    // go or does not start stops the program. True when it was made anew.
    bool recreate(const std::string& why);
    // The errno the console's own socket read when the interface went away
    // (ENODEV or ENXIO), ENODEV when it read none.
    int gone_errno_seen() const;
    void on_block(TVXVDevice& device, int id, const unsigned char* data, unsigned len);
    void set_diagnosis(const std::string& text);
    // What the bus shows of the module-count request: a count the device
    // does not accept, or no answer.
    void count_from_bus();
    std::vector<unsigned char> read_cache();

    Output& out_;
    Board& board_;
    const RunnerOptions opts_;
    std::unique_ptr<tvxhost::PluginLibrary> lib_;
    std::string plugin_version_;
    std::mutex dev_mu_;
    std::shared_ptr<TVXSPDevice> dev_;
    std::atomic<TVXVDevice*> current_{nullptr};  // the device whose blocks we show
    std::unique_ptr<CacheSaver> saver_;
    std::unique_ptr<tvxhost::Subscription> sub_;
    std::atomic<int> start_index_{0};
    std::mutex diag_mu_;
    std::string diagnosis_;    // the last diagnosis told
    std::string link_why_;     // what the link's state explains, while no module answers
    std::string after_round_;  // a power command whose next round is to be told
    unsigned long after_seq_ = 0;
    // Set (to ENODEV or ENXIO) once the interface was seen gone after the
    // device was created: its channel is dead. 0 otherwise.
    int gone_errno_ = 0;
    BusWatch* watch_ = nullptr;
    // watch_adapter's socket for the interface's index (interface_index_kept).
    int probe_fd_ = -1;
    // Main-thread state (watch_adapter).
    std::chrono::steady_clock::time_point next_link_look_{};
    std::chrono::steady_clock::time_point next_gone_recreate_{};
    unsigned long count_answers_told_ = 0;
    bool count_silence_told_ = false;
    // Sampling-thread state: touched only in on_block (and before the
    // device's thread starts).
    boost::posix_time::ptime seen_save_time_;
    std::vector<unsigned char> previous_;
};

}  // namespace zqnhost
