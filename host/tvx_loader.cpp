// The plug-in loader: dlopen, get_providers, and the lifetime of what the
// library hands out.
#include "tvx_host.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>

namespace tvxhost {

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();

// Shared by the PluginLibrary, each ProviderHolder and each DeviceDeleter, so the count outlives
// the PluginLibrary object. It has no destructor that closes dl: dropping the last reference
// leaves the library mapped, and only unload closes it.
struct PluginLibrary::Handle {
    std::mutex m;        // guards dl and entry against a concurrent unload
    void* dl = nullptr;  // null once closed
    GetProvidersFn entry = nullptr;
    std::string path;
    // Atomic and not under m, because objects can be released while unload holds m and waits for
    // the worker. A work that drops the last reference to a device at that point would otherwise
    // block the drain.
    std::atomic<size_t> live{0};  // providers and devices alive now
};

namespace {

void set_error(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// The result goes only into messages, so a failure becomes part of the text instead of an error of
// its own.
std::string machine_name() {
    struct utsname u;
    if (uname(&u) != 0) {
        return std::string("unknown (uname: ") + std::strerror(errno) + ")";
    }
    return u.machine;
}

std::string current_dir() {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) {
        return std::string("unknown (getcwd: ") + std::strerror(errno) + ")";
    }
    return buf;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// What to check after dlopen failed with the text dl.
std::string load_failure(const std::string& path, const std::string& dl) {
    // The first match wins, so the order matters. A text that contains both "GLIBC_" and
    // "undefined symbol" gets the runtime hint, not the one about missing host symbols. When
    // nothing matches, the hint stays empty and only the general checks at the end are added.
    std::string hint;
    if (contains(dl, "No such file")) {
        hint = "check the path: no such file (a relative path is taken from " + current_dir() + ")";
    } else if (contains(dl, "invalid ELF header") || contains(dl, "file too short") ||
               contains(dl, "not a dynamic") || contains(dl, "Is a directory")) {
        hint = "the file is not a shared library: check the path names the built plug-in";
    } else if (contains(dl, "wrong ELF class") || contains(dl, "ELF load command") ||
               contains(dl, "machine")) {
        hint = "the library was built for another architecture: this machine is " + machine_name() +
               "; build the plug-in with the matching toolchain";
    } else if (contains(dl, "GLIBCXX") || contains(dl, "CXXABI") || contains(dl, "GLIBC_")) {
        hint =
            "the library was built against another C or C++ runtime than this machine's: "
            "build it with the same compiler and standard library as the host";
    } else if (contains(dl, "undefined symbol")) {
        hint =
            "a symbol the plug-in takes from the host is missing: the program must export the "
            "framework's classes, JsonCpp and the thread functions (link it with libtvxhost), "
            "and host and plug-in must be built from the same framework headers and the same "
            "C++ standard library (a missing std::__cxx11 name points to another one)";
    } else if (contains(dl, "Permission denied")) {
        hint = "check the file's permissions";
    }
    std::string text = "cannot load plug-in '" + path + "': " + dl;
    if (!hint.empty()) {
        text += "; " + hint;
    }
    text += " (check: the path, that it is a shared library for " + machine_name() +
            ", that the host exports the framework's symbols and JsonCpp, and that both were built "
            "with the same C++ standard library)";
    return text;
}

// Keeps a provider of the library, and the library's count, until released.
// Declared so that the provider goes before the count drops.
struct ProviderHolder {
    explicit ProviderHolder(std::shared_ptr<PluginLibrary::Handle> handle) : h(std::move(handle)) {
        h->live.fetch_add(1);
    }
    ~ProviderHolder() {
        // Has to happen in the body: members are destroyed after it, so without the reset the
        // count would drop while the provider still lived, and unload could unmap the code its
        // destructor is about to run.
        inner.reset();  // the provider's code and its control block are the library's
        h->live.fetch_sub(1);
    }
    ProviderHolder(const ProviderHolder&) = delete;
    ProviderHolder& operator=(const ProviderHolder&) = delete;

    std::shared_ptr<PluginLibrary::Handle> h;
    std::shared_ptr<Provider> inner;
};

}  // namespace

// Destroys a device of the library through its virtual destructor, then
// drops the library's count. Never closes the library itself.
struct DeviceDeleter {
    // Keeps the record alive until the count has been lowered, even when the PluginLibrary is long
    // gone.
    std::shared_ptr<PluginLibrary::Handle> h;
    void operator()(TVXSPDevice* d) const {
        // The delete comes first, since the destructor's code may lie in the library and the count
        // is what keeps that mapped.
        delete d;
        h->live.fetch_sub(1);
    }
};

PluginLibrary::PluginLibrary(std::string path, std::shared_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

std::unique_ptr<PluginLibrary> PluginLibrary::load(const std::string& path, std::string* error) {
    if (path.empty()) {
        set_error(error, "cannot load plug-in: the path is empty");
        return nullptr;
    }
    // dlopen searches the library path for a name without a slash. With the prefix, "plug.so"
    // becomes "./plug.so" and names exactly that file. Messages keep the path as the caller gave
    // it.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears an older pending error, so the text read after a failure belongs to this dlopen. The
    // same is done before dlsym.
    dlerror();
    void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* e = dlerror();
        set_error(error, load_failure(path, e != nullptr ? e : "dlopen failed"));
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(dl, "get_providers");
    const char* e = dlerror();
    if (sym == nullptr || e != nullptr) {
        // Built before dlclose, because a later dl call may overwrite the text that e points to.
        std::string text = "plug-in '" + path + "' has no entry get_providers: " +
                           (e != nullptr ? e : "dlsym returned null") +
                           "; check that it is a plug-in of this framework and that it exports "
                           "get_providers undecorated (extern \"C\", default visibility)";
        if (dlclose(dl) != 0) {
            const char* ce = dlerror();
            text += std::string("; dlclose: ") + (ce != nullptr ? ce : "failed");
        }
        set_error(error, text);
        return nullptr;
    }
    auto h = std::make_shared<Handle>();
    h->dl = dl;
    h->entry = reinterpret_cast<GetProvidersFn>(sym);
    h->path = path;
    // Uses new directly because the constructor is private and make_unique could not reach it.
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, std::move(h)));
}

// Can wait as long as unload does, up to the default drain timeout, while threshold works finish.
PluginLibrary::~PluginLibrary() {
    std::string why;
    if (!unload(&why)) {
        std::cerr << "tvxhost: leaving plug-in '" << path_ << "' loaded: " << why << std::endl;
    }
}

std::vector<std::shared_ptr<Provider>> PluginLibrary::providers(std::string* error) {
    // Held while the library's own code runs, so an unload on another thread cannot close it in
    // the middle. The mutex is not recursive: get_providers must not lead back into providers or
    // unload of this same library.
    std::lock_guard<std::mutex> lk(handle_->m);
    if (handle_->dl == nullptr) {
        set_error(error, "plug-in '" + path_ + "' is unloaded");
        return {};
    }
    std::vector<std::shared_ptr<Provider>> got;
    try {
        got = handle_->entry();
    } catch (const std::exception& e) {
        set_error(error, "get_providers of '" + path_ + "' threw: " + e.what());
        return {};
    } catch (...) {
        set_error(error, "get_providers of '" + path_ + "' threw");
        return {};
    }
    std::vector<std::shared_ptr<Provider>> out;
    out.reserve(got.size());
    for (auto& p : got) {
        // Null entries are left out, so the result can be shorter than what the library returned:
        // three entries with one null give two.
        if (!p) {
            continue;
        }
        auto holder = std::make_shared<ProviderHolder>(handle_);
        holder->inner = std::move(p);
        // The aliasing constructor: the pointer handed out addresses the provider but shares
        // ownership of the holder. When the last copy goes, the holder's destructor releases the
        // provider and lowers the count.
        out.emplace_back(holder, holder->inner.get());
    }
    return out;
}

// Needs no lock on the record: the caller's provider is itself counted, so live stays above 0 and
// unload refuses from before create() until the device has its own count.
std::shared_ptr<TVXSPDevice> PluginLibrary::create_device(const std::shared_ptr<Provider>& provider,
                                                          std::string* error) {
    if (!provider) {
        set_error(error, "no provider");
        return nullptr;
    }
    auto* sp = dynamic_cast<TVXSPDeviceProvider*>(provider.get());
    if (sp == nullptr) {
        set_error(error, "the provider of '" + path_ + "' is not a TVXSPDeviceProvider");
        return nullptr;
    }
    TVXSPDevice* raw = nullptr;
    try {
        raw = sp->create();
    } catch (const std::exception& e) {
        set_error(error, "create() of '" + path_ + "' threw: " + e.what());
        return nullptr;
    } catch (...) {
        set_error(error, "create() of '" + path_ + "' threw");
        return nullptr;
    }
    if (raw == nullptr) {
        set_error(error, "create() of '" + path_ + "' returned null");
        return nullptr;
    }
    // Raised before the shared_ptr exists, because its deleter lowers the count in every case,
    // including a failed construction. The other order could take the unsigned count below 0 and
    // make it wrap.
    handle_->live.fetch_add(1);
    // Should the control block's allocation throw, the deleter still runs.
    return std::shared_ptr<TVXSPDevice>(raw, DeviceDeleter{handle_});
}

// The fresh providers are released on return and the device keeps the library by its own count.
// With one provider, live goes from 0 to 1 in providers(), to 2 with the device, and back to 1.
std::shared_ptr<TVXSPDevice> PluginLibrary::create_device(std::string* error) {
    std::vector<std::shared_ptr<Provider>> ps = providers(error);
    for (const auto& p : ps) {
        if (dynamic_cast<TVXSPDeviceProvider*>(p.get()) != nullptr) {
            return create_device(p, error);
        }
    }
    // Three outcomes stay apart: providers of the wrong type, a failure whose message providers()
    // has already set and which is kept, and a library that returned nothing.
    if (!ps.empty()) {
        set_error(error, "plug-in '" + path_ + "' offers no TVXSPDeviceProvider");
    } else if (error != nullptr && error->empty()) {
        *error = "plug-in '" + path_ + "' offers no provider";
    }
    return nullptr;
}

size_t PluginLibrary::live_objects() const {
    return handle_->live.load();
}

// Holds the lock from the first check to the close, so no new providers can be handed out
// meanwhile. A second call after a successful one finds dl null and returns true.
bool PluginLibrary::unload(std::string* why) {
    std::lock_guard<std::mutex> lk(handle_->m);
    if (handle_->dl == nullptr) {
        return true;
    }
    // A queued threshold work may own a device of the library, and its
    // closure's code is the library's.
    if (!drain_threshold_work()) {
        set_error(why, "the threshold worker did not drain (or unload was called from a work)");
        return false;
    }
    // Read only after the drain, since a finished work may just have released the last device.
    // Once it is 0 it cannot rise again here: a new device needs a live provider, and providers()
    // waits for the lock.
    const size_t live = handle_->live.load();
    if (live > 0) {
        set_error(why, std::to_string(live) +
                           " providers or devices of the library are still alive; release "
                           "them first");
        return false;
    }
    // On failure dl and entry keep their values, so the library remains usable through this object
    // and a later unload tries again.
    if (dlclose(handle_->dl) != 0) {
        const char* e = dlerror();
        set_error(why, std::string("dlclose: ") + (e != nullptr ? e : "failed"));
        return false;
    }
    // Marks the record as closed for later calls: providers() then reports the plug-in as unloaded
    // instead of calling through a stale entry.
    handle_->dl = nullptr;
    handle_->entry = nullptr;
    return true;
}

}  // namespace tvxhost
