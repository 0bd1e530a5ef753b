/*
 * Converts classic CAN frames to candump log text and back, passing everything through arguments
 * and keeping no state between calls. On the way out, format_line puts the time stamp and
 * interface in front of what frame_text produces. On the way in, parse_line trims the line, lets
 * parse_stamp consume the stamp, splits the remainder at blanks and hands the frame field to
 * parse_frame_text. Each parsing step that rejects its input returns false at once with a reason
 * in the error string.
 */
#include "candump_line.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "hex_text.h"

namespace cantext {

namespace {

const char kUpperDigits[] = "0123456789ABCDEF";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Value of a run of hex digits; false for a non-digit. At most 8 digits.
bool hex_value(const std::string& s, uint32_t& out) {
    // An empty string gives 0 and true, and a ninth digit would push the first one out of the 32
    // bits, so the caller checks the length first. "1F3" builds up as 1, 1F, 1F3.
    uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// "(SECONDS.FRACTION)" at the start of `s`; `used` is its length.
bool parse_stamp(const std::string& s, struct timeval& ts, size_t& used, std::string& error) {
    if (s.empty() || s[0] != '(') {
        error = "no time stamp: expected '(' at the start";
        return false;
    }
    size_t close = s.find(')');
    if (close == std::string::npos) {
        error = "time stamp without ')'";
        return false;
    }
    std::string inner = s.substr(1, close - 1);
    size_t dot = inner.find('.');
    // Without a dot this takes all of the text; the empty fraction then fails the check below.
    std::string sec = inner.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : inner.substr(dot + 1);
    // 18 digits of seconds fit in a long long, so the sum below can't overflow. A second dot ends
    // up in the fraction and fails the digit test.
    bool digits_only = !sec.empty() && !frac.empty() && frac.size() <= 6 && sec.size() <= 18;
    for (char c : sec + frac) {
        digits_only = digits_only && c >= '0' && c <= '9';
    }
    if (!digits_only) {
        error = "bad time stamp '(" + inner + ")': expected seconds.microseconds";
        return false;
    }
    long long seconds = 0;
    for (char c : sec) {
        seconds = seconds * 10 + (c - '0');
    }
    long micros = 0;
    // Short fractions are padded with zeros on the right: "25" becomes 250000, while "000025" is
    // 25.
    for (size_t i = 0; i < 6; ++i) {
        micros = micros * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_usec = static_cast<suseconds_t>(micros);
    used = close + 1;
    return true;
}

}  // namespace

std::string frame_text(const struct can_frame& f) {
    char buf[16];
    // The error flag is tested first because the other two masks would strip it from the printed
    // identifier.
    if (f.can_id & CAN_ERR_FLAG) {
        std::snprintf(buf, sizeof buf, "%08X#", f.can_id & (CAN_ERR_MASK | CAN_ERR_FLAG));
    } else if (f.can_id & CAN_EFF_FLAG) {
        std::snprintf(buf, sizeof buf, "%08X#", f.can_id & CAN_EFF_MASK);
    } else {
        std::snprintf(buf, sizeof buf, "%03X#", f.can_id & CAN_SFF_MASK);
    }
    std::string text(buf);
    // The clamp keeps both the reads of the data array and the digit lookup for remote frames
    // within bounds.
    int len = f.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : f.len;
    if (f.can_id & CAN_RTR_FLAG && !(f.can_id & CAN_ERR_FLAG)) {
        text += 'R';
        if (len > 0) {
            text += kUpperDigits[len];
        }
        return text;
    }
    text += hex_bytes(f.data, static_cast<size_t>(len));
    // A classic frame of 8 bytes may carry a raw length code 9..15.
    if (len == CAN_MAX_DLEN && f.len8_dlc > CAN_MAX_DLEN && f.len8_dlc <= CAN_MAX_RAW_DLC) {
        text += '_';
        text += kUpperDigits[f.len8_dlc];
    }
    return text;
}

std::string format_line(const struct timeval& ts, const std::string& ifname,
                        const struct can_frame& f) {
    // Room for the worst case: two 20-digit numbers, four characters of punctuation and blank, and
    // the terminator make 45.
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%010llu.%06llu) ", (unsigned long long)ts.tv_sec,
                  (unsigned long long)ts.tv_usec);
    return buf + ifname + ' ' + frame_text(f);
}

bool parse_frame_text(const std::string& text, struct can_frame& f, std::string& error) {
    std::memset(&f, 0, sizeof f);
    size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = "frame '" + text + "' has no '#'";
        return false;
    }
    std::string id = text.substr(0, hash);
    std::string rest = text.substr(hash + 1);
    uint32_t value = 0;
    if ((id.size() != 3 && id.size() != 8) || !hex_value(id, value)) {
        error = "bad identifier '" + id + "': expected 3 or 8 hex digits";
        return false;
    }
    if (!rest.empty() && rest[0] == '#') {
        error = "CAN FD frame '" + text + "': only classic CAN frames are read";
        return false;
    }
    // The number of digits, not the value, picks the format: "123" is a standard frame, "00000123"
    // an extended one with the same number.
    if (id.size() == 3) {
        if (value > CAN_SFF_MASK) {
            error = "standard identifier " + id + " above 7FF";
            return false;
        }
        f.can_id = value;
    } else if (value & CAN_ERR_FLAG) {
        if (value & (CAN_EFF_FLAG | CAN_RTR_FLAG)) {
            error = "bad identifier '" + id + "': bits 31-30 set";
            return false;
        }
        f.can_id = value;  // an error frame: the flag and its class bits
    } else {
        if (value > CAN_EFF_MASK) {
            error = "bad identifier '" + id + "': above 1FFFFFFF";
            return false;
        }
        // The text never carries the extended flag itself; it is added here, as frame_text masks
        // it off when writing.
        f.can_id = value | CAN_EFF_FLAG;
    }
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        if (f.can_id & CAN_ERR_FLAG) {
            error = "error frame '" + text + "' marked remote";
            return false;
        }
        int len = 0;
        // The condition also sets the length: "R" leaves it 0, "R8" makes it 8, and "R9" or "RX"
        // is refused.
        if (rest.size() > 2 ||
            (rest.size() == 2 && ((len = hex_digit(rest[1])) < 0 || len > CAN_MAX_DLEN))) {
            error = "bad remote frame '" + text + "': expected R and a length 0-8";
            return false;
        }
        f.can_id |= CAN_RTR_FLAG;
        f.len = static_cast<uint8_t>(len);
        return true;
    }
    std::string data = rest;
    int raw_dlc = -1;
    size_t under = rest.find('_');
    if (under != std::string::npos) {
        data = rest.substr(0, under);
        std::string code = rest.substr(under + 1);
        // A code that is missing or has several characters becomes -1, which the next test rejects
        // together with 0 to 8.
        raw_dlc = code.size() == 1 ? hex_digit(code[0]) : -1;
        if (data.size() != 2 * CAN_MAX_DLEN || raw_dlc <= CAN_MAX_DLEN) {
            error = "bad length code in '" + text + "': '_' and 9-F after 8 data bytes";
            return false;
        }
    }
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(data, bytes)) {
        error = "bad data '" + data + "': expected pairs of hex digits";
        return false;
    }
    // This must come before the copy, since the frame holds only 8 data bytes.
    if (bytes.size() > CAN_MAX_DLEN) {
        error = "data '" + data + "' longer than 8 bytes";
        return false;
    }
    f.len = static_cast<uint8_t>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(f.data, bytes.data(), bytes.size());
    }
    // Here the value is either -1, for no suffix, or 9 to 15; without a suffix the field keeps its
    // zero.
    if (raw_dlc > 0) {
        f.len8_dlc = static_cast<uint8_t>(raw_dlc);
    }
    return true;
}

bool parse_line(const std::string& line, LogLine& out, std::string& error) {
    size_t b = 0, e = line.size();
    while (b < e && is_blank(line[b])) {
        ++b;
    }
    while (e > b && is_blank(line[e - 1])) {
        --e;
    }
    const std::string s = line.substr(b, e - b);
    if (s.empty()) {
        error = "empty line";
        return false;
    }
    // Filled locally and copied out at the very end, so a rejected line leaves the caller's record
    // untouched.
    LogLine l;
    size_t used = 0;
    if (!parse_stamp(s, l.ts, used, error)) {
        return false;
    }
    // Exactly: " IFACE FRAME", single blanks as candump writes them; tabs or
    // runs of blanks are accepted too.
    std::string fields[3];
    // Counts every field but stores just the first three; the third is kept for the error message.
    int n = 0;
    size_t i = used;
    while (i < s.size()) {
        if (is_blank(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && !is_blank(s[j])) {
            ++j;
        }
        if (n < 3) {
            fields[n] = s.substr(i, j - i);
        }
        ++n;
        i = j;
    }
    // The splitting loop would take "(1.5)can0" as a stamp and a field, so the missing blank is
    // caught separately. A line that ends at the stamp passes on to the truncation check.
    if (used < s.size() && !is_blank(s[used])) {
        error = "no blank after the time stamp";
        return false;
    }
    if (n < 2) {
        error = n == 0 ? "truncated line: no interface and frame" : "truncated line: no frame";
        return false;
    }
    if (n > 2) {
        error = "unexpected text after the frame: '" + fields[2] + "'";
        return false;
    }
    // IFNAMSIZ includes the terminating zero, hence 15 usable characters.
    if (fields[0].size() >= IFNAMSIZ) {
        error = "interface name '" + fields[0] + "' longer than 15 characters";
        return false;
    }
    l.ifname = fields[0];
    if (!parse_frame_text(fields[1], l.frame, error)) {
        return false;
    }
    out = l;
    return true;
}

}  // namespace cantext
