/*
 * Reads one statistics file per XFS device from sysfs and sends its numbers as counters labelled
 * with that device. Update finds the files, ParseXFSStats picks lines by their first word, and
 * Fill checks and stores the numbers of one line into a fixed-size array. The position of a number
 * in its line is its array index, and the metric table in Update relies on the same index, so the
 * three must change together. All files are parsed before the first sample is sent, so a bad file
 * leaves no partial xfs output.
 */
#include "metrics/internal/collector/storage/xfs.h"

#include <fmt/format.h>

namespace zavo::collector::storage {

namespace {

// 1 << 20 bytes is 1 MiB, applied to each device's file separately and not to their sum.
constexpr size_t kStatsReadLimit = 1 << 20;

// Stores the numbers that follow a line's keyword. N is deduced from the destination array, so the
// size declared in XFSStats is also the expected count: "extent_alloc 1 2 3" has three values
// against N = 4 and fails.
template <size_t N>
Status Fill(std::string_view kind, const std::vector<std::string_view>& f, std::array<uint32_t, N>& out,
            bool atLeast = false) {
  // The keyword is not counted. The field list must not be empty, or this subtraction would wrap
  // around; ParseXFSStats skips blank lines before calling.
  const size_t n = f.size() - 1;
  // With atLeast, surplus values are tolerated and ignored: a vnodes line of eight values passes
  // and its eighth is not stored, while one of six fails.
  if (atLeast ? n < N : n != N)
    return Fail(fmt::format("incorrect number of values for XFS {} stats: {}", kind, n));
  for (size_t i = 0; i < N; ++i) {
    auto v = ParseUintField(f[i + 1]);
    // The parsed number can be wider than the destination, so the range is tested before the cast;
    // 4294967296 would otherwise be stored as 0.
    if (!v || *v > UINT32_MAX) return Fail(fmt::format("invalid XFS {} value {}", kind, Quote(f[i + 1])));
    // Elements stored before a later field fails stay in the array, which does no harm because the
    // caller then gives up the whole XFSStats.
    out[i] = static_cast<uint32_t>(*v);
  }
  return kOk;
}

}  // namespace

// A kind that does not occur leaves its array at zero, so an empty text succeeds with all counters
// 0. A kind that occurs twice keeps the values of the later line. The name is left empty here,
// since the text does not carry the device; Update fills it in.
Result<XFSStats> ParseXFSStats(std::string_view text) {
  XFSStats s;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    const auto f = Fields(line);
    if (f.empty()) continue;
    // Starting from success lets a line with an unlisted keyword fall through the whole chain and
    // pass the check below it.
    Status st = kOk;
    if (f[0] == "extent_alloc")
      st = Fill("extent allocation", f, s.extentAlloc);
    else if (f[0] == "abt")
      st = Fill("allocation B-tree", f, s.abt);
    else if (f[0] == "blk_map")
      st = Fill("block mapping", f, s.blkMap);
    else if (f[0] == "bmbt")
      st = Fill("block map B-tree", f, s.bmbt);
    else if (f[0] == "dir")
      st = Fill("directory operation", f, s.dir);
    else if (f[0] == "ig")
      st = Fill("inode operation", f, s.ig);
    else if (f[0] == "rw")
      st = Fill("read/write", f, s.rw);
    else if (f[0] == "vnodes")
      st = Fill("vnode", f, s.vnodes, true);
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

// An empty list of matches sends nothing and still succeeds. The first file that cannot be read or
// parsed ends the gather for all devices.
Status xfsCollector::Update(prom::MetricChannel& ch) {
  auto files = sys_.Glob("fs/xfs/*/stats/stats");
  if (!files) return Fail(files.error().Wrap("failed to retrieve XFS stats"));
  // Results are gathered here first and sent in a second loop, which keeps a failure in a later
  // file from following samples of an earlier one.
  std::vector<XFSStats> all;
  for (const auto& path : **files) {
    auto text = sys_.fs().ReadFile(path, kStatsReadLimit);
    if (!text) return Fail(text.error().Wrap("failed to retrieve XFS stats"));
    auto s = ParseXFSStats(*text);
    // The path is added to parse errors because the parser sees only text, and its messages name
    // the kind of line but not the device.
    if (!s) return Fail(s.error().Wrap(fmt::format("failed to retrieve XFS stats: {}", path)));
    // .../fs/xfs/<device>/stats/stats
    const auto parts = Split(path, '/');
    // The third element from the end is the device: a path ending in "xfs/sdb1/stats/stats" gives
    // "sdb1". The fixed parts of the glob pattern ensure that at least three elements exist.
    s->name = std::string(parts[parts.size() - 3]);
    all.push_back(std::move(*s));
  }
  // A row of the table below. It points at the number instead of copying it, so a row is valid
  // only while the XFSStats it refers to is alive and unmoved.
  struct Metric {
    const char* name;
    const char* help;
    const uint32_t* value;
  };
  for (const auto& s : all) {
    // Built anew for each file system because the pointers refer to the current element. The index
    // selects the position in the line: "rw 5 9" gives read_calls_total 5 and write_calls_total 9.
    // A new row needs an index within the array's declared size.
    const Metric metrics[] = {
        {"extent_allocation_extents_allocated_total", "Number of extents allocated for a filesystem.",
         &s.extentAlloc[0]},
        {"extent_allocation_blocks_allocated_total", "Number of blocks allocated for a filesystem.",
         &s.extentAlloc[1]},
        {"extent_allocation_extents_freed_total", "Number of extents freed for a filesystem.",
         &s.extentAlloc[2]},
        {"extent_allocation_blocks_freed_total", "Number of blocks freed for a filesystem.",
         &s.extentAlloc[3]},
        {"allocation_btree_lookups_total", "Number of allocation B-tree lookups for a filesystem.",
         &s.abt[0]},
        {"allocation_btree_compares_total", "Number of allocation B-tree compares for a filesystem.",
         &s.abt[1]},
        {"allocation_btree_records_inserted_total",
         "Number of allocation B-tree records inserted for a filesystem.", &s.abt[2]},
        {"allocation_btree_records_deleted_total",
         "Number of allocation B-tree records deleted for a filesystem.", &s.abt[3]},
        {"block_mapping_reads_total", "Number of block map for read operations for a filesystem.",
         &s.blkMap[0]},
        {"block_mapping_writes_total", "Number of block map for write operations for a filesystem.",
         &s.blkMap[1]},
        {"block_mapping_unmaps_total", "Number of block unmaps (deletes) for a filesystem.", &s.blkMap[2]},
        {"block_mapping_extent_list_insertions_total", "Number of extent list insertions for a filesystem.",
         &s.blkMap[3]},
        {"block_mapping_extent_list_deletions_total", "Number of extent list deletions for a filesystem.",
         &s.blkMap[4]},
        {"block_mapping_extent_list_lookups_total", "Number of extent list lookups for a filesystem.",
         &s.blkMap[5]},
        {"block_mapping_extent_list_compares_total", "Number of extent list compares for a filesystem.",
         &s.blkMap[6]},
        {"block_map_btree_lookups_total", "Number of block map B-tree lookups for a filesystem.", &s.bmbt[0]},
        {"block_map_btree_compares_total", "Number of block map B-tree compares for a filesystem.",
         &s.bmbt[1]},
        {"block_map_btree_records_inserted_total",
         "Number of block map B-tree records inserted for a filesystem.", &s.bmbt[2]},
        {"block_map_btree_records_deleted_total",
         "Number of block map B-tree records deleted for a filesystem.", &s.bmbt[3]},
        {"directory_operation_lookup_total",
         "Number of file name directory lookups which miss the operating systems directory name lookup "
         "cache.",
         &s.dir[0]},
        {"directory_operation_create_total",
         "Number of times a new directory entry was created for a filesystem.", &s.dir[1]},
        {"directory_operation_remove_total",
         "Number of times an existing directory entry was created for a filesystem.", &s.dir[2]},
        {"directory_operation_getdents_total",
         "Number of times the directory getdents operation was performed for a filesystem.", &s.dir[3]},
        {"inode_operation_attempts_total",
         "Number of times the OS looked for an XFS inode in the inode cache.", &s.ig[0]},
        {"inode_operation_found_total",
         "Number of times the OS looked for and found an XFS inode in the inode cache.", &s.ig[1]},
        {"inode_operation_recycled_total",
         "Number of times the OS found an XFS inode in the cache, but could not use it as it was being "
         "recycled.",
         &s.ig[2]},
        {"inode_operation_missed_total",
         "Number of times the OS looked for an XFS inode in the cache, but did not find it.", &s.ig[3]},
        {"inode_operation_duplicates_total",
         "Number of times the OS tried to add a missing XFS inode to the inode cache, but found it had "
         "already been "
         "added by another process.",
         &s.ig[4]},
        {"inode_operation_reclaims_total",
         "Number of times the OS reclaimed an XFS inode from the inode cache to free memory for another "
         "purpose.",
         &s.ig[5]},
        {"inode_operation_attribute_changes_total",
         "Number of times the OS explicitly changed the attributes of an XFS inode.", &s.ig[6]},
        {"read_calls_total", "Number of read(2) system calls made to files in a filesystem.", &s.rw[0]},
        {"write_calls_total", "Number of write(2) system calls made to files in a filesystem.", &s.rw[1]},
        {"vnode_active_total", "Number of vnodes not on free lists for a filesystem.", &s.vnodes[0]},
        {"vnode_allocate_total", "Number of times vn_alloc called for a filesystem.", &s.vnodes[1]},
        {"vnode_get_total", "Number of times vn_get called for a filesystem.", &s.vnodes[2]},
        {"vnode_hold_total", "Number of times vn_hold called for a filesystem.", &s.vnodes[3]},
        {"vnode_release_total", "Number of times vn_rele called for a filesystem.", &s.vnodes[4]},
        {"vnode_reclaim_total", "Number of times vn_reclaim called for a filesystem.", &s.vnodes[5]},
        {"vnode_remove_total", "Number of times vn_remove called for a filesystem.", &s.vnodes[6]},
    };
    // The metric names are the same for all file systems, so the device label is what keeps their
    // series apart. A 32-bit count fits a double exactly.
    for (const auto& m : metrics) Send(ch, Counter("xfs", m.name, m.help, {"device"}), *m.value, {s.name});
  }
  return kOk;
}

// Fails when sysfs cannot be opened, but does not look for XFS files; those are searched for anew
// in each Update, so file systems mounted later appear without a restart.
Result<std::shared_ptr<Collector>> NewXFSCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<xfsCollector>(std::move(*sys), env.logger);
}

namespace {
// The comma expression runs the registration during static initialization and then yields true;
// the constant exists only to give that call a place to run.
const bool kXfsRegistered = (registerCollector("xfs", true, NewXFSCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
