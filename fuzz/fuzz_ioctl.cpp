// DeviceIoControl with any code, input buffer and size, output buffer and
// size, on a device in any of its states (initialised or not, with or
// without a channel, any module count).
//
// Input: byte 0 device state, byte 1 module count, byte 2 code selector,
// bytes 3-6 a raw code, byte 7 output buffer shape, byte 8 input buffer
// shape, the rest the input buffer. Buffers are heap blocks of exactly the
// stated size, so AddressSanitizer sees any access beyond them.
//
// Checked: the result is 0, -1 or 1; bytesReturned is 0 or 4 and 4 only with
// a result of 0 and room for it; a read-back writes ioRet and nothing else;
// a refused command leaves ioRet alone.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "tvx_host.h"

using A = QXRChargerZQNTestAccess;
using zqnfuzz::Bytes;
using zqnfuzz::fail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqnfuzz::bus_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint8_t state = in.u8();
    const uint32_t modules = in.u8() % 18;  // 17: one above the limit
    const uint8_t sel = in.u8();
    const uint32_t raw_code = in.u32();
    const uint8_t out_shape = in.u8();
    const uint8_t in_shape = in.u8();

    int code;
    switch (sel % 4) {
        case 0:
            code = QXRChargerZQN::WRITE_V_C;
            break;
        case 1:
            code = QXRChargerZQN::WRITE_ACT;
            break;
        default:
            code = static_cast<int>(raw_code);
            break;
    }

    std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
    d->Init(std::weak_ptr<TVXController>(), 6400, Json::Value());
    const bool with_channel = (state & 2) != 0;
    A::attach(*d, with_channel ? zqnfuzz::open_can0() : nullptr, (state & 1) != 0, modules);
    // Every module acknowledges its setpoint right after the request,
    // whatever the command asks, so no answer wait runs out.
    const zqnfuzz::OnRequest acks([](const struct can_frame& req) {
        const InfyCAN::IdFields f = InfyCAN::id_fields(req.can_id);
        if (f.dev_id == InfyCAN::DEV_ID_SINGLE && f.cmd_id == InfyCAN::CMD_SET_VOLT_CURR &&
            f.dst_addr < QXR_MAX_MODULES) {
            const uint8_t zeros[8] = {};
            zqnfuzz::inject(
                zqnfuzz::answer_id(InfyCAN::DEV_ID_SINGLE, InfyCAN::CMD_SET_VOLT_CURR, f.dst_addr),
                8, zeros);
        }
    });
    const int16_t io_before = A::io_ret(*d);

    // Input buffer: the rest of the input in a block of its own size, or a
    // null pointer with the rest's size (a contract breach the device must
    // survive), or a negative size.
    const size_t n = in.left();
    std::unique_ptr<uint8_t[]> in_buf(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0) {
        std::memcpy(in_buf.get(), in.rest(), n);
    }
    const void* in_ptr = in_buf.get();
    int in_size = static_cast<int>(n);
    switch (in_shape % 8) {
        case 5:
            in_ptr = nullptr;  // size stays: null with a positive size
            break;
        case 6:
            in_size = -static_cast<int>(in_shape);
            break;
        case 7:
            in_ptr = nullptr;
            in_size = 0;
            break;
        default:
            break;
    }

    // Output buffer of 0..7 bytes (or null), filled with a marker.
    const int out_size = out_shape & 7;
    const bool out_null = (out_shape & 8) != 0;
    std::unique_ptr<uint8_t[]> out_buf(new uint8_t[out_size == 0 ? 1 : out_size]);
    std::memset(out_buf.get(), 0xA5, out_size == 0 ? 1 : out_size);
    void* out_ptr = out_null ? nullptr : out_buf.get();

    int bytes_returned = -7;
    const int ret = d->DeviceIoControl(code, in_ptr, in_size, out_ptr, out_size, bytes_returned);

    if (ret != 0 && ret != -1 && ret != 1) {
        fail("result other than 0, -1 or 1");
    }
    if (bytes_returned != 0 && bytes_returned != 4) {
        fail("bytesReturned other than 0 or 4");
    }
    const bool command = code == QXRChargerZQN::WRITE_V_C || code == QXRChargerZQN::WRITE_ACT;
    if (command) {
        if (bytes_returned != 0 || ret == 1) {
            fail("a command returned bytes or 1");
        }
        const int16_t io_after = A::io_ret(*d);
        if (io_after != io_before && io_after != (ret == 0 ? 1 : -1)) {
            fail("ioRet disagrees with the command's result");
        }
    } else {
        const bool room = !out_null && out_size >= 4;
        if (room != (ret == 0) || room != (bytes_returned == 4)) {
            fail("read-back result disagrees with the buffer");
        }
        if (room) {
            int32_t v;
            std::memcpy(&v, out_buf.get(), 4);
            if (v != io_before) {
                fail("read-back wrote something other than ioRet");
            }
        }
        for (int i = room ? 4 : 0; i < out_size; ++i) {
            if (out_buf[i] != 0xA5) {
                fail("read-back wrote beyond its 4 bytes");
            }
        }
    }
    return 0;
}
