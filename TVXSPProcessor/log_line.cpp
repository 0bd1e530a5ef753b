// The driver's log lines, without the streams' formatting machinery: see
// log_line.h.
#include "log_line.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <ostream>

namespace zqnlog {

namespace {

// Room for any number's text.
constexpr size_t kNumberRoom = 32;

template <typename T>
size_t integer_text(T value, char* out) {
    const std::to_chars_result r = std::to_chars(out, out + kNumberRoom, value);
    return static_cast<size_t>(r.ptr - out);
}

// The general form with six significant digits, as printf's "%g".
size_t general_text(double value, char* out) {
    const std::to_chars_result r =
        std::to_chars(out, out + kNumberRoom, value, std::chars_format::general, 6);
    return static_cast<size_t>(r.ptr - out);
}

const double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// "-" for a negative value (negative zero included), then `digits` with
// `decimals` of them after the point, trailing zeros of the fraction and a
// point with nothing after it left out. digits < 10^15.
size_t fixed_text(bool negative, uint64_t digits, int decimals, char* out) {
    while (decimals > 0 && digits % 10 == 0) {
        digits /= 10;
        --decimals;
    }
    char d[kNumberRoom];
    const int nd = static_cast<int>(integer_text(digits, d));
    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    const int whole = nd - decimals;
    if (whole > 0) {
        std::memcpy(p, d, static_cast<size_t>(whole));
        p += whole;
    } else {
        *p++ = '0';
    }
    if (decimals > 0) {
        *p++ = '.';
        for (int z = whole; z < 0; ++z) {
            *p++ = '0';
        }
        const int from = whole > 0 ? whole : 0;
        std::memcpy(p, d + from, static_cast<size_t>(nd - from));
        p += nd - from;
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

// A whole number below a million in magnitude is its own "%g" text; every
// other value takes the general conversion.
size_t format_general(double value, char* out) {
    const double a = std::fabs(value);
    if (a < 1e6 && a == std::floor(a)) {
        return fixed_text(std::signbit(value), static_cast<uint64_t>(a), 0, out);
    }
    return general_text(value, out);
}

// For 1e-4 <= |value| < 1e6 "%g" is the fixed form with 5 - X decimals, X
// the decimal exponent after rounding to six digits. A float's value times a
// power of ten up to 10^9 is exact in double (24 bits of the float's
// significand times at most 21 bits of 5^9), so rounding that product to an
// integer (in the current rounding mode, as printf does) gives exactly
// printf's six digits. Everything else, and a value that rounds up to the
// next power of ten at 1e6, takes the general conversion.
size_t format_general(float value, char* out) {
    const double a = std::fabs(static_cast<double>(value));
    if (a == 0.0) {
        return fixed_text(std::signbit(value), 0, 0, out);
    }
    const double scaled9 = a * 1e9;  // exact; finite for every float
    if (!(scaled9 >= 1e5 && scaled9 < 1e15)) {
        return general_text(value, out);
    }
    int j = 5;  // 10^j <= a * 10^9 < 10^(j+1)
    while (j < 14 && scaled9 >= kPowersOfTen[j + 1]) {
        ++j;
    }
    int decimals = 14 - j;  // 5 - X with X = j - 9
    double digits = std::nearbyint(a * kPowersOfTen[decimals]);
    if (digits >= 1e6) {
        if (decimals == 0) {
            return general_text(value, out);  // 1e+06
        }
        --decimals;
        digits = 1e5;
    }
    return fixed_text(std::signbit(value), static_cast<uint64_t>(digits), decimals, out);
}

size_t format_local_time(std::time_t when, char* out, bool& ok) {
    thread_local bool have = false;
    thread_local std::time_t have_when = 0;
    thread_local char have_text[kNumberRoom];
    thread_local size_t have_len = 0;
    if (have && have_when == when) {
        std::memcpy(out, have_text, have_len + 1);
        ok = true;
        return have_len;
    }
    struct tm local_tm;
    std::memset(&local_tm, 0, sizeof local_tm);
    ok = localtime_r(&when, &local_tm) != nullptr;
    const size_t n = std::strftime(out, kNumberRoom, "%Y-%m-%d %H:%M:%S", &local_tm);
    if (n == 0) {
        out[0] = '\0';
    }
    if (ok) {
        std::memcpy(have_text, out, n + 1);
        have_len = n;
        have_when = when;
        have = true;
    }
    return n;
}

// The line no longer fits small_: it goes on in big_.
void Line::append_long(const char* text, size_t n) {
    if (!spilled_) {
        big_.assign(small_, n_);
        spilled_ = true;
    }
    big_.append(text, n);
}

Line& Line::operator<<(int value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(unsigned value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(long value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(unsigned long value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(long long value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(unsigned long long value) {
    number([value](char* out) { return integer_text(value, out); });
    return *this;
}

Line& Line::operator<<(float value) {
    number([value](char* out) { return format_general(value, out); });
    return *this;
}

Line& Line::operator<<(double value) {
    number([value](char* out) { return format_general(value, out); });
    return *this;
}

Line& Line::operator<<(Hex value) {
    number([value](char* out) {
        const std::to_chars_result r = std::to_chars(out, out + kNumberRoom, value.value, 16);
        return static_cast<size_t>(r.ptr - out);
    });
    return *this;
}

void Line::write_to(std::ostream& stream) {
    append("\n", 1);
    if (spilled_) {
        stream.write(big_.data(), static_cast<std::streamsize>(big_.size()));
    } else {
        stream.write(small_, static_cast<std::streamsize>(n_));
    }
    stream.flush();
}

Out::~Out() {
    write_to(std::cout);
}

Err::~Err() {
    write_to(std::cerr);
}

}  // namespace zqnlog
