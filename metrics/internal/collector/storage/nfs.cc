/*
 * Reads the kernel's NFS client counters and publishes them in two stages: the whole text is first
 * parsed into one NfsClientStats value, and series are sent only after that has succeeded. A
 * malformed line therefore gives an error and no partial output. The parser picks a branch by the
 * first word of a line and checks how many numbers follow before it indexes them. Procedure
 * counters carry no names in the text, so position alone ties a number to its entry in the name
 * tables. The collector's factory is registered during static initialisation.
 */
#include "metrics/internal/collector/storage/nfs.h"

#include <fmt/format.h>

namespace zavo::collector::storage {

namespace {
constexpr size_t kNfsReadLimit = 1 << 20;
}  // namespace

// Entry i becomes the method label of v4[i], so inserting or reordering a name relabels the
// counters after it unless the parser changes too. LayoutGet is entry 44 and GetDeviceInfo entry
// 45, the reverse of the file's order, which the parser makes up for. A longer table also needs
// the 59 in the parser's clamp and in NfsClientStats raised.
const std::array<std::string_view, 59> kNfsClientV4Names = {"Null",
                                                            "Read",
                                                            "Write",
                                                            "Commit",
                                                            "Open",
                                                            "OpenConfirm",
                                                            "OpenNoattr",
                                                            "OpenDowngrade",
                                                            "Close",
                                                            "Setattr",
                                                            "FsInfo",
                                                            "Renew",
                                                            "SetClientID",
                                                            "SetClientIDConfirm",
                                                            "Lock",
                                                            "Lockt",
                                                            "Locku",
                                                            "Access",
                                                            "Getattr",
                                                            "Lookup",
                                                            "LookupRoot",
                                                            "Remove",
                                                            "Rename",
                                                            "Link",
                                                            "Symlink",
                                                            "Create",
                                                            "Pathconf",
                                                            "StatFs",
                                                            "ReadLink",
                                                            "ReadDir",
                                                            "ServerCaps",
                                                            "DelegReturn",
                                                            "GetACL",
                                                            "SetACL",
                                                            "FsLocations",
                                                            "ReleaseLockowner",
                                                            "Secinfo",
                                                            "FsidPresent",
                                                            "ExchangeID",
                                                            "CreateSession",
                                                            "DestroySession",
                                                            "Sequence",
                                                            "GetLeaseTime",
                                                            "ReclaimComplete",
                                                            "LayoutGet",
                                                            "GetDeviceInfo",
                                                            "LayoutCommit",
                                                            "LayoutReturn",
                                                            "SecinfoNoName",
                                                            "TestStateID",
                                                            "FreeStateID",
                                                            "GetDeviceList",
                                                            "BindConnToSession",
                                                            "DestroyClientID",
                                                            "Seek",
                                                            "Allocate",
                                                            "DeAllocate",
                                                            "LayoutStats",
                                                            "Clone"};

// Starts at field 1 because field 0 is the line's name; a list with no further fields gives an
// empty vector, not an error. The first field that does not parse ends the call and the numbers
// read so far are dropped.
Result<std::vector<uint64_t>> ParseNfsNumbers(const std::vector<std::string_view>& fields,
                                              std::string_view what) {
  std::vector<uint64_t> out;
  out.reserve(fields.size());
  for (size_t i = 1; i < fields.size(); ++i) {
    auto v = ParseUintField(fields[i]);
    if (!v) return Fail(v.error().Wrap(fmt::format("error parsing {} metric line", what)));
    out.push_back(*v);
  }
  return out;
}

// Built from the parsed values, so the line's name and original spacing do not appear in the
// message; an empty list gives "[]".
std::string QuoteNumbers(const std::vector<uint64_t>& values) {
  return Quote(fmt::format("[{}]", fmt::join(values, " ")));
}

// Every counter starts at zero and a line only overwrites its own group, so an absent line reads
// as zeros and empty text succeeds with all zeros. Lines may come in any order, and a repeated
// line replaces the earlier one.
Result<NfsClientStats> ParseNfsClientStats(std::string_view text) {
  NfsClientStats s;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    const auto f = Fields(line);
    // Rejects a bare name such as "rpc" and guarantees that f[0] exists for the next step.
    if (f.size() < 2) return Fail(fmt::format("invalid NFS metric line {}", Quote(line)));
    const auto name = f[0];
    // Runs before the numbers are parsed, so "proc4ops 1 2" is reported as an unknown line. It
    // also lets the final else below stand for proc4 without testing the name again.
    if (name != "net" && name != "rpc" && name != "proc2" && name != "proc3" && name != "proc4")
      return Fail(fmt::format("unknown NFS metric line {}", Quote(name)));
    auto v = ParseNfsNumbers(f, "NFS");
    if (!v) return std::unexpected(v.error());
    // Used for a wrong count of numbers, where the wrap says "errors parsing"; a number that does
    // not parse gets "error parsing" from ParseNfsNumbers. The tests match both wordings.
    auto invalid = [&](std::string_view kind) {
      return Fail(Error(fmt::format("invalid {} line {}", kind, QuoteNumbers(*v)))
                      .Wrap("errors parsing NFS metric line"));
    };
    // "<count> <counters...>" with exactly count counters, at least `min`.
    auto counted = [&](size_t min) { return !v->empty() && (*v)[0] >= min && (*v)[0] == v->size() - 1; };
    if (name == "net") {
      // An exact count, which keeps the four index reads below in range; a line with a fifth
      // number is refused too.
      if (v->size() != 4) return invalid("Network");
      s.netCount = (*v)[0], s.udpCount = (*v)[1], s.tcpCount = (*v)[2], s.tcpConnect = (*v)[3];
    } else if (name == "rpc") {
      if (v->size() != 3) return invalid("RPC");
      s.rpcCount = (*v)[0], s.retransmissions = (*v)[1], s.authRefreshes = (*v)[2];
    } else if (name == "proc2") {
      // Needs at least 18 counters and a leading count that agrees with them. A line announcing 20
      // and holding 20 passes, and only the first 18 are kept; the + 1 steps over the count
      // itself.
      if (!counted(18)) return invalid("V2Stats");
      std::copy_n(v->begin() + 1, 18, s.v2.begin());
    } else if (name == "proc3") {
      if (!counted(22)) return invalid("V3Stats");
      std::copy_n(v->begin() + 1, 22, s.v3.begin());
    } else {
      // With a minimum of 0 any length is accepted as long as the count agrees: "proc4 0" is
      // valid, while "proc4 5 1 2" fails because 5 is not 2.
      if (!counted(0)) return invalid("ClientV4Stats");
      // Clears what an earlier proc4 line stored, since a shorter line would otherwise leave old
      // values in the tail.
      s.v4 = {};
      // Keeps the loop inside both arrays. For "proc4 48 ..." v holds 49 numbers, so n is 48 and
      // entries 48 to 58 stay zero; counters past the 59th are ignored.
      const size_t n = std::min<size_t>(59, v->size() - 1);
      for (size_t i = 0; i < n; ++i) {
        // The kernel writes GetDeviceInfo before LayoutGet.
        const size_t at = i == 44 ? 45 : i == 45 ? 44 : i;
        // The + 1 skips the count. At i = 44 the 45th counter goes to entry 45, and at i = 45 the
        // 46th goes to entry 44; all others keep their position.
        s.v4[at] = (*v)[i + 1];
      }
    }
  }
  return s;
}

// The descriptors are built once and reused by each Update. The label names of procedures_ are
// proto, then method, and Update must pass the values in that order.
nfsCollector::nfsCollector(RootReader proc, LoggerPtr logger)
    : proc_(std::move(proc)),
      logger_(std::move(logger)),
      netReads_(Counter("nfs", "packets_total",
                        "Total NFSd network packets (sent+received) by protocol type.", {"protocol"})),
      netConnections_(Counter("nfs", "connections_total", "Total number of NFSd TCP connections.")),
      rpcOperations_(Counter("nfs", "rpcs_total", "Total number of RPCs performed.")),
      rpcRetransmissions_(
          Counter("nfs", "rpc_retransmissions_total", "Number of RPC transmissions performed.")),
      rpcAuthRefreshes_(Counter("nfs", "rpc_authentication_refreshes_total",
                                "Number of RPC authentication refreshes performed.")),
      procedures_(
          Counter("nfs", "requests_total", "Number of NFS procedures invoked.", {"proto", "method"})) {}

// Reads and parses the file afresh on each call. All failure returns come before the first Send.
Status nfsCollector::Update(prom::MetricChannel& ch) {
  auto text = proc_.ReadFile("net/rpc/nfs", kNfsReadLimit);
  // Must come before the general error check below: a missing file is reported as "no data" with a
  // debug message, while other read errors are returned as failures.
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(*logger_, "Not collecting NFS metrics", {{"err", text.error().message()}});
    return Fail(ErrCollectorNoData);
  }
  if (!text) return Fail(text.error().Wrap("failed to retrieve nfs stats"));
  auto s = ParseNfsClientStats(*text);
  if (!s) return Fail(s.error().Wrap("failed to retrieve nfs stats"));
  // A double holds integers exactly only up to 2^53, so larger counters are rounded.
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  Send(ch, netReads_, d(s->udpCount), {"udp"});
  Send(ch, netReads_, d(s->tcpCount), {"tcp"});
  Send(ch, netConnections_, d(s->tcpConnect));
  Send(ch, rpcOperations_, d(s->rpcCount));
  Send(ch, rpcRetransmissions_, d(s->retransmissions));
  Send(ch, rpcAuthRefreshes_, d(s->authRefreshes));
  // Zero counters are sent as well, so the set of series stays the same whether or not the file
  // has a proc2 line.
  for (size_t i = 0; i < s->v2.size(); ++i)
    Send(ch, procedures_, d(s->v2[i]), {"2", std::string(kNfsV2Names[i])});
  for (size_t i = 0; i < s->v3.size(); ++i)
    Send(ch, procedures_, d(s->v3[i]), {"3", std::string(kNfsV3Names[i])});
  for (size_t i = 0; i < s->v4.size(); ++i)
    Send(ch, procedures_, d(s->v4[i]), {"4", std::string(kNfsClientV4Names[i])});
  return kOk;
}

// The opened procfs root is moved into the collector, which uses it for its later reads.
Result<std::shared_ptr<Collector>> NewNfsCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<nfsCollector>(std::move(*proc), env.logger);
}

namespace {
// The comma expression calls registerCollector for its effect and then yields true to initialise
// the constant. This happens before main only if this object file is linked into the program.
const bool kNfsRegistered = (registerCollector("nfs", true, NewNfsCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
