// The driver's log lines: each one is assembled in a buffer of its own and
// written to std::cout or std::cerr with one write and a flush when it ends,
// the line end included, in place of a chain of stream insertions ended by
// std::endl.
//
//     zqnlog::Out() << "0x09: 读取模块 " << i << " 电压电流成功，Volt: " << volt;
//     zqnlog::Err() << "[WAIT] Response timeout (dev_id=0x" << zqnlog::hex(dev) << ")";
//
// The temporary writes its line when it is destroyed, at the end of the
// statement. The text is what the stream insertions gave in the "C" locale
// with the streams' default format: integers in decimal, floating-point
// numbers as printf's "%g" (six significant digits, no trailing zeros,
// exponent form below 1e-4 and from 1e6 on, "inf", "nan"). Nothing here
// reads or changes a stream's format flags or locale, so lines of several
// threads never disturb each other's numbers, and a line is never split by
// another thread's line on the same stream.
//
// A line that fits 256 bytes takes no heap memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <iosfwd>
#include <string>

namespace zqnlog {

// Lower-case hexadecimal without leading zeros, e.g. "3f".
struct Hex {
    unsigned value;
};
inline Hex hex(unsigned value) {
    return Hex{value};
}

class Line {
  public:
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& operator<<(const char* text) {
        append(text, std::strlen(text));
        return *this;
    }
    Line& operator<<(const std::string& text) {
        append(text.data(), text.size());
        return *this;
    }
    Line& operator<<(int value);
    Line& operator<<(unsigned value);
    Line& operator<<(long value);
    Line& operator<<(unsigned long value);
    Line& operator<<(long long value);
    Line& operator<<(unsigned long long value);
    Line& operator<<(float value);
    Line& operator<<(double value);
    Line& operator<<(Hex value);
    // Characters and truth values have no form of their own here: a stream
    // would print a byte as a character, so every call site says which it
    // means.
    Line& operator<<(bool) = delete;
    Line& operator<<(char) = delete;
    Line& operator<<(signed char) = delete;
    Line& operator<<(unsigned char) = delete;

  protected:
    Line() = default;
    ~Line() = default;
    // Adds the line end and writes the line with one write, then flushes.
    void write_to(std::ostream& stream);

  private:
    void append(const char* text, size_t n) {
        if (!spilled_ && n <= sizeof small_ - n_) {
            std::memcpy(small_ + n_, text, n);
            n_ += n;
            return;
        }
        append_long(text, n);
    }
    void append_long(const char* text, size_t n);
    // Writes a number's text with `format` (at most 32 bytes), in place when
    // there is room.
    template <typename F>
    void number(F format) {
        if (!spilled_ && sizeof small_ - n_ >= 32) {
            n_ += format(small_ + n_);
            return;
        }
        char text[32];
        append(text, format(text));
    }

    char small_[256];
    size_t n_ = 0;
    bool spilled_ = false;
    std::string big_;  // the whole line once it outgrew small_
};

// A line to standard output.
class Out : public Line {
  public:
    Out() = default;
    ~Out();
};

// A line to standard error.
class Err : public Line {
  public:
    Err() = default;
    ~Err();
};

// printf's "%g" of `value` into `out` (at least 32 bytes); returns the length.
size_t format_general(double value, char* out);
// The same for a float, whose value converts to double exactly.
size_t format_general(float value, char* out);

// "YYYY-MM-DD HH:MM:SS" of `when` in local time, as std::put_time with
// "%Y-%m-%d %H:%M:%S" gives it, into `out` (at least 32 bytes) with a
// terminating zero; returns the length. The text is converted once per second and thread and then
// reused. When the conversion fails, the fields of a zeroed calendar time are shown and `ok` is
// false (nothing is kept for the next call).
size_t format_local_time(std::time_t when, char* out, bool& ok);

}  // namespace zqnlog
