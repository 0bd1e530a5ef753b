// The data-facing half of every device the host drives. The virtual slots
// here and in TVXVDevice, TVXSPDevice and SPModbus are in the framework's
// fixed order; never reorder or insert between them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#pragma GCC visibility push(default)

class VDeviceInterface {
  public:
    // Slot 1. Devices that keep named values override it; by default no
    // value is ready.
    virtual float Get_Value(uint32_t /*id*/, const std::string& /*key*/) const {
        throw std::out_of_range("数据未就绪");
    }
    // Slots 2, 3: take a stored data block back (a host cache).
    virtual bool LoadFromCache(const std::string& cacheData) = 0;
    virtual bool LoadFromCache(const uint8_t* data, int data_len) = 0;
    // Slot 4, 5.
    virtual uint32_t DataId() const = 0;
    virtual const std::string& DeviceType() const = 0;
    // Slot 6: a control command; the meaning of codes is the device's.
    virtual int DeviceIoControl(int ioControlCode, const void* inBuffer, int inBufferSize,
                                void* outBuffer, int outBufferSize, int& bytesReturned) = 0;
    // Slot 7: closes a round of data.
    virtual void RoundDone() = 0;
    // Slot 8.
    virtual bool UseControllerDb() = 0;
    // Slot 9.
    virtual ~VDeviceInterface();
};

#pragma GCC visibility pop
