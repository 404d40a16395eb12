/*
 * Publishes per-mount NFS client statistics of the process itself, read from its mountstats and
 * mountinfo tables under procfs. ParseMountStats turns the first table into a list of mounts, with
 * NFS details where present, using Numbers and ParseTransport for the numeric lines. Update then
 * pairs that list by position with the mountinfo entries to find the server address, and sends the
 * values through descriptors built once by MountStatsDescs. The value arrays in Update and the
 * descriptor arrays are matched by index, so their orders must change together. The process ID is
 * resolved when the collector is created and reused on each gather.
 */
#include "metrics/internal/collector/storage/mountstats.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "metrics/internal/collector/storage/filesystem.h"

namespace zavo::collector::storage {

namespace {

// 64 MiB, applied separately to mountstats and mountinfo.
constexpr size_t kReadLimit = 64 << 20;
constexpr std::string_view kFileParse = "Error Parsing File";
// A double holds integers exactly up to this value. Reducing a counter modulo 2^53 before
// conversion keeps it exact at the price of wrapping: 2^53 + 5 becomes 5.
constexpr uint64_t k2p53 = uint64_t{1} << 53;

// Converts the fields from index "from" to the end, so the result has f.size() - from entries. One
// bad field fails the line, which lets callers check a count and then index without further tests.
Result<std::vector<uint64_t>> Numbers(const std::vector<std::string_view>& f, size_t from,
                                      std::string_view line) {
  std::vector<uint64_t> out;
  for (size_t i = from; i < f.size(); ++i) {
    auto v = ParseUintField(f[i]);
    if (!v)
      return Fail(v.error().Wrap(fmt::format("{}: malformed mountstats line {}", kFileParse, Quote(line))));
    out.push_back(*v);
  }
  return out;
}

// Returns a bare Error rather than a Result, so that functions with different result types can
// wrap it in std::unexpected.
Error Malformed(std::string_view what, std::string_view line) {
  return Error(fmt::format("{}: invalid NFS {} line {}", kFileParse, what, Quote(line)));
}

// "xprt: <proto> <numbers...>" in the layouts of statistics versions 1.0 and 1.1.
Result<NFSTransportStats> ParseTransport(const std::vector<std::string_view>& f, std::string_view statVersion,
                                         std::string_view line) {
  // The label, the protocol and at least one number must be there before f[1] is read; the exact
  // count depends on the protocol and is checked below.
  if (f.size() < 3) return std::unexpected(Malformed("transport", line));
  NFSTransportStats t;
  t.protocol = std::string(f[1]);
  auto n = Numbers(f, 2, line);
  if (!n) return std::unexpected(n.error());
  const auto& v = *n;
  // Any version text other than "1.0" selects the longer 1.1 layout.
  const bool v11 = statVersion != "1.0";
  if (t.protocol == "tcp" || t.protocol == "rdma") {
    // port bind connect connect_time idle sends recvs bad_xids req_u bklog_u [max_slots sending_u pending_u]
    const size_t want = t.protocol == "tcp" ? (v11 ? 13 : 10) : 10;
    // TCP needs an exact count, 10 numbers for version 1.0 and 13 for 1.1. RDMA needs at least 10
    // in either version, and whatever follows the tenth is ignored.
    if (t.protocol == "tcp" ? v.size() != want : v.size() < want)
      return std::unexpected(Malformed("transport", line));
    t.port = v[0], t.bind = v[1], t.connect = v[2], t.connectIdleTime = v[3], t.idleTimeSeconds = v[4];
    t.sends = v[5], t.receives = v[6], t.badTransactionIDs = v[7], t.cumulativeActiveRequests = v[8];
    t.cumulativeBacklog = v[9];
    // The three slot and queue numbers exist only in the 1.1 TCP layout; reading them for a
    // 10-number line would run past the vector.
    if (t.protocol == "tcp" && v11)
      t.maximumRPCSlotsUsed = v[10], t.cumulativeSendingQueue = v[11], t.cumulativePendingQueue = v[12];
  } else if (t.protocol == "udp") {
    // port bind sends recvs bad_xids req_u bklog_u [max_slots sending_u pending_u]
    if (v.size() != (v11 ? 10u : 7u)) return std::unexpected(Malformed("transport", line));
    // UDP has no connect count, connect time or idle time, so sends move up to index 2 and those
    // three fields are not set.
    t.port = v[0], t.bind = v[1], t.sends = v[2], t.receives = v[3], t.badTransactionIDs = v[4];
    t.cumulativeActiveRequests = v[5], t.cumulativeBacklog = v[6];
    if (v11) t.maximumRPCSlotsUsed = v[7], t.cumulativeSendingQueue = v[8], t.cumulativePendingQueue = v[9];
  } else {
    // An unknown protocol has no known layout, and the error makes ParseMountStats fail the whole
    // text.
    return std::unexpected(Malformed("transport", line));
  }
  return t;
}

}  // namespace

// The outer loop looks for device lines, and the inner loop consumes the statistics block of an
// NFS mount by moving the same index forward. The first malformed line ends the parse with an
// error, so callers get either the full list or nothing.
Result<std::vector<Mount>> ParseMountStats(std::string_view text) {
  std::vector<Mount> out;
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text, line;
    while (NextLine(rest, line)) lines.push_back(line);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.empty() || f[0] != "device") continue;
    // The expected form is "device D mounted on P with fstype T", eight fields, with a ninth when
    // statistics follow. The size test comes first because f[2] to f[6] are read right after it.
    if (f.size() < 8 || f[2] != "mounted" || f[3] != "on" || f[5] != "with" || f[6] != "fstype")
      return Fail(fmt::format("{}: Invalid device {}", kFileParse, Quote(lines[i])));
    Mount m{std::string(f[1]), std::string(f[4]), std::string(f[7]), std::nullopt};
    // A ninth field announces a statistics block, whose layout is known here only for nfs and
    // nfs4. Another type with such a field fails the parse instead of being misread.
    if (f.size() >= 9) {
      if (m.type != "nfs" && m.type != "nfs4")
        return Fail(fmt::format("{}: Cannot parse MountStats for {}", kFileParse, Quote(m.type)));
      std::string_view version = f[8];
      // "statvers=1.1" becomes "1.1", the form ParseTransport compares with.
      if (version.starts_with("statvers=")) version.remove_prefix(9);
      MountStatsNFS s;
      bool perOp = false;
      // Stepping over the device line here starts the loop on the first line of the block. A blank
      // line ends it, and the outer loop's own increment then moves past that blank.
      for (++i; i < lines.size(); ++i) {
        const auto g = Fields(lines[i]);
        if (g.empty()) break;
        if (g[0] == "device") {  // a block without its closing blank line
          // Stepping back lets the outer loop's increment land on this device line again; without
          // it the mount would be lost.
          --i;
          break;
        }
        // Once the per-operation heading has been seen, each line up to the end of the block must
        // be an operation, so this test comes before the label matching.
        if (perOp) {
          // A name ending in a colon plus eight numbers is the minimum, which covers v[0] to v[7]
          // below.
          if (g.size() < 9 || !g[0].ends_with(':')) return std::unexpected(Malformed("operation", lines[i]));
          auto n = Numbers(g, 1, lines[i]);
          if (!n) return std::unexpected(n.error());
          NFSOperationStats op;
          // Drops the colon, so "READ:" is stored as "READ".
          op.operation = std::string(g[0].substr(0, g[0].size() - 1));
          const auto& v = *n;
          op.requests = v[0], op.transmissions = v[1], op.majorTimeouts = v[2], op.bytesSent = v[3];
          op.bytesReceived = v[4], op.cumulativeQueueMilliseconds = v[5];
          op.cumulativeTotalResponseMilliseconds = v[6], op.cumulativeTotalRequestMilliseconds = v[7];
          // The ninth number is optional, and further ones are ignored.
          if (v.size() > 8) op.errors = v[8];
          s.operations.push_back(std::move(op));
          continue;
        }
        // Before the operations start, lines are recognised by their first word. Lines with other
        // labels, such as mount options, match no branch and are passed over.
        if (g[0] == "age:") {
          if (g.size() != 2) return std::unexpected(Malformed("age", lines[i]));
          auto n = Numbers(g, 1, lines[i]);
          if (!n) return std::unexpected(n.error());
          s.ageSeconds = (*n)[0];
        } else if (g[0] == "bytes:") {
          // The label and eight counters. The exact count bounds the copy into the fixed array
          // below.
          if (g.size() != 9) return std::unexpected(Malformed("bytes", lines[i]));
          auto n = Numbers(g, 1, lines[i]);
          if (!n) return std::unexpected(n.error());
          std::copy(n->begin(), n->end(), s.bytes.begin());
        } else if (g[0] == "events:") {
          // The label and 27 counters, again checked exactly before the copy.
          if (g.size() != 28) return std::unexpected(Malformed("events", lines[i]));
          auto n = Numbers(g, 1, lines[i]);
          if (!n) return std::unexpected(n.error());
          std::copy(n->begin(), n->end(), s.events.begin());
        } else if (g[0] == "xprt:") {
          auto t = ParseTransport(g, version, lines[i]);
          if (!t) return std::unexpected(t.error());
          // A mount can list several transports, which are kept in the order of the file.
          s.transports.push_back(std::move(*t));
        } else if (g[0] == "per-op") {
          perOp = true;
        }
      }
      // Set even when the block held no recognised lines. Such a mount has no transports, and
      // Update then sends nothing for it.
      m.nfs = std::move(s);
    }
    // Mounts without NFS statistics are kept as well, because Update uses the position in this
    // list to find the matching mountinfo entry.
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Descriptors in sending order: the index in each array is the one Update uses for its values. The
// events array has 26 entries, one fewer than the 27 counters parsed, because one event is not
// published.
struct Descs {
  typedDesc age;
  std::array<typedDesc, 8> bytes;
  std::array<typedDesc, 10> transport;
  std::array<typedDesc, 8> ops;
  std::array<typedDesc, 26> events;
};

// The function-local static is built on first use, with thread-safe initialization, and shared by
// later gathers.
const Descs& MountStatsDescs() {
  static const Descs d = [] {
    const std::vector<std::string> base{"export", "protocol", "mountaddr"};
    const std::vector<std::string> op{"export", "protocol", "mountaddr", "operation"};
    // With no label list given, the three mount labels apply; the operation metrics pass the list
    // with a fourth label, "operation".
    auto c = [&](std::string_view name, const char* help, const std::vector<std::string>& l = {}) {
      return Counter("mountstats", name, help,
                     l.empty() ? std::vector<std::string>{"export", "protocol", "mountaddr"} : l);
    };
    // The transport, operation and event entries follow the order of the values in Update, not
    // that of the raw fields. Inserting or moving an entry here without the same change there
    // would publish values under the wrong name.
    Descs x{
        c("nfs_age_seconds_total", "The age of the NFS mount in seconds."),
        {{c("nfs_read_bytes_total", "Number of bytes read using the read() syscall."),
          c("nfs_write_bytes_total", "Number of bytes written using the write() syscall."),
          c("nfs_direct_read_bytes_total", "Number of bytes read using the read() syscall in O_DIRECT mode."),
          c("nfs_direct_write_bytes_total",
            "Number of bytes written using the write() syscall in O_DIRECT mode."),
          c("nfs_total_read_bytes_total", "Number of bytes read from the NFS server, in total."),
          c("nfs_total_write_bytes_total", "Number of bytes written to the NFS server, in total."),
          c("nfs_read_pages_total", "Number of pages read directly via mmap()'d files."),
          c("nfs_write_pages_total", "Number of pages written directly via mmap()'d files.")}},
        {{c("nfs_transport_bind_total",
            "Number of times the client has had to establish a connection from scratch to the NFS server."),
          c("nfs_transport_connect_total",
            "Number of times the client has made a TCP connection to the NFS server."),
          Gauge("mountstats", "nfs_transport_idle_time_seconds",
                "Duration since the NFS mount last saw any RPC traffic, in seconds.", base),
          c("nfs_transport_sends_total", "Number of RPC requests for this mount sent to the NFS server."),
          c("nfs_transport_receives_total",
            "Number of RPC responses for this mount received from the NFS server."),
          c("nfs_transport_bad_transaction_ids_total",
            "Number of times the NFS server sent a response with a transaction ID unknown to this client."),
          c("nfs_transport_backlog_queue_total", "Total number of items added to the RPC backlog queue."),
          Gauge("mountstats", "nfs_transport_maximum_rpc_slots",
                "Maximum number of simultaneously active RPC requests ever used.", base),
          c("nfs_transport_sending_queue_total",
            "Total number of items added to the RPC transmission sending queue."),
          c("nfs_transport_pending_queue_total",
            "Total number of items added to the RPC transmission pending queue.")}},
        {{c("nfs_operations_requests_total", "Number of requests performed for a given operation.", op),
          c("nfs_operations_transmissions_total",
            "Number of times an actual RPC request has been transmitted for a given operation.", op),
          c("nfs_operations_major_timeouts_total",
            "Number of times a request has had a major timeout for a given operation.", op),
          c("nfs_operations_sent_bytes_total",
            "Number of bytes sent for a given operation, including RPC headers and payload.", op),
          c("nfs_operations_received_bytes_total",
            "Number of bytes received for a given operation, including RPC headers and payload.", op),
          c("nfs_operations_queue_time_seconds_total",
            "Duration all requests spent queued for transmission for a given operation before they were "
            "sent, in "
            "seconds.",
            op),
          c("nfs_operations_response_time_seconds_total",
            "Duration all requests took to get a reply back after a request for a given operation was "
            "transmitted, "
            "in seconds.",
            op),
          c("nfs_operations_request_time_seconds_total",
            "Duration all requests took from when a request was enqueued to when it was completely handled "
            "for a "
            "given operation, in seconds.",
            op)}},
        {{c("nfs_event_inode_revalidate_total",
            "Number of times cached inode attributes are re-validated from the server."),
          c("nfs_event_dnode_revalidate_total",
            "Number of times cached dentry nodes are re-validated from the server."),
          c("nfs_event_data_invalidate_total", "Number of times an inode cache is cleared."),
          c("nfs_event_attribute_invalidate_total",
            "Number of times cached inode attributes are invalidated."),
          c("nfs_event_vfs_open_total", "Number of times files or directories have been opened."),
          c("nfs_event_vfs_lookup_total", "Number of times a directory lookup has occurred."),
          c("nfs_event_vfs_access_total", "Number of times permissions have been checked."),
          c("nfs_event_vfs_update_page_total", "Number of updates (and potential writes) to pages."),
          c("nfs_event_vfs_read_page_total", "Number of pages read directly via mmap()'d files."),
          c("nfs_event_vfs_read_pages_total", "Number of times a group of pages have been read."),
          c("nfs_event_vfs_write_page_total", "Number of pages written directly via mmap()'d files."),
          c("nfs_event_vfs_write_pages_total", "Number of times a group of pages have been written."),
          c("nfs_event_vfs_getdents_total",
            "Number of times directory entries have been read with getdents()."),
          c("nfs_event_vfs_setattr_total", "Number of times file attributes have been set."),
          c("nfs_event_vfs_flush_total",
            "Number of pending writes that have been forcefully flushed to the server."),
          c("nfs_event_vfs_fsync_total", "Number of times fsync() has been called on directories and files."),
          c("nfs_event_vfs_lock_total", "Number of times locking has been attempted on a file."),
          c("nfs_event_vfs_file_release_total", "Number of times files have been closed and released."),
          c("nfs_event_truncation_total", "Number of times files have been truncated."),
          c("nfs_event_write_extension_total",
            "Number of times a file has been grown due to writes beyond its existing end."),
          c("nfs_event_silly_rename_total",
            "Number of times a file was removed while still open by another process."),
          c("nfs_event_short_read_total",
            "Number of times the NFS server gave less data than expected while reading."),
          c("nfs_event_short_write_total",
            "Number of times the NFS server wrote less data than expected while writing."),
          c("nfs_event_jukebox_delay_total",
            "Number of times the NFS server indicated EJUKEBOX; retrieving data from offline storage."),
          c("nfs_event_pnfs_read_total", "Number of NFS v4.1+ pNFS reads."),
          c("nfs_event_pnfs_write_total", "Number of NFS v4.1+ pNFS writes.")}},
    };
    return x;
  }();
  return d;
}

// The "addr" super option, or empty.
std::string AddrOf(std::string_view superOptions) {
  for (auto opt : Split(superOptions, ',')) {
    // Testing the start of each option keeps "clientaddr=" and "mountaddr=" from matching. For
    // "rw,clientaddr=A,addr=B" the result is "B".
    if (opt.starts_with("addr=")) return std::string(opt.substr(5));
  }
  return "";
}

}  // namespace

// Both tables are read and parsed before the first Send, so a failure in either one returns an
// error without partial metrics.
Status mountStatsCollector::Update(prom::MetricChannel& ch) {
  auto statsText = proc_.ReadFile(pid_ + "/mountstats", kReadLimit);
  if (!statsText) return Fail(statsText.error().Wrap("failed to parse mountstats"));
  auto mounts = ParseMountStats(*statsText);
  if (!mounts) return Fail(mounts.error().Wrap("failed to parse mountstats"));
  auto infoText = proc_.ReadFile(pid_ + "/mountinfo", kReadLimit);
  if (!infoText) return Fail(infoText.error().Wrap("failed to parse mountinfo"));
  auto infos = parseMountinfo(*infoText);
  if (!infos) return Fail(infos.error().Wrap("failed to parse mountinfo"));

  const Descs& d = MountStatsDescs();
  auto f = [](uint64_t v) { return static_cast<double>(v); };
  // Export, protocol and address form the label set of a series. The set lives for one gather, so
  // duplicates are judged within that gather only.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const auto& m = (*mounts)[i];
    if (!m.nfs) continue;
    // The pairing is by index and relies on both tables listing the same mounts in the same order.
    // A list shorter than the mounts gives an empty address instead of a read past its end.
    const std::string addr = i < infos->size() ? AddrOf((*infos)[i].superOptions) : "";
    for (const auto& t : m.nfs->transports) {
      // The same export mounted at two places gives equal labels, and Prometheus does not accept
      // two samples of one series in a gather. The first is kept, and the break leaves the
      // remaining transports of this mount unsent too.
      if (!seen.emplace(m.device, t.protocol, addr).second) {
        Debug(*logger_, "Skipping duplicate device entry",
              {{"device", fmt::format("{{{} {} {}}}", m.device, t.protocol, addr)}});
        break;
      }
      // The order must match the descriptor labels: export, protocol, mountaddr.
      const std::vector<std::string> labels{m.device, t.protocol, addr};
      const auto& s = *m.nfs;
      // Age, bytes, operations and events belong to the mount, yet they are sent inside the
      // transport loop because their labels include the protocol. A mount with two different
      // protocols repeats them once under each.
      Send(ch, d.age, f(s.ageSeconds), labels);
      for (size_t k = 0; k < s.bytes.size(); ++k) Send(ch, d.bytes[k], f(s.bytes[k]), labels);
      // Ordered as the transport descriptors. The port, the connect time and the active request
      // total are parsed but have no entry here. Only the idle time is wrapped at 2^53.
      const std::array<double, 10> tv = {f(t.bind),
                                         f(t.connect),
                                         f(t.idleTimeSeconds % k2p53),
                                         f(t.sends),
                                         f(t.receives),
                                         f(t.badTransactionIDs),
                                         f(t.cumulativeBacklog),
                                         f(t.maximumRPCSlotsUsed),
                                         f(t.cumulativeSendingQueue),
                                         f(t.cumulativePendingQueue)};
      for (size_t k = 0; k < tv.size(); ++k) Send(ch, d.transport[k], tv[k], labels);
      for (const auto& op : s.operations) {
        std::vector<std::string> ol = labels;
        ol.push_back(op.operation);
        // Ordered as the operation descriptors. The last three are milliseconds, wrapped first and
        // then divided, so 1500 is sent as 1.5 seconds.
        const std::array<double, 8> ov = {f(op.requests),
                                          f(op.transmissions),
                                          f(op.majorTimeouts),
                                          f(op.bytesSent),
                                          f(op.bytesReceived),
                                          f(op.cumulativeQueueMilliseconds % k2p53) / 1000,
                                          f(op.cumulativeTotalResponseMilliseconds % k2p53) / 1000,
                                          f(op.cumulativeTotalRequestMilliseconds % k2p53) / 1000};
        for (size_t k = 0; k < ov.size(); ++k) Send(ch, d.ops[k], ov[k], ol);
      }
      // Every event but congestion wait (the 19th).
      for (size_t k = 0, e = 0; e < s.events.size(); ++e) {
        // Skipping moves e but not k, so the counters after the gap shift down by one: event index
        // 19 uses descriptor 18 and the last, 26, uses descriptor 25.
        if (e == 18) continue;
        Send(ch, d.events[k++], f(s.events[e]), labels);
      }
    }
  }
  return kOk;
}

// Opens procfs and resolves the process ID once, so a failure of either shows up as a creation
// error and not on a later gather.
Result<std::shared_ptr<Collector>> NewMountStatsCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  auto self = proc->fs().ReadLink(proc->Path("self"));
  if (!self) return Fail(self.error().Wrap("failed to open /proc/self"));
  const std::string_view target = *self;
  // Takes the part after the last slash. When the target is a bare number, rfind returns npos, and
  // adding 1 wraps to 0, which keeps the whole string.
  const std::string_view pid = target.substr(target.rfind('/') + 1);
  // The ID becomes part of the paths Update reads, so anything but an unsigned number is refused
  // here.
  if (!ParseUintField(pid))
    return Fail(Error("invalid process ID " + Quote(target)).Wrap("failed to open /proc/self"));
  // The ID is copied into a string because pid is only a view into the link target, which ends
  // with this function.
  return std::make_shared<mountStatsCollector>(std::move(*proc), std::string(pid), env.logger);
}

namespace {
// Registration happens as a side effect of initializing this constant, through the comma
// expression.
const bool kMountStatsRegistered = (registerCollector("mountstats", false, NewMountStatsCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
