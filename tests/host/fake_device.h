// A minimal device for the host library's tests: the four operations every
// device must supply, nothing else, so every other call reaches the base.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "TVXSPDevice.h"

class FakeDevice : public TVXSPDevice {
  public:
    explicit FakeDevice(std::thread::id* destroyed_on = nullptr) : destroyed_on_(destroyed_on) {
        device_type_ = "fake";
    }
    ~FakeDevice() override {
        if (destroyed_on_ != nullptr) {
            *destroyed_on_ = std::this_thread::get_id();
        }
    }
    bool LoadFromCache(const std::string&) override { return false; }
    bool LoadFromCache(const uint8_t*, int) override { return false; }
    int DeviceIoControl(int, const void*, int, void*, int, int& bytesReturned) override {
        bytesReturned = 0;
        return 1;
    }
    void RoundDone() override {}

    // Publishes from inside the class, as a device does.
    bool publish(int id, const unsigned char* data, unsigned len, bool flag) {
        return TVXVDevice::SendSP(id, data, len, flag);
    }

  private:
    std::thread::id* destroyed_on_;
};
