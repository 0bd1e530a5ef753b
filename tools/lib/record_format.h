// Decoding and printing of the charger device's published record (data id
// 6400): a per-module table for people and one JSON object per line for
// programs. Pure functions; no I/O, no locks, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "QXRChargerZQN_interface.h"

namespace zqntools {

// Block id under which the device publishes its record (the device's own
// constant). Not the record's data_id field: that is the data id the host
// gave the framework's Init (zqn-host's --data-id, 1 by default).
constexpr int RECORD_DATA_ID = QXR_RECORD_ID;
// Size of the record's byte image.
constexpr size_t RECORD_SIZE = sizeof(QXRChargerZQN_Data_t);

// Copies a byte image into a record. False (and `out` untouched) unless
// `data` is non-null and `len` is exactly RECORD_SIZE.
bool decode_record(const unsigned char* data, size_t len, QXRChargerZQN_Data_t& out);

// Number of module slots worth showing: the record's module count, capped at
// 16; a count of 0 shows none.
unsigned shown_modules(const QXRChargerZQN_Data_t& rec);

// "YYYY-MM-DD HH:MM:SS" of the record's update time; "-" when it is all zero
// (never published).
std::string format_update_time(const tele_c_time& t);

// The human-readable table of one record: a heading line with `seq` (the
// host's count of publications), data id, module count, update time and the
// block id it was published under, then
// a header row and one row per shown module. Every line ends in '\n'.
std::string format_record_table(const QXRChargerZQN_Data_t& rec, unsigned long seq);

// One JSON object on one line, ending in '\n':
// {"type":"record","seq":N,"data_id":..,"module_number":..,"update_time":"..",
//  "modules":[{"addr":0,"voltage":..,"current":..,"charge_ah":..,"on":0|1,
//  "temp":..,"walkin":0|1,"comm_error":0|1,"over_temp":0|1,"fault":0|1},...]}
// Floats are written with 7 significant digits; a non-finite value as null.
std::string format_record_json(const QXRChargerZQN_Data_t& rec, unsigned long seq);

// The most bytes format_record_table (json false) or format_record_json
// (json true) can give for a record of which `modules` slots are shown,
// whatever its values.
size_t record_text_most(unsigned modules, bool json);

// `s` as valid UTF-8: each byte that does not begin a well-formed sequence
// (a stray continuation byte, a cut, overlong or surrogate sequence, a code
// point above U+10FFFF) becomes U+FFFD; the rest is unchanged.
std::string valid_utf8(const std::string& s);

// Every string value in `v`, at any depth, made valid UTF-8 (valid_utf8), so
// the JSON written of it is valid whatever bytes came in (an input line
// echoed as typed).
void make_strings_valid_utf8(Json::Value& v);

// Lower-case hex of bytes without separators ("0100").
std::string to_hex(const unsigned char* data, size_t len);

}  // namespace zqntools
