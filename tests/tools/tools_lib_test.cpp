// The host program's pieces that work without processes: the command
// parser, the record's table and JSON forms, the cache file and the
// expected frames of a scripted session.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "cache_file.h"
#include "cli_options.h"
#include "command_parser.h"
#include "host_options.h"
#include "record_format.h"
#include "session_expect.h"

using namespace zqntools;

namespace {

// ---- command parser ------------------------------------------------------------

TEST(CommandParser, DeviceCommandsBecomeTheirIoctl) {
    ParseResult set = parse_command("set 400 30");
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.cmd.kind, CommandKind::Set);
    EXPECT_EQ(set.cmd.code, 51);
    // The volts and amperes go out in tenths: 400 V becomes 4000 and 30 A becomes 300. The
    // comparison is on the whole text, so key order and spacing are pinned as well as the values.
    EXPECT_EQ(std::string(set.cmd.input.begin(), set.cmd.input.end()),
              "{\"voltage\": 4000, \"current\": 300}");

    // Fractions stay exact in tenths: 12.3 V -> 123, 0.05 A -> 0.5.
    ParseResult frac = parse_command("  SET\t12.3 0.05\r");
    // This line also mixes upper case, leading blanks, a tab between words and a trailing carriage
    // return. None of them may reach the payload or make the line fail.
    ASSERT_TRUE(frac.ok) << frac.error;
    EXPECT_EQ(std::string(frac.cmd.input.begin(), frac.cmd.input.end()),
              "{\"voltage\": 123, \"current\": 0.5}");

    for (const char* w : {"on", "off"}) {
        ParseResult p = parse_command(w);
        ASSERT_TRUE(p.ok) << w;
        EXPECT_EQ(p.cmd.code, 53);
        ASSERT_EQ(p.cmd.input.size(), 2u);
        // The payload is a byte vector with no alignment promise for a 16-bit read, so the two
        // bytes are copied into a uint16_t. The value is in the byte order of the machine running
        // the test.
        uint16_t v;
        std::memcpy(&v, p.cmd.input.data(), 2);
        EXPECT_EQ(v, std::string(w) == "on" ? 1 : 0);
    }

    for (const char* w : {"status", "readback"}) {
        ParseResult p = parse_command(w);
        ASSERT_TRUE(p.ok) << w;
        EXPECT_EQ(p.cmd.kind, CommandKind::ReadBack);
        // Both words give the same kind. Their code is pinned only as being different from the
        // codes of set (51) and on/off (53).
        EXPECT_NE(p.cmd.code, 51);
        EXPECT_NE(p.cmd.code, 53);
    }
}

TEST(CommandParser, RawIoctlTakesTextOrHex) {
    // The two blanks after the comma are deliberate: the text behind the code must pass through
    // unchanged, so splitting the line into words and rejoining them would fail here.
    ParseResult text = parse_command("ioctl 51 {\"voltage\": 4000,  \"current\": 300}");
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.cmd.code, 51);
    EXPECT_EQ(std::string(text.cmd.input.begin(), text.cmd.input.end()),
              "{\"voltage\": 4000,  \"current\": 300}");
    EXPECT_FALSE(text.cmd.null_input);

    // The code may be written in hex: 0x35 is 3 * 16 + 5 = 53. After "hex:" the bytes may be
    // separated by blanks.
    ParseResult hex = parse_command("ioctl 0x35 hex:01 00");
    ASSERT_TRUE(hex.ok) << hex.error;
    EXPECT_EQ(hex.cmd.code, 53);
    EXPECT_EQ(hex.cmd.input, (std::vector<unsigned char>{0x01, 0x00}));

    ParseResult none = parse_command("ioctl 7");
    ASSERT_TRUE(none.ok);
    // A missing payload is marked by null_input as well as by an empty vector, so it can be told
    // apart from a payload that was given. The text case above expects the flag to be false.
    EXPECT_TRUE(none.cmd.null_input);
    EXPECT_TRUE(none.cmd.input.empty());
}

TEST(CommandParser, HostCommands) {
    ParseResult w = parse_command("wait 3 12.5");
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.cmd.kind, CommandKind::Wait);
    EXPECT_EQ(w.cmd.rounds, 3u);
    EXPECT_DOUBLE_EQ(w.cmd.timeout_s, 12.5);
    // Without arguments wait means one round.
    EXPECT_EQ(parse_command("wait").cmd.rounds, 1u);

    ParseResult p = parse_command("payload bit 12");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.cmd.tab, 0u);
    EXPECT_EQ(p.cmd.len, 12u);

    // The blanks between the command word and its text are dropped, but the run of blanks inside
    // the text is kept.
    EXPECT_EQ(parse_command("echo  hello  there").cmd.text, "hello  there");
    // Blank lines and comment lines share the kind Empty, and a comment may be indented.
    EXPECT_EQ(parse_command("").cmd.kind, CommandKind::Empty);
    EXPECT_EQ(parse_command("   # a comment").cmd.kind, CommandKind::Empty);
    EXPECT_EQ(parse_command("quit").cmd.kind, CommandKind::Quit);
    EXPECT_EQ(parse_command("exit").cmd.kind, CommandKind::Quit);
    // quit and quit! have the same kind and differ only in the force flag, so code that acts on
    // Quit has to look at force too.
    EXPECT_FALSE(parse_command("quit").cmd.force);
    EXPECT_EQ(parse_command("quit!").cmd.kind, CommandKind::Quit);
    EXPECT_TRUE(parse_command("quit!").cmd.force);
    EXPECT_EQ(parse_command("help").cmd.kind, CommandKind::Help);
}

TEST(CommandParser, RefusesBadLinesWithAClearMessage) {
    struct Case {
        const char* line;
        // A fragment that must occur somewhere in the error text; the rest of the wording is free
        // to change.
        const char* message_part;
    };
    // The order of checks shows in two rows: "set 400" gets the usage text, while "set abc" also
    // lacks an argument but is told about the bad number. "nan", "inf" and the overflowing "1e999"
    // are spellings a C library number parser can take without stopping early, so they need a
    // refusal of their own.
    const Case cases[] = {
        {"frobnicate", "unknown command 'frobnicate'"},
        {"set", "usage: set <volts> <amps>"},
        {"set 400", "usage: set <volts> <amps>"},
        {"set 400 30 5", "usage: set <volts> <amps>"},
        {"set abc 30", "'abc' is not a number of volts"},
        {"set abc", "'abc' is not a number of volts"},
        {"set 400 30A", "'30A' is not a number of amperes"},
        {"set nan 30", "'nan' is not a number"},
        {"set 400 inf", "'inf' is not a number"},
        {"set 1e999 30", "is not a number"},
        {"set -400 30", "must not be negative"},
        {"set 400 -1", "must not be negative"},
        {"set 2e6 30", "out of range"},
        {"on now", "takes no arguments"},
        {"off 1", "takes no arguments"},
        {"status 1", "takes no arguments"},
        {"quit please", "takes no arguments"},
        {"ioctl", "usage: ioctl"},
        {"ioctl five", "not an integer code"},
        {"ioctl 99999999999", "not an integer code"},
        {"ioctl 53 hex:010", "even number"},
        {"ioctl 53 hex:zz00", "'zz' is not a hex byte"},
        {"payload table", "'bit' or 'reg'"},
        {"payload reg -1", "not a length"},
        {"wait 0", "from 1 to 1000"},
        {"wait x", "from 1 to 1000"},
        {"wait 2 0", "timeout must be seconds"},
        {"wait 2 1 3", "usage: wait"},
    };
    for (const Case& c : cases) {
        ParseResult r = parse_command(c.line);
        EXPECT_FALSE(r.ok) << c.line;
        // The line and the full message are printed on a mismatch, because the loop would
        // otherwise not show which row failed.
        EXPECT_NE(r.error.find(c.message_part), std::string::npos)
            << "line '" << c.line << "' gave: " << r.error;
    }
    // An oversized raw payload is refused too.
    EXPECT_FALSE(parse_command("ioctl 51 " + std::string(5000, 'x')).ok);
}

// ---- record ------------------------------------------------------------------------

QXRChargerZQN_Data_t sample_record() {
    QXRChargerZQN_Data_t r;
    // Clearing the whole struct first gives the unused module slots and any field not set below a
    // known value. The later tests compare records byte by byte with memcmp, which needs that.
    std::memset(&r, 0, sizeof r);
    r.data_id = 7;
    r.module_number = 2;
    r.module_voltage[0] = 400.0f;
    r.module_current[0] = 7.5f;
    // This equals 7.5 A flowing for 2 s: 7.5 * 2 / 3600 = 0.0041667 Ah. The table test expects it
    // rounded to four decimals, 0.0042.
    r.module_charge_ah[0] = 0.0041667f;
    r.module_status[0] = 1;
    r.module_temp[0] = 25;
    // Module 1 has a negative temperature and two error flags while its voltage and current stay
    // zero, so its row and its JSON object can't be confused with those of module 0.
    r.module_temp[1] = -10;
    r.module_fault[1] = 1;
    r.module_comm_error[1] = 1;
    r.update_time = tele_c_time{2026, 12, 22, 17, 5, 9};
    return r;
}

TEST(Record, DecodeNeedsExactly303Bytes) {
    QXRChargerZQN_Data_t in = sample_record(), out;
    // One byte more than the record, so that the 304-byte call below is given a buffer that really
    // has that length.
    std::vector<unsigned char> img(sizeof in + 1);
    std::memcpy(img.data(), &in, sizeof in);
    EXPECT_FALSE(decode_record(img.data(), 302, out));
    EXPECT_FALSE(decode_record(img.data(), 304, out));
    // The length is right here, so the null pointer alone must cause the refusal.
    EXPECT_FALSE(decode_record(nullptr, 303, out));
    ASSERT_TRUE(decode_record(img.data(), 303, out));
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST(Record, TableShowsTheAcceptedModules) {
    // The second argument is the sequence number shown as "record #3". It is separate from the
    // record's own data_id, which is 7.
    std::string t = format_record_table(sample_record(), 3);
    EXPECT_NE(t.find("record #3  data id 7  modules 2  updated 2026-12-22 17:05:09"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    0     400.00       7.50      0.0042   1      25"), std::string::npos)
        << t;
    // The two ones near the end of the row come from module_fault[1] and module_comm_error[1].
    // Column widths are part of the expected text, so a change of layout has to be made here too.
    EXPECT_NE(t.find("    1       0.00       0.00      0.0000   0     -10        0         1"
                     "          0      1"),
              std::string::npos)
        << t;
    // Module numbers start at 0, so with module_number 2 the last row is 1. The leading newline
    // ties the search to the start of a row.
    EXPECT_EQ(t.find("\n    2 "), std::string::npos) << "only module_number rows";

    QXRChargerZQN_Data_t none;
    std::memset(&none, 0, sizeof none);
    std::string n = format_record_table(none, 1);
    // An update time of all zeros is shown as "-" instead of as a date.
    EXPECT_NE(n.find("updated -"), std::string::npos);
    EXPECT_NE(n.find("no module accepted"), std::string::npos);

    // A corrupt count never reads past the 16 slots.
    none.module_number = 1000;
    EXPECT_EQ(shown_modules(none), 16u);
}

TEST(Record, JsonIsOneParsableLine) {
    std::string j = format_record_json(sample_record(), 5);
    ASSERT_EQ(j.back(), '\n');
    // The first newline is also the last character, so a reader can split a stream of records at
    // line ends and parse each line by itself.
    EXPECT_EQ(j.find('\n'), j.size() - 1);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    // newCharReader() hands ownership to the caller, so the unique_ptr frees the reader.
    std::unique_ptr<Json::CharReader> rd(b.newCharReader());
    ASSERT_TRUE(rd->parse(j.data(), j.data() + j.size(), &v, &errs)) << errs;
    EXPECT_EQ(v["type"].asString(), "record");
    EXPECT_EQ(v["seq"].asUInt(), 5u);
    EXPECT_EQ(v["data_id"].asUInt(), 7u);
    EXPECT_EQ(v["update_time"].asString(), "2026-12-22 17:05:09");
    ASSERT_EQ(v["modules"].size(), 2u);
    // 400.0 and 7.5 have exact binary forms, so going from float through text to double loses
    // nothing. A value such as 0.0041667 would not compare equal this way.
    EXPECT_DOUBLE_EQ(v["modules"][0]["voltage"].asDouble(), 400.0);
    EXPECT_DOUBLE_EQ(v["modules"][0]["current"].asDouble(), 7.5);
    EXPECT_EQ(v["modules"][0]["on"].asInt(), 1);
    EXPECT_EQ(v["modules"][1]["temp"].asInt(), -10);
    EXPECT_EQ(v["modules"][1]["fault"].asInt(), 1);
}

// ---- cache file ---------------------------------------------------------------------

class CacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zqn-cache-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/record.cache";
    }
    void TearDown() override {
        // Removing the cache fails harmlessly when a test never made one. rmdir only removes an
        // empty directory, so a test that creates other entries has to delete them itself or the
        // directory stays in /tmp.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                    names.push_back(e->d_name);
                }
            }
            closedir(d);
        }
        // readdir gives no fixed order; sorting lets the tests compare the list directly.
        std::sort(names.begin(), names.end());
        return names;
    }
    void write_raw(size_t len) {
        // Truncation makes the file exactly len bytes long whatever it held before, and a length
        // of 0 still creates it. The cache tests use this to make files of a wrong size.
        std::ofstream o(path_, std::ios::binary | std::ios::trunc);
        o << std::string(len, 'x');
    }
    std::string dir_, path_;
};

TEST_F(CacheFile, RoundTripReplacesTheOldCacheWhole) {
    QXRChargerZQN_Data_t a = sample_record(), b = sample_record();
    // One changed field is enough to tell the two records apart, so the final comparison fails if
    // the first write survives.
    b.module_voltage[0] = 123.5f;
    std::string err;
    auto bytes = [](const QXRChargerZQN_Data_t& r) {
        return reinterpret_cast<const unsigned char*>(&r);
    };
    ASSERT_TRUE(write_cache_file(path_, bytes(a), sizeof a, err)) << err;
    ASSERT_TRUE(write_cache_file(path_, bytes(b), sizeof b, err)) << err;
    std::vector<unsigned char> got;
    ASSERT_EQ(read_cache_file(path_, RECORD_SIZE, got, err), CacheRead::Ok) << err;
    ASSERT_EQ(got.size(), RECORD_SIZE);
    EXPECT_EQ(std::memcmp(got.data(), &b, sizeof b), 0);
    // The whole listing is compared, so a leftover under any name is noticed, not just one with an
    // expected suffix.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"record.cache"})
        << "no temporary file left behind";
}

TEST_F(CacheFile, APlantedTemporaryNameIsNotFollowed) {
    // Someone who can write the directory plants the old fixed temporary
    // name as a symlink to a file of theirs: the save must not write there.
    const std::string victim = dir_ + "/victim";
    // Makes an empty file under the cache's name and then renames it, which leaves the cache path
    // free and gives the target a known size of 0.
    write_raw(0);
    ASSERT_EQ(rename(path_.c_str(), victim.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
    QXRChargerZQN_Data_t a = sample_record();
    std::string err;
    ASSERT_TRUE(write_cache_file(path_, reinterpret_cast<const unsigned char*>(&a), sizeof a, err))
        << err;
    struct stat st;
    // With a starting size of 0, even one byte written through the link shows up in st_size.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the symlink's target was written";
    // Both extra entries must go before TearDown, whose rmdir needs an empty directory. Removing
    // the link does not touch its target, so the target is removed separately.
    std::remove((path_ + ".tmp").c_str());
    std::remove(victim.c_str());
}

TEST_F(CacheFile, RefusesTornShortAndLongFiles) {
    // The three bytes are a marker: a refused read must leave the caller's vector as it was, which
    // is checked after every wrong size below.
    std::vector<unsigned char> got{1, 2, 3};
    std::string err;
    // No file exists yet, and that is reported as Missing, apart from WrongSize.
    EXPECT_EQ(read_cache_file(path_, RECORD_SIZE, got, err), CacheRead::Missing);
    // 302 and 304 sit one byte on either side of the record size of 303, so a check that only asks
    // for "at least" or "at most" would fail one of them.
    for (size_t len : {size_t(0), size_t(1), size_t(150), size_t(302), size_t(304), size_t(5000)}) {
        write_raw(len);
        // Cleared so that the message found below belongs to this length and not to the previous
        // pass.
        err.clear();
        EXPECT_EQ(read_cache_file(path_, RECORD_SIZE, got, err), CacheRead::WrongSize) << len;
        EXPECT_NE(err.find("expected 303"), std::string::npos) << err;
        EXPECT_EQ(got, (std::vector<unsigned char>{1, 2, 3})) << "output untouched";
    }
}

TEST_F(CacheFile, AFailedWriteLeavesTheOldCache) {
    QXRChargerZQN_Data_t a = sample_record();
    std::string err;
    ASSERT_TRUE(write_cache_file(path_, reinterpret_cast<const unsigned char*>(&a), sizeof a, err));
    // The cache itself replaced by a non-empty directory makes the rename
    // fail: the temporary file is removed and the directory left alone.
    ASSERT_EQ(rename(path_.c_str(), (dir_ + "/saved").c_str()), 0);
    // A regular file can't be renamed over a directory, so the new data is written but the last
    // step of the save fails. The old cache waits under "saved" meanwhile.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((path_ + "/x").c_str(), 0700), 0);
    QXRChargerZQN_Data_t b = sample_record();
    // Makes b differ from a, so the comparison at the end shows which of the two records was kept.
    b.data_id = 99;
    EXPECT_FALSE(
        write_cache_file(path_, reinterpret_cast<const unsigned char*>(&b), sizeof b, err));
    EXPECT_NE(err.find("rename("), std::string::npos) << err;
    // The inner directory goes first, because rmdir refuses one that still has entries.
    rmdir((path_ + "/x").c_str());
    rmdir(path_.c_str());
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"saved"}) << "temporary file removed";
    // Moved back so that the normal read can check it and TearDown finds it under the expected
    // name.
    ASSERT_EQ(rename((dir_ + "/saved").c_str(), path_.c_str()), 0);
    std::vector<unsigned char> got;
    ASSERT_EQ(read_cache_file(path_, RECORD_SIZE, got, err), CacheRead::Ok);
    EXPECT_EQ(std::memcmp(got.data(), &a, sizeof a), 0);

    // The bytes in got are a valid record, so only the missing directory can make this write fail.
    EXPECT_FALSE(write_cache_file(dir_ + "/no/such/dir/cache", got.data(), got.size(), err));
}

// ---- options and settings -------------------------------------------------------------

OptionsResult parse(std::vector<const char*> args) {
    // The parser expects an argv-style array whose first entry is the program name. The vector is
    // taken by value, so the insertion does not show in the caller's list, and c.args[0] in the
    // tests below is still the first real argument.
    args.insert(args.begin(), "zqn-host");
    return parse_host_options(int(args.size()), args.data(), "/default/plugin.so");
}

// Every program reads whole numbers on its command line by one rule:
// decimal digits with an optional '-', nothing else, within the range.
TEST(CommandLine, WholeNumbers) {
    struct Case {
        const char* text;
        long long lo, hi;
        bool ok;
        // Used only in rows where ok is true; the refused rows hold 0 as a filler.
        long long value;
    };
    const Case cases[] = {
        {"5", 1, 16, true, 5},
        {"16", 1, 16, true, 16},
        {"17", 1, 16, false, 0},
        {"0", 1, 16, false, 0},
        {"-128", -128, 127, true, -128},
        {"-1", 0, 4294967295LL, false, 0},
        {"4294967295", 0, 4294967295LL, true, 4294967295LL},  // beyond a 32-bit long
        {"99999999999999999999", 0, 4294967295LL, false, 0},
        {"", 0, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"+5", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"4x", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
    };
    for (const Case& c : cases) {
        // -999 lies outside every range in the table. Finding it afterwards proves that a refused
        // text left the output alone; for example "17" with the range 1 to 16 must return false
        // and keep -999.
        long long v = -999;
        EXPECT_EQ(zqncli::parse_whole(c.text, c.lo, c.hi, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : -999) << "'" << c.text << "'";
    }
}

TEST(HostOptions, ParsesAndRefuses) {
    // A value may follow its option as the next argument or be joined to it with "=", and both
    // forms are mixed here.
    OptionsResult r = parse({"--addr", "4", "--param2=250", "--data-id", "9", "--json", "--rounds",
                             "3", "--seconds", "1.5", "--cache", "/tmp/c"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.opts.plugin, "/default/plugin.so");
    EXPECT_EQ(r.opts.addr, 4u);
    EXPECT_EQ(r.opts.param2, 250u);
    EXPECT_EQ(r.opts.data_id, 9u);
    EXPECT_TRUE(r.opts.json);
    EXPECT_EQ(r.opts.rounds, 3u);
    EXPECT_DOUBLE_EQ(r.opts.seconds, 1.5);
    Json::Value s;
    std::string err;
    ASSERT_TRUE(build_settings(r.opts, s, err)) << err;
    // build_settings carries the parsed options into the JSON object under "appSetting", as
    // numbers.
    EXPECT_EQ(s["appSetting"]["addr"].asUInt(), 4u);
    EXPECT_EQ(s["appSetting"]["param2"].asUInt(), 250u);

    struct Case {
        std::vector<const char*> args;
        const char* message_part;
    };
    // The bad values cover both a wrong form and a wrong range: "abc" is no number at all, while 0
    // and 17 lie just outside 1 to 16. A flag such as --json refuses a value, and --plugin refuses
    // an empty one.
    const Case bad[] = {
        {{"--frob"}, "unknown option '--frob'"},
        {{"--addr"}, "--addr needs a value"},
        {{"--addr", "-1"}, "not a whole number"},
        {{"--addr", "4x"}, "not a whole number"},
        {{"--seconds", "0"}, "positive number"},
        {{"--json=yes"}, "takes no value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--plugin="}, "needs a path"},
        // The device supervises 1 to 16 modules.
        {{"-n", "17"}, "'17' is not a whole number from 1 to 16 (the module count"},
        {{"-n", "0"}, "'0' is not a whole number from 1 to 16"},
        {{"-n", "abc"}, "'abc' is not a whole number from 1 to 16"},
    };
    for (const Case& c : bad) {
        OptionsResult b = parse(c.args);
        EXPECT_FALSE(b.ok) << c.args[0];
        EXPECT_NE(b.error.find(c.message_part), std::string::npos) << b.error;
    }
}

TEST(HostOptions, ModuleCountsAndLeaving) {
    OptionsResult r = parse({"-n", "16", "--off-at-exit"});
    ASSERT_TRUE(r.ok) << r.error;
    // -n fills the same field as --addr. 16 and the 1 below are the two ends of the accepted
    // range.
    EXPECT_EQ(r.opts.addr, 16u);
    EXPECT_TRUE(r.opts.off_at_exit);
    r = parse({"-n", "1"});
    ASSERT_TRUE(r.ok) << r.error;
    // Switching off at exit has to be asked for; without the option the flag stays false.
    EXPECT_FALSE(r.opts.off_at_exit);
    // The console's commands and keys are in --help (and so in the manual
    // page made from it).
    const std::string usage = host_usage("/p.so");
    for (const char* part :
         {"set <volts> <amps>", "quit!", "PgUp/PgDn", "Ctrl-L", "--off-at-exit", "data id 6400"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
}

TEST(HostOptions, SettingsFileChecked) {
    char tmpl[] = "/tmp/zqn-settings.XXXXXX";
    // mkstemp creates the file and returns it open. Only the unique name is needed, since the
    // helper below reopens the file by path, so the descriptor is closed at once.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;
    auto with = [&](const std::string& text) {
        // The stream is a temporary that is destroyed at the end of this statement. That flushes
        // and closes the file before build_settings reads it.
        std::ofstream(path, std::ios::trunc) << text;
        HostOptions o;
        o.settings_file = path;
        Json::Value s;
        std::string err;
        bool ok = build_settings(o, s, err);
        return std::make_pair(ok, err);
    };
    // The address is given as a string and param2 as a number; both spellings are accepted.
    EXPECT_TRUE(with("{\"appSetting\": {\"addr\": \"4\", \"param2\": 250}}").first);
    EXPECT_NE(with("{\"appSetting\": {\"addr\": 4,}").second.find("not valid JSON"),
              std::string::npos);
    // This text is valid JSON, so it passes the parser and is refused for its top-level type. The
    // next case goes one level deeper, to an "appSetting" that is not an object.
    EXPECT_NE(with("[1, 2]").second.find("must hold a JSON object"), std::string::npos);
    EXPECT_NE(with("{\"appSetting\": \"4\"}").second.find("needs an object \"appSetting\""),
              std::string::npos);
    std::remove(path.c_str());
    HostOptions missing;
    // The file was removed just above, so the same path now tests a settings file that is missing.
    missing.settings_file = path;
    Json::Value s;
    std::string err;
    EXPECT_FALSE(build_settings(missing, s, err));
    EXPECT_NE(err.find(path + ": cannot be opened"), std::string::npos) << err;
}

// ---- session expectation ---------------------------------------------------------------

TEST(SessionExpect, FramesOfASession) {
    std::vector<ExpectedFrame> f;
    std::string err;
    ASSERT_TRUE(expected_session({"wait 1", "set 400 30", "on", "wait 1", "off", "quit", "wait 5"},
                                 4, f, err))
        << err;
    // init 3, round 16, set 8, on 2, round 16, off 2; nothing after quit.
    ASSERT_EQ(f.size(), 3u + 16 + 8 + 2 + 16 + 2);
    EXPECT_EQ(f[0].pattern, "029A3FF0#01");
    // The 04 in the data is the module count; the one-module session further down has 01 in the
    // same place.
    EXPECT_EQ(f[2].pattern, "0282F03F#0000040000000000");
    EXPECT_EQ(f[3].pattern, "028900F0#");
    EXPECT_EQ(f[4].pattern, "0289F000#0000000000000000");  // off: 0 V 0 A
    // 400 V = 400000 mV, 30 A / 4 = 7500 mA, to module 0 and echoed.
    EXPECT_EQ(f[19].pattern, "029C00F0#00061A8000001D4C");
    EXPECT_EQ(f[20].pattern, "029CF000#00061A8000001D4C");
    EXPECT_EQ(f[27].pattern, "029A3FF0#00");
    EXPECT_EQ(f[28].pattern, "029A3FF0#00");
    EXPECT_EQ(f[30].pattern, "0289F000#00061A8000001D4C");  // on: the setpoint
    EXPECT_EQ(f.back().pattern, "029A3FF0#01");

    // A setpoint the modules refuse sends nothing.
    ASSERT_TRUE(expected_session({"wait 1", "set 39.9 30"}, 4, f, err));
    // The call still succeeds for a refused setpoint. f still held 47 frames from the session
    // above, so the size of 19 also shows that old contents are replaced, not added to.
    EXPECT_EQ(f.size(), 3u + 16);

    EXPECT_FALSE(expected_session({"on"}, 4, f, err));
    EXPECT_NE(err.find("before the first 'wait'"), std::string::npos);
    // The command parser accepts this line, but a session with a raw ioctl has no expectation and
    // is refused.
    EXPECT_FALSE(expected_session({"wait 1", "ioctl 53 hex:0100"}, 4, f, err));
    EXPECT_FALSE(expected_session({"wait 1", "bogus"}, 4, f, err));
    EXPECT_NE(err.find("script line 2"), std::string::npos);
}

TEST(SessionExpect, LogIsTakenInTimeStampOrder) {
    // A monitor on a multi-core kernel may log an answer before its request.
    const std::vector<std::string> log = {
        "(1703260800.000200) can0 0289F000#0000000000000000",
        "(1703260800.000100) can0 028900F0#",
        "# not a frame",
        "(1703260800.1) can0 028400F0#",
        "(1703260800.100000) can0 0284F000#0000011900000000",
        "(1703260801.000001) can0 029A3FF0#01",
    };
    // The fraction is read as a decimal, so ".1" and ".100000" are the same instant and those two
    // frames keep their order in the log. Sorting has to be stable for that. The line without a
    // frame is dropped.
    EXPECT_EQ(frames_in_bus_order(log),
              (std::vector<std::string>{"028900F0#", "0289F000#0000000000000000", "028400F0#",
                                        "0284F000#0000011900000000", "029A3FF0#01"}));
}

TEST(SessionExpect, CheckFindsMissingExtraAndWrongFrames) {
    std::vector<ExpectedFrame> f;
    std::string err;
    // With one module the session has 3 frames for init and 4 for the round, matching the seven
    // log lines below.
    ASSERT_TRUE(expected_session({"wait 1"}, 1, f, err));
    std::vector<std::string> frames;
    for (const char* line :
         {"(1703260800.000001) can0 029A3FF0#01",
          "(1703260800.000002) can0 02823FF0#0000000000000000",
          "(1703260800.000003) can0 0282F03F#0000010000000000", "(1703260800.1) can0 028900F0#",
          "(1703260800.2) can0 0289F000#0000000000000000", "(1703260800.3) can0 028400F0#",
          "(1703260800.4) can0 0284F000#0000011900000000"}) {
        std::string t;
        // The time stamp and the interface name are stripped here, so check_frames compares only
        // the identifier and the data.
        ASSERT_TRUE(candump_frame_text(line, t)) << line;
        frames.push_back(t);
    }
    std::string t;
    EXPECT_FALSE(candump_frame_text("", t));
    EXPECT_FALSE(candump_frame_text("# comment", t));

    CheckResult ok = check_frames(f, frames);
    EXPECT_TRUE(ok.ok) << ok.report;

    std::vector<std::string> wrong = frames;
    // The answer now reports 400 V and 7.5 A although no set was sent. Index 4 is the fifth frame,
    // and the report counts from 1.
    wrong[4] = "0289F000#00061A8000001D4C";
    CheckResult w = check_frames(f, wrong);
    EXPECT_FALSE(w.ok);
    EXPECT_NE(w.report.find("frame 5"), std::string::npos) << w.report;

    // Drops the last answer: a log that ends early must fail even though every frame present is
    // right.
    std::vector<std::string> shorter(frames.begin(), frames.end() - 1);
    EXPECT_FALSE(check_frames(f, shorter).ok);
    std::vector<std::string> longer = frames;
    longer.push_back("028900F0#");
    CheckResult l = check_frames(f, longer);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.report.find("1 frames more"), std::string::npos) << l.report;
    // The status answer must carry 8 bytes.
    std::vector<std::string> status7 = frames;
    // Two hex digits shorter than the answer above, so it carries 7 bytes instead of 8.
    status7[6] = "0284F000#00000119000000";
    EXPECT_FALSE(check_frames(f, status7).ok);
}

}  // namespace
