// The wait and the least length the decoder gives each command's answer, as
// the modules' protocol states them (written here as plain numbers, so a
// wrong row in the protocol table or a wrong look-up shows).
#include <gtest/gtest.h>

#include "frame_decode.h"
#include "tracker.h"

using namespace zqndecode;

namespace {

TEST(DecodeAnswerRules, WaitAndLengthPerCommand) {
    struct Case {
        uint8_t dev, cmd;
        int64_t wait_us;
        unsigned answer_len;
    };
    const Case cases[] = {
        {11, 0x01, 1000000, 8},  // system / group values
        {10, 0x01, 1000000, 8},  // the same from an address 128-223
        {10, 0x02, 1000000, 3},  // module count of the system
        {11, 0x02, 1000000, 3},  // module count of a group
        {10, 0x03, 1000000, 8},  // one module's values (floats)
        {10, 0x09, 1000000, 8},  // one module's values (mV / mA)
        {10, 0x04, 300000, 8},   // status
        {10, 0x1A, 200000, 0},   // one module or all on/off
        {11, 0x1A, 1000000, 1},  // a group on/off
        {10, 0x1C, 1000000, 0},  // module setpoint
        {11, 0x1B, 1000000, 0},  // system or group setpoint
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dev " << int(c.dev) << " cmd " << int(c.cmd));
        EXPECT_EQ(answer_timeout_us(c.dev, c.cmd), c.wait_us);
        const InfyCAN::CommandInfo* row = command_row(c.dev, c.cmd);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->code, c.cmd);
        EXPECT_EQ(row->answer_len, c.answer_len);
    }
    // A command outside the table: the longest wait, no row.
    EXPECT_EQ(answer_timeout_us(10, 0x30), 1000000);
    EXPECT_EQ(command_row(10, 0x30), nullptr);
}

}  // namespace
