// Lines of candump's log format (-L), both ways:
//   "(1700000000.123456) can0 0289F005#00061A8000002710"
// time stamp in seconds and microseconds, interface, then the frame as
// ID#DATA. ID is 8 upper-case hex digits for an extended frame, 3 for a
// standard one; an error frame shows its error flag (0x20000000) in the 8
// digits. DATA is two digits a byte (none for a zero-length frame); a remote
// frame has "R" and, if not 0, its length code instead; a classic frame of 8
// bytes with a raw length code 9-15 ends in "_" and that code.
#pragma once

#include <linux/can.h>
#include <sys/time.h>

#include <string>

namespace cantext {

// One parsed log line.
struct LogLine {
    struct timeval ts;
    std::string ifname;
    struct can_frame frame;
};

// The "ID#DATA" part of a frame.
std::string frame_text(const struct can_frame& f);

// A whole line, without a line end. Seconds are written with at least 10
// digits, microseconds with 6.
std::string format_line(const struct timeval& ts, const std::string& ifname,
                        const struct can_frame& f);

// Reads "ID#DATA" into `f` (zeroed first). False with a short reason in
// `error` (and `f` unspecified) for anything candump would not have written
// for a classic CAN frame, CAN FD frames ("ID##...") included.
bool parse_frame_text(const std::string& text, struct can_frame& f, std::string& error);

// Reads one line. Leading and trailing blanks (and a trailing "\r") are
// ignored; the time's fraction may have 1 to 6 digits (".1" is 100000 us).
// False with a short reason in `error` for a blank, truncated or garbled line.
bool parse_line(const std::string& line, LogLine& out, std::string& error);

}  // namespace cantext
