// The text-file collector on real directories of "*.prom" files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/hardware/textfile.h"
#include "metrics/internal/collector/testing/channel.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::collector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<log::MemoryLogger> Log() { return std::make_shared<log::MemoryLogger>(log::Level::kDebug); }

// Having no paths and having one empty path both count as nothing to read: the flag stays 0 and
// nothing is logged.
TEST(TextFileCollector, DefaultsSendOnlyTheErrorFlag) {
  for (const auto& paths : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    auto log = Log();
    textFileCollector c({paths, std::nullopt}, log);
    testing::RecordingChannel ch;
    ASSERT_THAT(c.Update(ch), IsOk());
    ASSERT_EQ(ch.metrics().size(), 1u);
    EXPECT_EQ(ch.Value("node_textfile_scrape_error"), 0);
    EXPECT_TRUE(log->entries().empty());
  }
}

// The file letters fix the reading order, since names are sorted: a.prom sets the help text of foo
// before b.prom disagrees, and c.prom makes bar untyped before g.prom calls it a counter. The
// files e.prom and f.prom fail as a whole, h.prom loses one of its two families, and notes.txt is
// passed over for its ending.
TEST(TextFileCollector, BadFilesAreReportedAndGoodOnesArrive) {
  zavo::testing::TempTree dir({
      {"a.prom", "# HELP foo A\n# TYPE foo gauge\nfoo{a=\"1\"} 1\nfoo{b=\"2\"} 2\n"},
      {"b.prom", "# HELP foo B\n# TYPE foo gauge\nfoo{c=\"3\"} 3\n"},
      {"c.prom", "bar{x=\"c\"} 1\n"},
      {"d.prom", "bar{x=\"d\"} 2\n"},
      {"e.prom", "stamped 1 1700000000000\n"},
      {"f.prom", "broken{ 1\n"},
      {"g.prom", "# TYPE bar counter\nbar{x=\"g\"} 5\n"},
      {"h.prom", "# HELP reserved R\nreserved{__x=\"1\"} 1\nfine_too 4\n"},
      {"s.prom",
       "# HELP rpc_seconds RPC.\n# TYPE rpc_seconds summary\nrpc_seconds{quantile=\"0.5\"} "
       "0.2\nrpc_seconds_sum 4\n"
       "rpc_seconds_count 9\n# HELP lat_seconds Latency.\n# TYPE lat_seconds histogram\n"
       "lat_seconds_bucket{le=\"0.1\"} 3\nlat_seconds_bucket{le=\"+Inf\"} 5\nlat_seconds_sum "
       "1\nlat_seconds_count 5\n"},
      {"u.prom", "utf{v=\"bad\xff\"} 1\n"},
      {"v.prom", "baz 9\n"},
      {"w.prom", "# HELP baz Given in w.prom.\nbaz{w=\"1\"} 8\n"},
      {"notes.txt", "ignored 1\n"},
  });
  auto log = Log();
  // The fixed time 1234 replaces the real modification times, so the samples can be compared
  // exactly.
  auto c = std::make_shared<textFileCollector>(TextFileOptions{{dir.root()}, 1234.0}, log);
  testing::RecordingChannel ch;
  // Bad files do not make Update fail; they show in the flag and the log.
  ASSERT_THAT(c->Update(ch), IsOk());

  EXPECT_EQ(ch.Value("node_textfile_scrape_error"), 1);
  // foo only from a.prom, each sample completed with the other's label.
  auto foo = ch.Named("foo");
  // A third sample would mean that the family from b.prom got through despite its other help text.
  ASSERT_EQ(foo.size(), 2u);
  EXPECT_EQ(foo[0].desc->help(), "A");
  // A sample's own labels come first and the missing ones follow, so the two samples list a and b
  // in opposite order.
  EXPECT_EQ(foo[0].desc->variable_labels(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(foo[0].label_values, (std::vector<std::string>{"1", ""}));
  EXPECT_EQ(foo[1].desc->variable_labels(), (std::vector<std::string>{"b", "a"}));
  // bar from c.prom and d.prom share one generated help text; g.prom's counter is refused.
  auto bar = ch.Named("bar");
  ASSERT_EQ(bar.size(), 2u);
  // The text leaves out g.prom, because the file of a refused family is not recorded.
  const std::string bar_help = "Metric read from " + dir.Path("c.prom") + ", " + dir.Path("d.prom");
  EXPECT_EQ(bar[0].desc->help(), bar_help);
  EXPECT_EQ(bar[1].desc->help(), bar_help);
  EXPECT_EQ(bar[0].type, prom::ValueType::kUntyped);
  // v.prom has no help text for baz and takes the one of w.prom, so the two stay one family.
  for (const auto& m : ch.Named("baz")) EXPECT_EQ(m.desc->help(), "Given in w.prom.");
  // The count is needed because the loop above would also pass with no samples at all.
  EXPECT_EQ(ch.Named("baz").size(), 2u);
  EXPECT_TRUE(ch.Named("stamped").empty());
  EXPECT_TRUE(ch.Named("reserved").empty());
  // Comes from the same file as the reserved family, which shows that only the family is dropped
  // and not the file.
  EXPECT_EQ(ch.Value("fine_too"), 4);
  // The byte 0xFF cannot occur in UTF-8; it arrives as the replacement character U+FFFD, encoded
  // as EF BF BD.
  EXPECT_EQ(ch.Value("utf", {"bad\xEF\xBF\xBD"}), 1);

  // Modification times of the files that were read, not of the dropped ones.
  std::vector<std::string> mtime_files;
  for (const auto& m : ch.Named("node_textfile_mtime_seconds")) {
    EXPECT_EQ(m.value, 1234);
    mtime_files.emplace_back(m.label_values[0]);
  }
  // Both b.prom and g.prom are listed although their families were refused, since the files
  // themselves were read; e.prom and f.prom are absent. The order is by path, as the collector
  // keeps the times in a sorted map.
  EXPECT_EQ(mtime_files, (std::vector<std::string>{dir.Path("a.prom"), dir.Path("b.prom"), dir.Path("c.prom"),
                                                   dir.Path("d.prom"), dir.Path("g.prom"), dir.Path("h.prom"),
                                                   dir.Path("s.prom"), dir.Path("u.prom"), dir.Path("v.prom"),
                                                   dir.Path("w.prom")}));

  auto entries = log->entries();
  // Keeps the logged order, which follows the reading order; the indexes below rely on that.
  auto find = [&](std::string_view msg) {
    std::vector<log::MemoryLogger::Entry> out;
    for (const auto& e : entries)
      if (e.message == msg) out.push_back(e);
    return out;
  };
  auto help = find("inconsistent metric help text");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].level, log::Level::kError);
  ASSERT_EQ(help[0].fields.size(), 4u);
  EXPECT_EQ(help[0].fields[0].value, "foo");
  EXPECT_EQ(help[0].fields[1].value, "A");
  EXPECT_EQ(help[0].fields[2].value, "B");
  // The file reported is the one that first used the name, not b.prom, which brought the differing
  // text.
  EXPECT_EQ(help[0].fields[3].value, dir.Path("a.prom"));
  EXPECT_EQ(find("inconsistent metric type").size(), 1u);
  EXPECT_EQ(find("failed to convert textfile metric").size(), 1u);
  auto failed = find("failed to collect textfile data");
  // The first field holds the bare file name, while the full path appears inside the error
  // message.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields[0].value, "e.prom");
  EXPECT_THAT(failed[0].fields[1].value,
              HasSubstr("contains unsupported client-side timestamps, skipping entire file"));
  EXPECT_EQ(failed[1].fields[0].value, "f.prom");
  EXPECT_THAT(failed[1].fields[1].value,
              HasSubstr("failed to parse textfile data from \"" + dir.Path("f.prom") + "\": "));

  // The summary and histogram arrive whole, and the whole gather is valid exposition text.
  auto g = testing::GatherText("textfile", c);
  EXPECT_THAT(g.text,
              HasSubstr("rpc_seconds{quantile=\"0.5\"} 0.2\nrpc_seconds_sum 4\nrpc_seconds_count 9\n"));
  EXPECT_THAT(g.text, HasSubstr("lat_seconds_bucket{le=\"0.1\"} 3\nlat_seconds_bucket{le=\"+Inf\"} 5\n"));
  EXPECT_TRUE(g.ok) << g.error;
  testing::ExpectPromtoolAccepts(g.text, /*lint_ok=*/true);
}

// The pattern expands to the directories one and two. The path absent matches nothing, so it is
// tried literally and fails to open, without keeping the other directories from being read.
TEST(TextFileCollector, MissingDirectoriesPatternsAndSpecialFiles) {
  zavo::testing::TempTree dir({{"one/x.prom", "x_value 1\n"}, {"two/y.prom", "y_value 2\n"}});
  ASSERT_EQ(mkfifo(dir.Path("two/stuck.prom").c_str(), 0600), 0);  // must not block the gather
  // A directory can be opened for reading, so it takes the file type check to refuse it.
  ASSERT_THAT(dir.MakeDir("two/sub.prom"), IsOk());
  auto log = Log();
  textFileCollector c({{dir.Path("*"), dir.Path("absent")}, std::nullopt}, log);
  testing::RecordingChannel ch;
  ASSERT_THAT(c.Update(ch), IsOk());
  EXPECT_EQ(ch.Value("x_value"), 1);
  EXPECT_EQ(ch.Value("y_value"), 2);
  EXPECT_EQ(ch.Value("node_textfile_scrape_error"), 1);
  // Just x.prom and y.prom have a time; the FIFO and the directory are refused before one is
  // recorded.
  ASSERT_EQ(ch.Named("node_textfile_mtime_seconds").size(), 2u);
  struct stat st{};
  ASSERT_EQ(stat(dir.Path("one/x.prom").c_str(), &st), 0);
  // No fixed time is given here, so the sample must equal the file's real time in whole seconds,
  // with the fraction dropped.
  EXPECT_EQ(ch.Value("node_textfile_mtime_seconds", {dir.Path("one/x.prom")}),
            static_cast<double>(st.st_mtim.tv_sec));
  bool dir_logged = false;
  int special = 0;
  for (const auto& e : log->entries()) {
    if (e.message == "failed to read textfile collector directory" && e.fields[0].value == dir.Path("absent"))
      dir_logged = true;
    if (e.message == "failed to collect textfile data") {
      EXPECT_THAT(e.fields[1].value, HasSubstr("not a regular file"));
      ++special;
    }
  }
  EXPECT_TRUE(dir_logged);
  // One entry for the FIFO and one for the directory named sub.prom.
  EXPECT_EQ(special, 2);
}

}  // namespace
}  // namespace zavo::collector
