// The serial CAN adapter's ASCII lines, as the kernel's slcan driver writes
// and parses them. Each line ends with '\r' (the driver also takes '\a').
//
// Driver to adapter:
//   "O" open the channel, "C" close it, "S0".."S8" bit rate (S4 = 125 kbit/s)
//   "Tiiiiiiiildd.." a 29-bit data frame: 8 hex digits of identifier, the
//   length digit, 2 hex digits per byte; "tiiildd.." an 11-bit one;
//   "Riiiiiiiil" / "riiil" remote frames (length, no data).
// Adapter to driver:
//   the same frame forms for what the adapter received on the wire;
//   "e" + a count digit + that many letters: bus errors, each letter one of
//     a ACK error, b bit-0 error, B bit-1 error (counted as transmit errors)
//     c CRC error, f form error, s stuff error, o receive overrun
//     (receive errors), O transmit overrun;
//   "s" + a|w|p|b (error-active, -warning, -passive, bus-off) + the receive
//     and the transmit error counter, 3 decimal digits each ("sp000128").
//     The driver ignores a state record equal to the state it holds.
#pragma once

#include <linux/can.h>

#include <string>

namespace slcan {

// The line for `f` without its '\r'; T/t/R/r by the frame's flags.
std::string encode_frame(const struct can_frame& f);

// Parses a frame line (no '\r'). False for anything that is not a complete,
// well-formed T/t/R/r line (wrong digit count, a length above 8, non-hex).
bool decode_frame(const std::string& line, struct can_frame* f);

// "e1a" and the like: `letters` (1 to 8 of the ones above).
std::string error_record(const std::string& letters);

// "sp000128": state letter, receive counter, transmit counter (each 0..999).
std::string state_record(char state, int rx_errors, int tx_errors);

// The state letter two error counters give: 'b' when tx > 255, 'p' when
// either reaches 128, 'w' when either reaches 96, else 'a'.
char state_of(int rx_errors, int tx_errors);

}  // namespace slcan
