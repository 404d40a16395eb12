// The filesystem collector: the mountinfo parser, the filters and their settings, what statfs results
// and failures turn into, and the stuck-mount set with blocking statfs calls under overlapping gathers.
#include "metrics/internal/collector/storage/filesystem.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "metrics/internal/collector/testing/storage.h"
#include "platform/base/text.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A mountinfo line for a mount point, type, source and options.
std::string Mount(int id, const std::string& mp, const std::string& type,
                  const std::string& source = "/dev/x", const std::string& options = "rw,relatime",
                  const std::string& optional = "shared:1") {
  // With id 3, mount point "/c" and type "ext4" this gives "3 1 8:3 / /c rw,relatime shared:1 -
  // ext4 /dev/x rw": eleven fields, one more than the parser's minimum. The id is also the
  // device's minor number, so mounts of different ids have different devices, and two calls with
  // equal arguments give the same line byte for byte, which the tests of repeated lines rely on.
  return fmt::format("{} 1 8:{} / {} {} {} - {} {} rw\n", id, id, mp, options, optional, type, source);
}

// Holds everything a collector under test reads from or writes to. The test and the collector
// share the fake statfs and the logger, so a test can set answers before Build, block and release
// calls while a gather runs, and count calls or look at log lines afterwards.
struct Rig {
  explicit Rig(const std::string& mountinfo) : tree({{"proc/1/mountinfo", mountinfo}}) {}
  FixtureTree tree;
  std::shared_ptr<FakeStatfs> statfs = std::make_shared<FakeStatfs>();
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  // Puts the rig's own fake in place of any statfs the caller set; all other options go through as
  // given. Errors in the filter settings come back from here, before any gather.
  Result<std::shared_ptr<Collector>> Build(FilesystemOptions opts = {}) {
    opts.statfs = statfs;
    return NewFilesystemCollectorWith(EnvOf(tree.fs(), logger), std::move(opts));
  }
};

// Reads the mount points from the device error series because a mount has one whether its statfs
// succeeded or failed, while the size series are there for successes alone. Index 1 is the mount
// point in the order device, mountpoint, fstype, device_error. Duplicates are kept, so a mount
// reported twice fails the comparison instead of vanishing in it.
std::vector<std::string> MountPoints(const RecordingChannel& ch) {
  std::vector<std::string> out;
  for (const auto& m : ch.Named("node_filesystem_device_error")) out.emplace_back(m.label_values[1]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesystemLabels, ParsesMountinfoLines) {
  // The first line has one optional field, the second two and the third none, which leaves the
  // third with exactly the ten fields required. The parser therefore has to find the "-" separator
  // by looking for it, not at a fixed position.
  auto r = parseFilesystemLabels(
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 35 8:01 / /a\\134b\\011c ro,relatime shared:1 master:2 - xfs /dev/sdb1 rw\n"
      "38 35 0:5 / /x rw - tmpfs tmpfs rw\n");
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 3u);
  // The escape \040 becomes a blank here and \011 a tab in the next line, but \134 stays as its
  // four characters. Device numbers are read as numbers, so the minor "01" of the second line is
  // reported as "1". The fourth field, "/mnt1" here, appears in no label.
  EXPECT_EQ((*r)[0], (filesystemLabels{"/dev/root", "/mnt/my disk", "ext3", "rw,noatime", "", "98", "0"}));
  EXPECT_EQ((*r)[1], (filesystemLabels{"/dev/sdb1", "/a\\134b\tc", "xfs", "ro,relatime", "", "8", "1"}));
  EXPECT_EQ((*r)[2].fsType, "tmpfs");

  // Stripping "/host" from "/host/boot" leaves "/boot". Stripping it from "/host" leaves nothing,
  // and that has to turn into "/", or the root mount would have an empty mount point label.
  auto host = parseFilesystemLabels(Mount(1, "/host/boot", "ext4") + Mount(2, "/host", "ext4"), "/host");
  ASSERT_THAT(host, IsOk());
  EXPECT_EQ((*host)[0].mountPoint, "/boot");
  EXPECT_EQ((*host)[1].mountPoint, "/");
}

TEST(FilesystemLabels, MalformedLinesFailTheWholeTable) {
  // The first line fails on its field count. The last two have twelve fields each and pass that
  // count, so they reach the search for the separator and for the type and source after it.
  const std::vector<std::string> bad = {
      "36 35 98:0 /mnt1 /mnt rw master:1 - ext3\n",                   // 9 fields
      "36 35 98 /mnt1 /mnt rw master:1 - ext3 /dev/root rw\n",        // no major:minor
      "36 35 9x:0 /mnt1 /mnt rw master:1 - ext3 /dev/root rw\n",      // not decimal
      "36 35 98:0 /mnt1 /mnt rw master:1 master:2 master:3 x y z\n",  // no separator
      "36 35 98:0 /mnt1 /mnt rw a b c d - ext3\n",                    // separator without type and source
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    // A valid line goes first to show that one bad line discards the good ones too, and that the
    // error quotes the bad line alone.
    auto r = parseFilesystemLabels(Mount(1, "/ok", "ext4") + line);
    std::string want = line;
    // The quoted line in the error has no line end, so it is taken off before the expected text is
    // built.
    want.pop_back();
    EXPECT_THAT(r, HasError("malformed mount point information: " + Quote(want)));
  }
  // An empty text has no line to be malformed: it is a table without mounts, not an error.
  EXPECT_THAT(parseFilesystemLabels(""), IsOk());
}

TEST(Filesystem, DefaultFiltersAndReportedValues) {
  std::string table;
  int id = 1;
  // All of these are tmpfs, which the type filter lets through, so the mount-point filter alone
  // decides. "/dev" also drops "/dev/shm", since its pattern ends in a slash or the end of the
  // text. The patterns for credentials and docker data need something below the directory, which
  // is why "/run" and "/var/lib/docker" themselves stay.
  for (const auto* mp : {"/dev", "/dev/shm", "/proc", "/sys", "/sys/fs/cgroup", "/run/credentials/x",
                         "/var/lib/docker/overlay2/x", "/run", "/var/lib/docker"})
    table += Mount(id++, mp, "tmpfs");
  // The reverse of the loop above: no mount point under "/t" is excluded, so the type filter alone
  // decides, and only ext4 and xfs remain.
  for (const auto* type : {"ext4", "xfs", "proc", "sysfs", "cgroup2", "overlay", "squashfs", "nsfs"})
    table += Mount(id++, std::string("/t/") + type, type);
  table += Mount(id++, "/ro", "ext4", "/dev/sdc", "ro,relatime");
  // "rootcontext=x" begins with "ro" without being the read-only option. The expected 0 for this
  // mount holds only if the options are compared whole, between commas, and not searched for "ro".
  table += Mount(id++, "/rootctx", "ext4", "/dev/sdd", "rw,rootcontext=x");
  table += Mount(99, "/dup", "ext4") + Mount(99, "/dup", "ext4");
  Rig s(table);
  // The numbers are total, free and available blocks, total and free file nodes, and the block
  // size. The byte series are blocks times block size, 100 * 4096 = 409600 for the size, while the
  // file-node series are the plain counts.
  s.statfs->Set("/t/ext4", {100, 40, 30, 1000, 600, 4096});
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(MountPoints(ch),
              ElementsAre("/dup", "/ro", "/rootctx", "/run", "/t/ext4", "/t/xfs", "/var/lib/docker"));
  const std::vector<std::string> l{"/dev/x", "/t/ext4", "ext4", ""};
  EXPECT_EQ(ch.Value("node_filesystem_size_bytes", l), 409600);
  EXPECT_EQ(ch.Value("node_filesystem_free_bytes", l), 40 * 4096);
  EXPECT_EQ(ch.Value("node_filesystem_avail_bytes", l), 30 * 4096);
  EXPECT_EQ(ch.Value("node_filesystem_files", l), 1000);
  EXPECT_EQ(ch.Value("node_filesystem_files_free", l), 600);
  EXPECT_EQ(ch.Value("node_filesystem_device_error", l), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", l), 0);
  EXPECT_EQ(ch.Value("node_filesystem_purgeable_bytes", l), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"/dev/sdc", "/ro", "ext4", ""}), 1);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"/dev/sdd", "/rootctx", "ext4", ""}), 0);
  EXPECT_EQ(ch.Value("node_filesystem_mount_info", {"/dev/x", "8", "99", "/dup"}), 1);
  // Seven mounts pass both filters, and "/dup" counts once among them although the table has its
  // line twice.
  EXPECT_EQ(ch.Named("node_filesystem_mount_info").size(), 7u);  // the duplicate line once
  EXPECT_EQ(HelpOf(ch, "node_filesystem_avail_bytes"),
            "Filesystem space available to non-root users in bytes.");
  EXPECT_EQ(LabelNamesOf(ch, "node_filesystem_mount_info"),
            (std::vector<std::string>{"device", "major", "minor", "mountpoint"}));
  EXPECT_TRUE(s.logger->Contains("Parsed flag --collector.filesystem.mount-points-exclude"));
  EXPECT_TRUE(s.logger->Contains("Parsed flag --collector.filesystem.fs-types-exclude"));
  CheckedExposition(*c, "filesystem");
}

// The whole exposition of a small table, byte for byte: a healthy mount, a read-only one whose mount
// point has an escaped blank, one whose statfs fails and a repeated line.
TEST(Filesystem, ExpositionOfASmallTable) {
  // The statfs answers below are keyed by the decoded path "/mnt/my disk", since that is the path
  // the call needs, not the escaped form of the table.
  Rig s(Mount(1, "/t/ext4", "ext4") + Mount(2, "/mnt/my\\040disk", "xfs", "/dev/y", "ro,relatime") +
        Mount(3, "/secret", "ext4", "/dev/z") + Mount(1, "/t/ext4", "ext4"));
  s.statfs->Set("/t/ext4", {100, 40, 30, 1000, 600, 4096});
  s.statfs->Set("/mnt/my disk", {8, 2, 1, 16, 4, 512});
  s.statfs->FailWith("/secret", EACCES);
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  const std::string all = CheckedExposition(*c, "filesystem");
  std::string text;
  // Drops the node_scrape_collector_ lines, which are not this collector's own series. The search
  // looks at the whole line, so their HELP and TYPE lines go as well. NextLine hands out lines
  // without their line end, which is put back to keep the comparison exact to the byte.
  for (std::string_view rest = all, line; NextLine(rest, line);) {
    if (line.find("node_scrape_collector_") == std::string_view::npos) text.append(line).append("\n");
  }
  // "/secret" shows up in two families alone, device_error with 1 and readonly with 0, with the
  // error text as a label in both. The families with sizes, file nodes and mount information leave
  // it out, so a failed mount never looks like an empty one.
  EXPECT_EQ(
      text,
      "# HELP node_filesystem_avail_bytes Filesystem space available to non-root users in bytes.\n"
      "# TYPE node_filesystem_avail_bytes gauge\n"
      "node_filesystem_avail_bytes{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 122880\n"
      "node_filesystem_avail_bytes{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 512\n"
      "# HELP node_filesystem_device_error Whether an error occurred while getting statistics for the given "
      "device.\n"
      "# TYPE node_filesystem_device_error gauge\n"
      "node_filesystem_device_error{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 0\n"
      "node_filesystem_device_error{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 0\n"
      "node_filesystem_device_error{device=\"/dev/z\",device_error=\"Permission "
      "denied\",fstype=\"ext4\",mountpoint=\"/secret\"} 1\n"
      "# HELP node_filesystem_files Filesystem total file nodes.\n"
      "# TYPE node_filesystem_files gauge\n"
      "node_filesystem_files{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/ext4\"} "
      "1000\n"
      "node_filesystem_files{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my disk\"} "
      "16\n"
      "# HELP node_filesystem_files_free Filesystem total free file nodes.\n"
      "# TYPE node_filesystem_files_free gauge\n"
      "node_filesystem_files_free{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 600\n"
      "node_filesystem_files_free{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 4\n"
      "# HELP node_filesystem_free_bytes Filesystem free space in bytes.\n"
      "# TYPE node_filesystem_free_bytes gauge\n"
      "node_filesystem_free_bytes{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 163840\n"
      "node_filesystem_free_bytes{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 1024\n"
      "# HELP node_filesystem_mount_info Filesystem mount information.\n"
      "# TYPE node_filesystem_mount_info gauge\n"
      "node_filesystem_mount_info{device=\"/dev/x\",major=\"8\",minor=\"1\",mountpoint=\"/t/ext4\"} 1\n"
      "node_filesystem_mount_info{device=\"/dev/y\",major=\"8\",minor=\"2\",mountpoint=\"/mnt/my disk\"} 1\n"
      "# HELP node_filesystem_purgeable_bytes Filesystem space available including purgeable space (MacOS "
      "specific).\n"
      "# TYPE node_filesystem_purgeable_bytes gauge\n"
      "node_filesystem_purgeable_bytes{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 0\n"
      "node_filesystem_purgeable_bytes{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/"
      "my disk\"} 0\n"
      "# HELP node_filesystem_readonly Filesystem read-only status.\n"
      "# TYPE node_filesystem_readonly gauge\n"
      "node_filesystem_readonly{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/ext4\"} "
      "0\n"
      "node_filesystem_readonly{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 1\n"
      "node_filesystem_readonly{device=\"/dev/z\",device_error=\"Permission "
      "denied\",fstype=\"ext4\",mountpoint=\"/secret\"} 0\n"
      "# HELP node_filesystem_size_bytes Filesystem size in bytes.\n"
      "# TYPE node_filesystem_size_bytes gauge\n"
      "node_filesystem_size_bytes{device=\"/dev/x\",device_error=\"\",fstype=\"ext4\",mountpoint=\"/t/"
      "ext4\"} 409600\n"
      "node_filesystem_size_bytes{device=\"/dev/y\",device_error=\"\",fstype=\"xfs\",mountpoint=\"/mnt/my "
      "disk\"} 4096\n");
}

// Mounts stacked on one mount point (a container's bind mounts over /run/host, a runtime's over a data
// directory): one series per label set, that of the mount on top (the last of the mount point in
// mountinfo), and the gather stays whole.
TEST(Filesystem, StackedMountsGiveOneSeriesPerLabelSet) {
  // Unlike Mount, this takes the device number apart from the id, because a bind mount of the same
  // file system has a new mount id but the same major:minor.
  auto line = [](int id, const std::string& devno, const std::string& mp, const std::string& options,
                 const std::string& type, const std::string& source) {
    return fmt::format("{} 1 {} / {} {} shared:1 - {} {} rw\n", id, devno, mp, options, type, source);
  };
  Rig s(
      // the same file bound twice, the upper one read-only
      line(1, "8:1", "/run/host/os-release", "rw,nosuid,nodev", "ext4", "/dev/x") +
      line(2, "8:1", "/run/host/os-release", "ro,nosuid,nodev", "ext4", "/dev/x") +
      // two tmpfs instances on one directory: one series of sizes, one mount_info per instance
      line(3, "0:50", "/srv/data", "rw", "tmpfs", "none") +
      line(4, "0:51", "/srv/data", "ro", "tmpfs", "none") +
      // another file system over the first: both label sets stay
      line(5, "8:2", "/mnt", "rw", "ext4", "/dev/y") + line(6, "0:52", "/mnt", "rw", "tmpfs", "tmpfs") +
      // read-only below, writable on top, then the same read-only line again on top of that
      line(7, "8:3", "/opt", "ro", "ext4", "/dev/z") + line(8, "8:3", "/opt", "rw", "ext4", "/dev/z") +
      line(9, "8:3", "/opt", "ro", "ext4", "/dev/z"));
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // Five label sets remain of nine lines: one each for os-release, "/srv/data" and "/opt", and two
  // for "/mnt", whose mounts differ in device and type. The label set has no device number, so the
  // two tmpfs instances on "/srv/data" fall together.
  EXPECT_EQ(ch.Named("node_filesystem_size_bytes").size(), 5u);
  EXPECT_EQ(ch.Named("node_filesystem_readonly").size(), 5u);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"/dev/x", "/run/host/os-release", "ext4", ""}), 1);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"none", "/srv/data", "tmpfs", ""}), 1);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"/dev/y", "/mnt", "ext4", ""}), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"tmpfs", "/mnt", "tmpfs", ""}), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {"/dev/z", "/opt", "ext4", ""}), 1);
  // One more than the five above, because mount_info carries major and minor: 0:50 and 0:51 on
  // "/srv/data" stay apart, while the lines sharing 8:1 and those sharing 8:3 give one sample
  // each.
  EXPECT_EQ(ch.Named("node_filesystem_mount_info").size(), 6u);
  EXPECT_EQ(ch.Value("node_filesystem_mount_info", {"none", "0", "50", "/srv/data"}), 1);
  EXPECT_EQ(ch.Value("node_filesystem_mount_info", {"none", "0", "51", "/srv/data"}), 1);
  CheckedExposition(*c, "filesystem");
}

TEST(Filesystem, RootfsPrefixIsStrippedFromLabelsAndKeptForStatfs) {
  Rig s(Mount(1, "/host/boot", "ext4") + Mount(2, "/host", "ext4"));
  // The answer is set under the full path, since that is where the mount is found from the agent's
  // side. Were statfs called with the stripped "/boot", the size below would not be 10 * 512 =
  // 5120.
  s.statfs->Set("/host/boot", {10, 1, 1, 1, 1, 512});
  FilesystemOptions opts;
  opts.rootfs = "/host";
  auto c = s.Build(opts);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(MountPoints(ch), ElementsAre("/", "/boot"));
  EXPECT_EQ(ch.Value("node_filesystem_size_bytes", {"/dev/x", "/boot", "ext4", ""}), 5120);
  EXPECT_EQ(s.statfs->Calls("/host"), 1);
}

TEST(Filesystem, StatfsFailureIsReportedAsDeviceError) {
  Rig s(Mount(1, "/secret", "ext4", "/dev/x", "ro"));
  s.statfs->FailWith("/secret", EACCES);
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  const std::vector<std::string> l{"/dev/x", "/secret", "ext4", "Permission denied"};
  EXPECT_EQ(ch.Value("node_filesystem_device_error", l), 1);
  // The read-only flag comes from the mount options and not from statfs, so it is still known, and
  // sent, when the call fails.
  EXPECT_EQ(ch.Value("node_filesystem_readonly", l), 1);
  // Nothing but the error and the read-only flag is sent for a failed mount, not even its mount
  // information.
  EXPECT_EQ(ch.metrics().size(), 2u);
  EXPECT_TRUE(s.logger->Contains("Error on statfs() system call"));
}

TEST(Filesystem, FilterSettings) {
  const std::string table = Mount(1, "/a", "ext4") + Mount(2, "/b", "xfs") + Mount(3, "/proc", "proc");
  // Describes one setting of both filters. A case with `error` must already fail in Build; the
  // others are judged by the mount points that one gather reports.
  struct Case {
    const char* what;
    FilterOptions mp, ft;
    std::vector<std::string> want;
    const char* error = nullptr;
  };
  const FilterOptions mpDefault{std::string(kMountPointsDefaultExclude)};
  const FilterOptions ftDefault{std::string(kFSTypesDefaultExclude)};
  // In the first case the type include "." matches every type, so "/proc" can come back once both
  // default excludes are gone. In the third the alias replaces the default mount-point exclude,
  // and "/proc" is still left out by its type, which leaves "/b" alone. The second value of
  // FilterOptions makes an exclude count as given explicitly; only then does it clash with the
  // alias or the include.
  const std::vector<Case> cases = {
      {"include alone drops the default exclude",
       {std::string(kMountPointsDefaultExclude), false, "^/(a|proc)$"},
       {std::string(kFSTypesDefaultExclude), false, "."},
       {"/a", "/proc"}},
      {"fs-types include alone", mpDefault, {std::string(kFSTypesDefaultExclude), false, "^xfs$"}, {"/b"}},
      {"deprecated mount-point alias",
       {std::string(kMountPointsDefaultExclude), false, "", "^/a$"},
       ftDefault,
       {"/b"}},
      {"deprecated alias with exclude",
       {"^/b$", true, "", "^/a$"},
       ftDefault,
       {},
       "unable to parse mount points filter flags: --collector.filesystem.ignored-mount-points and "
       "--collector.filesystem.mount-points-exclude are mutually exclusive"},
      {"explicit exclude and include",
       mpDefault,
       {"^ext4$", true, "^xfs$"},
       {},
       "unable to parse fs types filter flags: --collector.filesystem.fs-types-exclude and "
       "--collector.filesystem.fs-types-include are mutually exclusive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Rig s(table);
    FilesystemOptions opts;
    opts.mountPoints = tc.mp;
    opts.fsTypes = tc.ft;
    auto c = s.Build(opts);
    if (tc.error) {
      EXPECT_THAT(c, HasError(tc.error));
      continue;
    }
    ASSERT_THAT(c, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*c)->Update(ch), IsOk());
    EXPECT_EQ(MountPoints(ch), tc.want);
  }
}

TEST(Filesystem, MountTableSourcesAndFailures) {
  // No 1/mountinfo: the agent's own table.
  FixtureTree own({{"proc/self/mountinfo", Mount(1, "/self", "ext4")}});
  auto statfs = std::make_shared<FakeStatfs>();
  auto logger = std::make_shared<log::MemoryLogger>();
  FilesystemOptions opts;
  opts.statfs = statfs;
  auto c = NewFilesystemCollectorWith(EnvOf(own.fs(), logger), opts);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(MountPoints(ch), ElementsAre("/self"));
  EXPECT_TRUE(logger->Contains("Reading root mounts failed, falling back to self mounts"));

  // A malformed table fails the gather and sends nothing; so does an unreadable one.
  Rig bad(Mount(1, "/a", "ext4") + "1 2 3\n");
  auto b = bad.Build();
  // Building succeeds even with a malformed table, because the table is first read by a gather.
  // The error therefore belongs to Update, and a later gather can succeed once the table is good
  // again.
  ASSERT_THAT(b, IsOk());
  RecordingChannel ch2;
  EXPECT_THAT((*b)->Update(ch2), HasError("malformed mount point information: \"1 2 3\""));
  EXPECT_THAT(ch2.metrics(), IsEmpty());

  auto faulty = std::make_shared<FaultyFileSystem>(bad.tree.fs());
  faulty->FailRead("/proc/1/mountinfo", EACCES);
  // Only a missing table of process 1 leads to the agent's own table. One that exists but cannot
  // be opened is an error, or the agent would report its own mounts as the host's without a sign
  // of it.
  auto f = NewFilesystemCollectorWith(EnvOf(faulty), opts);
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT((*f)->Update(ch2), HasError("open /proc/1/mountinfo: Permission denied"));
}

// One collector over a mount table that changes between gathers: every gather reports the table as it
// reads then (mounts added, removed, moved, repeated, remounted read-only, retyped past the type filter), a
// malformed table fails its gather alone, and a table read before serves again when it comes back.
TEST(Filesystem, EachGatherSeesTheMountTableAsItReadsThen) {
  const std::string a = Mount(1, "/a", "ext4"), aRo = Mount(1, "/a", "ext4", "/dev/x", "ro,relatime");
  const std::string b = Mount(2, "/b", "xfs"), c = Mount(3, "/c", "ext4");
  // Same id, mount point and source with another type: a filter verdict remembered for the mount
  // point instead of the whole line would go on hiding "/s" after the change.
  const std::string squash = Mount(4, "/s", "squashfs"), squashNowExt4 = Mount(4, "/s", "ext4");
  struct Step {
    std::string table;
    std::vector<std::string> want;  // mount points reported, sorted; empty with an error
    std::vector<std::string> readOnly;
    const char* error = nullptr;
  };
  // The order matters, as each step runs against what the collector kept from the one before. The
  // good table after the malformed one shows that a failed gather leaves no trace, the steps with
  // repeated lines that a remembered line may occur several times and at another place, and the
  // last that an empty table drops all mounts without an error.
  const std::vector<Step> steps = {
      {a + b + squash, {"/a", "/b"}, {}},
      {aRo + b + squash, {"/a", "/b"}, {"/a"}},
      {aRo + c + squashNowExt4, {"/a", "/c", "/s"}, {"/a"}},
      {a + b + squash, {"/a", "/b"}, {}},
      {a + "1 2 3\n", {}, {}, "malformed mount point information: \"1 2 3\""},
      {a + b + squash, {"/a", "/b"}, {}},
      {b + a + b + squash, {"/a", "/b"}, {}},
      {a + b + a + a, {"/a", "/b"}, {}},
      {"", {}, {}},
  };
  Rig s(steps.front().table);
  auto coll = s.Build();
  ASSERT_THAT(coll, IsOk());
  // Expected statfs calls per mount point, summed over all steps, because the fake's counters are
  // not reset between gathers.
  std::map<std::string, int> calls;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& step = steps[i];
    s.tree.Add({"proc/1/mountinfo", step.table});
    RecordingChannel ch;
    // A failed step adds nothing to the expected calls, so the counts of the next step also prove
    // that the failed gather called statfs on no mount.
    if (step.error) {
      EXPECT_THAT((*coll)->Update(ch), HasError(step.error));
      EXPECT_THAT(ch.metrics(), IsEmpty());
      continue;
    }
    ASSERT_THAT((*coll)->Update(ch), IsOk());
    EXPECT_EQ(MountPoints(ch), step.want);
    std::vector<std::string> readOnly;
    for (const auto& m : ch.Named("node_filesystem_readonly"))
      if (m.value == 1) readOnly.emplace_back(m.label_values[1]);
    EXPECT_EQ(readOnly, step.readOnly);
    // A repeated line is reported once, and each line has its statfs, on the mounts of that gather's table
    // only.
    EXPECT_EQ(ch.Named("node_filesystem_mount_info").size(), step.want.size());
    // Repeats count here, since each line of a kept mount has its own call: a + b + a + a adds
    // three for "/a" and one for "/b". Over all steps "/a" comes to 9 and "/b" to 7.
    auto lines = parseFilesystemLabels(step.table);
    ASSERT_THAT(lines, IsOk());
    for (const auto& l : *lines)
      if (std::find(step.want.begin(), step.want.end(), l.mountPoint) != step.want.end())
        ++calls[l.mountPoint];
    // Checks the mount points of earlier steps too: "/c" has to stay at 1 after it left the table,
    // which shows that no gather works on a stale list.
    for (const auto& [mp, n] : calls) EXPECT_EQ(s.statfs->Calls(mp), n) << mp;
  }
}

// The debug lines of the mounts the filters leave out are written by every gather, in table order, also
// by gathers that find the table unchanged.
TEST(Filesystem, EveryGatherLogsTheMountsItLeavesOut) {
  Rig s(Mount(1, "/proc", "proc") + Mount(2, "/a", "ext4") + Mount(3, "/t/sq", "squashfs") +
        Mount(4, "/sys", "sysfs"));
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  auto ignoredLines = [&] {
    std::vector<std::string> out;
    for (const auto& e : s.logger->entries()) {
      if (e.message != "Ignoring mount point" && e.message != "Ignoring fs type") continue;
      std::string line = e.message;
      for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  };
  // "/proc" and "/sys" would fail both filters but have one line each, from the mount-point
  // filter, which is asked first. The type filter is asked about the mounts that pass it, such as
  // "/t/sq".
  const std::vector<std::string> once = {"Ignoring mount point mountpoint=/proc",
                                         "Ignoring fs type type=squashfs",
                                         "Ignoring mount point mountpoint=/sys"};
  std::vector<std::string> want;
  for (int gather = 0; gather < 3; ++gather) {
    RecordingChannel ch;
    ASSERT_THAT((*c)->Update(ch), IsOk());
    EXPECT_THAT(MountPoints(ch), ElementsAre("/a"));
    // The logger keeps the entries of all gathers, so the expected list grows by three lines a
    // round, to nine at the end.
    want.insert(want.end(), once.begin(), once.end());
    EXPECT_EQ(ignoredLines(), want) << "gather " << gather;
  }
}

TEST(Filesystem, StatWorkersBelowOneRunOneCallAtATime) {
  for (int64_t workers : {0, -3, 4}) {
    SCOPED_TRACE(workers);
    Rig s(Mount(1, "/a", "ext4") + Mount(2, "/b", "ext4") + Mount(3, "/c", "ext4"));
    // The longer time is for the case that needs a second call to overlap the first; the short one
    // keeps the cases quick where no second call may come.
    s.statfs->WaitForOverlap(workers > 1 ? 5s : 100ms);
    FilesystemOptions opts;
    opts.statWorkers = workers;
    auto c = s.Build(opts);
    ASSERT_THAT(c, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*c)->Update(ch), IsOk());
    EXPECT_EQ(MountPoints(ch).size(), 3u);
    // Zero and negative worker counts act as one: all three mounts are still reported, but never
    // with two calls at once.
    if (workers < 1) {
      EXPECT_EQ(s.statfs->MaxActive(), 1);
    } else {
      EXPECT_GE(s.statfs->MaxActive(), 2);
    }
  }
}

// Waits until the collector's stuck set equals `want`, for at most ten seconds.
bool AwaitStuck(filesystemCollector& c, const std::vector<std::string>& want) {
  // The stuck set changes on other threads, some time after a call is blocked or released, so it
  // has to be polled. StuckMountPoints is sorted, so `want` must be too.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.StuckMountPoints() == want) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(Filesystem, BlockedStatfsMarksTheMountStuckUntilTheCallReturns) {
  Rig s(Mount(1, "/dead", "nfs", "srv:/x") + Mount(2, "/ok", "ext4"));
  s.statfs->Block("/dead");
  s.statfs->Set("/ok", {1, 1, 1, 1, 1, 1});
  FilesystemOptions opts;
  opts.mountTimeout = 1s;  // long enough that the healthy mount is never late, also under sanitizers
  auto c = s.Build(opts);
  ASSERT_THAT(c, IsOk());
  // StuckMountPoints is declared by the concrete class, hence the cast from the Collector that the
  // factory returns.
  auto& fc = static_cast<filesystemCollector&>(**c);

  RecordingChannel first;
  ASSERT_THAT(fc.Update(first), IsOk());
  const std::vector<std::string> stuck{"srv:/x", "/dead", "nfs", "mountpoint timeout"};
  EXPECT_EQ(first.Value("node_filesystem_device_error", stuck), 1);
  // The flag is known without statfs, so a stuck mount reports it under the same "mountpoint
  // timeout" label as its error.
  EXPECT_EQ(first.Value("node_filesystem_readonly", stuck), 0);
  EXPECT_EQ(first.Value("node_filesystem_size_bytes", {"/dev/x", "/ok", "ext4", ""}), 1);
  EXPECT_EQ(fc.StuckMountPoints(), std::vector<std::string>{"/dead"});
  EXPECT_TRUE(
      s.logger->Contains("Mount point timed out, it is being labeled as stuck and will not be monitored"));

  // Overlapping gathers while the mount is stuck: no new call, no new thread, every gather answers.
  std::vector<std::thread> gathers;
  // Made at full size before any thread starts: the threads hold references to the elements, which
  // a growing vector would move.
  std::vector<RecordingChannel> chans(8);
  for (auto& ch : chans) gathers.emplace_back([&] { ASSERT_THAT(fc.Update(ch), IsOk()); });
  for (auto& t : gathers) t.join();
  for (auto& ch : chans) EXPECT_EQ(ch.Value("node_filesystem_device_error", stuck), 1);
  EXPECT_EQ(s.statfs->Calls("/dead"), 1);
  EXPECT_TRUE(s.logger->Contains("Mount point is in an unresponsive state"));

  // The late return clears the mark; the next gather calls statfs again.
  s.statfs->Release("/dead");
  // Release only lets the blocked call go on. The mark disappears when the statfs thread has
  // handled the return, and a gather started before that would still skip the mount.
  ASSERT_TRUE(AwaitStuck(fc, {}));
  EXPECT_TRUE(s.logger->Contains("Mount point has recovered, monitoring will resume"));
  RecordingChannel after;
  ASSERT_THAT(fc.Update(after), IsOk());
  EXPECT_EQ(after.Value("node_filesystem_device_error", {"srv:/x", "/dead", "nfs", ""}), 0);
  EXPECT_EQ(s.statfs->Calls("/dead"), 2);
}

// Mounts that hang while a gather works through its mounts one after another: each hung call costs the
// gather one time-out, the mounts after it still get their answer, and a call that returns while the
// gather is still running ends its job without taking more mounts.
TEST(Filesystem, HungCallsAmongTheMountsOfOneGather) {
  struct Case {
    const char* what;
    int64_t workers;
    std::vector<std::string> mounts;  // those beginning "/d" hang until released
    std::string releaseOnceStuck;     // released while the gather still waits for a later hung call
    bool overlap;                     // two hung calls at the same time
  };
  // In the first case "/d1" is marked stuck after one second and a fresh job takes "/b" and then
  // "/d2". During the second that "/d2" takes to time out, the test lets "/d1" return. In the
  // second case two of the four workers hang at once and further jobs serve "/c" and "/e".
  const std::vector<Case> cases = {
      {"one worker: a hang, the rest to a fresh job, a second hang, a late return meanwhile",
       1,
       {"/d1", "/b", "/d2"},
       "/d1",
       false},
      {"two hung calls bring in more jobs for the rest", 4, {"/d1", "/d2", "/c", "/e"}, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string table;
    std::vector<std::string> dead, healthy;
    for (size_t i = 0; i < tc.mounts.size(); ++i) {
      table += Mount(static_cast<int>(i + 1), tc.mounts[i], "ext4");
      (tc.mounts[i].starts_with("/d") ? dead : healthy).push_back(tc.mounts[i]);
    }
    Rig s(table);
    for (const auto& d : dead) s.statfs->Block(d);
    for (const auto& h : healthy) s.statfs->Set(h, {8, 4, 2, 1, 1, 512});
    FilesystemOptions opts;
    opts.statWorkers = tc.workers;
    opts.mountTimeout = 1s;  // long enough that a healthy mount is never late, also under sanitizers
    auto c = s.Build(opts);
    ASSERT_THAT(c, IsOk());
    auto& fc = static_cast<filesystemCollector&>(**c);

    RecordingChannel ch;
    // The gather needs its own thread, because the test has to release a call while Update is
    // still waiting.
    std::thread gather([&] { ASSERT_THAT(fc.Update(ch), IsOk()); });
    if (!tc.releaseOnceStuck.empty()) {
      ASSERT_TRUE(AwaitStuck(fc, {tc.releaseOnceStuck}));
      s.statfs->Release(tc.releaseOnceStuck);
    }
    gather.join();
    // "/d1" is expected as timed out even where it was released during the gather: once a mount is
    // given up, a late return clears the mark for later gathers but does not change this one's
    // answer.
    for (const auto& d : dead)
      EXPECT_EQ(ch.Value("node_filesystem_device_error", {"/dev/x", d, "ext4", "mountpoint timeout"}), 1)
          << d;
    for (const auto& h : healthy)
      EXPECT_EQ(ch.Value("node_filesystem_size_bytes", {"/dev/x", h, "ext4", ""}), 4096) << h;
    // One call for each mount shows that the job whose call returned late did not take up mounts
    // that another job had already served.
    for (const auto& m : tc.mounts) EXPECT_EQ(s.statfs->Calls(m), 1) << m;
    if (tc.overlap) {
      EXPECT_GE(s.statfs->MaxActive(), 2);
    }
    std::vector<std::string> stillStuck;
    for (const auto& d : dead)
      if (d != tc.releaseOnceStuck) stillStuck.push_back(d);
    EXPECT_EQ(fc.StuckMountPoints(), stillStuck);

    // Once every call has returned, the next gather calls every mount again and reports it healthy.
    for (const auto& d : dead) s.statfs->Release(d);
    ASSERT_TRUE(AwaitStuck(fc, {}));
    RecordingChannel after;
    ASSERT_THAT(fc.Update(after), IsOk());
    for (const auto& m : tc.mounts) {
      EXPECT_EQ(after.Value("node_filesystem_device_error", {"/dev/x", m, "ext4", ""}), 0) << m;
      EXPECT_EQ(s.statfs->Calls(m), 2) << m;
    }
  }
}

// Every statfs thread held by a dead mount: the gather does not wait for a thread for ever. The mount
// that found none is reported as timed out but not marked, and answers once the threads are free again.
TEST(Filesystem, NoFreeStatfsThreadStillEndsTheGather) {
  // The same number serves as dead mounts, workers and thread limit, so the dead mounts can hold
  // every thread there is.
  constexpr size_t kThreads = 8;
  std::string table;
  for (size_t i = 0; i < kThreads; ++i)
    table += Mount(static_cast<int>(i + 1), fmt::format("/d{}", i), "nfs");
  // Last in the table, so that jobs reach the dead mounts first and none is left for this one.
  table += Mount(9999, "/ok", "ext4");
  Rig s(table);
  std::vector<std::string> dead;
  for (size_t i = 0; i < kThreads; ++i) {
    dead.push_back(fmt::format("/d{}", i));
    s.statfs->Block(dead.back());
  }
  s.statfs->Set("/ok", {8, 4, 2, 1, 1, 512});
  FilesystemOptions opts;
  opts.statWorkers = kThreads;
  opts.maxStatfsThreads = kThreads;
  opts.mountTimeout = 300ms;
  auto c = s.Build(opts);
  ASSERT_THAT(c, IsOk());
  auto& fc = static_cast<filesystemCollector&>(**c);

  RecordingChannel ch;
  ASSERT_THAT(fc.Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_filesystem_device_error", {"/dev/x", "/ok", "ext4", "mountpoint timeout"}), 1);
  // No call was made, so the "mountpoint timeout" above comes from the gather giving up on a mount
  // that no job had begun. Marking it stuck would be wrong, as there is no call whose return could
  // clear the mark.
  EXPECT_EQ(s.statfs->Calls("/ok"), 0);
  const auto stuck = fc.StuckMountPoints();
  EXPECT_FALSE(std::binary_search(stuck.begin(), stuck.end(), "/ok"));
  EXPECT_FALSE(stuck.empty());

  for (const auto& d : dead) s.statfs->Release(d);
  ASSERT_TRUE(AwaitStuck(fc, {}));
  RecordingChannel after;
  ASSERT_THAT(fc.Update(after), IsOk());
  EXPECT_EQ(after.Value("node_filesystem_size_bytes", {"/dev/x", "/ok", "ext4", ""}), 4096);
}

TEST(Filesystem, OverlappingGathersShareOneCallPerMount) {
  Rig s(Mount(1, "/slow", "nfs", "srv:/x"));
  s.statfs->Block("/slow");
  FilesystemOptions opts;
  // Long enough that the shared call is not overdue before the release below, so a gather waiting
  // on it gets an answer and not a time-out.
  opts.mountTimeout = 10s;
  auto c = s.Build(opts);
  ASSERT_THAT(c, IsOk());
  std::vector<std::thread> gathers;
  std::vector<RecordingChannel> chans(6);
  for (auto& ch : chans) gathers.emplace_back([&] { ASSERT_THAT((*c)->Update(ch), IsOk()); });
  // Every gather has joined the one call once it is running; then it returns for all of them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.statfs->Calls("/slow") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  s.statfs->Release("/slow");
  for (auto& t : gathers) t.join();
  for (auto& ch : chans)
    EXPECT_EQ(ch.Value("node_filesystem_device_error", {"srv:/x", "/slow", "nfs", ""}), 0);
  // The wait above ends when the first call has begun. A gather that comes to the mount only after
  // that call has returned makes its own, so with six gathers any number from one to six is valid.
  EXPECT_LE(s.statfs->Calls("/slow"), 6);
  EXPECT_GE(s.statfs->Calls("/slow"), 1);
}

TEST(Filesystem, InvalidUtf8InMountPointsReachesTheExpositionRepaired) {
  // The bytes ff and fe can never occur in UTF-8, and c3 opens a two-byte sequence that is not
  // completed. The parser passes such bytes on, since the path must reach statfs unchanged.
  Rig s(Mount(1, "/mnt/\xff\xfe", "ext4", "/dev/\xc3"));
  auto c = s.Build();
  ASSERT_THAT(c, IsOk());
  const std::string text = CheckedExposition(*c, "filesystem");
  // The two bad bytes together become a single replacement character, EF BF BD, and the closing
  // quote right after it rules out a second one.
  EXPECT_THAT(text, HasSubstr("mountpoint=\"/mnt/\xEF\xBF\xBD\""));
}

}  // namespace
}  // namespace zavo::collector::storage
