// LoadFromCache, both overloads, with any bytes and any stated length, a
// null pointer included.
//
// Input: byte 0 picks the overload and the shape of the call, byte 1 a
// length adjustment, the rest the image. Checked: only a non-null 303-byte
// image is taken, it is then the record byte for byte; every other call
// leaves the record as it was.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tvx_host.h"

using A = QXRChargerZQNTestAccess;
using zqnfuzz::Bytes;
using zqnfuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint8_t shape = in.u8();
    const uint8_t adjust = in.u8();
    const size_t n = in.left();

    static QXRChargerZQN device;  // no channel, no thread: nothing but the record
    QXRChargerZQN_Data_t marker;
    std::memset(&marker, 0x5A, sizeof marker);
    A::set_record(device, marker);

    // The image in a block of exactly its size.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0) {
        std::memcpy(buf.get(), in.rest(), n);
    }

    bool ok = false;
    const uint8_t* taken = nullptr;
    switch (shape % 4) {
        case 0: {
            const std::string image(reinterpret_cast<const char*>(buf.get()), n);
            ok = device.LoadFromCache(image);
            if (n == sizeof(QXRChargerZQN_Data_t)) {
                taken = buf.get();
            }
            break;
        }
        case 1:
            ok = device.LoadFromCache(buf.get(), static_cast<int>(n));
            if (n == sizeof(QXRChargerZQN_Data_t)) {
                taken = buf.get();
            }
            break;
        case 2:
            // Null with any length, 303 included.
            ok = device.LoadFromCache(nullptr, static_cast<int>(adjust) + 200);
            break;
        default: {
            // A length at most the block's size (the caller's contract), or
            // a negative one.
            const int len = (adjust & 0x80) != 0 ? -static_cast<int>(adjust)
                                                 : static_cast<int>(n > adjust ? n - adjust : 0);
            ok = device.LoadFromCache(buf.get(), len);
            if (len == static_cast<int>(sizeof(QXRChargerZQN_Data_t))) {
                taken = buf.get();
            }
            break;
        }
    }

    const QXRChargerZQN_Data_t after = A::record(device);
    if (ok != (taken != nullptr)) {
        fail("LoadFromCache accepted a bad image or refused a good one");
    }
    const void* expect = taken != nullptr ? static_cast<const void*>(taken) : &marker;
    if (std::memcmp(&after, expect, sizeof after) != 0) {
        fail("record is neither the image nor unchanged");
    }
    return 0;
}
