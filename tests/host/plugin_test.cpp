// qxrchargerzqn.so loaded for real through the host's loader: its entry, its
// provider and the devices it makes, which touch no hardware until they get
// their settings.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tvx_host.h"

using tvxhost::PluginLibrary;

namespace {

// Entries of a /proc folder (threads in task/, descriptors in fd/), and how
// many of the descriptors are sockets. Fails the test on a failed call.
struct ProcessCounts {
    int threads = 0;
    int fds = 0;
    int sockets = 0;
};

// A failed opendir is recorded as a test failure and gives an empty list, so the caller still gets
// a result to work with. While the names are being read, the folder itself holds one descriptor
// open.
std::vector<std::string> list_dir(const char* path) {
    std::vector<std::string> names;
    DIR* d = opendir(path);
    if (d == nullptr) {
        ADD_FAILURE() << "opendir " << path << ": " << std::strerror(errno);
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

ProcessCounts counts() {
    ProcessCounts c;
    c.threads = static_cast<int>(list_dir("/proc/self/task").size());
    // The list is complete and its folder closed before the loop body runs. The name that stood
    // for the listing's own descriptor therefore no longer resolves: readlink fails on it, and it
    // adds to fds but not to sockets.
    for (const std::string& fd : list_dir("/proc/self/fd")) {
        ++c.fds;
        char target[256];
        const std::string link = "/proc/self/fd/" + fd;
        // readlink writes no terminator, so one byte of the buffer is kept back for the one added
        // below.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::strncmp(target, "socket:", 7) == 0) {
                ++c.sockets;
            }
        }
    }
    // The listing's own descriptor was open while fd/ was read.
    --c.fds;
    return c;
}

}  // namespace

TEST(Plugin, GivesOneDeviceProviderPerCallEachANewObject) {
    std::string error;
    std::unique_ptr<PluginLibrary> lib = PluginLibrary::load(QXR_PLUGIN, &error);
    ASSERT_NE(lib, nullptr) << error;

    std::vector<std::shared_ptr<Provider>> first = lib->providers(&error);
    std::vector<std::shared_ptr<Provider>> second = lib->providers(&error);
    ASSERT_EQ(first.size(), 1u) << error;
    ASSERT_EQ(second.size(), 1u) << error;
    ASSERT_NE(first[0], nullptr);
    EXPECT_NE(dynamic_cast<TVXSPDeviceProvider*>(first[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<TVXSPDeviceProvider*>(second[0].get()), nullptr);
    // Both providers are still held here, so two different objects cannot share an address and the
    // comparison is sound.
    EXPECT_NE(first[0].get(), second[0].get());

    // The providers' destructors are code inside the library, so the last references must go
    // before unload.
    first.clear();
    second.clear();
    EXPECT_TRUE(lib->unload(&error)) << error;
}

TEST(Plugin, DevicesTouchNoHardwareAndOutliveTheirProvider) {
    // Taken before the load, so that the comparison covers loading, the entry call and both device
    // creations.
    const ProcessCounts before = counts();

    std::string error;
    std::unique_ptr<PluginLibrary> lib = PluginLibrary::load(QXR_PLUGIN, &error);
    ASSERT_NE(lib, nullptr) << error;
    std::vector<std::shared_ptr<Provider>> ps = lib->providers(&error);
    ASSERT_EQ(ps.size(), 1u) << error;
    std::shared_ptr<TVXSPDevice> a = lib->create_device(ps[0], &error);
    ASSERT_NE(a, nullptr) << error;
    std::shared_ptr<TVXSPDevice> b = lib->create_device(ps[0], &error);
    ASSERT_NE(b, nullptr) << error;

    const ProcessCounts after = counts();
    EXPECT_EQ(after.threads, before.threads) << "loading or creating started a thread";
    EXPECT_EQ(after.sockets, before.sockets) << "loading or creating opened a socket";
    EXPECT_EQ(after.fds, before.fds) << "loading or creating left a descriptor open";

    EXPECT_NE(a, b);
    EXPECT_EQ(a->DeviceType(), "qxrchargerzqn");
    EXPECT_EQ(b->DeviceType(), "qxrchargerzqn");
    EXPECT_TRUE(a->IsSupportDevice("qxrchargerzqn"));

    // With its provider gone, a device still works.
    ps.clear();
    // The controller pointer is empty, and Init must accept that. Only a is initialised; b keeps
    // data id 0, which shows that the id belongs to the object and not to the library.
    ASSERT_TRUE(a->Init(std::weak_ptr<TVXController>(), 6400, Json::Value()));
    EXPECT_EQ(a->DataId(), 6400u);
    EXPECT_EQ(TVXHostAccess::data_id(*a), 6400u);
    EXPECT_EQ(b->DataId(), 0u);
    // 303 bytes is a length the device accepts, even all zero; one byte less is refused below.
    const std::vector<uint8_t> image(303, 0);
    EXPECT_TRUE(a->LoadFromCache(image.data(), static_cast<int>(image.size())));
    EXPECT_TRUE(TVXHostAccess::data_ready(*a));
    EXPECT_FALSE(TVXHostAccess::data_ready(*b));
    EXPECT_FALSE(a->LoadFromCache(image.data(), 302));
    EXPECT_TRUE(a->Reset());
    EXPECT_EQ(TVXHostAccess::reset_count(*a), 1u);
    EXPECT_EQ(TVXHostAccess::reset_count(*b), 0u);

    // Threads and sockets are compared again after Init, loading and Reset; the descriptor total
    // is not.
    const ProcessCounts used = counts();
    EXPECT_EQ(used.threads, before.threads);
    EXPECT_EQ(used.sockets, before.sockets);

    // Like the providers, the devices run library code when destroyed, so both are released before
    // unload.
    a.reset();
    b.reset();
    EXPECT_TRUE(lib->unload(&error)) << error;
}
