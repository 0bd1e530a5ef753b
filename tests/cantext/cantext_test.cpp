// candump -L lines both ways and the hexadecimal helpers.
#include "candump_line.h"
#include "hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace cantext;

namespace {

// Builds the expected frame. The data must not exceed the eight bytes of a classic frame, since
// the size is copied unchecked. Clearing the whole struct first makes the unused data bytes zero,
// which the comparison of all eight bytes relies on.
struct can_frame frame(uint32_t id, std::vector<uint8_t> data, uint8_t raw_dlc = 0) {
    struct can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    // An empty vector may return a null pointer from data(), and memcpy must not be given one even
    // for zero bytes.
    if (!data.empty()) {
        std::memcpy(f.data, data.data(), data.size());
    }
    f.len8_dlc = raw_dlc;
    return f;
}

// A remote frame asks for a length but carries no data, so the length is set afterwards instead of
// being taken from the empty vector.
struct can_frame remote(uint32_t id, uint8_t len) {
    struct can_frame f = frame(id | CAN_RTR_FLAG, {});
    f.len = len;
    return f;
}

// Every form a classic frame takes, as a line and as the frame it stands
// for. Each must read back to the same frame and be written back to the
// same line.
TEST(CandumpLine, FormsReadAndWrittenBackUnchanged) {
    // The number of identifier digits selects the format, not the value: 000 is a standard frame,
    // 00000000 an extended one with identifier 0. Error frames also use eight digits, yet are read
    // without the extended flag. The suffix _E stands for a raw length code of 14 on a frame of
    // eight bytes. Seconds are padded to ten digits but may be longer.
    struct Row {
        const char* line;
        struct timeval ts;
        const char* ifname;
        struct can_frame f;
    } rows[] = {
        {"(1700000000.123456) can0 0289F005#00061A8000002710",
         {1700000000, 123456},
         "can0",
         frame(0x0289F005 | CAN_EFF_FLAG, {0x00, 0x06, 0x1A, 0x80, 0x00, 0x00, 0x27, 0x10})},
        {"(1700000000.000001) can0 028905F0#",
         {1700000000, 1},
         "can0",
         frame(0x028905F0 | CAN_EFF_FLAG, {})},
        {"(0000000001.000002) vcan1 123#11223344",
         {1, 2},
         "vcan1",
         frame(0x123, {0x11, 0x22, 0x33, 0x44})},
        {"(0000000005.000000) can0 000#", {5, 0}, "can0", frame(0x000, {})},
        {"(0000000005.000000) can0 00000000#AB", {5, 0}, "can0", frame(CAN_EFF_FLAG, {0xAB})},
        {"(0000000005.000000) can0 123#R", {5, 0}, "can0", remote(0x123, 0)},
        {"(0000000005.000000) can0 0289F005#R8",
         {5, 0},
         "can0",
         remote(0x0289F005 | CAN_EFF_FLAG, 8)},
        {"(0000000005.000000) can0 20000004#0008000000000000",
         {5, 0},
         "can0",
         frame(CAN_ERR_FLAG | 0x4, {0, 0x08, 0, 0, 0, 0, 0, 0})},
        {"(0000000005.000000) can0 00000001#01020304050607AB_E",
         {5, 0},
         "can0",
         frame(0x1 | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 0xAB}, 14)},
        {"(12345678901.999999) a23456789012345 7FF#FF",
         {12345678901LL, 999999},
         "a23456789012345",
         frame(0x7FF, {0xFF})},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(format_line(r.ts, r.ifname, r.f), r.line);
        LogLine got;
        std::string error;
        // Asserted, because the comparisons below mean nothing if the line was not read.
        ASSERT_TRUE(parse_line(r.line, got, error)) << r.line << ": " << error;
        EXPECT_EQ(got.ts.tv_sec, r.ts.tv_sec) << r.line;
        EXPECT_EQ(got.ts.tv_usec, r.ts.tv_usec) << r.line;
        EXPECT_EQ(got.ifname, r.ifname) << r.line;
        EXPECT_EQ(got.frame.can_id, r.f.can_id) << r.line;
        EXPECT_EQ(got.frame.len, r.f.len) << r.line;
        EXPECT_EQ(got.frame.len8_dlc, r.f.len8_dlc) << r.line;
        // Compares all eight bytes, so the parser must also leave the bytes beyond the frame's
        // length at zero.
        EXPECT_EQ(std::memcmp(got.frame.data, r.f.data, 8), 0) << r.line;
    }
}

// What other writers may do that candump does not: lower-case digits, a
// short fraction, tabs, a CR line end. Read as the same frame.
TEST(CandumpLine, LenientWhereTheMeaningIsPlain) {
    // The fraction is read as a decimal fraction, not as a count of microseconds: .1 means 100000,
    // .5 means 500000 and .000001 means 1. Writing the frame again gives upper-case digits.
    struct Row {
        const char* line;
        long usec;
        const char* canonical;  // frame_text of what was read
    } rows[] = {
        {"(1703260800.1) can0 028400F0#", 100000, "028400F0#"},
        {"  (1.000001)\tcan0   0289f005#00061a80\r\n", 1, "0289F005#00061A80"},
        {"(1.5) can0 123#r2", 500000, "123#R2"},
    };
    for (const Row& r : rows) {
        LogLine got;
        std::string error;
        ASSERT_TRUE(parse_line(r.line, got, error)) << r.line << ": " << error;
        EXPECT_EQ(got.ts.tv_usec, r.usec) << r.line;
        EXPECT_EQ(frame_text(got.frame), r.canonical) << r.line;
    }
}

// Nearly every row is a good line with a single defect, so the reason can be tied to it. Some
// limits sit just past a form accepted above: a name of 16 characters against 15, and a length
// suffix on two data bytes, where it is allowed only with eight. Only part of each message is
// compared, which leaves the rest of its wording free.
TEST(CandumpLine, GarbledLinesRefusedWithTheReason) {
    struct Row {
        const char* line;
        const char* reason;  // part of the error text
    } rows[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"# a comment", "time stamp"},
        {"1700000000.123456 can0 123#00", "time stamp"},
        {"(1700000000.123456 can0 123#00", "')'"},
        {"(1700000000) can0 123#00", "bad time stamp"},
        {"(17000x0000.123456) can0 123#00", "bad time stamp"},
        {"(1.1234567) can0 123#00", "bad time stamp"},
        {"(1.000001)can0 123#00", "blank after the time stamp"},
        {"(1.000001)", "no interface"},
        {"(1.000001) can0", "no frame"},
        {"(1.000001) can0 0289F005#00061", "pairs of hex"},
        {"(1.000001) can0 0289F005#0006XY", "pairs of hex"},
        {"(1.000001) can0 0289F005#000102030405060708", "longer than 8"},
        {"(1.000001) can0 0289F005", "no '#'"},
        {"(1.000001) can0 289F005#00", "3 or 8 hex digits"},
        {"(1.000001) can0 #00", "3 or 8 hex digits"},
        {"(1.000001) can0 800#00", "above 7FF"},
        {"(1.000001) can0 4289F005#00", "above 1FFFFFFF"},
        {"(1.000001) can0 A0000004#00", "bits 31-30"},
        {"(1.000001) can0 20000004#R", "marked remote"},
        {"(1.000001) can0 123#R9", "length 0-8"},
        {"(1.000001) can0 123#R12", "length 0-8"},
        {"(1.000001) can0 123##100", "CAN FD"},
        {"(1.000001) can0 123#0102_9", "'_' and 9-F"},
        {"(1.000001) can0 123#0102030405060708_8", "'_' and 9-F"},
        {"(1.000001) can0 123#00 extra", "after the frame"},
        {"(1.000001) a234567890123456 123#00", "longer than 15"},
    };
    for (const Row& r : rows) {
        // A new result and error text for each row, so a message left from the row before cannot
        // satisfy the search.
        LogLine got;
        std::string error;
        EXPECT_FALSE(parse_line(r.line, got, error)) << r.line;
        EXPECT_NE(error.find(r.reason), std::string::npos) << "'" << r.line << "' gave: " << error;
    }
}

TEST(HexText, BothWays) {
    const uint8_t bytes[] = {0x00, 0x01, 0xAB, 0xFF};
    EXPECT_EQ(hex_bytes(bytes, 4), "0001ABFF");
    EXPECT_EQ(hex_bytes(bytes, 4, HexCase::Lower), "0001abff");
    EXPECT_EQ(hex_bytes(bytes, 0), "");

    // The old content shows that a successful parse replaces the vector instead of appending to
    // it. Empty text is valid too and leaves it empty.
    std::vector<uint8_t> out = {9};
    EXPECT_TRUE(parse_hex_bytes("0001abFF", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x01, 0xAB, 0xFF}));
    EXPECT_TRUE(parse_hex_bytes("", out));
    EXPECT_TRUE(out.empty());
    out = {9};
    // An odd digit count, a wrong letter, a blank, a sign and a 0x prefix. The C library's strtol
    // would take the last two, but here they are refused, and the output keeps its earlier
    // content.
    for (const char* bad : {"0", "0g", "0 1", "-1", "0x01"}) {
        EXPECT_FALSE(parse_hex_bytes(bad, out)) << bad;
        EXPECT_EQ(out, std::vector<uint8_t>{9}) << bad;
    }
    for (char c : std::string("/:@G`g")) {  // neighbours of the digit ranges
        EXPECT_EQ(hex_digit(c), -1) << c;
    }
    EXPECT_EQ(hex_digit('0'), 0);
    EXPECT_EQ(hex_digit('9'), 9);
    EXPECT_EQ(hex_digit('a'), 10);
    EXPECT_EQ(hex_digit('F'), 15);
}

}  // namespace
