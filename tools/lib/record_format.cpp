#include "record_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <json/json.h>

#include "hex_text.h"

namespace zqntools {

bool decode_record(const unsigned char* data, size_t len, QXRChargerZQN_Data_t& out) {
    // The length must be checked before the copy, because memcpy reads RECORD_SIZE bytes whatever
    // the caller really has. The image is taken as it stands, in the host's own byte order and
    // struct layout.
    if (data == nullptr || len != RECORD_SIZE) {
        return false;
    }
    std::memcpy(&out, data, RECORD_SIZE);
    return true;
}

unsigned shown_modules(const QXRChargerZQN_Data_t& rec) {
    return rec.module_number > QXR_MAX_MODULES ? QXR_MAX_MODULES : rec.module_number;
}

namespace {

// The record's text is built in one buffer, large enough for the longest
// text a record can give (record_text_most; the room per line also leaves
// space for a 16-byte store of spaces); each field is written in place.
// Floats of the sizes a record carries are rounded exactly in integers from
// their bits (Text::scaled for the table, Text::general7 for the JSON), the
// others go through std::to_chars at the precision printf was given, which
// is defined to give printf's text in the "C" locale (both round the exact
// value correctly). No streams, no locale, no allocation per field.
const uint64_t kPow10[] = {
    1,        10,        100,        1000,           10000,           100000,          1000000,
    10000000, 100000000, 1000000000, 10000000000ull, 100000000000ull, 1000000000000ull};

// "00" to "99".
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

class Text {
  public:
    // `buf`: `room` bytes, left uninitialised (no fill to pay for).
    Text(char* buf, size_t room) : buf_(buf), p_(buf), end_(buf + room) {}
    std::string str() const { return std::string(buf_, size_t(p_ - buf_)); }

    template <size_t N>
    void lit(const char (&s)[N]) {
        std::memcpy(p_, s, N - 1);
        p_ += N - 1;
    }
    template <typename T>
    void num(T v) {
        p_ = std::to_chars(p_, end_, v).ptr;
    }
    // A number right-aligned in `width` (printf's "%Nu", "%Nd"), at most
    // 16 wide.
    void padded(unsigned long v, int width) { right(v, false, width); }
    void padded_int(int v, int width) {
        right(v < 0 ? 0ul - (unsigned long)(v) : (unsigned long)(v), v < 0, width);
    }
    // Two decimal digits, zero-padded (printf's "%02u"); larger values whole.
    void two(unsigned v) {
        if (v < 10) {
            *p_++ = '0';
        }
        num(v);
    }
    // printf's "%W.Pf" of `f` (P 2 or 4, W at most 16).
    void fixed(float f, int width, int precision) {
        uint64_t q;
        bool negative;
        if (scaled(f, precision, q, negative)) {
            const uint64_t scale = kPow10[precision];
            const uint64_t whole = q / scale;
            uint64_t frac = q % scale;
            const int total = (negative ? 1 : 0) + digits(whole) + 1 + precision;
            spaces(width - total);
            char* w = p_ + total;
            p_ = w;
            for (int k = 0; k < precision; k += 2) {
                w -= 2;
                std::memcpy(w, kPairs + 2 * (frac % 100), 2);
                frac /= 100;
            }
            *--w = '.';
            w = back(w, whole);
            if (negative) {
                *--w = '-';
            }
            return;
        }
        // Out of the exact path's range (2^44 and above, or not finite).
        char tmp[400];
        const double v = double(f);
        const char* e =
            std::isfinite(v)
                ? std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, precision).ptr
                : non_finite(tmp, v);
        pad_copy(tmp, e, width);
    }
    // JsonCpp's writing of a double at 7 significant digits ("%.7g", with
    // ".0" added when that has neither a point nor an exponent); a value
    // that is not finite as null (how the record gives it).
    void json_float(float f) {
        if (!std::isfinite(f)) {
            lit("null");
            return;
        }
        char* start = p_;
        if (!general7(f)) {
            p_ = std::to_chars(p_, end_, double(f), std::chars_format::general, 7).ptr;
        }
        for (const char* c = start; c < p_; ++c) {
            if (*c == '.' || *c == 'e') {
                return;
            }
        }
        lit(".0");
    }
    // printf's "%.7g" of `f`, exactly, for 0 and for |f| in [2^-17, 2^40)
    // (every value a record carries in practice); false, with nothing
    // written, for the others. f = m * 2^x; the 7 digits are |f| * 10^s
    // rounded (to nearest, a tie to even) for s = 6 - E, E the decimal
    // exponent of |f|, worked out in 64-bit integers.
    bool general7(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        const bool negative = (bits >> 31) != 0;
        const uint32_t biased = (bits >> 23) & 0xFF;
        if ((bits & 0x7FFFFFFF) == 0) {
            if (negative) {
                *p_++ = '-';
            }
            *p_++ = '0';
            return true;
        }
        const int e2 = int(biased) - 127;  // 2^e2 <= |f| < 2^(e2 + 1)
        if (biased == 0 || e2 < -17 || e2 >= 40) {
            return false;
        }
        const uint64_t m = (bits & 0x7FFFFF) | 0x800000;
        const int x = int(biased) - 150;
        // floor(e2 * log10(2)): E or one less.
        int e10 = (e2 * 78913) >> 18;
        uint64_t t;
        int cmp;
        scale10(m, x, 6 - e10, t, cmp);
        if (t >= kPow10[7]) {
            ++e10;
            scale10(m, x, 6 - e10, t, cmp);
        }
        uint64_t q = t + ((cmp > 0 || (cmp == 0 && (t & 1) != 0)) ? 1 : 0);
        if (q == kPow10[7]) {
            q = kPow10[6];
            ++e10;
        }
        char d[7];
        for (int k = 6; k >= 0; --k) {
            d[k] = char('0' + q % 10);
            q /= 10;
        }
        int last = 6;  // the last digit kept: trailing zeros go
        while (last > 0 && d[last] == '0') {
            --last;
        }
        if (negative) {
            *p_++ = '-';
        }
        if (e10 < -4 || e10 >= 7) {
            *p_++ = d[0];
            if (last > 0) {
                *p_++ = '.';
                std::memcpy(p_, d + 1, size_t(last));
                p_ += last;
            }
            *p_++ = 'e';
            *p_++ = e10 < 0 ? '-' : '+';
            const int a = e10 < 0 ? -e10 : e10;
            *p_++ = char('0' + a / 10);
            *p_++ = char('0' + a % 10);
        } else if (e10 >= 0) {
            std::memcpy(p_, d, size_t(e10 + 1));
            p_ += e10 + 1;
            if (last > e10) {
                *p_++ = '.';
                std::memcpy(p_, d + e10 + 1, size_t(last - e10));
                p_ += last - e10;
            }
        } else {
            *p_++ = '0';
            *p_++ = '.';
            for (int z = -e10 - 1; z > 0; --z) {
                *p_++ = '0';
            }
            std::memcpy(p_, d, size_t(last + 1));
            p_ += last + 1;
        }
        return true;
    }
    // t = floor(m * 2^x * 10^s) and how the rest compares with one half
    // (-1 below, 0 equal, 1 above); s in [-6, 12], x in [-40, 16].
    static void scale10(uint64_t m, int x, int s, uint64_t& t, int& cmp) {
        if (s >= 0) {
            const uint64_t n = m * kPow10[s];
            if (x >= 0) {
                t = n << x;
                cmp = -1;
                return;
            }
            const int k = -x;
            t = n >> k;
            const uint64_t rest = n & ((uint64_t(1) << k) - 1);
            const uint64_t half = uint64_t(1) << (k - 1);
            cmp = rest > half ? 1 : rest == half ? 0 : -1;
            return;
        }
        // |f| >= 10^7 > 2^23: a whole number, x >= 1.
        const uint64_t v = m << x;
        const uint64_t dv = kPow10[-s];
        t = v / dv;
        const uint64_t rest = v % dv;
        cmp = 2 * rest > dv ? 1 : 2 * rest == dv ? 0 : -1;
    }
    // "YYYY-MM-DD HH:MM:SS", or "-" when all fields are zero.
    void update_time(const tele_c_time& t) {
        if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 &&
            t.second == 0) {
            *p_++ = '-';
            return;
        }
        const unsigned y = t.year;
        for (unsigned d = y < 1000 ? (y < 100 ? (y < 10 ? 3 : 2) : 1) : 0; d > 0; --d) {
            *p_++ = '0';
        }
        num(y);
        *p_++ = '-';
        two(t.month);
        *p_++ = '-';
        two(t.day);
        *p_++ = ' ';
        two(t.hour);
        *p_++ = ':';
        two(t.minute);
        *p_++ = ':';
        two(t.second);
    }

  private:
    void pad_copy(const char* s, const char* e, int width) {
        for (long k = long(width) - (e - s); k > 0; --k) {
            *p_++ = ' ';
        }
        std::memcpy(p_, s, size_t(e - s));
        p_ += e - s;
    }
    // The float is m * 2^x exactly, so f * 10^P is m * 10^P (below 2^38)
    // shifted: the integer part is whole, the bits shifted out decide the
    // rounding (to nearest, a tie to even, as printf does). `q`: |f| * 10^P
    // rounded. False when the shift would not fit in 64 bits or `f` is not
    // finite.
    static bool scaled(float f, int precision, uint64_t& q, bool& negative) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        const uint32_t biased = (bits >> 23) & 0xFF;
        if (biased == 0xFF) {
            return false;
        }
        const uint64_t m = biased == 0 ? (bits & 0x7FFFFF) : ((bits & 0x7FFFFF) | 0x800000);
        const int x = biased == 0 ? -149 : int(biased) - 150;
        const uint64_t n = m * kPow10[precision];
        if (x >= 0) {
            if (x > 20) {
                return false;
            }
            q = n << x;
        } else if (-x >= 63) {
            q = 0;  // below 2^-24: n / 2^-x is far under one half
        } else {
            const int k = -x;
            q = n >> k;
            const uint64_t rest = n & ((uint64_t(1) << k) - 1);
            const uint64_t half = uint64_t(1) << (k - 1);
            if (rest > half || (rest == half && (q & 1) != 0)) {
                ++q;
            }
        }
        negative = (bits >> 31) != 0;
        return true;
    }
    static int digits(uint64_t v) {
        if (v < 10) {
            return 1;
        }
        if (v < 100) {
            return 2;
        }
        if (v < 1000) {
            return 3;
        }
        int n = 4;
        for (v /= 1000; v >= 10; v /= 10) {
            ++n;
        }
        return n;
    }
    // The digits of `v` written backwards, ending before `w`; where they
    // begin.
    static char* back(char* w, uint64_t v) {
        while (v >= 100) {
            w -= 2;
            std::memcpy(w, kPairs + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10) {
            w -= 2;
            std::memcpy(w, kPairs + 2 * v, 2);
        } else {
            *--w = char('0' + v);
        }
        return w;
    }
    // `n` spaces, none when n <= 0; n at most 16 (one store of 16; the
    // buffer's room per line leaves space for it).
    void spaces(int n) {
        std::memcpy(p_, "                ", 16);
        if (n > 0) {
            p_ += n;
        }
    }
    void right(unsigned long v, bool negative, int width) {
        if (v < 10 && !negative) {  // the flags: mostly 0 or 1
            spaces(width - 1);
            *p_++ = char('0' + v);
            return;
        }
        const int total = digits(v) + (negative ? 1 : 0);
        spaces(width - total);
        p_ += total;
        char* w = back(p_, v);
        if (negative) {
            *--w = '-';
        }
    }
    // glibc's printf: "inf", "nan", with a '-' when the sign bit is set.
    static char* non_finite(char* out, double v) {
        if (std::signbit(v)) {
            *out++ = '-';
        }
        std::memcpy(out, std::isinf(v) ? "inf" : "nan", 3);
        return out + 3;
    }

    char* buf_;
    char* p_;
    char* end_;
};

// Room per line: a table row is at most 193 bytes ("%9.2f" of
// -FLT_MAX has 43 characters, "%10.4f" 45), a JSON module 165, a heading
// line 140 (record_text_most); the rest leaves space for the 16-byte store
// of spaces.
constexpr size_t kHeadRoom = 256;
constexpr size_t kRowRoom = 256;

}  // namespace

std::string format_update_time(const tele_c_time& t) {
    char buf[48];
    Text w(buf, sizeof buf);
    w.update_time(t);
    return w.str();
}

std::string format_record_table(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    const unsigned n = shown_modules(rec);
    const size_t room = 2 * kHeadRoom + n * kRowRoom;
    std::unique_ptr<char[]> buf(new char[room]);
    Text w(buf.get(), room);
    w.lit("record #");
    w.num(seq);
    w.lit("  data id ");
    w.num(rec.data_id);
    w.lit("  modules ");
    w.num(rec.module_number);
    w.lit("  updated ");
    w.update_time(rec.update_time);
    w.lit("  (block ");
    w.num(RECORD_DATA_ID);
    w.lit("; data id from Init)\n");
    if (n == 0) {
        w.lit("  (no module accepted)\n");
        return w.str();
    }
    w.lit(
        "  mod  voltage/V  current/A   charge/Ah  on  temp/C  walk-in  comm-err  over-temp  "
        "fault\n");
    for (unsigned i = 0; i < n; ++i) {
        w.lit("  ");
        w.padded(i, 3);
        w.lit("  ");
        w.fixed(rec.module_voltage[i], 9, 2);
        w.lit("  ");
        w.fixed(rec.module_current[i], 9, 2);
        w.lit("  ");
        w.fixed(rec.module_charge_ah[i], 10, 4);
        w.lit("  ");
        w.padded(rec.module_status[i], 2);
        // "  %6d  %7u  %8u  %9u  %5u": a byte always fits these widths, so
        // the two spaces before each are part of its padding.
        w.padded_int(rec.module_temp[i], 2 + 6);
        w.padded(rec.module_walkin_enabled[i], 2 + 7);
        w.padded(rec.module_comm_error[i], 2 + 8);
        w.padded(rec.module_over_temp[i], 2 + 9);
        w.padded(rec.module_fault[i], 2 + 5);
        w.lit("\n");
    }
    return w.str();
}

// The members in the order JsonCpp's writer gave them (sorted by name).
std::string format_record_json(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    const unsigned n = shown_modules(rec);
    const size_t room = kHeadRoom + n * kRowRoom;
    std::unique_ptr<char[]> buf(new char[room]);
    Text w(buf.get(), room);
    w.lit("{\"data_id\":");
    w.num(rec.data_id);
    w.lit(",\"module_number\":");
    w.num(rec.module_number);
    w.lit(",\"modules\":[");
    for (unsigned i = 0; i < n; ++i) {
        if (i > 0) {
            w.lit(",");
        }
        w.lit("{\"addr\":");
        w.num(i);
        w.lit(",\"charge_ah\":");
        w.json_float(rec.module_charge_ah[i]);
        w.lit(",\"comm_error\":");
        w.num(unsigned(rec.module_comm_error[i]));
        w.lit(",\"current\":");
        w.json_float(rec.module_current[i]);
        w.lit(",\"fault\":");
        w.num(unsigned(rec.module_fault[i]));
        w.lit(",\"on\":");
        w.num(unsigned(rec.module_status[i]));
        w.lit(",\"over_temp\":");
        w.num(unsigned(rec.module_over_temp[i]));
        w.lit(",\"temp\":");
        w.num(int(rec.module_temp[i]));
        w.lit(",\"voltage\":");
        w.json_float(rec.module_voltage[i]);
        w.lit(",\"walkin\":");
        w.num(unsigned(rec.module_walkin_enabled[i]));
        w.lit("}");
    }
    w.lit("],\"seq\":");
    w.num(seq);
    // The time is digits, '-', ' ' and ':' only: nothing to escape.
    w.lit(",\"type\":\"record\",\"update_time\":\"");
    w.update_time(rec.update_time);
    w.lit("\"}\n");
    return w.str();
}

size_t record_text_most(unsigned modules, bool json) {
    // The longest fields: 20 digits of seq, 10 of a uint32_t, the time
    // "65535-255-255 255:255:255" (25), a JSON float "-1.175494e-38" (13), a
    // table float "%9.2f" of -FLT_MAX (43, "%10.4f" 45), a byte 3, "%6d" 6.
    if (json) {
        const size_t head = sizeof "{\"data_id\":" - 1 + 10 + sizeof ",\"module_number\":" - 1 +
                            10 + sizeof ",\"modules\":[" - 1 + sizeof "],\"seq\":" - 1 + 20 +
                            sizeof ",\"type\":\"record\",\"update_time\":\"" - 1 + 25 +
                            sizeof "\"}\n" - 1;
        const size_t module =
            sizeof ",{\"addr\":,\"charge_ah\":,\"comm_error\":,\"current\":,\"fault\":,\"on\":,"
                   "\"over_temp\":,\"temp\":,\"voltage\":,\"walkin\":}" -
            1 + 2 + 3 * 13 + 5 * 3 + 4;
        return head + modules * module;
    }
    const size_t head =
        sizeof "record #  data id   modules   updated   (block ; data id from Init)\n" - 1 + 20 +
        10 + 10 + 25 + 10;
    const size_t second =
        sizeof "  mod  voltage/V  current/A   charge/Ah  on  temp/C  walk-in  comm-err  over-temp  "
               "fault\n" -
        1;
    const size_t row = 10 * 2 + 3 + 43 + 43 + 45 + 3 + 6 + 7 + 8 + 9 + 5 + 1;
    return head + second + modules * row;
}

std::string valid_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // Length and the range the second byte must be in (excludes
        // overlong forms, surrogates and code points above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 could begin only overlong forms, and bytes above 0xF4 only code points
        // beyond the limit. They match no branch and leave len at 0, as a stray continuation byte
        // does.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 80 80 would be an overlong form and ED A0 80 the surrogate U+D800; the narrowed
            // second byte rejects both.
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        }
        // Testing the end first keeps the loop from reading past a sequence cut off by the end of
        // the string.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Step over one byte only, so the next is judged afresh: a final E2 82 gives two
            // U+FFFD, while a final E2 41 gives one and then "A".
            ++i;
        }
    }
    return out;
}

// Recurses through arrays and objects and changes strings in place, assigning only where the text
// differs. Numbers, booleans and null match no branch and stay as they are.
void make_strings_valid_utf8(Json::Value& v) {
    if (v.isString()) {
        const std::string text = v.asString();
        const std::string fixed = valid_utf8(text);
        if (fixed != text) {
            v = fixed;
        }
    } else if (v.isArray()) {
        for (Json::Value& e : v) {
            make_strings_valid_utf8(e);
        }
    } else if (v.isObject()) {
        for (const std::string& name : v.getMemberNames()) {
            make_strings_valid_utf8(v[name]);
        }
    }
}

std::string to_hex(const unsigned char* data, size_t len) {
    return cantext::hex_bytes(data, len, cantext::HexCase::Lower);
}

}  // namespace zqntools
