/*
 * Turns one line of typed text into a Command holding a kind, a device code and input bytes, or
 * into an error message for the user. parse_command takes the first word and passes the line and
 * the position after it to the parser for that word, which pulls its arguments off in order.
 * Nothing is executed here, and range checks come before the narrowing casts. Every successful
 * result passes through done() and every refusal through fail().
 */
#include "command_parser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "hex_text.h"

namespace zqntools {

namespace {

// A carriage return is not a blank and would stick to the last word, so parse_command cuts a
// trailing one before splitting.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits off the first whitespace-separated word of `s` starting at `pos`;
// `pos` ends after the word. Empty when none is left.
std::string next_word(const std::string& s, size_t& pos) {
    // Since `pos` is moved past each word, repeated calls walk through the arguments. At the end
    // of the line further calls keep returning an empty word, which the parsers use to detect
    // missing or surplus arguments.
    while (pos < s.size() && is_blank(s[pos])) {
        ++pos;
    }
    size_t start = pos;
    while (pos < s.size() && !is_blank(s[pos])) {
        ++pos;
    }
    return s.substr(start, pos - start);
}

// The rest of the line after `pos`, without leading blanks.
std::string rest_of(const std::string& s, size_t pos) {
    while (pos < s.size() && is_blank(s[pos])) {
        ++pos;
    }
    return s.substr(pos);
}

std::string lower(std::string s) {
    for (char& c : s) {
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative for non-ASCII text; the cast prevents that.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// A finite decimal number taking the whole word.
bool parse_number(const std::string& w, double& out) {
    if (w.empty()) {
        return false;
    }
    // strtod reports overflow only through errno, so errno is cleared first. The end pointer must
    // reach the end of the word, which refuses "12V", and isfinite refuses "inf" and "nan", which
    // strtod itself accepts. `out` keeps its old value on failure.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(w.c_str(), &end);
    if (errno == ERANGE || end != w.c_str() + w.size() || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// An int in decimal or 0x-hexadecimal taking the whole word.
bool parse_int(const std::string& w, long lo, long hi, long& out) {
    if (w.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix, so "0x10" gives 16 and "16" gives the same. The
    // bounds are inclusive, and callers pick them so that their later cast cannot lose anything.
    long v = std::strtol(w.c_str(), &end, 0);
    if (errno == ERANGE || end != w.c_str() + w.size() || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

using cantext::hex_digit;

ParseResult fail(std::string msg) {
    ParseResult r;
    r.error = std::move(msg);
    return r;
}

ParseResult done(Command c) {
    ParseResult r;
    r.ok = true;
    r.cmd = std::move(c);
    return r;
}

// `word` is the command as the user typed it, so the message repeats their spelling, while `kind`
// is already decided by the caller.
ParseResult no_arguments(const std::string& word, CommandKind kind, const std::string& extra) {
    if (!extra.empty()) {
        return fail("'" + word + "' takes no arguments");
    }
    Command c;
    c.kind = kind;
    return done(c);
}

ParseResult parse_set(const std::string& line, size_t pos) {
    std::string v = next_word(line, pos);
    std::string a = next_word(line, pos);
    std::string extra = next_word(line, pos);
    Command c;
    // A value that is there but no number is named, whatever else is wrong.
    if (!v.empty() && !parse_number(v, c.volts)) {
        return fail("set: '" + v + "' is not a number of volts (usage: set <volts> <amps>)");
    }
    if (v.empty() || a.empty() || !extra.empty()) {
        return fail("usage: set <volts> <amps>   (amps is the total current of all modules)");
    }
    if (!parse_number(a, c.amps)) {
        return fail("set: '" + a + "' is not a number of amperes");
    }
    // The sign and range are tested only after both numbers have parsed, so c.volts and c.amps
    // both come from the user's words at this point.
    if (c.volts < 0.0 || c.amps < 0.0) {
        return fail("set: voltage and current must not be negative");
    }
    // Tenths of a volt and an ampere must stay within what a JSON integer and
    // the device's float hold exactly enough; far beyond any module anyway.
    if (c.volts > 1e6 || c.amps > 1e6) {
        return fail("set: value out of range (at most 1000000)");
    }
    c.kind = CommandKind::Set;
    c.code = IOCTL_SET_VOLT_CURR;
    // The device input is the text's bytes without a terminating zero. "set 400 30" sends
    // {"voltage": 4000, "current": 300}, while c.volts and c.amps keep the unscaled 400 and 30.
    std::string doc = setpoint_document(c.volts, c.amps);
    c.input.assign(doc.begin(), doc.end());
    c.null_input = false;
    return done(c);
}

ParseResult parse_power(CommandKind kind) {
    Command c;
    c.kind = kind;
    c.code = IOCTL_POWER;
    // One uint16 in native byte order: 1 on, 0 off.
    uint16_t v = kind == CommandKind::On ? 1 : 0;
    // Copies the value's bytes as they lie in memory; on a little-endian machine "on" becomes 01
    // 00 and "off" 00 00.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    c.input.assign(p, p + sizeof v);
    c.null_input = false;
    return done(c);
}

ParseResult parse_ioctl(const std::string& line, size_t pos) {
    std::string code = next_word(line, pos);
    if (code.empty()) {
        return fail("usage: ioctl <code> [hex:<bytes> | <text>]");
    }
    long v = 0;
    // The limits are those of int, so the cast to int below keeps the value; negative codes are
    // accepted.
    if (!parse_int(code, INT_MIN, INT_MAX, v)) {
        return fail("ioctl: '" + code + "' is not an integer code");
    }
    Command c;
    c.kind = CommandKind::Ioctl;
    c.code = int(v);
    std::string payload = rest_of(line, pos);
    // Only a payload that begins with exactly "hex:" in lower case is decoded. Anything else is
    // sent as typed, with inner and trailing blanks kept.
    if (payload.rfind("hex:", 0) == 0) {
        std::string digits;
        for (size_t i = 4; i < payload.size(); ++i) {
            // Blanks between digits are dropped before pairing, so "hex:01 00" and "hex:0100" both
            // give the bytes 1 and 0.
            if (!is_blank(payload[i])) {
                digits += payload[i];
            }
        }
        if (digits.size() % 2 != 0) {
            return fail("ioctl: hex payload needs an even number of digits");
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            // Each pair is one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. The even count
            // checked above guarantees that digits[i + 1] exists.
            int hi = hex_digit(digits[i]);
            int lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                return fail("ioctl: '" + digits.substr(i, 2) + "' is not a hex byte");
            }
            c.input.push_back(static_cast<unsigned char>(hi * 16 + lo));
        }
    } else {
        c.input.assign(payload.begin(), payload.end());
    }
    // Measured after decoding, so the limit counts bytes sent and not hex digits typed. The number
    // in the message is fixed text and must be changed along with the constant.
    if (c.input.size() > MAX_IOCTL_PAYLOAD) {
        return fail("ioctl: payload longer than 4096 bytes");
    }
    // "ioctl 5" and "ioctl 5 hex:" both end up with no bytes and are marked as null input.
    c.null_input = c.input.empty();
    return done(c);
}

ParseResult parse_payload(const std::string& line, size_t pos) {
    Command c;
    c.kind = CommandKind::Payload;
    // The arguments are positional: in "payload 4" the 4 is taken as the table type and refused,
    // so a length needs the type before it.
    std::string t = lower(next_word(line, pos));
    std::string l = next_word(line, pos);
    if (!next_word(line, pos).empty()) {
        return fail("usage: payload [bit|reg] [len]");
    }
    if (t == "bit") {
        c.tab = 0;
    } else if (t == "reg" || t.empty()) {
        c.tab = 1;
    } else {
        return fail("payload: table type must be 'bit' or 'reg', not '" + t + "'");
    }
    if (!l.empty()) {
        long v = 0;
        // The lower bound of 0 matters because the value becomes a size_t, where a negative number
        // would turn into a huge length.
        if (!parse_int(l, 0, LONG_MAX, v)) {
            return fail("payload: '" + l + "' is not a length");
        }
        c.len = size_t(v);
    }
    return done(c);
}

ParseResult parse_wait(const std::string& line, size_t pos) {
    Command c;
    c.kind = CommandKind::Wait;
    // Both arguments are optional but ordered, so a timeout can only be given after a round count.
    // Whatever is left out keeps the value a new Command starts with.
    std::string n = next_word(line, pos);
    std::string t = next_word(line, pos);
    if (!next_word(line, pos).empty()) {
        return fail("usage: wait [rounds] [timeout-seconds]");
    }
    if (!n.empty()) {
        long v = 0;
        // Whole numbers only: "2.5" leaves text unread after the 2 and is refused.
        if (!parse_int(n, 1, 1000, v)) {
            return fail("wait: rounds must be a whole number from 1 to 1000, not '" + n + "'");
        }
        c.rounds = unsigned(v);
    }
    if (!t.empty()) {
        // The timeout may have a fraction, such as 0.5. The tests run left to right, so
        // c.timeout_s is compared only once parse_number has set it.
        if (!parse_number(t, c.timeout_s) || c.timeout_s <= 0.0 || c.timeout_s > 3600.0) {
            return fail("wait: timeout must be seconds above 0 and at most 3600, not '" + t + "'");
        }
    }
    return done(c);
}

}  // namespace

// Scales both values to tenths. Ten significant digits hide binary rounding noise, and the largest
// accepted setpoint, 1000000, becomes 10000000, still printed without an exponent. Two numbers in
// this format plus the fixed text fit well within the buffer.
std::string setpoint_document(double volts, double amps) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"voltage\": %.10g, \"current\": %.10g}", volts * 10.0,
                  amps * 10.0);
    return buf;
}

ParseResult parse_command(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    size_t pos = 0;
    std::string word = next_word(line, pos);
    // Empty lines and comment lines succeed with a default Command, so a script may contain them
    // without causing an error.
    if (word.empty() || word[0] == '#') {
        return done(Command{});
    }
    // Matching ignores case through `w`, while `word` keeps the typed form for messages.
    std::string w = lower(word);
    // rest_of takes `pos` by value, so `pos` still stands just after the command word for the
    // parsers that read their own arguments.
    std::string extra = rest_of(line, pos);
    if (w == "set")
        return parse_set(line, pos);
    if (w == "on") {
        if (!extra.empty())
            return fail("'on' takes no arguments");
        return parse_power(CommandKind::On);
    }
    if (w == "off") {
        if (!extra.empty())
            return fail("'off' takes no arguments");
        return parse_power(CommandKind::Off);
    }
    if (w == "status" || w == "readback") {
        ParseResult r = no_arguments(word, CommandKind::ReadBack, extra);
        // Set whether or not the arguments were accepted; a refusal still shows through its error
        // text and through never having passed done().
        r.cmd.code = IOCTL_READ_BACK;
        return r;
    }
    if (w == "ioctl")
        return parse_ioctl(line, pos);
    if (w == "payload")
        return parse_payload(line, pos);
    if (w == "wait")
        return parse_wait(line, pos);
    if (w == "echo") {
        Command c;
        c.kind = CommandKind::Echo;
        // Leading blanks are gone, but the rest of the text keeps its spacing and case.
        c.text = extra;
        return done(c);
    }
    if (w == "help" || w == "?")
        return no_arguments(word, CommandKind::Help, extra);
    if (w == "quit" || w == "exit")
        return no_arguments(word, CommandKind::Quit, extra);
    if (w == "quit!" || w == "exit!") {
        // Leaves at once, also with modules switched on.
        ParseResult r = no_arguments(word, CommandKind::Quit, extra);
        // Same kind as a plain quit; this flag alone tells the two apart.
        r.cmd.force = true;
        return r;
    }
    return fail("unknown command '" + word + "' (type 'help' for the list)");
}

// The codes come from the same constants the parsers use, so the text follows if they change. The
// command names, defaults and examples are typed by hand and must be kept in step with
// parse_command. The hex:0100 example is the value 1 with its low byte first, matching what
// parse_power builds on a little-endian machine.
std::string command_help() {
    const std::string set_code = std::to_string(IOCTL_SET_VOLT_CURR);
    const std::string power_code = std::to_string(IOCTL_POWER);
    return "commands (one per line), each with an example:\n"
           "  set <volts> <amps>   every module gets <volts>; <amps> is the TOTAL current,\n"
           "                       shared equally (code " +
           set_code +
           " with {\"voltage\": volts*10, \"current\": amps*10});\n"
           "                       checked against the modules' limits first\n"
           "                         set 400 30\n"
           "  on | off             switch all modules on / off (code " +
           power_code +
           ", value 1 / 0)\n"
           "                         on\n"
           "  status | readback    read back the last outcome: 0 none, 1 success, -1 failure\n"
           "                         status\n"
           "  ioctl <code> [data]  raw DeviceIoControl; data is text as typed (the rest of\n"
           "                       the line), or bytes in hex after 'hex:'; no data passes\n"
           "                       a null buffer\n"
           "                         ioctl " +
           power_code +
           " hex:0100\n"
           "  payload [bit|reg] [len]  call process_payload (default: reg 0)\n"
           "                         payload reg 4\n"
           "  wait [n] [seconds]   wait until n more records are published (default 1, 30 s)\n"
           "                         wait 3\n"
           "  echo <text>          print the text (for scripted sessions)\n"
           "                         echo step 2\n"
           "  help                 this list\n"
           "  quit | exit          stop the host (end of input does the same); with modules\n"
           "                       switched on the live view asks first\n"
           "  quit!                stop at once, also with modules switched on\n"
           "lines starting with # are ignored\n";
}

}  // namespace zqntools
