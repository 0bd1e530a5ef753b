// The plug-in loader: its failures and what they tell, and the lifetime of a
// library against the providers and devices it handed out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tvx_host.h"

using tvxhost::PluginLibrary;

namespace {

// May return null after a recorded failure, because EXPECT does not stop the test. Callers must
// assert the pointer before using it.
std::unique_ptr<PluginLibrary> load_ok(const std::string& path) {
    std::string error;
    std::unique_ptr<PluginLibrary> lib = PluginLibrary::load(path, &error);
    EXPECT_NE(lib, nullptr) << error;
    return lib;
}

// Returns the message of a load that must fail. Should the load succeed, the test fails and the
// library is dropped on return.
std::string load_error(const std::string& path) {
    std::string error;
    std::unique_ptr<PluginLibrary> lib = PluginLibrary::load(path, &error);
    EXPECT_EQ(lib, nullptr) << "loaded " << path;
    EXPECT_FALSE(error.empty());
    return error;
}

}  // namespace

TEST(LoaderErrors, NameTheFileTheDlerrorTextAndWhatToCheck) {
    const std::string dir = testing::TempDir();
    const std::string text_file = dir + "tvx_not_a_library.so";
    {
        // The block closes the stream, so the text is flushed to the file before the loader opens
        // it.
        std::ofstream f(text_file);
        // Eight lines of 24 bytes make 192, more than the 64 bytes of a 64-bit ELF header. A file
        // shorter than the header would be reported as too short, not as having an invalid header.
        for (int i = 0; i < 8; ++i) {  // longer than an ELF header
            f << "this is not an ELF file\n";
        }
        ASSERT_TRUE(f.good());
    }
    struct Case {
        std::string path;
        std::vector<std::string> says;
    } cases[] = {
        {dir + "tvx_no_such_plugin.so",
         {"tvx_no_such_plugin.so", "No such file", "check the path"}},
        {text_file, {"tvx_not_a_library.so", "invalid ELF header", "not a shared library"}},
        {TVX_NOENTRY_PLUGIN,
         {"has no entry get_providers", "undefined symbol: get_providers", "extern \"C\""}},
        {TVX_UNRESOLVED_PLUGIN,
         {"undefined symbol", "tvx_symbol_no_host_has", "link it with libtvxhost"}},
        // A bare name is a file in the current directory, never a library
        // found through the loader's search path.
        {"libc.so.6", {"libc.so.6", "No such file"}},
        {"", {"path is empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string error = load_error(c.path);
        // Looks for each part on its own, so the rest of the message and the order of the parts
        // are free.
        for (const std::string& part : c.says) {
            EXPECT_NE(error.find(part), std::string::npos)
                << "missing '" << part << "' in: " << error;
        }
    }
    std::remove(text_file.c_str());
}

TEST(Loader, HandsOutProvidersAndDevicesAndRefusesToUnloadWhileTheyLive) {
    std::unique_ptr<PluginLibrary> lib = load_ok(TVX_FAKE_PLUGIN);
    ASSERT_NE(lib, nullptr);

    std::string error;
    // The order is the one in which the fake plug-in's get_providers adds them: ps[0] is the
    // non-device provider, ps[1] makes devices and ps[2] throws.
    std::vector<std::shared_ptr<Provider>> ps = lib->providers(&error);
    ASSERT_EQ(ps.size(), 3u) << error;
    EXPECT_EQ(lib->live_objects(), 3u);

    // The non-device provider and the throwing one give no device, and say so.
    EXPECT_EQ(lib->create_device(ps[0], &error), nullptr);
    EXPECT_NE(error.find("not a TVXSPDeviceProvider"), std::string::npos) << error;
    EXPECT_EQ(lib->create_device(ps[2], &error), nullptr);
    EXPECT_NE(error.find("no device today"), std::string::npos) << error;
    EXPECT_EQ(lib->create_device(nullptr, &error), nullptr);

    std::shared_ptr<TVXSPDevice> a = lib->create_device(ps[1], &error);
    ASSERT_NE(a, nullptr) << error;
    std::shared_ptr<TVXSPDevice> b = lib->create_device(&error);  // first device provider
    ASSERT_NE(b, nullptr) << error;
    EXPECT_NE(a, b);
    EXPECT_EQ(a->DeviceType(), "fake");
    EXPECT_EQ(a->shared_from_this(), a) << "the handed-out pointer owns the device";
    // Three providers held in ps plus two devices. Anything the overload without a provider
    // fetched for itself must be gone again.
    EXPECT_EQ(lib->live_objects(), 5u);

    std::string why;
    EXPECT_FALSE(lib->unload(&why));
    EXPECT_NE(why.find("5 providers or devices"), std::string::npos) << why;

    ps.clear();  // devices outlive their providers
    EXPECT_EQ(lib->live_objects(), 2u);
    EXPECT_EQ(b->DeviceType(), "fake");
    EXPECT_FALSE(lib->unload(&why));

    // A queued work holding the last reference: unload waits for the worker.
    {
        std::shared_ptr<TVXVDevice> self = b;
        // The work takes its own copy of self, so after both resets below it may be the last owner
        // of b. unload must let the worker finish before it counts live objects, or it would
        // refuse here.
        b->CheckThresholdWork([self] { self->DoBatchCheckThreshold({}); });
    }
    b.reset();
    a.reset();
    EXPECT_TRUE(lib->unload(&why)) << why;
    EXPECT_EQ(lib->live_objects(), 0u);
    EXPECT_TRUE(lib->unload(&why)) << "a second unload is a no-op";
    EXPECT_TRUE(lib->providers(&error).empty());
    EXPECT_NE(error.find("unloaded"), std::string::npos) << error;
}

TEST(Loader, ALibraryDroppedWhileADeviceLivesStaysLoaded) {
    std::shared_ptr<TVXSPDevice> dev;
    // Capturing has to start before the inner block, because the expected message is written when
    // lib is destroyed at the block's end.
    testing::internal::CaptureStderr();
    {
        std::unique_ptr<PluginLibrary> lib = load_ok(TVX_FAKE_PLUGIN);
        ASSERT_NE(lib, nullptr);
        dev = lib->create_device();
        ASSERT_NE(dev, nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("leaving plug-in"), std::string::npos) << err;
    // Its code is still there.
    EXPECT_EQ(dev->DeviceType(), "fake");
    // Starts at -1 so that the call has something to overwrite; the fake device sets it to 0 and
    // returns 1.
    int n = -1;
    EXPECT_EQ(dev->DeviceIoControl(0, nullptr, 0, nullptr, 0, n), 1);
    // Releasing the last reference runs the destructor of a device made by the plug-in, so the
    // library must still be mapped at this point, after its PluginLibrary is gone.
    dev.reset();
}
