// The driver's log lines the tests look for, each written out once here (as
// the log shows them, without the newline). The tests' own copy, not the
// code's: a line changed in the driver fails the tests here instead of in
// several files, and a test never agrees with a wrong line because it took
// the line from the code.
#pragma once

#include <string>

namespace driverlines {

// The channel.
constexpr char kCanOpened[] = "CAN interface can0 initialized successfully (baudrate: 125000bps)";
constexpr char kCanClosed[] = "CAN interface can0 closed";
constexpr char kNotExtended[] = "Invalid CAN frame: not extended frame (29bit required)";
constexpr char kRecvNetDown[] = "[RECV] Failed: Network is down";
// Head of "[RECV] Timeout (>200ms)".
constexpr char kRecvTimeoutHead[] = "[RECV] Timeout (>";

// "[SEND] Failed, retry left: 1, errno: 105".
inline std::string send_failed(int left, int err) {
    return "[SEND] Failed, retry left: " + std::to_string(left) + ", errno: " + std::to_string(err);
}

// The device.
constexpr char kAllOnDone[] = "ZQN:0x1A: 控制所有模块开关机（广播）成功";
// Head of the refused count's line ("... 模块数 = 3, 配置数 = 4").
constexpr char kCountRefusedHead[] = "ZQN:0x02: 模块数无效或和配置数不符合，模块数 = ";
// Inside the line of a finished initialisation (dots either side).
constexpr char kInitDone[] = "ZQN:模块初始化完成";

}  // namespace driverlines
