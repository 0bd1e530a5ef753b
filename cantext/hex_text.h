// Hexadecimal text of bytes, both ways: the one helper the bus, the monitor
// and the tools share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cantext {

enum class HexCase { Upper, Lower };

// Two digits a byte, no separators: {0x01, 0xAB} gives "01AB" (or "01ab").
std::string hex_bytes(const uint8_t* data, size_t len, HexCase letters = HexCase::Upper);

// Value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit(char c);

// Bytes of a run of digit pairs ("01ab" gives {0x01, 0xAB}; "" gives none).
// False, with `out` untouched, for an odd count or a character that is not a
// hexadecimal digit.
bool parse_hex_bytes(const std::string& digits, std::vector<uint8_t>& out);

}  // namespace cantext
