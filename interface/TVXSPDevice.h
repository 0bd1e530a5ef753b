// A serial-port device, and the factory interface plug-ins implement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../include/Provider.h"
#include "../include/command.h"
#include "TVXVDevice.h"

#pragma GCC visibility push(default)

class TVXSPDevice : public TVXVDevice {
  public:
    TVXSPDevice();
    ~TVXSPDevice() override;

    // Starts a new round of the host's bookkeeping (TVXVDevice::Reset:
    // counted, time noted); always true.
    bool Reset() override;
    // Slot 23: nothing to refresh in the base; true.
    virtual bool RefreshStatus();
    // Slot 24: bytes received on the port. This host has no serial port:
    // ignored.
    virtual void process(unsigned char* data, unsigned len);
    // Slots 25, 26, from the Reset bookkeeping and the host's stall limit
    // (tvxhost::set_stall_limit, 60 s by default): IsProcessing is true when
    // the last Reset is younger than the limit, IsStalled when a Reset has
    // happened and the last one is older than the limit. Before the first
    // Reset both are false.
    virtual bool IsProcessing();
    virtual bool IsStalled();
    // Slots 27 - 30: no serial port in this host. SendData, SendParityData
    // and OpenPort return false; ClosePort returns true (nothing is open).
    virtual bool SendData(const unsigned char* data, unsigned len);
    virtual bool SendParityData(const unsigned char* data, unsigned len, EnumParity parity);
    virtual bool OpenPort();
    virtual bool ClosePort();

  protected:
    int poll_state_ = 0;
    int serial_baud_ = 0;

    friend class TVXHostAccess;  // the host library's window on the base state
};

class TVXSPDeviceProvider : public Provider {
  public:
    ~TVXSPDeviceProvider() override;
    // A new device the caller owns and destroys through its virtual
    // destructor.
    virtual TVXSPDevice* create() const = 0;
};

#pragma GCC visibility pop
