// The record's text (the table and the JSON line) against the way it was
// made before the buffer formatter: snprintf for the table, JsonCpp's
// writer (7 significant digits) for the JSON. The reference below is that
// code, kept as it was; every record here must come out byte for byte the
// same.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "record_format.h"

using namespace zqntools;

namespace reference {

// An all-zero time comes out as "-". One nonzero field is enough for the full form, so a time with
// just second 1 set gives 0000-00-00 00:00:01.
std::string format_update_time(const tele_c_time& t) {
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 &&
        t.second == 0) {
        return "-";
    }
    // %02u is a minimum width, so larger fields widen the text: 65535-255-255 255:255:255 takes 25
    // characters plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.year),
                  unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                  unsigned(t.second));
    return buf;
}

std::string format_record_table(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    std::string out;
    // The row sets this size. With the largest negative float in all three float columns, the %.2f
    // fields take 43 characters each and the %.4f field 45, so a row reaches 193 with its newline.
    // A new column needs a larger buffer, or snprintf cuts the row short.
    char line[200];
    std::snprintf(line, sizeof line,
                  "record #%lu  data id %u  modules %u  updated %s  (block %d; data id from "
                  "Init)\n",
                  seq, unsigned(rec.data_id), unsigned(rec.module_number),
                  format_update_time(rec.update_time).c_str(), RECORD_DATA_ID);
    out += line;
    // The header above prints module_number as it stands, but the rows follow shown_modules, so a
    // corrupt count shows in the header without setting the loop bound.
    const unsigned n = shown_modules(rec);
    if (n == 0) {
        out += "  (no module accepted)\n";
        return out;
    }
    out +=
        "  mod  voltage/V  current/A   charge/Ah  on  temp/C  walk-in  comm-err  over-temp  "
        "fault\n";
    for (unsigned i = 0; i < n; ++i) {
        // The casts match the variadic format: %u and %d expect int-sized arguments, and going
        // through int keeps a temperature below zero negative.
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

// JSON has no NaN or infinity, so a non-finite float becomes a default Json::Value, which is
// written as null. The table prints such a value as printf spells it.
Json::Value json_float(float v) {
    if (!std::isfinite(v)) {
        return Json::Value();
    }
    return Json::Value(double(v));
}

std::string format_record_json(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    // JsonCpp keeps object members sorted by key, so the output order is alphabetical (data_id,
    // module_number, modules, seq, type, update_time) whatever the order of the assignments here.
    Json::Value root(Json::objectValue);
    root["type"] = "record";
    // The explicit type picks one of Json::Value's integer constructors and keeps a 64-bit
    // sequence number whole.
    root["seq"] = Json::UInt64(seq);
    root["data_id"] = Json::UInt(rec.data_id);
    root["module_number"] = Json::UInt(rec.module_number);
    root["update_time"] = format_update_time(rec.update_time);
    // Created as an array up front, so a record with no modules gives an empty list and not null.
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
    b["indentation"] = "";
    // Counts significant digits, not decimals: 400.1f is stored as about 400.100006 and comes out
    // as 400.1.
    b["precision"] = 7;
    return Json::writeString(b, root) + "\n";
}

}  // namespace reference

namespace {

// Copying the bytes reinterprets the pattern without breaking the aliasing rules, which a pointer
// cast would do. For example, 0x3F800000 gives 1.0f.
float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

QXRChargerZQN_Data_t zero_record() {
    QXRChargerZQN_Data_t r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// A healthy charging record of `n` modules.
QXRChargerZQN_Data_t charging(unsigned n) {
    QXRChargerZQN_Data_t r = zero_record();
    r.data_id = 1;
    r.module_number = n;
    r.update_time = tele_c_time{2026, 12, 22, 17, 5, 9};
    // Fills each slot whatever `n` is, so with charging(1) the slots past the count hold plausible
    // values that would be noticed if a formatter printed them.
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        r.module_voltage[i] = 400.0f + 0.1f * float(i);
        r.module_current[i] = 7.5f + 0.01f * float(i);
        r.module_charge_ah[i] = 0.0041667f * float(i + 1);
        r.module_status[i] = 1;
        r.module_temp[i] = int8_t(25 + i);
    }
    return r;
}

// Every float of the record set to `v`.
QXRChargerZQN_Data_t all_floats(float v) {
    QXRChargerZQN_Data_t r = charging(16);
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        r.module_voltage[i] = v;
        // The opposite sign sends each test value through the negative path too; for -0.0f the
        // current becomes +0.0f.
        r.module_current[i] = -v;
        r.module_charge_ah[i] = v;
    }
    return r;
}

// The edge records: non-finite, signed zero, the ends of the float range,
// roundings on a tie, every alarm flag, 0, 1, 16 and more than 16 modules,
// the extreme integers.
std::vector<std::pair<std::string, QXRChargerZQN_Data_t>> edge_records() {
    std::vector<std::pair<std::string, QXRChargerZQN_Data_t>> v;
    v.emplace_back("never published", zero_record());
    v.emplace_back("1 module", charging(1));
    v.emplace_back("16 modules", charging(16));
    QXRChargerZQN_Data_t many = charging(16);
    many.module_number = 0xFFFFFFFFu;
    many.data_id = 0xFFFFFFFFu;
    v.emplace_back("corrupt count, largest ids", many);
    const float inf = std::numeric_limits<float>::infinity();
    // Ties depend on the stored value. 0.125f is exact in binary and a real tie at two decimals,
    // while 0.005f is stored just below 0.005 and prints as 0.00. At 7 digits, 1234567.5f and
    // 1234568.5f both give 1234568 when ties go to even.
    const float floats[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        bits_float(0x7FA00001u),  // a signalling NaN with a payload
        inf,
        -0.0f,
        std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::epsilon(),
        1e7f,
        9999999.0f,
        12345675.0f,  // ties at the 7th digit
        1234567.5f,
        1234568.5f,
        0.125f,
        0.005f,
        0.015f,
        0.00005f,
        0.00015f,
        999.995f,
        9999999.5f,
        99999.995f,
        1e-5f,
        1e-4f,
        0.0001f,
        123456.7f,
        1e16f,
        4294967296.0f,
        65535.9999f,
        1.5e-7f,
    };
    for (float f : floats) {
        char name[64];
        // %a writes the exact value in hexadecimal, so a failure message tells apart floats that
        // look alike in decimal.
        std::snprintf(name, sizeof name, "floats %a", double(f));
        v.emplace_back(name, all_floats(f));
    }
    for (unsigned flag = 0; flag < 4; ++flag) {
        QXRChargerZQN_Data_t r = charging(16);
        for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
            // The pointers lead into this round's `r`, so the list is rebuilt for each record. One
            // field is set and the other three stay 0, so a swapped column shows; flag 2, for
            // instance, is over-temp.
            uint8_t* fields[] = {r.module_walkin_enabled, r.module_comm_error, r.module_over_temp,
                                 r.module_fault};
            fields[flag][i] = 1;
        }
        v.emplace_back("alarm flag " + std::to_string(flag), r);
    }
    QXRChargerZQN_Data_t silent = charging(16);
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        silent.module_comm_error[i] = 1;
        silent.module_voltage[i] = 0.0f;
        silent.module_current[i] = 0.0f;
        silent.module_status[i] = 0;
    }
    v.emplace_back("every module silent", silent);
    QXRChargerZQN_Data_t bytes = charging(16);
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        // Flags are printed as numbers, not reduced to 0 or 1. Mostly different values per field
        // also reveal a mixed-up column, and the temperatures alternate between both ends of
        // int8_t.
        bytes.module_status[i] = 255;
        bytes.module_temp[i] = i % 2 ? -128 : 127;
        bytes.module_walkin_enabled[i] = 200;
        bytes.module_comm_error[i] = 255;
        bytes.module_over_temp[i] = 99;
        bytes.module_fault[i] = 128;
    }
    v.emplace_back("bytes at their ends", bytes);
    QXRChargerZQN_Data_t times = charging(3);
    times.update_time = tele_c_time{65535, 255, 255, 255, 255, 255};
    v.emplace_back("largest time fields", times);
    times.update_time = tele_c_time{0, 0, 0, 0, 0, 1};
    v.emplace_back("only the second set", times);
    times.update_time = tele_c_time{7, 1, 2, 3, 4, 5};
    v.emplace_back("short year", times);
    return v;
}

// A record of random bytes, with now and then a float from a range where
// charging values live (what the ~0 of random bits rarely gives).
QXRChargerZQN_Data_t random_record(std::mt19937& rng) {
    QXRChargerZQN_Data_t r;
    // Writing through unsigned char is allowed for any object type and reaches the whole record,
    // so no field is read uninitialised.
    unsigned char* p = reinterpret_cast<unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        p[i] = static_cast<unsigned char>(rng());
    }
    // One record in four gets any 32-bit count; the others get 0 to 17, which covers the empty
    // record and one just past 16.
    r.module_number = rng() % 4 == 0 ? uint32_t(rng()) : rng() % 18;
    std::uniform_real_distribution<float> volts(0.0f, 1000.0f), amps(-100.0f, 100.0f),
        ah(0.0f, 100000.0f);
    for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
        if (rng() % 2 == 0) {
            r.module_voltage[i] = volts(rng);
            r.module_current[i] = amps(rng);
            r.module_charge_ah[i] = ah(rng);
        }
    }
    // Random bytes would hardly ever make all six time fields zero, so one record in eight is
    // cleared to reach the "-" form.
    if (rng() % 8 == 0) {
        std::memset(&r.update_time, 0, sizeof r.update_time);
    }
    return r;
}

// The unqualified calls reach zqntools through the using directive, and the reference ones are
// named in full. EXPECT rather than ASSERT lets the remaining checks run after a mismatch.
void expect_same(const QXRChargerZQN_Data_t& r, unsigned long seq, const std::string& what) {
    EXPECT_EQ(format_record_table(r, seq), reference::format_record_table(r, seq)) << what;
    EXPECT_EQ(format_record_json(r, seq), reference::format_record_json(r, seq)) << what;
    EXPECT_EQ(format_update_time(r.update_time), reference::format_update_time(r.update_time))
        << what;
    // What the output queue counts for the record before it is made.
    EXPECT_LE(format_record_table(r, seq).size(), record_text_most(shown_modules(r), false))
        << what;
    // An upper bound, not an exact size: a generous estimate passes, one byte too few fails. The
    // flag selects JSON (true) or the table (false).
    EXPECT_LE(format_record_json(r, seq).size(), record_text_most(shown_modules(r), true)) << what;
}

}  // namespace

TEST(RecordFormat, EdgeRecordsAsBefore) {
    const unsigned long seqs[] = {0, 1, 4294967295ul, std::numeric_limits<unsigned long>::max()};
    for (const auto& e : edge_records()) {
        for (unsigned long seq : seqs) {
            expect_same(e.second, seq, e.first + ", seq " + std::to_string(seq));
        }
    }
}

TEST(RecordFormat, RandomRecordsAsBefore) {
    // The fixed seed repeats the same sequence on each run, so the record number in a failure
    // message is enough to find that record again.
    std::mt19937 rng(20270104);
    for (int k = 0; k < 5000; ++k) {
        const QXRChargerZQN_Data_t r = random_record(rng);
        // Half the sequence numbers stay within 32 bits and half may use 64, where unsigned long
        // is that wide.
        const unsigned long seq = rng() % 2 ? rng() : (uint64_t(rng()) << 32) | rng();
        expect_same(r, seq, "random record " + std::to_string(k));
        // Stops at the first bad record, as thousands more would bury its message.
        if (HasFailure()) {
            break;
        }
    }
}

// Every float bit pattern of a few ranges, one per module slot: the float
// digits against printf's.
TEST(RecordFormat, FloatsAcrossTheRangeAsBefore) {
    std::mt19937 rng(7);
    QXRChargerZQN_Data_t r = charging(16);
    for (int k = 0; k < 20000; ++k) {
        for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
            r.module_voltage[i] = bits_float(uint32_t(rng()));
            // Walks neighbouring floats upwards from 1.0f without repeating: slot 0 of round 0 is
            // 1.0f, slot 1 is 1.0f + 2^-23.
            r.module_current[i] = bits_float(0x3F800000u + uint32_t(k * QXR_MAX_MODULES + i));
            // Whole hundredths from -10000.00 to 9999.99. The cast to int comes before the
            // subtraction, which would wrap around in unsigned arithmetic.
            r.module_charge_ah[i] = float(int(rng() % 2000000) - 1000000) / 100.0f;
        }
        expect_same(r, static_cast<unsigned long>(k), "float round " + std::to_string(k));
        if (HasFailure()) {
            break;
        }
    }
}

// Floats from 2^-18 to 2^41 at a stride, and those next to each power of
// ten: where the decimal exponent and the rounding carry change.
TEST(RecordFormat, FloatsAtTheDecimalBoundariesAsBefore) {
    std::vector<float> values;
    // The exponent field is biased by 127 and sits above 23 mantissa bits, so these are the
    // patterns of 2^-18 and 2^41. The stride below takes about 841 samples per power of two.
    const uint32_t from = (127u - 18u) << 23, to = (127u + 41u) << 23;
    for (uint32_t b = from; b < to; b += 9973) {
        values.push_back(bits_float(b));
    }
    for (int e = -6; e <= 13; ++e) {
        const float p = std::pow(10.0f, float(e));
        uint32_t b;
        std::memcpy(&b, &p, sizeof b);
        // Consecutive patterns are adjacent floats, so this adds the power and 40 neighbours on
        // each side. Just below 1000 lies 999.99994, which carries to 1000.00 at two decimals but
        // stays 999.9999 at 7 digits.
        for (uint32_t k = b - 40; k <= b + 40; ++k) {
            values.push_back(bits_float(k));
        }
    }
    QXRChargerZQN_Data_t r = charging(16);
    for (size_t k = 0; k < values.size(); k += QXR_MAX_MODULES) {
        for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
            // The index wraps to the start of the list, so the last record is filled even when the
            // number of values is not a multiple of the slots.
            const float v = values[(k + i) % values.size()];
            r.module_voltage[i] = v;
            r.module_current[i] = -v;
            // Dividing by 3 gives further values that are mostly not in the list, with long
            // fractions for the four-decimal column.
            r.module_charge_ah[i] = v / 3.0f;
        }
        expect_same(r, k, "values from " + std::to_string(k));
        if (HasFailure()) {
            break;
        }
    }
}
