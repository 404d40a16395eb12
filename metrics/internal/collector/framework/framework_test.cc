/*
 * Exercises the path and text helpers, the settings table, the collector registry, and the node
 * collector that runs collectors for a gather. The helper tests walk tables of inputs and expected
 * results. The node collector tests build scripted collectors, through a registry or straight from
 * a map of names, run Collect and read the samples back from a recording channel. Claims about
 * parallel running rest on collectors that wait for one another, claims about sharing within a
 * gather on file system wrappers that count calls. Collectors may run on worker threads, so what
 * they record is kept under a mutex or in atomics.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/prom/registry.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using ::testing::ElementsAre;
using testing::FixtureTree;
using testing::RecordingChannel;
using ::testing::UnorderedElementsAreArray;

// Joining also cleans: doubled slashes, "." segments and a trailing slash vanish, ".." removes the
// segment before it, and at the root it has nothing to remove, so "/" joined with ".." stays "/".
TEST(CollectorPaths, JoinAndClean) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  };
  const Case cases[] = {
      {{"/proc", "loadavg"}, "/proc/loadavg"},
      {{"/proc", "sys/fs/file-nr"}, "/proc/sys/fs/file-nr"},
      {{"/sys/", "/devices//system/./cpu/"}, "/sys/devices/system/cpu"},
      {{"/sys", "a/../b"}, "/sys/b"},
      {{"/", ".."}, "/"},
      {{"/", "etc"}, "/etc"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The parts are spelled out as a braced pair, so the table takes rows of two parts. A row of
    // another length would leave joined empty and fail the comparison below.
    if (c.parts.size() == 2) joined = JoinPaths({c.parts[0], c.parts[1]});
    EXPECT_EQ(joined, c.want);
  }
  // These helpers put the configured roots in front, so the expected texts hold while the path
  // settings have their default values.
  EXPECT_EQ(procFilePath("loadavg"), "/proc/loadavg");
  EXPECT_EQ(procFilePath("net", "dev"), "/proc/net/dev");
  EXPECT_EQ(sysFilePath("devices/system/cpu/isolated"), "/sys/devices/system/cpu/isolated");
  EXPECT_EQ(rootfsFilePath("etc/os-release"), "/etc/os-release");
  EXPECT_EQ(udevDataFilePath("b8:0"), "/run/udev/data/b8:0");
}

TEST(CollectorPaths, RootfsStripPrefix) {
  EXPECT_EQ(rootfsStripPrefix("/host/boot"), "/host/boot");  // the default root "/" changes nothing
  // The root is cut off and the rest stays absolute. The root itself becomes "/" rather than an
  // empty text, and a path outside the root comes back unchanged.
  EXPECT_EQ(StripRootPrefix("/host", "/host/boot"), "/boot");
  EXPECT_EQ(StripRootPrefix("/host", "/host"), "/");
  EXPECT_EQ(StripRootPrefix("/host", "/other"), "/other");
}

// The expected texts fit one pass from the left in which a run of disallowed characters, together
// with the underscores touching it, becomes one underscore. So "a__-__b" gives "a_b", while in
// "a-_-b" the first dash takes the underscore with it and the second dash is replaced on its own,
// giving "a__b". Underscores with no disallowed character beside them stay, as in "x_".
TEST(CollectorHelpers, SanitizeMetricName) {
  const std::pair<const char*, const char*> cases[] = {
      {"package-0", "package_0"}, {"a__-__b", "a_b"}, {"a-_-b", "a__b"},  {"-x", "_x"},
      {"dram", "dram"},           {"x_", "x_"},       {"a b.c", "a_b_c"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeMetricName(in), want) << in;
}

// A name is ignored when the exclude pattern matches it or when an include pattern is given and
// does not match. An empty pattern switches its side off. With "^sd" and "a$", sda is ignored
// although the include pattern matches, and nvme0a passes both. Patterns match anywhere unless
// anchored: "eth" accepts veth1.
TEST(CollectorHelpers, DeviceFilter) {
  struct Case {
    const char* exclude;
    const char* include;
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {"^lo$", "", "lo", true},       {"^lo$", "", "lo0", false},  {"", "eth", "veth1", false},
      {"", "eth", "lo", true},        {"", "", "anything", false}, {"^sd", "a$", "sda", true},
      {"^sd", "a$", "nvme0a", false},
  };
  for (const auto& c : cases) {
    auto f = newDeviceFilter(c.exclude, c.include);
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(f->ignored(c.name), c.ignored) << c.exclude << " / " << c.include << " / " << c.name;
  }
  // A pattern that does not compile is reported when the filter is made, before a name is ever
  // tested.
  EXPECT_THAT(newDeviceFilter("(", ""), HasErrorContaining("missing )"));
}

// The number is plain decimal text with surrounding white space allowed. A sign, a hex prefix or
// an empty file is a syntax error, whereas well-formed digits beyond 64 bits are a range error:
// 18446744073709551615 is the largest value accepted, and one more fails.
TEST(CollectorHelpers, ReadUintFromFile) {
  FixtureTree tree({{"n/ok", "42\n"},
                    {"n/neg", "-1"},
                    {"n/hex", "0x10"},
                    {"n/empty", ""},
                    {"n/max", " 18446744073709551615 "},
                    {"n/over", "18446744073709551616"}});
  auto fs = tree.fs();
  // The fallback of 0 differs from both expected numbers, so a failed read shows up as a mismatch.
  EXPECT_EQ(readUintFromFile(*fs, "/n/ok").value_or(0), 42u);
  EXPECT_EQ(readUintFromFile(*fs, "/n/max").value_or(0), 18446744073709551615u);
  EXPECT_THAT(readUintFromFile(*fs, "/n/neg"), HasError("parsing \"-1\": invalid syntax"));
  EXPECT_THAT(readUintFromFile(*fs, "/n/hex"), HasError("parsing \"0x10\": invalid syntax"));
  EXPECT_THAT(readUintFromFile(*fs, "/n/empty"), HasError("parsing \"\": invalid syntax"));
  EXPECT_THAT(readUintFromFile(*fs, "/n/over"),
              HasError("parsing \"18446744073709551616\": value out of range"));
  EXPECT_THAT(readUintFromFile(*fs, "/n/missing"), HasError("open /n/missing: No such file or directory"));
  auto faulty = std::make_shared<testing::FaultyFileSystem>(fs);
  // The file exists, but reading it fails. The message has the same "open" prefix as for a missing
  // file, with the text of the errno at its end.
  faulty->FailRead("/n/ok", EIO);
  EXPECT_THAT(readUintFromFile(*faulty, "/n/ok"), HasError("open /n/ok: Input/output error"));
}

// The last argument asks for the file system type check as well. The stat and the directory test
// come in either case: a plain file is refused even with false.
TEST(CollectorHelpers, RootReaderRefusesBadRoots) {
  FixtureTree tree({{"proc/stat", "cpu 1\n"}, {"file", "x"}});
  auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
  // The injected statfs failure makes the two calls on the faulty file system differ: with true it
  // is the error returned, with false it goes unnoticed because statfs has no say.
  faulty->FailFsType("/proc", ENOSYS);
  EXPECT_THAT(OpenRootReader(tree.fs(), "/proc", true), IsOk());
  EXPECT_THAT(OpenRootReader(tree.fs(), "/nothere", true),
              HasError("could not read \"/nothere\": stat /nothere: No such file or directory"));
  EXPECT_THAT(OpenRootReader(tree.fs(), "/file", false),
              HasError("mount point \"/file\" is not a directory"));
  EXPECT_THAT(OpenRootReader(faulty, "/proc", true), HasError("statfs /proc: Function not implemented"));
  EXPECT_THAT(OpenRootReader(faulty, "/proc", false), IsOk());
}

// The star stays inside one path segment, so the online files below each directory are not listed.
// The digit class keeps cpufreq and cpuidle out. Results come in text order, which puts cpu10
// before cpu2.
TEST(CollectorHelpers, GlobMatchesWithinSegments) {
  FixtureTree tree({{"sys/devices/system/cpu/cpu0/online", "1"},
                    {"sys/devices/system/cpu/cpu10/online", "1"},
                    {"sys/devices/system/cpu/cpu2/online", "1"},
                    {"sys/devices/system/cpu/cpufreq/x", ""},
                    {"sys/devices/system/cpu/cpuidle/x", ""}});
  auto m = Glob(*tree.fs(), "/sys/devices/system/cpu/cpu[0-9]*");
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(*m, ElementsAre("/sys/devices/system/cpu/cpu0", "/sys/devices/system/cpu/cpu10",
                              "/sys/devices/system/cpu/cpu2"));
  // A missing directory is an empty result and no error. The fallback list holds an "x", so a
  // failure could not pass for an empty list.
  EXPECT_THAT(Glob(*tree.fs(), "/nothere/cpu*").value_or(std::vector<std::string>{"x"}), ElementsAre());
  // The bracket is never closed, which makes the pattern itself an error, unlike a pattern that
  // merely matches nothing.
  EXPECT_THAT(Glob(*tree.fs(), "/sys/[a"), HasError("syntax error in pattern"));
}

// Eight calls, four samples. Values of type uint64_t and uint8_t and non-null pointers to uint64_t
// and int64_t are sent; a null pointer, an int32_t, a double and a string compile as arguments but
// are dropped without an error.
TEST(CollectorHelpers, PushMetricTakesOnlyTheTenIntegerForms) {
  auto d = NewNodeDesc("t", "v", "Help.", {"l"});
  RecordingChannel ch;
  const uint64_t big = 18446744073709551615u;
  const uint64_t* nullU64 = nullptr;
  const uint8_t u8 = 7;
  const int64_t neg = -3;
  const int32_t i32 = 5;
  const double dbl = 1.5;
  const std::string text = "9";
  pushMetric(ch, d, "Big", big, prom::ValueType::kCounter, {"big"});
  pushMetric(ch, d, "Ptr", &big, prom::ValueType::kCounter, {"ptr"});
  pushMetric(ch, d, "U8", u8, prom::ValueType::kGauge, {"u8"});
  pushMetric(ch, d, "Neg", &neg, prom::ValueType::kGauge, {"neg"});
  pushMetric(ch, d, "Null", nullU64, prom::ValueType::kGauge, {"null"});
  pushMetric(ch, d, "I32", i32, prom::ValueType::kGauge, {"i32"});
  pushMetric(ch, d, "Dbl", dbl, prom::ValueType::kGauge, {"dbl"});
  pushMetric(ch, d, "Text", text, prom::ValueType::kGauge, {"text"});
  // Asserted before the values are looked up, since a dropped form leaves no trace except in this
  // count.
  ASSERT_EQ(ch.metrics().size(), 4u);
  // A double cannot hold 18446744073709551615 exactly, so the sample carries the nearest one,
  // 2^64, written 1.8446744073709552e19.
  EXPECT_EQ(ch.Value("node_t_v", {"big"}), 1.8446744073709552e19);
  EXPECT_EQ(ch.Value("node_t_v", {"ptr"}), 1.8446744073709552e19);
  EXPECT_EQ(ch.Value("node_t_v", {"u8"}), 7);
  EXPECT_EQ(ch.Value("node_t_v", {"neg"}), -3);
}

// The label values as written at the call ({a, b}) and as a list made before send the same samples: each
// integer form, with its value type and its labels in order; absent values send nothing.
TEST(CollectorHelpers, PushSampleSendsLabelsWrittenAtTheCallAsAListOfThem) {
  auto d = NewNodeDesc("t", "v", "Help.", {"a", "b"});
  const uint64_t big = 18446744073709551615u;
  const int64_t neg = -3;
  const std::optional<int64_t> some = 5, none;
  const uint32_t* null32 = nullptr;
  const std::string device = "eth0";
  // The push of a value with two label values of any text type, written at the call or made a list first.
  const auto push = [&d](const auto& value, prom::ValueType type, const auto& first, const auto& second) {
    // The value and both labels are copied into the returned function, because some arguments,
    // such as device + ".1", are temporaries gone by the time the loop calls it. Copied pointers
    // and views still refer to neg and device, which outlive the table.
    return [&d, value, type, first, second](prom::MetricChannel& ch, bool written) {
      // A braced list has no type of its own and cannot be handed through as a generic argument,
      // so both spellings stand here and the flag picks one.
      if (written)
        pushSample(ch, d, value, type, {first, second});
      else
        pushSample(ch, d, value, type, prom::LabelValues{first, second});
    };
  };
  struct Case {
    const char* name;
    std::function<void(prom::MetricChannel&, bool written)> push;
    // Empty means that the push must send nothing; type and labels are then not looked at.
    std::optional<double> want;
    prom::ValueType type;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"value",
       push(big, prom::ValueType::kCounter, device, "x"),
       1.8446744073709552e19,
       prom::ValueType::kCounter,
       {"eth0", "x"}},
      {"pointer",
       push(&neg, prom::ValueType::kGauge, "y", std::string_view(device)),
       -3,
       prom::ValueType::kGauge,
       {"y", "eth0"}},
      {"optional",
       push(some, prom::ValueType::kGauge, device + ".1", std::string()),
       5,
       prom::ValueType::kGauge,
       {"eth0.1", ""}},
      {"empty optional",
       push(none, prom::ValueType::kGauge, device, "x"),
       std::nullopt,
       prom::ValueType::kGauge,
       {}},
      {"null pointer",
       push(null32, prom::ValueType::kGauge, device, "x"),
       std::nullopt,
       prom::ValueType::kGauge,
       {}},
  };
  // Both spellings run against a fresh channel each, so a sample left over from one cannot hide
  // that the other sent none.
  for (const auto& c : cases) {
    for (const bool written : {true, false}) {
      RecordingChannel ch;
      c.push(ch, written);
      const auto sent = ch.metrics();
      if (!c.want) {
        EXPECT_TRUE(sent.empty()) << c.name << " " << written;
        continue;
      }
      ASSERT_EQ(sent.size(), 1u) << c.name << " " << written;
      EXPECT_EQ(sent[0].value, *c.want) << c.name << " " << written;
      EXPECT_EQ(sent[0].type, c.type) << c.name << " " << written;
      EXPECT_EQ(sent[0].label_values, c.labels) << c.name << " " << written;
      // Compares the pointers: the sample must refer to the very descriptor it was pushed with.
      EXPECT_EQ(sent[0].desc, d) << c.name << " " << written;
    }
  }
}

// Label values have to be valid UTF-8. The two bad bytes next to each other become one replacement
// character, U+FFFD, whose encoding is EF BF BD, not one for each byte.
TEST(CollectorHelpers, SamplesRepairLabelValues) {
  typedDesc d{NewNodeDesc("", "x", "Help.", {"dev"}), prom::ValueType::kGauge};
  // The literal is split because a hex escape takes every hex digit that follows; "b" directly
  // after \xfe would be read as part of the escape.
  auto m = d.mustNewConstMetric(1, {std::string("a\xff\xfe"
                                                "b")});
  EXPECT_EQ(m.label_values[0],
            "a\xEF\xBF\xBD"
            "b");
  // With an empty subsystem the name has a single underscore after "node", where "t" and "v" above
  // gave node_t_v.
  EXPECT_EQ(m.desc->name(), "node_x");
}

// Works on the table shared by the whole process, so the expected values hold while nothing else
// in the process has set them.
TEST(CollectorSettings, DefaultTableHoldsKindsAndDefaults) {
  Settings& s = Settings::Default();
  // Binding without arguments may be repeated, which lets several tests bind the shared table
  // whatever order they run in.
  ASSERT_THAT(s.Bind({}), IsOk());
  ASSERT_THAT(s.Bind({}), IsOk());
  // The setting exists in the table, yet given as an argument it is refused with the message for
  // an unknown flag. The check of path.procfs further down shows that its value stayed "/proc".
  EXPECT_THAT(s.Bind({"-path.procfs=/x"}), HasError("flag provided but not defined: -path.procfs=/x"));
  struct Case {
    const char* name;
    SettingKind kind;
    const char* def;
  };
  const Case cases[] = {
      {"path.procfs", SettingKind::kText, "/proc"},
      {"path.sysfs", SettingKind::kText, "/sys"},
      {"path.rootfs", SettingKind::kText, "/"},
      {"path.udev.data", SettingKind::kText, "/run/udev/data"},
      {"collector.cpu.guest", SettingKind::kBool, "true"},
      {"collector.cpu.info", SettingKind::kBool, "false"},
      {"collector.cpu.info.flags-include", SettingKind::kText, ""},
      {"collector.cpu.info.bugs-include", SettingKind::kText, ""},
      {"collector.stat.softirq", SettingKind::kBool, "false"},
      {"collector.vmstat.fields", SettingKind::kText, "^(oom_kill|pgpg|pswp|pg.*fault).*"},
      {"collector.cpu", SettingKind::kBool, "true"},
      {"collector.zoneinfo", SettingKind::kBool, "false"},
  };
  // The default is compared as the text it was declared with, also for the bool settings; the
  // typed value is read separately below.
  for (const auto& c : cases) {
    auto info = s.Find(c.name);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->kind, c.kind) << c.name;
    EXPECT_EQ(info->default_text, c.def) << c.name;
  }
  EXPECT_EQ(s.Text("path.procfs"), "/proc");
  EXPECT_TRUE(s.Bool("collector.cpu.guest"));
  // The help text of a collector's switch names the collector and its default, so it differs
  // between an enabled and a disabled one.
  EXPECT_EQ(s.Find("collector.zoneinfo")->help, "Enable the zoneinfo collector (default: disabled).");
  EXPECT_EQ(s.Find("collector.cpu")->help, "Enable the cpu collector (default: enabled).");
  // A name can be declared once. A second declaration throws even when its kind differs, as here,
  // where a bool is tried on a text setting.
  EXPECT_THROW((void)s.AddBool("path.procfs", "true", "twice"), std::logic_error);
}

// Tools set values before binding; the references handed out keep seeing the new value, and nothing
// changes once the table is bound.
TEST(CollectorSettings, SetBeforeBindingChangesTheValueInPlace) {
  Settings s;
  // The references are taken while more settings are still being added, so the table must not move
  // a stored value when it grows; on is read again after three further additions.
  const bool& on = s.AddBool("collector.ntp", "false", "h");
  const std::string& dir = s.AddText("collector.textfile.directory", "", "h");
  const auto& list = s.AddList("collector.x.list", "", "h");
  const auto& d = s.AddDuration("collector.x.timeout", "1s", "h");
  ASSERT_THAT(s.Set("collector.ntp", "true"), IsOk());
  ASSERT_THAT(s.Set("collector.textfile.directory", "/tmp/prom"), IsOk());
  // Text is parsed by the kind of the setting: a list splits at commas, so "a,b" becomes two
  // items, and a duration carries its unit, so "250ms" replaces the default of one second.
  ASSERT_THAT(s.Set("collector.x.list", "a,b"), IsOk());
  ASSERT_THAT(s.Set("collector.x.timeout", "250ms"), IsOk());
  EXPECT_TRUE(on);
  EXPECT_EQ(dir, "/tmp/prom");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d, std::chrono::milliseconds(250));
  // A text that does not parse is refused before anything is stored, so the earlier true survives.
  EXPECT_THAT(s.Set("collector.ntp", "maybe"), HasError("invalid value \"maybe\" for setting collector.ntp"));
  EXPECT_TRUE(on);
  EXPECT_THAT(s.Set("collector.nope", "1"), HasError("flag provided but not defined: -collector.nope"));
  ASSERT_THAT(s.Bind({}), IsOk());
  // The value is a valid bool this time; the refusal comes from the table being bound.
  EXPECT_THAT(s.Set("collector.ntp", "false"), HasError("setting collector.ntp cannot change after binding"));
  EXPECT_TRUE(on);
}

// The totals are pinned and must agree, 46 enabled and 27 disabled making 73. Whoever adds or
// removes a collector, or flips a default, has to change them here too.
TEST(CollectorRegistryTest, KnowsEveryCollectorWithItsDefault) {
  const auto known = CollectorRegistry::Default().Known();
  std::set<std::string> enabled, disabled;
  for (const auto& k : known) (k.enabled_by_default ? enabled : disabled).insert(k.name);
  EXPECT_EQ(known.size(), 73u);
  EXPECT_EQ(enabled.size(), 46u);
  EXPECT_EQ(disabled.size(), 27u);
  for (const char* n : {"cpu", "cpufreq", "meminfo", "udp_queues", "thermal_zone", "zfs"}) {
    EXPECT_TRUE(enabled.contains(n)) << n;
  }
  for (const char* n : {"buddyinfo", "wifi", "zoneinfo", "perf", "systemd"})
    EXPECT_TRUE(disabled.contains(n)) << n;
  // Registering a collector also declares its switch, "collector." followed by its name, and with
  // nothing set the switch reads as the collector's default.
  for (const auto& k : known) {
    EXPECT_EQ(Settings::Default().Bool("collector." + k.name), k.enabled_by_default) << k.name;
  }
}

// A collector whose Update is scripted by the test.
class ScriptedCollector final : public Collector {
 public:
  explicit ScriptedCollector(std::function<Status(prom::MetricChannel&)> update)
      : update_(std::move(update)) {}
  Status Update(prom::MetricChannel& ch) override { return update_(ch); }

 private:
  // May be called on a worker thread and by several collectors at once when they are built from
  // the same function, so whatever it captures by reference must be guarded by the test and
  // outlive the gather.
  std::function<Status(prom::MetricChannel&)> update_;
};

// A private settings table and registry, so that a test sees just the collectors it adds. The
// factories keep a pointer to the fixture, which must therefore stay in place while the registry
// can still build.
struct Fixture {
  // Declared before registry, which is constructed with it: members are initialised in the order
  // of declaration.
  Settings settings;
  CollectorRegistry registry{settings, false};
  // Keeps entries from debug level up, because successful runs and the "built" entry of the
  // factories are logged at that level.
  std::shared_ptr<log::MemoryLogger> log = std::make_shared<log::MemoryLogger>(log::Level::kDebug);
  // Factory calls by collector name, failed ones included. Written under mu; the tests read it
  // once the registry has returned.
  std::map<std::string, int> builds;
  std::mutex mu;

  // Registers a collector whose factory counts its calls and, when fail_build is given and returns
  // true, fails instead of building.
  void Add(const std::string& name, bool enabled, std::function<Status(prom::MetricChannel&)> update,
           std::function<bool()> fail_build = nullptr) {
    registry.Register(
        name, enabled,
        [this, name, update, fail_build](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
          {
            // Counted before the failure is decided, so an attempt that fails shows up in builds
            // as well.
            std::lock_guard lock(mu);
            ++builds[name];
          }
          if (fail_build && fail_build()) return Fail("cannot build " + name);
          env.logger->Log(log::Level::kDebug, "built", {});
          // Each build gets its own copy of update, leaving the factory's copy intact for a retry.
          return std::make_shared<ScriptedCollector>(update);
        });
  }
};

// The update of a collector that succeeds without sending a sample.
Status Ok(prom::MetricChannel&) { return kOk; }

// Two node collectors from one registry hold the same instances, so state kept in a collector
// survives a rebuild. A disabled collector is left out and its factory is not called.
TEST(NodeCollectorTest, BuildsEnabledCollectorsOncePerProcess) {
  Fixture f;
  f.Add("a", true, Ok);
  f.Add("b", true, Ok);
  f.Add("off", false, Ok);
  // Enabled but without a factory: the build succeeds and the name is missing from the collectors.
  f.registry.Register("known_only", true, nullptr);
  auto first = f.registry.NewNodeCollector(f.log, RealFileSystem());
  ASSERT_THAT(first, IsOk());
  std::vector<std::string> names;
  for (const auto& [n, c] : (*first)->Collectors) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("a", "b"));
  auto second = f.registry.NewNodeCollector(std::make_shared<log::NullLogger>(), RealFileSystem());
  ASSERT_THAT(second, IsOk());
  // Compares the shared pointers, not the contents. The second build was given another logger,
  // which does not cause new instances.
  EXPECT_EQ((*first)->Collectors.at("a"), (*second)->Collectors.at("a"));
  EXPECT_EQ(f.builds["a"], 1);
  EXPECT_EQ(f.builds["b"], 1);
  // A lookup by count adds no entry, so zero means that the factory did not run.
  EXPECT_EQ(f.builds.count("off"), 0u);
  // The factory's logger carries the collector's name.
  bool tagged = false;
  for (const auto& e : f.log->entries()) {
    // The factory logs with an empty field list, so a single field named "collector" can come only
    // from the logger it was handed.
    if (e.message == "built" && e.fields.size() == 1 && e.fields[0].key == "collector") tagged = true;
  }
  EXPECT_TRUE(tagged);
}

// One failing factory fails the whole build with its own error, and nothing of that failure is
// remembered: the next build calls the factory again.
TEST(NodeCollectorTest, FailingFactoryFailsTheBuildAndIsRetried) {
  Fixture f;
  std::atomic<int> calls{0};
  f.Add("a", true, Ok);
  // The counter is 0 at the first call, which fails; from the second call on the factory succeeds.
  f.Add("flaky", true, Ok, [&] { return calls++ == 0; });
  f.Add("z", true, Ok);
  auto first = f.registry.NewNodeCollector(f.log, RealFileSystem());
  EXPECT_THAT(first, HasError("cannot build flaky"));
  auto second = f.registry.NewNodeCollector(f.log, RealFileSystem());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ((*second)->Collectors.size(), 3u);
  // Both a and z end at one build over the two attempts, so whatever was built before the failure
  // is reused. Only flaky counts two, its failure and its success.
  EXPECT_EQ(f.builds["a"], 1);
  EXPECT_EQ(f.builds["flaky"], 2);
  EXPECT_EQ(f.builds["z"], 1);
}

// One collector for each way an update can end, all run in one gather, so that a failing one is
// also shown not to take the others down with it.
TEST(NodeCollectorTest, ScrapeSamplesAndLogLinesPerOutcome) {
  Fixture f;
  auto d = NewNodeDesc("", "partial", "Help.");
  f.Add("ok", true, Ok);
  f.Add("nodata", true, [](prom::MetricChannel&) -> Status { return Fail(ErrCollectorNoData); });
  // The same words as the no-data error, but a separate error. It counts as a real failure and is
  // logged as an error, so the text alone does not decide.
  f.Add("sametext", true, [](prom::MetricChannel&) -> Status { return Fail("collector returned no data"); });
  // Adding context to the no-data error makes it an ordinary failure too. A collector that wants
  // the quiet debug entry has to return it as it is.
  f.Add("wrapped", true,
        [](prom::MetricChannel&) -> Status { return Fail(Error(ErrCollectorNoData).Wrap("ctx")); });
  f.Add("partial", true, [d](prom::MetricChannel& ch) -> Status {
    ch.Send(prom::MustNewConstMetric(d, prom::ValueType::kGauge, 5, {}));
    return Fail("broken");
  });
  // An exception leaving Update ends as a failed collector; it does not escape from Collect.
  f.Add("throws", true, [](prom::MetricChannel&) -> Status { throw std::runtime_error("boom"); });
  // The descriptor has no labels, so the extra value does not fit it. The run is counted as failed
  // although the function itself reports no failure.
  f.Add("badlabels", true, [d](prom::MetricChannel& ch) -> Status {
    ch.Send(prom::MustNewConstMetric(d, prom::ValueType::kGauge, 1, {"extra"}));
    return kOk;
  });
  auto node = f.registry.NewNodeCollector(f.log, RealFileSystem());
  ASSERT_THAT(node, IsOk());
  RecordingChannel ch;
  (*node)->Collect(ch);
  struct Case {
    const char* name;
    double success;
    log::Level level;
    const char* message;
  };
  const Case cases[] = {
      {"ok", 1, log::Level::kDebug, "collector succeeded"},
      {"nodata", 0, log::Level::kDebug, "collector returned no data"},
      {"sametext", 0, log::Level::kError, "collector failed"},
      {"wrapped", 0, log::Level::kError, "collector failed"},
      {"partial", 0, log::Level::kError, "collector failed"},
      {"throws", 0, log::Level::kError, "collector failed"},
      {"badlabels", 0, log::Level::kError, "collector failed"},
  };
  // Each collector gets one duration and one success sample whatever its outcome, so seven of each
  // are expected, failures included.
  EXPECT_EQ(ch.Named("node_scrape_collector_duration_seconds").size(), std::size(cases));
  EXPECT_EQ(ch.Named("node_scrape_collector_success").size(), std::size(cases));
  EXPECT_EQ(ch.Value("node_partial"), 5);  // sent before the failure, kept
  const auto entries = f.log->entries();
  for (const auto& c : cases) {
    EXPECT_EQ(ch.Value("node_scrape_collector_success", {c.name}), c.success) << c.name;
    EXPECT_TRUE(ch.Value("node_scrape_collector_duration_seconds", {c.name}).has_value()) << c.name;
    bool found = false;
    for (const auto& e : entries) {
      if (e.message != c.message || e.level != c.level) continue;
      // The fields have a fixed order: the name first, then the duration, then the error when the
      // run failed. Log lines of the factories differ in message and drop out in the check above.
      if (!e.fields.empty() && e.fields[0].key == "name" && e.fields[0].value == c.name) {
        found = true;
        EXPECT_EQ(e.fields[1].key, "duration_seconds");
        if (c.success == 0) {
          // Reading with at makes a missing third field throw and fail the test instead of reading
          // past the end.
          EXPECT_EQ(e.fields.at(2).key, "err");
        }
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
}

// The node collector describes its own two scrape metrics even when it holds no collectors. Those
// samples are sent per collector, so an empty node sends none at all.
TEST(NodeCollectorTest, DescribeAndEmptyCollect) {
  NodeCollector node({}, std::make_shared<log::NullLogger>());
  struct Descs : prom::DescChannel {
    void Send(prom::DescPtr d) override { names.push_back(d->name()); }
    std::vector<std::string> names;
  } descs;
  node.Describe(descs);
  EXPECT_THAT(descs.names,
              ElementsAre("node_scrape_collector_duration_seconds", "node_scrape_collector_success"));
  RecordingChannel ch;
  node.Collect(ch);
  EXPECT_TRUE(ch.metrics().empty());
}

TEST(NodeCollectorTest, CollectorsRunAtTheSameTimeUpToTheExecutorsWidth) {
  // Each collector waits until `width` of them are inside at once: a gather that ran them one after the
  // other would never get past the first. None may find more than `width` inside.
  for (int width : {2, 8}) {
    // The registry keeps the collectors it has built, so each width needs a fresh fixture.
    Fixture f;
    constexpr int kCount = 8;
    std::mutex mu;
    std::condition_variable cv;
    // All three are guarded by mu. inside goes up and down, peak keeps its highest value, and
    // arrived only grows, which is what makes it fit to number the rounds.
    int inside = 0, peak = 0, arrived = 0;
    for (int i = 0; i < kCount; ++i) {
      f.Add("c" + std::to_string(i), true, [&](prom::MetricChannel&) -> Status {
        std::unique_lock lock(mu);
        peak = std::max(peak, ++inside);
        // Arrivals are grouped in rounds of width. With width 2 the third arrival finds arrived at
        // 2, gets round 1 and waits until arrived reaches 4. The minimum with kCount below keeps a
        // last, incomplete round from waiting for collectors that do not exist.
        const int round = arrived++ / width;
        cv.notify_all();
        // Waiting releases mu, which lets the others enter and be counted. After 30 seconds the
        // wait gives up, so a gather that runs serially ends in a failed test and not in a hang.
        const bool met = cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return arrived >= std::min(kCount, (round + 1) * width); });
        --inside;
        return met ? kOk : Fail("not run in parallel");
      });
    }
    auto node = f.registry.NewNodeCollector(f.log, RealFileSystem(), std::make_shared<exec::Executor>(width));
    ASSERT_THAT(node, IsOk());
    RecordingChannel ch;
    (*node)->Collect(ch);
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ(ch.Value("node_scrape_collector_success", {"c" + std::to_string(i)}), 1) << width;
    // Equality checks both sides: a lower peak would mean unused width, a higher one more
    // collectors at once than the executor allows.
    EXPECT_EQ(peak, width);
  }
}

// A collector that can block, on top of the scripted one.
class BlockingCollector final : public Collector {
 public:
  explicit BlockingCollector(std::function<Status()> update) : update_(std::move(update)) {}
  Status Update(prom::MetricChannel&) override { return update_(); }
  // Tells the node collector to keep this one off the workers that the quick collectors share.
  bool MayBlock() const override { return true; }

 private:
  std::function<Status()> update_;
};

// On the gather executor, a process that may use one or two processors runs the quick collectors on the
// gathering thread alone, however long they took before; with more it may hand them to workers.
TEST(NodeCollectorTest, QuickCollectorsStayOnTheGatheringThreadOfASmallHost) {
  // The mask the thread started with, kept so that it can be put back after each round.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // The processors this process may really use. Their numbers need not start at 0 or be
  // consecutive, for example in a container, so the small masks are picked from this list.
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  for (size_t usable : {size_t{1}, size_t{2}}) {
    // A host with a single usable processor cannot show the case of two, which is then skipped.
    if (cpus.size() < usable) continue;
    cpu_set_t few;
    CPU_ZERO(&few);
    for (size_t i = 0; i < usable; ++i) CPU_SET(cpus[i], &few);
    // The affinity of this thread alone, which the node collector reads when it is built.
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::map<std::string, std::shared_ptr<Collector>> collectors;
    for (int i = 0; i < 8; ++i) {
      collectors["c" + std::to_string(i)] =
          std::make_shared<ScriptedCollector>([&](prom::MetricChannel&) -> Status {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // worth helpers on a larger host
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
            return kOk;
          });
    }
    // No executor is passed, so the default one is used. The node must be built while the small
    // mask is in force, because that is when it reads the affinity.
    NodeCollector node(collectors, std::make_shared<log::NullLogger>());
    // Repeated because the first gather has no earlier run times to go by. The later ones know
    // that each collector took about 2 ms and must still not hand any out.
    for (int gather = 0; gather < 3; ++gather) {
      RecordingChannel ch;
      node.Collect(ch);
    }
    // Put back before the result is checked, so that the thread has its full mask again whatever
    // the outcome.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    // Compares the whole set: a single update on another thread would add a second id.
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()}) << usable;
  }
}

TEST(NodeCollectorTest, BlockingCollectorsNeverHoldUpTheOthers) {
  // Two blocking collectors each wait until every quick one has finished and the other blocking one has
  // started; the quick ones share a single worker. If a blocking collector held that worker, or the
  // worker of the other, the gather would not finish in time.
  std::mutex mu;
  std::condition_variable cv;
  // Both counters are guarded by mu, and every change is followed by a notify, since the blocking
  // collectors wait on the two together.
  int quick_done = 0, blocking_started = 0;
  constexpr int kQuick = 5;
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  for (int i = 0; i < kQuick; ++i) {
    collectors["q" + std::to_string(i)] =
        std::make_shared<ScriptedCollector>([&](prom::MetricChannel&) -> Status {
          std::lock_guard lock(mu);
          ++quick_done;
          cv.notify_all();
          return kOk;
        });
  }
  for (const char* name : {"b0", "b1"}) {
    collectors[name] = std::make_shared<BlockingCollector>([&]() -> Status {
      std::unique_lock lock(mu);
      ++blocking_started;
      cv.notify_all();
      // The condition needs both blocking collectors inside at once, beside all five quick ones
      // finished. A collector held back keeps it false, and after 30 seconds the update fails,
      // which shows as a success sample of 0.
      if (!cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return quick_done == kQuick && blocking_started == 2; }))
        return Fail("held up");
      return kOk;
    });
  }
  // A width of one is the tightest case: with the only worker taken by a blocking collector, no
  // quick one could run there.
  NodeCollector node(collectors, std::make_shared<log::NullLogger>(), std::make_shared<exec::Executor>(1));
  RecordingChannel ch;
  node.Collect(ch);
  for (const auto& [name, c] : collectors)
    EXPECT_EQ(ch.Value("node_scrape_collector_success", {name}), 1) << name;
}

// Every read of the file returns a new text, so what a collector saw tells which read it got.
class CountingEnv final : public EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(RealFileSystem()) {}
  Result<std::string> ReadFile(const std::string& path, size_t) override {
    // Any other path fails, so a stray read surfaces as a failed collector and leaves the count
    // alone.
    if (path != "/proc/stat") return Fail("unexpected read of " + path);
    return "read " + std::to_string(++reads);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    // Counted before the call is passed on, so looking at a path that does not exist counts as
    // well.
    ++stats;
    return EnvWrapper::Stat(path);
  }
  Result<FsStats> StatFs(const std::string& path) override {
    ++statfs;
    return EnvWrapper::StatFs(path);
  }
  // Atomic because collectors call in from several workers at the same time.
  std::atomic<int> reads{0}, stats{0}, statfs{0};
};

TEST(NodeCollectorTest, RootChecksAreSharedWithinOneGatherOnly) {
  // Collectors that open their root in every Update look at it once per gather, each with the same
  // outcome; outside a gather every open looks for itself.
  auto env = std::make_shared<CountingEnv>();
  std::mutex mu;
  std::vector<std::string> outcomes;  // guarded by mu
  auto opener = [&](std::string root) {
    // The root is copied, since the parameter is gone once opener returns; env, mu and outcomes
    // are locals of the test and outlive the gathers.
    return [&, root](prom::MetricChannel&) -> Status {
      auto r = OpenRootReader(env, root, true);
      std::lock_guard lock(mu);
      outcomes.push_back(r ? r->root() : r.error().message());
      return kOk;
    };
  };
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  for (const char* name : {"q0", "q1", "q2"})
    collectors[name] = std::make_shared<ScriptedCollector>(opener("/proc"));
  collectors["gone"] = std::make_shared<ScriptedCollector>(opener("/proc/no-such-root"));
  collectors["gone2"] = std::make_shared<ScriptedCollector>(opener("/proc/no-such-root"));
  NodeCollector node(collectors, std::make_shared<log::NullLogger>(), std::make_shared<exec::Executor>(3));
  for (int gather = 1; gather <= 2; ++gather) {
    // Cleared without the lock, which is fine between gathers: Collect returns after its
    // collectors are done.
    outcomes.clear();
    RecordingChannel ch;
    node.Collect(ch);
    // Five collectors open two different roots, which makes two stats per gather. Only /proc gets
    // as far as statfs, the missing root having failed at its stat, so that count grows by one.
    EXPECT_EQ(env->stats, 2 * gather);
    EXPECT_EQ(env->statfs, gather);
    // The workers finish in no fixed order. Sorting puts "/proc" before the messages, as "/" comes
    // before "c".
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_THAT(outcomes,
                ::testing::ElementsAre("/proc", "/proc", "/proc",
                                       "could not read \"/proc/no-such-root\": stat /proc/no-such-root: No "
                                       "such file or directory",
                                       "could not read \"/proc/no-such-root\": stat /proc/no-such-root: No "
                                       "such file or directory"));
  }
  ASSERT_THAT(OpenRootReader(env, "/proc", true), IsOk());
  ASSERT_THAT(OpenRootReader(env, "/proc", true), IsOk());
  // The two gathers took four stats and two statfs calls; each of the two opens outside a gather
  // adds one of each, giving 6 and 4.
  EXPECT_EQ(env->stats, 6);
  EXPECT_EQ(env->statfs, 4);
}

TEST(NodeCollectorTest, GlobsAreSharedWithinOneGatherOnly) {
  // Collectors listing the same pattern below a root get the gather's one listing; the next gather lists
  // again and sees what changed; outside a gather every call lists.
  FixtureTree tree(std::vector<testing::FixtureEntry>{{"sys/devices/system/cpu/cpu0/online", "1"},
                                                      {"sys/devices/system/cpu/cpu1/online", "1"}});
  struct Listing final : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    Result<std::vector<std::string>> ReadDir(const std::string& path) override {
      // Counts directory listings. One per gather also shows that the fixed segments ahead of the
      // wildcard are not listed one by one.
      ++listings;
      return EnvWrapper::ReadDir(path);
    }
    std::atomic<int> listings{0};
  };
  auto env = std::make_shared<Listing>(tree.fs());
  // A single reader used by all three collectors, each asking for the same pattern.
  const RootReader sys(env, "/sys");
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;  // guarded by mu
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  for (const char* name : {"cpu", "cpufreq", "other"}) {
    collectors[name] = std::make_shared<ScriptedCollector>([&](prom::MetricChannel&) -> Status {
      auto cpus = sys.Glob("devices/system/cpu/cpu[0-9]*");
      if (!cpus) return Fail(cpus.error());
      std::lock_guard lock(mu);
      // The result holds a pointer to the list, hence the two dereferences; the list is copied so
      // that it can be compared after the gather.
      seen.push_back(**cpus);
      return kOk;
    });
  }
  NodeCollector node(collectors, std::make_shared<log::NullLogger>(), std::make_shared<exec::Executor>(3));
  for (int gather = 1; gather <= 2; ++gather) {
    seen.clear();
    RecordingChannel ch;
    node.Collect(ch);
    EXPECT_EQ(env->listings, gather);
    // The second gather must miss cpu1, which is removed at the end of the first round. A listing
    // carried over from one gather to the next would still show it.
    const std::vector<std::string> want =
        gather == 1 ? std::vector<std::string>{"/sys/devices/system/cpu/cpu0", "/sys/devices/system/cpu/cpu1"}
                    : std::vector<std::string>{"/sys/devices/system/cpu/cpu0"};
    EXPECT_THAT(seen, ElementsAre(want, want, want));
    tree.Remove("sys/devices/system/cpu/cpu1");
  }
  EXPECT_THAT(sys.Glob("devices/system/cpu/cpu[0-9]*"), IsOk());
  // Two from the gathers and one from the call just above, which has no gather to share with.
  EXPECT_EQ(env->listings, 3);
}

TEST(NodeCollectorTest, FileReadsAreSharedWithinOneGatherOnly) {
  // Quick collectors on several workers and a blocking one on its own read the same file: one gather
  // reads it once and all of them see that read; the next gather reads again; outside a gather every
  // call reads for itself.
  auto env = std::make_shared<CountingEnv>();
  std::mutex mu;
  std::map<std::string, std::string> seen;  // guarded by mu
  // Makes the same read usable for both kinds of collector: it takes no channel, so the quick ones
  // wrap it in a function that drops theirs, and the blocking one takes it directly.
  auto reader = [&](const std::string& name) {
    return [&, name]() -> Status {
      auto text = ReadOncePerGather(*env, "/proc/stat", 4096);
      if (!text) return Fail(text.error());
      std::lock_guard lock(mu);
      // Stored by name, so the next gather overwrites the entry. An old text left by a collector
      // that did not run would fail the comparison with that gather's number.
      seen[name] = *text;
      return kOk;
    };
  };
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  for (const char* name : {"q0", "q1", "q2", "q3"}) {
    collectors[name] =
        std::make_shared<ScriptedCollector>([r = reader(name)](prom::MetricChannel&) { return r(); });
  }
  collectors["b"] = std::make_shared<BlockingCollector>(reader("b"));
  NodeCollector node(collectors, std::make_shared<log::NullLogger>(), std::make_shared<exec::Executor>(3));
  for (int gather = 1; gather <= 2; ++gather) {
    RecordingChannel ch;
    node.Collect(ch);
    // Each read returns the next number, so one read per gather means that the count equals the
    // number of the gather, the blocking collector's share included.
    EXPECT_EQ(env->reads, gather);
    for (const auto& [name, text] : seen) EXPECT_EQ(text, "read " + std::to_string(gather)) << name;
    EXPECT_EQ(seen.size(), collectors.size());
  }
  // The gathers used reads 1 and 2. The two calls here get 3 and then 4, so nothing is kept
  // between calls outside a gather.
  EXPECT_THAT(ReadOncePerGather(*env, "/proc/stat", 4096), ::testing::Optional(std::string("read 3")));
  EXPECT_THAT(ReadOncePerGather(*env, "/proc/stat", 4096), ::testing::Optional(std::string("read 4")));
}

TEST(NodeCollectorTest, OverlappingGathersShareCollectorsSafely) {
  // Registries gathered from several threads at once over the same node collectors: the samples of each
  // gather are complete and consistent (run this under ThreadSanitizer as well).
  Fixture f;
  std::atomic<int> updates{0};
  auto d = NewNodeDesc("", "counter_total", "Help.", {"n"});
  for (int i = 0; i < 4; ++i) {
    // The index and the descriptor are copied, because the loop variable changes and ends before
    // the gathers start; the counter is shared by reference.
    f.Add("c" + std::to_string(i), true, [&, i, d](prom::MetricChannel& ch) -> Status {
      updates++;
      ch.Send(prom::MustNewConstMetric(d, prom::ValueType::kCounter, i, {std::to_string(i)}));
      return kOk;
    });
  }
  auto node = f.registry.NewNodeCollector(f.log, RealFileSystem());
  ASSERT_THAT(node, IsOk());
  prom::Registry reg;
  ASSERT_THAT(reg.Register(*node, {{"devsn", "X1"}}), IsOk());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto r = reg.Gather();
        // Three families are expected: the duration and success of the scrapes and the collectors'
        // own counter. A gather that lost one of them, or reported an error, counts as bad.
        if (r.error || r.families.size() != 3) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Four collectors, four threads and ten gathers each make 160 updates: overlapping gathers do
  // not reuse one another's results.
  EXPECT_EQ(updates.load(), 4 * 4 * 10);
}

TEST(NodeCollectorTest, OverlappingGathersOrderTheCollectorsByCostsTheOthersChange) {
  // Every gather orders its quick collectors by what each took before, while the gathers beside it write
  // new figures: the order is made from one reading of them, so sorting never runs past its list (as it
  // did under AddressSanitizer when the figures changed under the sort). Each gather sends every sample.
  constexpr int kCollectors = 24, kThreads = 8, kGathers = 100;
  auto d = NewNodeDesc("", "value", "Help.", {"n"});
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  // Shared by all collectors and gathers, so each run draws a new number. It is unsigned, so the
  // multiplication below wraps in a defined way.
  std::atomic<unsigned> turn{0};
  for (int i = 0; i < kCollectors; ++i) {
    collectors.emplace("c" + std::to_string(100 + i),
                       std::make_shared<ScriptedCollector>([&turn, d, i](prom::MetricChannel& ch) -> Status {
                         // A cost that differs from run to run, so the order changes at every gather.
                         const unsigned n = turn.fetch_add(1) * 2654435761u;
                         // Takes the top eight bits and reduces them to a sleep of 0 to 49
                         // microseconds. Turn 0 gives 0; turn 1 has 158 in the top bits, which
                         // gives 8; turn 2 has 60, which gives 10.
                         std::this_thread::sleep_for(std::chrono::microseconds((n >> 24) % 50));
                         ch.SendConst(d, prom::ValueType::kGauge, i, {std::to_string(i)});
                         return kOk;
                       }));
  }
  // Eight gathering threads share these four workers, which keeps gathers overlapping while the
  // run times are being updated.
  auto executor = std::make_shared<exec::Executor>(4, "order-test");
  NodeCollector node(std::move(collectors), std::make_shared<log::NullLogger>(), executor);
  std::atomic<int> incomplete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kGathers; ++k) {
        RecordingChannel ch;
        node.Collect(ch);
        // Each collector sends one sample, so a count other than 24 means that a collector was
        // lost or run twice in that gather.
        if (ch.Named("node_value").size() != kCollectors) ++incomplete;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(incomplete.load(), 0);
}

}  // namespace
}  // namespace zavo::collector
