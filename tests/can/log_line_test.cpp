// The log lines' own formatting against what the streams and the C library
// give: numbers as printf's "%g" (the streams' default format), the time
// stamp as std::put_time, and one write and one flush per line.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>

#include "log_line.h"

namespace {

std::string printf_g(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

std::string ours(float v) {
    char b[32];
    return std::string(b, zqnlog::format_general(v, b));
}

std::string ours(double v) {
    char b[32];
    return std::string(b, zqnlog::format_general(v, b));
}

float from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Readings as the device shows them (whole millivolts or milliamperes,
// divided as the device divides: every one up to 200 V / A, then random ones
// over the whole 32-bit range), the edges of the fast path and random bit
// patterns of every exponent: the same text as printf. (About 500,000
// values: the suite also runs under emulation.)
TEST(LogLine, FloatsAsPrintfG) {
    size_t checked = 0;
    for (uint32_t milli = 0; milli <= 200000; ++milli) {
        const float v = static_cast<float>(milli) / 1000.0f;
        ASSERT_EQ(ours(v), printf_g(v)) << milli << " m";
        ++checked;
    }
    std::mt19937 rng(20261224);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t milli = static_cast<uint32_t>(rng());
        const float v = static_cast<float>(milli) / 1000.0f;
        ASSERT_EQ(ours(v), printf_g(v)) << milli << " m";
        ++checked;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f,      -0.0f,      1e-4f,      9.9999997e-5f, 0.000099999994f,
                           999999.0f, 999999.5f,  999999.4f,  1e6f,          -999999.5f,
                           99999.95f, 99999.945f, 9.999995f,  0.00999999f,   FLT_MIN,
                           FLT_MAX,   -FLT_MAX,   1e-45f,     inf,           -inf,
                           nan,       -nan,       10.0f / 3,  -2.0f / 3,     4294967.5f,
                           123456.5f, 123457.5f,  0.1234565f, 1.0f,          -1.0f};
    for (float v : edges) {
        EXPECT_EQ(ours(v), printf_g(v)) << std::hexfloat << v;
        ++checked;
    }
    for (int i = 0; i < 150000; ++i) {
        const float v = from_bits(static_cast<uint32_t>(rng()));
        ASSERT_EQ(ours(v), printf_g(v)) << std::hexfloat << v;
        ++checked;
    }
    // Near the fast path's window, where every rounding case sits.
    std::uniform_real_distribution<double> exponent(-5.0, 7.0);
    for (int i = 0; i < 50000; ++i) {
        const float v = static_cast<float>(std::pow(10.0, exponent(rng)));
        ASSERT_EQ(ours(v), printf_g(v)) << std::hexfloat << v;
        ++checked;
    }
    EXPECT_GT(checked, 500000u);
}

// Doubles: whole numbers (the timing line's seconds) and any others.
TEST(LogLine, DoublesAsPrintfG) {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             2.0,
                             -621.0,
                             3600.0,
                             999999.0,
                             1e6,
                             -1e6,
                             1e15,
                             0.5,
                             315569520.0,
                             -315569520.0,
                             1e300,
                             -1e-300,
                             4.9e-324,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             2.0 / 3.0};
    for (double v : values) {
        EXPECT_EQ(ours(v), printf_g(v)) << v;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50000; ++i) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        ASSERT_EQ(ours(v), printf_g(v)) << std::hexfloat << v;
        const double whole = static_cast<double>(static_cast<int64_t>(rng() % 4000000) - 2000000);
        ASSERT_EQ(ours(whole), printf_g(whole)) << whole;
    }
}

// Counts what a stream hands its buffer: the bytes, the writes and the
// flushes.
class Counting : public std::streambuf {
  public:
    std::string bytes;
    int writes = 0;
    int flushes = 0;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        bytes.append(s, static_cast<size_t>(n));
        ++writes;
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            bytes += traits_type::to_char_type(c);
            ++writes;
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        ++flushes;
        return 0;
    }
};

// Each line reaches its stream as one write of the whole line, its end
// included, and one flush after it (standard error also flushes after every
// write, and flushes standard output, which it is tied to); integers of every width, hexadecimal,
// and a line longer than the inline buffer.
TEST(LogLine, OneWriteAndOneFlushPerLine) {
    Counting out;
    Counting err;
    std::streambuf* old_out = std::cout.rdbuf(&out);
    std::streambuf* old_err = std::cerr.rdbuf(&err);
    zqnlog::Out() << "a " << INT_MIN << " " << UINT_MAX << " " << LLONG_MIN << " " << ULLONG_MAX
                  << " " << -1L << " " << 0UL << " 0x" << zqnlog::hex(0) << " 0x"
                  << zqnlog::hex(0xDEADBEEFu) << " " << std::string("s") << " " << 400.5f << " "
                  << 18.0;
    const int out_writes = out.writes;
    const int out_flushes = out.flushes;
    const std::string long_text(300, 'x');
    zqnlog::Err() << long_text << "|" << 7;
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);

    EXPECT_EQ(out.bytes,
              "a -2147483648 4294967295 -9223372036854775808 18446744073709551615 -1 0 0x0 "
              "0xdeadbeef s 400.5 18\n");
    EXPECT_EQ(out_writes, 1);
    EXPECT_EQ(out_flushes, 1);
    EXPECT_EQ(err.bytes, long_text + "|7\n");
    EXPECT_EQ(err.writes, 1);
    EXPECT_GE(err.flushes, 1);
}

// The time stamp is std::put_time's text, in local time; the same second
// gives the same text, the next one its own.
TEST(LogLine, LocalTimeAsPutTime) {
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    for (const char* tz : {"UTC", "CST-8", "EST5EDT"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (std::time_t t : {std::time_t(0), std::time_t(1798106400), std::time_t(1798106401),
                              std::time_t(1798106401), std::time_t(2147483648LL), std::time_t(-1),
                              std::time_t(951782400)}) {
            struct tm tm;
            std::memset(&tm, 0, sizeof tm);
            ASSERT_NE(localtime_r(&t, &tm), nullptr);
            std::ostringstream want;
            want << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
            char b[32];
            bool ok = false;
            const size_t n = zqnlog::format_local_time(t, b, ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::string(b, n), want.str()) << tz << " " << t;
        }
    }
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
