/*
 * Turns bytes into hexadecimal text and back, high half of each byte first in both directions, so
 * parsing the printed text gives the same bytes again.
 */
#include "hex_text.h"

#include <utility>

namespace cantext {

std::string hex_bytes(const uint8_t* data, size_t len, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool parse_hex_bytes(const std::string& digits, std::vector<uint8_t>& out) {
    if (digits.size() % 2 != 0) {
        return false;
    }
    // Filled apart from `out`, so a bad digit after several good pairs cannot leave the caller
    // with half a result.
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]);
        int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // For "7f", hi is 7 and lo is 15: 7 << 4 | 15 is 127.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    out = std::move(bytes);
    return true;
}

}  // namespace cantext
