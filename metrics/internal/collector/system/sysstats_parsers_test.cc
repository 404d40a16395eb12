// Parsers of the kernel-statistics files, on fixture texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "metrics/internal/collector/system/filefd.h"
#include "metrics/internal/collector/system/loadavg.h"
#include "metrics/internal/collector/system/meminfo.h"
#include "metrics/internal/collector/system/pressure.h"
#include "metrics/internal/collector/system/schedstat.h"
#include "metrics/internal/collector/system/selinux_state.h"
#include "metrics/internal/collector/system/stat.h"
#include "metrics/internal/collector/system/vmstat.h"
#include "platform/base/text.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Rows tell whether a parser accepts the whole text, not which value it returns. The float parser
// takes signs, fractions and exponents that the unsigned one refuses, while hexadecimal,
// surrounding blanks and empty text fail in both.
TEST(SysstatsNumbersTest, WholeFieldParses) {
  struct Case {
    std::string text;
    bool uint_ok;
    bool float_ok;
  };
  const Case cases[] = {
      {"0", true, true},
      {"18446744073709551615", true, true},
      {"18446744073709551616", false, true},  // past 64 bits: only a double holds it
      {"-1", false, true},
      {"+1", false, true},
      {"0x10", false, false},
      {"1.5", false, true},
      {"1e3", false, true},
      {"", false, false},
      {" 1", false, false},
      {"1 ", false, false},
      {"abc", false, false},
      {"+-1", false, false},
      {"-nan", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sysstats::ParseUintField(c.text).has_value(), c.uint_ok) << c.text;
    EXPECT_EQ(sysstats::ParseFloatField(c.text).has_value(), c.float_ok) << c.text;
  }
  // The two failures have different words: "x" is no number, whereas 99999999999999999999 is well
  // formed but larger than 18446744073709551615, the largest 64-bit value. Other parsers' errors
  // below end in these same words.
  EXPECT_THAT(sysstats::ParseUintField("x"), HasError("parsing \"x\": invalid syntax"));
  EXPECT_THAT(sysstats::ParseUintField("99999999999999999999"),
              HasError("parsing \"99999999999999999999\": value out of range"));
  // The signed parser takes one minus sign, but not two.
  EXPECT_EQ(*sysstats::ParseIntField("-1"), -1);
  EXPECT_FALSE(sysstats::ParseIntField("--1").has_value());
}

// Mixes the kinds of line: a name with parentheses, sizes in kB, counts without a unit, and two
// names (Zswap, Balloon) that must not turn up in the result.
constexpr std::string_view kMeminfoText =
    "MemTotal:       1024 kB\n"
    "MemFree:        512 kB\n"
    "Active(anon):   3 kB\n"
    "Zswap:          7 kB\n"
    "Balloon:        0 kB\n"
    "HugePages_Total:       8\n"
    "HugePages_Free:        2\n"
    "Hugepagesize:       2048 kB\n"
    "DirectMap1G:    1048576 kB\n";

TEST(ParseMeminfoTest, SizesInBytesCountsAsIsUnknownAndUnexportedLinesSkipped) {
  auto info = sysstats::ParseMeminfo(kMeminfoText);
  ASSERT_THAT(info, IsOk());
  // ElementsAre wants exactly these entries in key order, so a key made from Zswap or Balloon
  // would fail here. Sizes are multiplied by 1024 (3 kB gives 3072) and get the suffix _bytes; the
  // HugePages counts keep both their number and their name.
  EXPECT_THAT(*info, ElementsAre(Pair("Active_anon_bytes", 3072.0), Pair("DirectMap1G_bytes", 1073741824.0),
                                 Pair("HugePages_Free", 2.0), Pair("HugePages_Total", 8.0),
                                 Pair("Hugepagesize_bytes", 2097152.0), Pair("MemFree_bytes", 524288.0),
                                 Pair("MemTotal_bytes", 1048576.0)));
  // The formatted text follows the same key order and writes even 1073741824 in full digits,
  // without a fraction or an exponent.
  EXPECT_EQ(sysstats::FormatMemInfo(*info),
            "Active_anon_bytes=3072 DirectMap1G_bytes=1073741824 HugePages_Free=2 HugePages_Total=8 "
            "Hugepagesize_bytes=2097152 MemFree_bytes=524288 MemTotal_bytes=1048576");
}

// Guards the set of exported names: a name added to or dropped from the parser's set must be
// matched in this list and in the count below.
TEST(ParseMeminfoTest, EveryExportedLineHasItsKey) {
  const char* names[] = {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached", "Active",
                         "Inactive", "Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)",
                         "Unevictable", "Mlocked", "SwapTotal", "SwapFree", "Dirty", "Writeback", "AnonPages",
                         "Mapped", "Shmem", "Slab", "SReclaimable", "SUnreclaim", "KernelStack", "PageTables",
                         "NFS_Unstable", "Bounce", "WritebackTmp", "CommitLimit", "Committed_AS",
                         "VmallocTotal", "VmallocUsed", "VmallocChunk", "Percpu", "HardwareCorrupted",
                         "AnonHugePages", "ShmemHugePages", "ShmemPmdMapped", "CmaTotal", "CmaFree",
                         "HugePages_Total", "HugePages_Free", "HugePages_Rsvd", "HugePages_Surp",
                         "Hugepagesize", "DirectMap4k", "DirectMap2M", "DirectMap1G",
                         // Known to the kernel, not exported.
                         "Zswap", "Zswapped", "SecPageTables", "FileHugePages", "Unaccepted", "Hugetlb"};
  std::string text;
  for (const char* n : names) text += std::string(n) + ": 1 kB\n";
  auto info = sysstats::ParseMeminfo(text);
  ASSERT_THAT(info, IsOk());
  // Of the 55 names, the six after the comment in the list are dropped, which leaves 49.
  EXPECT_EQ(info->size(), 49u);
  // The count alone would not show a misspelt key, so some names whose spelling changes or is
  // unusual are looked up: "Active(file)" must become Active_file_bytes.
  for (const char* key : {"Active_file_bytes", "Inactive_anon_bytes", "NFS_Unstable_bytes",
                          "Committed_AS_bytes", "HardwareCorrupted_bytes", "CmaFree_bytes"})
    EXPECT_EQ(info->count(key), 1u) << key;
}

// Lines as the kernel writes them are read in one pass; every other spacing or length of number reads the
// same as field by field.
TEST(ParseMeminfoTest, LinesOfAnyShapeReadTheirNumberAndUnit) {
  struct Case {
    std::string line;
    double want;
  };
  const Case cases[] = {
      {"MemTotal:       1024 kB", 1048576.0},
      {"MemTotal: 1024", 1024.0},
      {"MemTotal:\t1024 kB", 1048576.0},
      {"MemTotal:\t1024\tkB", 1048576.0},
      {"MemTotal:  1024  kB", 1048576.0},
      {" MemTotal: 1024 kB", 1048576.0},
      {"MemTotal: 1024 kB ", 1048576.0},
      {"MemTotal: 1024 kB\r", 1048576.0},
      {"MemTotal 1024 kB", 1048576.0},
      {"MemTotal: 0001024 kB", 1048576.0},
      {"MemTotal: 0", 0.0},
      {"MemTotal: 9999999999999999999", 9999999999999999999.0},      // 19 digits
      {"MemTotal: 18446744073709551615", 18446744073709551615.0},    // 20 digits, the largest
      {"MemTotal: 00000000000000000001 kB", 1024.0},                 // 20 digits, small
      {"MemTotal: 9999999999999999999 kB", 18446744073709551615.0},  // saturates
      {"HugePages_Total:       8", 8.0},
      {"HugePages_Total:       8 kB", 8.0},  // a count is the number, whatever the unit
  };
  for (const auto& c : cases) {
    // The line under test stands between two good ones. If the parser took too much or too little
    // of it, the value of MemFree or Buffers would be wrong or missing.
    auto info = sysstats::ParseMeminfo("MemFree: 1 kB\n" + c.line + "\nBuffers: 2\n");
    ASSERT_THAT(info, IsOk()) << c.line;
    // Counts are stored under the bare name and sizes under the name with _bytes, so the key
    // depends on the row.
    const std::string key =
        c.line.find("HugePages") != std::string::npos ? "HugePages_Total" : "MemTotal_bytes";
    // The comparison is between doubles. 9999999999999999999 kB is past 64 bits once multiplied by
    // 1024, so it stops at 18446744073709551615, which as a double is 2^64, the same as the
    // literal in the row.
    EXPECT_EQ(info->at(key), c.want) << c.line;
    EXPECT_EQ(info->at("MemFree_bytes"), 1024.0) << c.line;
    EXPECT_EQ(info->at("Buffers_bytes"), 2.0) << c.line;
  }
}

TEST(ParseMeminfoTest, MalformedLinesRefuseTheWholeFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A line must have two or three fields, and the unit is compared with its case, so "kb" fails
  // like "MB". The number of a name that is not exported is checked as well: "Unknown: x kB" is an
  // error, not a skipped line.
  const Case cases[] = {
      {"MemTotal: 1024 MB\n", "malformed meminfo line \"MemTotal: 1024 MB\": unsupported unit"},
      {"Foo: 1 kB extra\n",
       "malformed meminfo line \"Foo: 1 kB extra\": want a name, a number and an optional unit"},
      {"Unknown: x kB\n", "malformed meminfo line \"Unknown: x kB\": parsing \"x\": invalid syntax"},
      {"MemFree: -1 kB\n", "malformed meminfo line \"MemFree: -1 kB\": parsing \"-1\": invalid syntax"},
      {"MemFree:\n", "malformed meminfo line \"MemFree:\": want a name, a number and an optional unit"},
      {"MemFree: 1 kb\n", "malformed meminfo line \"MemFree: 1 kb\": unsupported unit"},
      {"MemFree: 1kB\n", "malformed meminfo line \"MemFree: 1kB\": parsing \"1kB\": invalid syntax"},
      {"MemFree: 1 kB2\n", "malformed meminfo line \"MemFree: 1 kB2\": unsupported unit"},
      {"MemFree: 18446744073709551616\n",
       "malformed meminfo line \"MemFree: 18446744073709551616\": parsing \"18446744073709551616\": value "
       "out "
       "of range"},
      {"MemFree: +1\n", "malformed meminfo line \"MemFree: +1\": parsing \"+1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A good line comes first, so the error shows that values already read are not handed out as a
    // partial result.
    EXPECT_THAT(sysstats::ParseMeminfo("MemTotal: 1 kB\n" + c.text), HasError(c.error)) << c.text;
  }
}

TEST(ParseMeminfoTest, EmptyAndBlankLinesAndHugeSizes) {
  // A text without lines is a success with an empty map; it is the caller who must cope with
  // missing keys.
  auto empty = sysstats::ParseMeminfo("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
  auto blank = sysstats::ParseMeminfo("\n\nMemTotal: 1\n\n");
  ASSERT_THAT(blank, IsOk());
  EXPECT_EQ(blank->at("MemTotal_bytes"), 1.0);  // no unit: the number is the size in bytes
  // A size in kB past 2^64 bytes saturates instead of wrapping to a small number.
  auto huge = sysstats::ParseMeminfo("MemTotal: 18446744073709551615 kB\n");
  ASSERT_THAT(huge, IsOk());
  EXPECT_EQ(huge->at("MemTotal_bytes"), 18446744073709551615.0);
}

TEST(ParseLoadTest, Cases) {
  // The path serves for the error text; the content parsed is the first argument.
  const std::string path = "/proc/loadavg";
  // Three fields are needed and the rest are not parsed, so "1/123", which is no number, does no
  // harm.
  auto ok = parseLoad("0.50 0.40 0.30 1/123 456\n", path);
  ASSERT_THAT(ok, IsOk());
  EXPECT_THAT(*ok, ElementsAre(0.5, 0.4, 0.3));
  EXPECT_THAT(parseLoad("0.50 0.40\n", path), HasError("unexpected content in /proc/loadavg"));
  EXPECT_THAT(parseLoad("", path), HasError("unexpected content in /proc/loadavg"));
  // A bad number is reported by its field, without the path, unlike a text with too few fields.
  EXPECT_THAT(parseLoad("0.5 x 0.3", path),
              HasError("could not parse load 'x': parsing \"x\": invalid syntax"));
  auto bare = parseLoad("\t1 2 3", path);  // only three fields, other white space
  ASSERT_THAT(bare, IsOk());
  EXPECT_THAT(*bare, ElementsAre(1.0, 2.0, 3.0));
}

TEST(ParseFileFDStatsTest, Cases) {
  const std::string path = "/proc/sys/fs/file-nr";
  // The values stay strings and the middle field, 0 here, has no entry in the result.
  auto ok = parseFileFDStatsText("928\t0\t99\n", path);
  ASSERT_THAT(ok, IsOk());
  EXPECT_THAT(*ok, ElementsAre(Pair("allocated", "928"), Pair("maximum", "99")));
  // The maximum is the third field by position, not the last one, so a fourth field changes
  // nothing.
  auto more = parseFileFDStatsText("1\t2\t3\t4", path);
  ASSERT_THAT(more, IsOk());
  EXPECT_EQ(more->at("maximum"), "3");
  // Trailing tabs are trimmed away with the other white space, so "928\t\t" is one field.
  for (const char* bad : {"928 0 99\n", "928\t0\n", "", "928\t\t"}) {
    // Tabs alone separate fields: "928 0 99" with blanks is a single field and is refused like a
    // text that is too short.
    EXPECT_THAT(parseFileFDStatsText(bad, path),
                HasError("unexpected number of file stats in \"/proc/sys/fs/file-nr\""))
        << bad;
  }
  // Two tabs in a row make an empty middle field, not a merged separator.
  auto empty_middle = parseFileFDStatsText("5\t\t7", path);
  ASSERT_THAT(empty_middle, IsOk());
  EXPECT_EQ(empty_middle->at("maximum"), "7");
}

// A complete text that passes. The bad-number test appends its lines to it, so it must stay valid
// and end in a newline, else the appended line would merge with the last one.
constexpr std::string_view kStatText =
    "cpu  25161 0 15211 690839 937 0 619 0 0 0\n"
    "cpu0 1896 0 1637 87913 18 0 336 0 0 0\n"
    "intr 464222 0 0 183 90\n"
    "ctxt 535427\n"
    "btime 1797319179\n"
    "processes 11501\n"
    "procs_running 2\n"
    "procs_blocked 1\n"
    "softirq 308558 0 35311 4 3712\n";

// The six expected values all differ, so two members filled from each other's lines would show.
// For intr the first number, 464222, is the total; the per-interrupt counts after it are not added
// up.
TEST(ParseStatTest, ReadsTheSixValues) {
  auto s = sysstats::ParseStat(kStatText);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->intr_total, 464222u);
  EXPECT_EQ(s->context_switches, 535427u);
  EXPECT_EQ(s->boot_time, 1797319179u);
  EXPECT_EQ(s->processes, 11501u);
  EXPECT_EQ(s->procs_running, 2u);
  EXPECT_EQ(s->procs_blocked, 1u);
}

TEST(ParseStatTest, MissingLinesLeaveZeroAndUnknownLinesAreIgnored) {
  // cpu lines of every form their counters take are checked and pass
  EXPECT_THAT(sysstats::ParseStat("cpu0\t1  2 \ncpu1 00000000000000000001 9999999999999999999\ncpu 1\n"),
              IsOk());
  // The words after future_line are no numbers, yet the text passes, because the name is unknown.
  // The values without a line stay 0, which a caller cannot tell from a reported 0.
  auto s = sysstats::ParseStat("ctxt 5\nfuture_line x y\n\n");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->context_switches, 5u);
  EXPECT_EQ(s->procs_blocked, 0u);
  EXPECT_EQ(s->intr_total, 0u);
}

TEST(ParseStatTest, BadNumbersInInterpretedLinesRefuseTheText) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The list lines here are declined by PlainCounterLine and reach the field-by-field reading,
  // whose error names the first bad field. "cpufreq" is held to the same rule because a name that
  // starts with "cpu" counts as a cpu line.
  const Case cases[] = {
      {"ctxt abc", "couldn't parse stat line \"ctxt abc\": parsing \"abc\": invalid syntax"},
      {"ctxt", "couldn't parse stat line \"ctxt\": missing value"},
      {"cpu3 1 2 x", "couldn't parse stat line \"cpu3 1 2 x\": parsing \"x\": invalid syntax"},
      {"cpu3", "couldn't parse stat line \"cpu3\": missing value"},
      {"cpu4 1 2x 3", "couldn't parse stat line \"cpu4 1 2x 3\": parsing \"2x\": invalid syntax"},
      {"cpufreq 1 18446744073709551616",
       "couldn't parse stat line \"cpufreq 1 18446744073709551616\": parsing \"18446744073709551616\": value "
       "out of range"},
      {"intr 10 1 -2", "couldn't parse stat line \"intr 10 1 -2\": parsing \"-2\": invalid syntax"},
      {"softirq 1 1.5", "couldn't parse stat line \"softirq 1 1.5\": parsing \"1.5\": invalid syntax"},
      {"intr 10 18446744073709551616",
       "couldn't parse stat line \"intr 10 18446744073709551616\": parsing \"18446744073709551616\": value "
       "out of "
       "range"},
      {"btime 1e9", "couldn't parse stat line \"btime 1e9\": parsing \"1e9\": invalid syntax"},
      {"procs_blocked -1", "couldn't parse stat line \"procs_blocked -1\": parsing \"-1\": invalid syntax"},
  };
  // The bad line follows a full valid text, so six good values do not save it.
  for (const auto& c : cases)
    EXPECT_THAT(sysstats::ParseStat(std::string(kStatText) + c.line + "\n"), HasError(c.error)) << c.line;
}

// An absent result means "not plain", not "wrong": the caller must then read the line field by
// field. A present result is the first number of the list.
TEST(PlainCounterLineTest, OnlyPlainListsOfTheKeyPass) {
  // The limit is 19 digits because 9999999999999999999 still fits in 64 bits, whereas 20 digits
  // may not. Digits are counted, not weighed, so a 1 padded with zeros to 20 digits is declined
  // too.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"intr 12 0 3", 12},
      {" intr\t7  8\r", 7},
      {"intr 9999999999999999999", 9999999999999999999u},  // 19 digits
      {"intr 00000000000000000001", std::nullopt},         // 20 digits: read field by field
      {"intr", std::nullopt},
      {"intr ", std::nullopt},
      {"intrx 1", std::nullopt},
      {"softirq 1", std::nullopt},
      {"intr 1 -2", std::nullopt},
      {"intr 1 2x", std::nullopt},
      {"intr 1 2 9999999999999999999 3", 1},              // 19 digits after the first
      {"intr 1 2 00000000000000000001 3", std::nullopt},  // 20 digits after the first
      {"intr 4 5\x01", std::nullopt},
      {"intr 1234  ", 1234},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(sysstats::PlainCounterLine(line, "intr"), want) << line;
  // Long lists, as the kernel's: a run of 19 or 20 digits at every place within eight bytes, other white
  // space and a bad byte deep in the list.
  std::string zeros;
  // Forty pairs of a blank and a zero make 80 bytes of plain list to put before and after the
  // interesting part.
  for (int i = 0; i < 40; ++i) zeros += " 0";
  // A larger pad moves the digits further along: pad 3 gives "intr 1 0 0 0 ", six bytes longer
  // than pad 0. The first number stays 1 throughout.
  for (size_t pad = 0; pad < 9; ++pad) {
    const std::string before = "intr 1" + zeros.substr(0, 2 * pad) + " ";
    EXPECT_EQ(sysstats::PlainCounterLine(before + std::string(19, '9') + zeros, "intr"), 1u) << pad;
    EXPECT_EQ(sysstats::PlainCounterLine(before + std::string(20, '9') + zeros, "intr"), std::nullopt) << pad;
    // The run of fives grows from one to nine digits, and a tab in place of a blank must not make
    // the list count as not plain.
    EXPECT_EQ(sysstats::PlainCounterLine(before + std::string(pad + 1, '5') + zeros + "\t7" + zeros, "intr"),
              1u)
        << pad;
    EXPECT_EQ(sysstats::PlainCounterLine(before + zeros + "x" + zeros, "intr"), std::nullopt) << pad;
    // The byte 0xb0 is the digit '0' (0x30) with its top bit set. A check that ignored that bit
    // would take it for a digit.
    EXPECT_EQ(sysstats::PlainCounterLine(before + zeros + "\xb0" + zeros, "intr"), std::nullopt) << pad;
  }
  // Where the short way declines, the field-by-field reading still decides.
  auto s = sysstats::ParseStat("intr 00000000000000000001 5\n");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->intr_total, 1u);
}

TEST(ParseVmstatTest, LinesInOrderAndStopAtTheFirstBadOne) {
  // The result carries the lines and an optional error side by side, so a caller can have values
  // and an error at once. The blank line is skipped and the others keep the order of the text.
  auto all = sysstats::ParseVmstat("nr_free_pages 10\npgfault 123456\n\noom_kill 0\n");
  EXPECT_FALSE(all.error.has_value());
  EXPECT_THAT(all.lines,
              ElementsAre(Pair("nr_free_pages", 10.0), Pair("pgfault", 123456.0), Pair("oom_kill", 0.0)));

  // Reading ends at nr_dirty: pgfault before it is kept, and pgmajfault after it is not read
  // although it is well formed.
  auto bad = sysstats::ParseVmstat("pgfault 1\nnr_dirty abc\npgmajfault 2\n");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "parsing \"abc\": invalid syntax");
  EXPECT_THAT(bad.lines, ElementsAre(Pair("pgfault", 1.0)));

  auto lone = sysstats::ParseVmstat("pgfault 1\nlonely\n");
  ASSERT_TRUE(lone.error.has_value());
  // A missing value quotes the whole line, while a bad number, as above, quotes just the field.
  EXPECT_EQ(lone.error->message(), "malformed vmstat line \"lonely\": missing value");
  EXPECT_EQ(lone.lines.size(), 1u);

  auto empty = sysstats::ParseVmstat("");
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.lines.empty());
}

// Lines near the kernel's own form ("name 123"), each read as the general reading of fields reads it.
TEST(ParseVmstatTest, LinesNearTheKernelsFormReadAsFields) {
  struct Case {
    std::string text;
    // The names are views; those written here point at string literals, so they stay valid while
    // the table is in use.
    std::vector<std::pair<std::string_view, double>> lines;
    std::string error;  // empty: none
  };
  const std::string name70k(70000, 'n');
  // Values are read as doubles, which is why signs, fractions and numbers far past 64 bits pass. A
  // third field is ignored, and "a " with nothing after the blank counts as having no value.
  const std::vector<Case> cases = {
      {"a 0001\n", {{"a", 1}}, ""},
      {"a 1234567890123456789\n", {{"a", 1234567890123456789.0}}, ""},
      {"a 12345678901234567890\n", {{"a", 12345678901234567890.0}}, ""},  // 20 digits
      {"a 123456789012345678901234567890\n", {{"a", 123456789012345678901234567890.0}}, ""},
      {"a\t5\n", {{"a", 5}}, ""},
      {"a  5\n", {{"a", 5}}, ""},
      {" a 5\n", {{"a", 5}}, ""},
      {"a 5 \n", {{"a", 5}}, ""},
      {"a 5 7\n", {{"a", 5}}, ""},
      {"a 5\r\n", {{"a", 5}}, ""},
      {"a 1.5\n", {{"a", 1.5}}, ""},
      {"a +5\n", {{"a", 5}}, ""},
      {"a -5\n", {{"a", -5}}, ""},
      {"a 5x\n", {}, "parsing \"5x\": invalid syntax"},
      {"a \n", {}, "malformed vmstat line \"a \": missing value"},
      {"a\x01-b 3\n", {{"a\x01-b", 3}}, ""},
      {"a 1\nb 2", {{"a", 1}, {"b", 2}}, ""},
      {"a 1\n\n\nb 2\n", {{"a", 1}, {"b", 2}}, ""},
      {"a 1\n" + name70k + " 2\n", {{"a", 1}}, "reading vmstat: line too long"},
  };
  for (const auto& c : cases) {
    const auto got = sysstats::ParseVmstat(c.text);
    // Quote makes the texts with control characters readable in a failure message.
    EXPECT_EQ(got.lines, c.lines) << Quote(c.text);
    // No error is compared as an empty message, to match the table.
    EXPECT_EQ(got.error ? got.error->message() : "", c.error) << Quote(c.text);
  }
}

TEST(ParseVmstatTest, OverlongLineStopsTheReading) {
  // "pgfault " is 8 bytes and the final 1 is one more, so kVmstatMaxLine - 9 zeros make the line
  // exactly as long as allowed. The newline is not part of that length.
  const std::string fits = "pgfault " + std::string(sysstats::kVmstatMaxLine - 9, '0') + "1\n";
  ASSERT_EQ(fits.size() - 1, sysstats::kVmstatMaxLine);
  auto ok = sysstats::ParseVmstat(fits);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_THAT(ok.lines, ElementsAre(Pair("pgfault", 1.0)));

  // Here the line is eight bytes over the limit. Its number would be a plain 0, so the length
  // alone is what stops the reading.
  const std::string too_long = "pgpgin 1\npgfault " + std::string(sysstats::kVmstatMaxLine, '0') + "\n";
  auto bad = sysstats::ParseVmstat(too_long);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "reading vmstat: line too long");
  // The short line before the long one is kept, as with other errors.
  EXPECT_THAT(bad.lines, ElementsAre(Pair("pgpgin", 1.0)));
}

TEST(ParsePressureTest, SomeAndFullLines) {
  auto p = sysstats::ParsePressure(
      "some avg10=0.05 avg60=0.60 avg300=1.39 total=10263139\n"
      "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(p->some.has_value());
  // Exact comparison works because the parsed text and the literal round to the same double. The
  // total is an integer and is compared as one.
  EXPECT_EQ(p->some->avg10, 0.05);
  EXPECT_EQ(p->some->avg60, 0.60);
  EXPECT_EQ(p->some->avg300, 1.39);
  EXPECT_EQ(p->some->total, 10263139u);
  ASSERT_TRUE(p->full.has_value());
  EXPECT_EQ(p->full->total, 0u);
}

TEST(ParsePressureTest, AbsentLinesLastOneCountsOthersIgnored) {
  // A missing full line leaves its member absent, which differs from a line full of zeros as in
  // the test above.
  auto only_some = sysstats::ParsePressure("some avg10=1 avg60=2 avg300=3 total=4\n");
  ASSERT_THAT(only_some, IsOk());
  EXPECT_TRUE(only_some->some.has_value());
  EXPECT_FALSE(only_some->full.has_value());

  // The second "some" line replaces the first, so the total is 9. The extra field after total is
  // tolerated, and a line with another first word is skipped.
  auto twice = sysstats::ParsePressure(
      "some avg10=1 avg60=2 avg300=3 total=4\nnoise here\nsome avg10=1 avg60=2 avg300=3 total=9 extra=1\n");
  ASSERT_THAT(twice, IsOk());
  EXPECT_EQ(twice->some->total, 9u);

  auto empty = sysstats::ParsePressure("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->some.has_value());
  EXPECT_FALSE(empty->full.has_value());
}

TEST(ParsePressureTest, LinesThatDoNotFitRefuseTheFile) {
  // Once a line starts with "some" or "full" it must hold the four fields in this order, with an
  // unsigned whole number as total. One that does not is an error, not noise to skip.
  const char* bad[] = {
      "some avg10=1 avg60=2 avg300=3\n",           "some avg10=1 avg60=2 total=4 avg300=3\n",
      "full avg10=x avg60=2 avg300=3 total=4\n",   "some avg10=1 avg60=2 avg300=3 total=-4\n",
      "some avg10=1 avg60=2 avg300=3 total=4.5\n", "some\n",
  };
  for (const char* text : bad) {
    auto p = sysstats::ParsePressure(text);
    EXPECT_THAT(p, HasErrorContaining("malformed pressure line")) << text;
  }
}

TEST(ParseSchedstatTest, CpuLinesInFileOrder) {
  // A record is "cpu" and a number, then nine numbers with single blanks between. The last three
  // are kept: 2000000000 running, 500000000 waiting and 7 timeslices for cpu0. Lines of another
  // shape are passed over without an error.
  auto s = sysstats::ParseSchedstat(
      "version 15\n"
      "timestamp 4294951620\n"
      "cpu0 0 0 0 0 0 0 2000000000 500000000 7\n"
      "domain0 00000003 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "cpu12 1 2 3 4 5 6 7 8 9\n"
      "cpu1  1 2 3 4 5 6 7 8 9\n"  // two blanks: not a record
      "cpu2 1 2 3 4 5 6 7 8\n");   // eight numbers: not a record
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].cpu, "0");
  EXPECT_EQ((*s)[0].running_nanoseconds, 2000000000u);
  EXPECT_EQ((*s)[0].waiting_nanoseconds, 500000000u);
  EXPECT_EQ((*s)[0].timeslices, 7u);
  // The records are not sorted, and cpu holds the digits as text without the prefix.
  EXPECT_EQ((*s)[1].cpu, "12");
  EXPECT_EQ((*s)[1].timeslices, 9u);
}

// This line has the shape of a record, so its oversized number is an error; it is not passed over
// like the misshapen lines above.
TEST(ParseSchedstatTest, NumberPast64BitsRefusesTheText) {
  auto s = sysstats::ParseSchedstat("cpu0 0 0 0 0 0 0 99999999999999999999 0 0\n");
  EXPECT_THAT(s, HasErrorContaining("value out of range"));
}

TEST(SelinuxConfigValueTest, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // White space is trimmed from the line, not around the '='. "SELINUX = enforcing" therefore has
  // the key "SELINUX " with a blank and does not match, and SELINUXTYPE does not match on its
  // beginning.
  const Case cases[] = {
      {"SELINUX=enforcing\n", "enforcing"},
      {"# comment\n; other\n\n  SELINUX=permissive  \nSELINUXTYPE=targeted\n", "permissive"},
      {"SELINUX=\"enforcing\"\n", "enforcing"},
      {"SELINUX = enforcing\n", std::nullopt},  // the key must match exactly
      {"SELINUXTYPE=targeted\n", std::nullopt},
      {"#SELINUX=enforcing\n", std::nullopt},
      {"SELINUX\n", std::nullopt},
      {"SELINUX=a=b\n", "a=b"},  // split at the first '='
      {"SELINUX=disabled\nSELINUX=enforcing\n", "disabled"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sysstats::SelinuxConfigValue(c.text, "SELINUX"), c.want) << c.text;
}

TEST(SelinuxMountTest, FilesystemsAndMountinfo) {
  // The type name must match as a whole word: selinuxfsx in the next text does not count.
  EXPECT_TRUE(sysstats::FilesystemsListSelinuxfs("nodev\tsysfs\nnodev\tselinuxfs\n\text4\n"));
  EXPECT_FALSE(sysstats::FilesystemsListSelinuxfs("nodev\tsysfs\n\text4\nnodev\tselinuxfsx\n"));
  // The file system type is looked for after the lone "-", because the optional fields before it
  // vary: the third line has no "shared:" field. A line without the separator is skipped, as is
  // garbage. In the mount point, \040 is octal for 32, a blank, so the path becomes "/mnt/se
  // linux".
  EXPECT_THAT(sysstats::SelinuxfsMountPoints(
                  "22 28 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
                  "23 22 0:22 / /sys/fs/selinux rw,relatime shared:8 - selinuxfs selinuxfs rw\n"
                  "24 22 0:22 / /mnt/se\\040linux rw - selinuxfs selinuxfs rw\n"
                  "garbage\n"
                  "25 22 0:22 / /no/separator rw selinuxfs\n"),
              ElementsAre("/sys/fs/selinux", "/mnt/se linux"));
}

}  // namespace
}  // namespace zavo::collector
