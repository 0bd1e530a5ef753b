// Allocation counting: see alloc_count.h.
#include "alloc_count.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tvx_host.h"
#include "vcan.h"

// The C library's own allocator, under the names glibc exports for exactly
// this use.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

namespace zqnbench {
namespace {

constexpr int kMaxFrames = 32;
constexpr int kMaxSites = 512;

thread_local bool t_counting = false;
thread_local bool t_in_hook = false;

// Files of the modules, as dladdr reports them (their link-map names, which
// stay put for the life of the process).
const char* g_program_file = nullptr;
const char* g_host_file = nullptr;
const char* g_bus_file = nullptr;

std::mutex g_sites_mu;  // guards g_sites and g_site_count
AllocSite g_sites[kMaxSites];
int g_site_count = 0;
std::atomic<uint64_t> g_lost{0};  // sites beyond the table

// True for the runtime libraries whose frames are skipped: the allocation is
// charged to whoever called into them.
bool is_runtime_file(const char* f) {
    return std::strstr(f, "/libc.so") != nullptr || std::strstr(f, "/libstdc++") != nullptr ||
           std::strstr(f, "/libgcc_s") != nullptr || std::strstr(f, "/libm.so") != nullptr ||
           std::strstr(f, "ld-linux") != nullptr;
}

// Charges one allocation to its site. Called only by the hooks below, only
// with t_counting set and t_in_hook clear, on the allocating thread.
// noinline: frames[0] is this function, frames[1] the hook.
__attribute__((noinline)) void note_allocation() {
    t_in_hook = true;
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    Module module = Module::Other;
    const char* file = "?";
    uintptr_t offset = 0;
    for (int i = 2; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
            continue;
        }
        if (is_runtime_file(info.dli_fname)) {
            continue;
        }
        file = info.dli_fname;
        // A return address: step back into the call instruction.
        offset = reinterpret_cast<uintptr_t>(frames[i]) -
                 reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        if (info.dli_fname == g_program_file) {
            module = Module::Program;
        } else if (info.dli_fname == g_host_file) {
            module = Module::Host;
        } else if (info.dli_fname == g_bus_file) {
            module = Module::Bus;
        }
        break;
    }
    {
        std::lock_guard<std::mutex> lock(g_sites_mu);
        int k = 0;
        while (k < g_site_count && !(g_sites[k].file == file && g_sites[k].offset == offset)) {
            ++k;
        }
        if (k == g_site_count) {
            if (g_site_count == kMaxSites) {
                g_lost.fetch_add(1);
                t_in_hook = false;
                return;
            }
            g_sites[k] = AllocSite{module, file, offset, 0};
            ++g_site_count;
        }
        ++g_sites[k].count;
    }
    t_in_hook = false;
}

inline void maybe_note() {
    if (t_counting && !t_in_hook) {
        note_allocation();
    }
}

// The file dladdr names for the module that holds `addr`; null if none.
const char* file_of(const void* addr) {
    Dl_info info;
    if (dladdr(addr, &info) == 0) {
        return nullptr;
    }
    return info.dli_fname;
}

}  // namespace

const char* module_name(Module m) {
    switch (m) {
        case Module::Program:
            return "driver";
        case Module::Host:
            return "host";
        case Module::Bus:
            return "virtual bus";
        case Module::Other:
            break;
    }
    return "other";
}

bool alloc_count_init() {
    // The first backtrace loads the unwinder (which allocates): do it now.
    void* frames[4];
    (void)backtrace(frames, 4);
    g_program_file = file_of(reinterpret_cast<const void*>(&alloc_count_init));
    g_host_file = file_of(reinterpret_cast<const void*>(&tvxhost::threshold_work_count));
    g_bus_file = file_of(reinterpret_cast<const void*>(&vcan::reset));
    return g_program_file != nullptr && g_host_file != nullptr && g_bus_file != nullptr &&
           g_host_file != g_program_file && g_bus_file != g_program_file;
}

void alloc_count_thread(bool on) {
    t_counting = on;
}

void alloc_count_clear() {
    std::lock_guard<std::mutex> lock(g_sites_mu);
    g_site_count = 0;
    g_lost = 0;
}

std::vector<AllocSite> alloc_sites() {
    std::vector<AllocSite> out;
    {
        std::lock_guard<std::mutex> lock(g_sites_mu);
        out.assign(g_sites, g_sites + g_site_count);
    }
    if (g_lost.load() != 0) {
        out.push_back(AllocSite{Module::Other, "(site table full)", 0, g_lost.load()});
    }
    std::sort(out.begin(), out.end(),
              [](const AllocSite& a, const AllocSite& b) { return a.count > b.count; });
    return out;
}

std::string describe_site(const AllocSite& site) {
    char cmd[1024];
    const int n = std::snprintf(cmd, sizeof cmd, "addr2line -C -f -i -e '%s' 0x%lx 2>/dev/null",
                                site.file, static_cast<unsigned long>(site.offset));
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd || std::strchr(site.file, '\'')) {
        return std::string(site.file);
    }
    FILE* p = popen(cmd, "r");
    if (p == nullptr) {
        return std::string(site.file) + " (popen addr2line: " + std::strerror(errno) + ")";
    }
    // Pairs of lines: function, file:line; innermost inlined first.
    std::vector<std::string> lines;
    char buf[2048];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        lines.push_back(l);
    }
    if (pclose(p) == -1) {
        perror("pclose addr2line");
    }
    if (lines.size() < 2) {
        return std::string(site.file);
    }
    auto where = [](const std::string& loc) {
        const size_t slash = loc.rfind('/');
        return slash == std::string::npos ? loc : loc.substr(slash + 1);
    };
    std::string text = lines[0] + " (" + where(lines[1]) + ")";
    if (lines.size() >= 4) {
        const std::string& outer = lines[lines.size() - 2];
        if (outer != lines[0]) {
            text += " in " + outer + " (" + where(lines.back()) + ")";
        }
    }
    return text;
}

}  // namespace zqnbench

// ---- the replaced allocator ----

extern "C" {

void* malloc(size_t size) {
    zqnbench::maybe_note();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    zqnbench::maybe_note();
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    zqnbench::maybe_note();
    return __libc_realloc(p, size);
}

void free(void* p) {
    __libc_free(p);
}

void* memalign(size_t align, size_t size) {
    zqnbench::maybe_note();
    return __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) {
    zqnbench::maybe_note();
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, size_t align, size_t size) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) {
        return EINVAL;
    }
    zqnbench::maybe_note();
    void* p = __libc_memalign(align, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

}  // extern "C"
