/*
 * Turns the device's raw record bytes into a struct and prints that as a table or as one JSON
 * line. decode_record() comes first; both formatters then take their row count from
 * shown_modules(), so neither goes beyond QXR_MAX_MODULES rows. The UTF-8 helpers are independent
 * of the record and work on strings and JSON values the caller passes in. No state is kept between
 * calls.
 */
#include "record_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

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

std::string format_update_time(const tele_c_time& t) {
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 &&
        t.second == 0) {
        return "-";
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.year),
                  unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                  unsigned(t.second));
    return buf;
}

std::string format_record_table(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    std::string out;
    char line[200];
    // The heading gives the record's own count, uncapped: a record claiming 20 modules says
    // "modules 20" above 16 rows.
    std::snprintf(line, sizeof line,
                  "record #%lu  data id %u  modules %u  updated %s  (block %d; data id from "
                  "Init)\n",
                  seq, unsigned(rec.data_id), unsigned(rec.module_number),
                  format_update_time(rec.update_time).c_str(), RECORD_DATA_ID);
    out += line;
    const unsigned n = shown_modules(rec);
    if (n == 0) {
        out += "  (no module accepted)\n";
        return out;
    }
    out +=
        "  mod  voltage/V  current/A   charge/Ah  on  temp/C  walk-in  comm-err  over-temp  "
        "fault\n";
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line,
                      "  %3u  %9.2f  %9.2f  %10.4f  %2u  %6d  %7u  %8u  %9u  %5u\n", i,
                      double(rec.module_voltage[i]), double(rec.module_current[i]),
                      double(rec.module_charge_ah[i]), unsigned(rec.module_status[i]),
                      int(rec.module_temp[i]), unsigned(rec.module_walkin_enabled[i]),
                      unsigned(rec.module_comm_error[i]), unsigned(rec.module_over_temp[i]),
                      unsigned(rec.module_fault[i]));
        out += line;
    }
    return out;
}

namespace {

Json::Value json_float(float v) {
    // JSON has no NaN or infinity; a default Json::Value is written as null.
    if (!std::isfinite(v)) {
        return Json::Value();
    }
    return Json::Value(double(v));
}

}  // namespace

std::string format_record_json(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    Json::Value root(Json::objectValue);
    root["type"] = "record";
    root["seq"] = Json::UInt64(seq);
    root["data_id"] = Json::UInt(rec.data_id);
    root["module_number"] = Json::UInt(rec.module_number);
    root["update_time"] = format_update_time(rec.update_time);
    Json::Value mods(Json::arrayValue);
    const unsigned n = shown_modules(rec);
    for (unsigned i = 0; i < n; ++i) {
        Json::Value m(Json::objectValue);
        m["addr"] = i;
        m["voltage"] = json_float(rec.module_voltage[i]);
        m["current"] = json_float(rec.module_current[i]);
        m["charge_ah"] = json_float(rec.module_charge_ah[i]);
        m["on"] = unsigned(rec.module_status[i]);
        m["temp"] = int(rec.module_temp[i]);
        m["walkin"] = unsigned(rec.module_walkin_enabled[i]);
        m["comm_error"] = unsigned(rec.module_comm_error[i]);
        m["over_temp"] = unsigned(rec.module_over_temp[i]);
        m["fault"] = unsigned(rec.module_fault[i]);
        mods.append(m);
    }
    root["modules"] = mods;
    Json::StreamWriterBuilder b;
    // Empty indentation keeps the whole object on one line, as a reader taking one object per line
    // needs.
    b["indentation"] = "";
    // Seven digits hide the noise of widening float to double: 0.1f becomes 0.10000000149 as a
    // double and is written as 0.1.
    b["precision"] = 7;
    return Json::writeString(b, root) + "\n";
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
