// A stand-in plug-in for the loader's tests: one device provider, one
// provider of another kind and one whose create() throws.
#include <memory>
#include <stdexcept>
#include <vector>

#include "fake_device.h"

namespace {

class FakeProvider : public TVXSPDeviceProvider {
  public:
    TVXSPDevice* create() const override { return new FakeDevice(); }
};

class NotADeviceProvider : public Provider {};

class ThrowingProvider : public TVXSPDeviceProvider {
  public:
    TVXSPDevice* create() const override { throw std::runtime_error("no device today"); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    std::vector<std::shared_ptr<Provider>> v;
    v.push_back(std::make_shared<NotADeviceProvider>());
    v.push_back(std::make_shared<FakeProvider>());
    v.push_back(std::make_shared<ThrowingProvider>());
    return v;
}
