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

    // Starts a new round of the host's bookkeeping; true when accepted.
    bool Reset() override;
    // Slot 23.
    virtual bool RefreshStatus();
    // Slot 24: bytes received on the port.
    virtual void process(unsigned char* data, unsigned len);
    // Slots 25, 26.
    virtual bool IsProcessing();
    virtual bool IsStalled();
    // Slots 27 - 30.
    virtual bool SendData(const unsigned char* data, unsigned len);
    virtual bool SendParityData(const unsigned char* data, unsigned len, EnumParity parity);
    virtual bool OpenPort();
    virtual bool ClosePort();

protected:
    int poll_state_ = 0;
    int serial_baud_ = 0;
};

class TVXSPDeviceProvider : public Provider {
public:
    ~TVXSPDeviceProvider() override;
    // A new device the caller owns and destroys through its virtual
    // destructor.
    virtual TVXSPDevice* create() const = 0;
};

#pragma GCC visibility pop
