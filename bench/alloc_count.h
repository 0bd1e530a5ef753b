// Heap allocation counter for the benchmark process.
//
// alloc_count.cpp replaces malloc, calloc, realloc, memalign, aligned_alloc
// and posix_memalign for the whole process (operator new reaches them through
// the C++ runtime) and forwards to the C library's own allocator. While
// counting is on for the calling thread, each allocation is attributed to
// the innermost frame of its call stack that lies outside the C and C++
// runtime libraries, and that frame's module decides its class:
//   - Module::Program: the benchmark program, into which the driver's code is
//     linked; the benchmark itself allocates nothing while it counts, so
//     these are the driver's;
//   - Module::Host: libtvxhost.so, the host framework stand-in;
//   - Module::Bus: libzqnvcan.so, the virtual bus that stands in for the
//     kernel's CAN stack;
//   - Module::Other: any other library.
// Allocations on threads that do not count are not looked at. Nothing here
// allocates while it counts (fixed tables), and the hook never calls back
// into itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqnbench {

enum class Module { Program, Host, Bus, Other };

const char* module_name(Module m);

// One place that allocated: its module, the file of that module and the
// return address as an offset into it (for addr2line).
struct AllocSite {
    Module module;
    const char* file;
    uintptr_t offset;
    uint64_t count;
};

// Prepares the stack walker (its first use loads the unwinder) and notes
// which loaded files are the program, the host and the bus library. Call
// once from main before any counting; false when a module was not found.
bool alloc_count_init();

// Turns counting on or off for the calling thread only.
void alloc_count_thread(bool on);

// Clears every count.
void alloc_count_clear();

// Allocations counted since the last clear, by site, largest first. Call
// while no thread counts.
std::vector<AllocSite> alloc_sites();

// "function (file:line)" of a site, from addr2line (run in a child
// process); the innermost inlined function first, then the function it was
// inlined into, when they differ. Call while no thread counts.
std::string describe_site(const AllocSite& site);

}  // namespace zqnbench
