/*
 * Converts between SocketCAN frames and a serial adapter's text lines, and builds the adapter's
 * error and state records. Decoding takes the field widths from the first letter and checks that
 * enough characters are present before each read through the hex helpers. The functions share no
 * state, and the line terminator is left to the caller.
 */
#include "slcan/slcan_text.h"

#include <cstdio>
#include <cstring>

namespace slcan {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads n digits, most significant first: "1F" gives 1 * 16 + 15 = 31. The caller must ensure that
// pos + n lies within the string and that n is at most 8, the most 32 bits hold.
bool hex_field(const std::string& s, size_t pos, size_t n, uint32_t* out) {
    uint32_t v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        int d = hex_value(s[i]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

std::string encode_frame(const struct can_frame& f) {
    const bool eff = (f.can_id & CAN_EFF_FLAG) != 0;
    const bool rtr = (f.can_id & CAN_RTR_FLAG) != 0;
    char buf[64];
    int n;
    if (eff) {
        n = std::snprintf(buf, sizeof buf, "%c%08X%u", rtr ? 'R' : 'T',
                          static_cast<unsigned>(f.can_id & CAN_EFF_MASK), f.len);
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%03X%u", rtr ? 'r' : 't',
                          static_cast<unsigned>(f.can_id & CAN_SFF_MASK), f.len);
    }
    std::string line(buf, n);
    if (!rtr) {
        for (int i = 0; i < f.len && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
            line += buf;
        }
    }
    return line;
}

bool decode_frame(const std::string& line, struct can_frame* f) {
    if (line.empty())
        return false;
    const char kind = line[0];
    size_t id_digits;
    bool rtr;
    switch (kind) {
        case 'T':
            id_digits = 8, rtr = false;
            break;
        case 't':
            id_digits = 3, rtr = false;
            break;
        case 'R':
            id_digits = 8, rtr = true;
            break;
        case 'r':
            id_digits = 3, rtr = true;
            break;
        default:
            return false;
    }
    if (line.size() < 1 + id_digits + 1)
        return false;
    uint32_t id;
    if (!hex_field(line, 1, id_digits, &id))
        return false;
    const char len_digit = line[1 + id_digits];
    if (len_digit < '0' || len_digit > '8')
        return false;
    const int len = len_digit - '0';
    const size_t data_at = 2 + id_digits;
    // An exact match, so trailing characters fail too: "t1232AABB" has data_at 5 and needs 5 + 2 *
    // 2 = 9 characters.
    if (line.size() != data_at + (rtr ? 0 : 2 * static_cast<size_t>(len)))
        return false;
    // Filled locally so that a bad data digit leaves the caller's frame unchanged.
    struct can_frame out;
    std::memset(&out, 0, sizeof out);
    if (id_digits == 8) {
        // Eight digits can spell more than 29 bits, and the excess would land in can_id's flag
        // bits.
        if (id > CAN_EFF_MASK)
            return false;
        out.can_id = id | CAN_EFF_FLAG;
    } else {
        if (id > CAN_SFF_MASK)
            return false;
        out.can_id = id;
    }
    if (rtr)
        out.can_id |= CAN_RTR_FLAG;
    out.len = static_cast<uint8_t>(len);
    if (!rtr) {
        for (int i = 0; i < len; ++i) {
            uint32_t b;
            if (!hex_field(line, data_at + 2 * i, 2, &b))
                return false;
            out.data[i] = static_cast<uint8_t>(b);
        }
    }
    *f = out;
    return true;
}

std::string error_record(const std::string& letters) {
    return "e" + std::to_string(letters.size()) + letters;
}

std::string state_record(char state, int rx_errors, int tx_errors) {
    char buf[16];
    // %03d is a minimum width, so the record keeps its eight characters only for counters within
    // 0..999.
    std::snprintf(buf, sizeof buf, "s%c%03d%03d", state, rx_errors, tx_errors);
    return buf;
}

char state_of(int rx_errors, int tx_errors) {
    // Tested from the worst state down. The receive counter cannot give 'b': rx 300 with tx 0 is
    // 'p'.
    if (tx_errors > 255)
        return 'b';
    if (tx_errors >= 128 || rx_errors >= 128)
        return 'p';
    if (tx_errors >= 96 || rx_errors >= 96)
        return 'w';
    return 'a';
}

}  // namespace slcan
