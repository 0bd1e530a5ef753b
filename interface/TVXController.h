// The host's controller: the owner a device reports to. Devices only hold a
// weak reference to it (TVXVDevice::controller_).
#pragma once

#include <cstdint>
#include <memory>

#pragma GCC visibility push(default)

class TVXVDevice;

class TVXController {
  public:
    virtual ~TVXController();
    // Receives every block a device publishes with SendSP. The block is only
    // valid during the call. Called on the publishing thread, possibly with
    // the device's own lock held: it must not wait for that device.
    virtual void OnDeviceData(TVXVDevice& device, int id, const unsigned char* data, unsigned len);
};

#pragma GCC visibility pop
