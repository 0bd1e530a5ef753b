// InitSetting with any JSON text, on a bus without can0 (the channel fails to
// open at once) or with can0 (the sampling thread starts, and the device is
// destroyed at once).
//
// Input: byte 0 bit 0 chooses whether can0 exists; the rest is the settings
// text. Text that does not parse is put in as the string value of
// "appSetting"/"addr", so the settings' conversion sees every byte anyway.
// Checked: without can0 InitSetting fails and leaves no channel and no
// thread; with can0 it starts the thread, a second call is refused, and the
// device stops cleanly.
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "fuzz_support.h"
#include "tvx_host.h"

using A = QXRChargerZQNTestAccess;
using zqnfuzz::Bytes;
using zqnfuzz::fail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vcan::enable_inprocess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const bool with_can0 = (in.u8() & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(in.rest()), in.left());

    Json::Value root;
    bool parsed = false;
    try {
        Json::Reader reader;
        parsed = reader.parse(text, root, false);
    } catch (const std::exception&) {
        parsed = false;  // nesting beyond the reader's limit
    }
    if (!parsed) {
        root = Json::Value();
        root["appSetting"]["addr"] = text;
        root["appSetting"]["param2"] = text;
    }

    if (with_can0) {
        if (vcan::add_interface("can0") <= 0) {
            fail("vcan::add_interface(can0)");
        }
    } else {
        vcan::remove_interface("can0");
    }

    {
        // The first cycle reads the module count up to 3 times: each request
        // is answered, right after it is written, with a count of 0 (never
        // accepted) so the cycle ends at once.
        const zqnfuzz::OnRequest counts([](const struct can_frame& req) {
            const InfyCAN::IdFields f = InfyCAN::id_fields(req.can_id);
            if (f.cmd_id == InfyCAN::CMD_READ_MODULE_COUNT &&
                f.dst_addr == InfyCAN::BROADCAST_ADDR) {
                const uint8_t zero_count[8] = {};
                zqnfuzz::inject(
                    zqnfuzz::answer_id(InfyCAN::DEV_ID_SINGLE, InfyCAN::CMD_READ_MODULE_COUNT,
                                       InfyCAN::BROADCAST_ADDR),
                    8, zero_count);
            }
        });
        std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
        d->Init(std::weak_ptr<TVXController>(), 6400, Json::Value());
        const bool ok = d->InitSetting(root);
        if (!with_can0) {
            if (ok || A::has_channel(*d) || A::thread_running(*d)) {
                fail("InitSetting without can0 kept a channel or a thread");
            }
        } else if (ok) {
            if (!A::thread_running(*d) || !A::has_channel(*d)) {
                fail("InitSetting succeeded without thread or channel");
            }
            if (d->InitSetting(root)) {
                fail("second InitSetting accepted");
            }
        } else if (A::has_channel(*d) || A::thread_running(*d)) {
            // Refused settings (arrays or objects as values): nothing kept.
            fail("refused InitSetting kept a channel or a thread");
        }
    }
    if (with_can0) {
        vcan::remove_interface("can0");
    }
    return 0;
}
