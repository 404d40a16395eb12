/*
 * Turns the NFS server statistics in proc into metrics. Update reads the text and passes it to
 * ParseNfsdServerStats, which fills a zeroed NfsdServerStats line by line or fails as a whole.
 * Sending starts after the parse has succeeded, so a malformed file gives an error and no partial
 * metrics. The operation name table and the v4Ops array are both indexed by operation number and
 * must stay aligned. NewNFSdCollector builds the collector and is registered during static
 * initialisation.
 */
#include "metrics/internal/collector/storage/nfsd.h"

#include <fmt/format.h>

#include "metrics/internal/collector/storage/nfs.h"

namespace zavo::collector::storage {

namespace {

constexpr size_t kNfsdReadLimit = 1 << 20;

// Names of the version 4 operations by number (0 to 2 are reserved by the protocol).
constexpr std::array<std::string_view, 40> kV4OpNames = {"",
                                                         "",
                                                         "",
                                                         "Access",
                                                         "Close",
                                                         "Commit",
                                                         "Create",
                                                         "DelegPurge",
                                                         "DelegReturn",
                                                         "GetAttr",
                                                         "GetFH",
                                                         "Link",
                                                         "Lock",
                                                         "Lockt",
                                                         "Locku",
                                                         "Lookup",
                                                         "LookupRoot",
                                                         "Nverify",
                                                         "Open",
                                                         "OpenAttr",
                                                         "OpenConfirm",
                                                         "OpenDgrd",
                                                         "PutFH",
                                                         "PutPubFH",
                                                         "PutRootFH",
                                                         "Read",
                                                         "ReadDir",
                                                         "ReadLink",
                                                         "Remove",
                                                         "Rename",
                                                         "Renew",
                                                         "RestoreFH",
                                                         "SaveFH",
                                                         "SecInfo",
                                                         "SetAttr",
                                                         "SetClientID",
                                                         "SetClientIDConfirm",
                                                         "Verify",
                                                         "Write",
                                                         "RelLockOwner"};

}  // namespace

// The first field of a line picks its branch and the rest are its numbers. A label that does not
// occur leaves its fields at 0 without an error, and a repeated one overwrites the earlier values.
// An unknown label or a wrong number of values fails the whole parse.
Result<NfsdServerStats> ParseNfsdServerStats(std::string_view text) {
  NfsdServerStats s;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    const auto f = Fields(line);
    if (f.size() < 2) return Fail(fmt::format("invalid NFSd metric line {}", Quote(line)));
    const auto name = f[0];
    std::vector<uint64_t> v;
    if (name == "th") {
      // Only the thread count and the full count are numbers that matter (the rest are old histograms).
      if (f.size() < 3) return Fail(fmt::format("invalid NFSd th metric line {}", Quote(line)));
      // Passing just the label and two values keeps the histogram away from the number parser. The
      // label is not in the result: "th 8 0 ..." gives 8 threads and a full count of 0.
      auto nums = ParseNfsNumbers({f[0], f[1], f[2]}, "NFSd");
      if (!nums) return std::unexpected(nums.error());
      s.threads = (*nums)[0];
      s.threadsFull = (*nums)[1];
      continue;
    }
    // This list and the branches below must agree: the last branch has no test of its own, so a
    // label added here alone would be stored as wdelegGetattr. Checking before the numbers are
    // parsed reports a new label as unknown even when its values are not numeric.
    static constexpr std::string_view kKnown[] = {
        "rc", "fh", "io", "ra", "net", "rpc", "proc2", "proc3", "proc4", "proc4ops", "wdeleg_getattr"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
      return Fail(fmt::format("unknown NFSd metric line {}", Quote(name)));
    auto nums = ParseNfsNumbers(f, "NFSd");
    if (!nums) return std::unexpected(nums.error());
    v = std::move(*nums);
    auto invalid = [&](std::string_view kind) {
      return Fail(Error(fmt::format("invalid {} line {}", kind, QuoteNumbers(v)))
                      .Wrap("errors parsing NFSd metric line"));
    };
    // For lines that start with their own count: the first number must equal how many follow and
    // be at least min. For proc2, 18 followed by 18 values makes v.size() 19 and passes; 18
    // followed by 17 fails. Passing guarantees min + 1 elements, which the copies below depend on.
    auto counted = [&](size_t min) { return !v.empty() && v[0] >= min && v[0] == v.size() - 1; };
    if (name == "rc") {
      if (v.size() != 3) return invalid("ReplyCache");
      s.rcHits = v[0], s.rcMisses = v[1], s.rcNoCache = v[2];
    } else if (name == "fh") {
      if (v.size() != 5) return invalid("FileHandles,");
      s.fhStale = v[0], s.fhTotalLookups = v[1], s.fhAnonLookups = v[2], s.fhDirNoCache = v[3],
      s.fhNodirNoCache = v[4];
    } else if (name == "io") {
      if (v.size() != 2) return invalid("InputOutput");
      s.ioRead = v[0], s.ioWrite = v[1];
    } else if (name == "ra") {
      // The cache size, ten depth counters in v[1] to v[10], then the not-found count in v[11].
      if (v.size() != 12) return invalid("ReadAheadCache");
      s.raCacheSize = v[0];
      std::copy_n(v.begin() + 1, 10, s.raDepth.begin());
      s.raNotFound = v[11];
    } else if (name == "net") {
      if (v.size() != 4) return invalid("Network");
      s.netCount = v[0], s.udpCount = v[1], s.tcpCount = v[2], s.tcpConnect = v[3];
    } else if (name == "rpc") {
      if (v.size() != 5) return invalid("RPC");
      s.rpcCount = v[0], s.rpcBadCnt = v[1], s.rpcBadFmt = v[2], s.rpcBadAuth = v[3], s.rpcBadClnt = v[4];
    } else if (name == "proc2") {
      if (!counted(18)) return invalid("V2Stats");
      // v[0] is the count, so procedure i comes from v[i + 1]. A longer line is accepted and its
      // values past the first 18 are dropped.
      std::copy_n(v.begin() + 1, 18, s.v2.begin());
    } else if (name == "proc3") {
      if (!counted(22)) return invalid("V3Stats");
      std::copy_n(v.begin() + 1, 22, s.v3.begin());
    } else if (name == "proc4") {
      // Here the count must be exactly 2, while the other counted lines treat theirs as a minimum.
      if (v.size() != 3 || v[0] != 2) return invalid("V4Stats");
      s.v4Null = v[1], s.v4Compound = v[2];
    } else if (name == "proc4ops") {
      if (!counted(39)) return invalid("V4Ops");
      // If the label repeats, a shorter second line would otherwise keep operation 39 from the
      // first.
      s.v4Ops = {};
      // With 39 values, 39 are copied and operation 39 stays 0; with 72, the first 40 are copied
      // and the rest left out.
      std::copy_n(v.begin() + 1, std::min<size_t>(40, v.size() - 1), s.v4Ops.begin());
    } else {  // wdeleg_getattr
      s.wdelegGetattr = v[0];
    }
  }
  return s;
}

nfsdCollector::nfsdCollector(RootReader proc, LoggerPtr logger)
    : proc_(std::move(proc)),
      logger_(std::move(logger)),
      requestsDesc_(Counter("nfsd", "requests_total", "Total number NFSd Requests by method and protocol.",
                            {"proto", "method"})) {}

Status nfsdCollector::Update(prom::MetricChannel& ch) {
  auto text = proc_.ReadFile("net/rpc/nfsd", kNfsdReadLimit);
  // A missing file means there is nothing to collect on this host, so it becomes the no-data error
  // with a debug log entry. This test must precede the general error check, which would also catch
  // it.
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(*logger_, "Not collecting NFSd metrics", {{"err", text.error().message()}});
    return Fail(ErrCollectorNoData);
  }
  if (!text) return Fail(text.error().Wrap("failed to retrieve nfsd stats"));
  auto s = ParseNfsdServerStats(*text);
  if (!s) return Fail(s.error().Wrap("failed to retrieve nfsd stats"));
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  auto counter = [&](std::string_view name, const char* help, uint64_t v) {
    Send(ch, Counter("nfsd", name, help), d(v));
  };
  counter("reply_cache_hits_total", "Total number of NFSd Reply Cache hits (client lost server response).",
          s->rcHits);
  counter("reply_cache_misses_total",
          "Total number of NFSd Reply Cache an operation that requires caching (idempotent).", s->rcMisses);
  counter("reply_cache_nocache_total",
          "Total number of NFSd Reply Cache non-idempotent operations (rename/delete/\u2026).", s->rcNoCache);
  counter("file_handles_stale_total", "Total number of NFSd stale file handles", s->fhStale);
  counter("disk_bytes_read_total", "Total NFSd bytes read.", s->ioRead);
  counter("disk_bytes_written_total", "Total NFSd bytes written.", s->ioWrite);
  Send(ch, Gauge("nfsd", "server_threads", "Total number of NFSd kernel threads that are running."),
       d(s->threads));
  Send(ch, Gauge("nfsd", "read_ahead_cache_size_blocks", "How large the read ahead cache is in blocks."),
       d(s->raCacheSize));
  counter("read_ahead_cache_not_found_total", "Total number of NFSd read ahead cache not found.",
          s->raNotFound);
  const auto packets = Counter("nfsd", "packets_total",
                               "Total NFSd network packets (sent+received) by protocol type.", {"proto"});
  Send(ch, packets, d(s->udpCount), {"udp"});
  Send(ch, packets, d(s->tcpCount), {"tcp"});
  counter("connections_total", "Total number of NFSd TCP connections.", s->tcpConnect);
  const auto rpcErrors =
      Counter("nfsd", "rpc_errors_total", "Total number of NFSd RPC errors by error type.", {"error"});
  Send(ch, rpcErrors, d(s->rpcBadFmt), {"fmt"});
  Send(ch, rpcErrors, d(s->rpcBadAuth), {"auth"});
  Send(ch, rpcErrors, d(s->rpcBadClnt), {"cInt"});
  counter("server_rpcs_total", "Total number of NFSd RPCs.", s->rpcCount);

  // Procedure 0 is left out. The index picks both the counter and its name, so the version 2 and 3
  // name tables must follow the order of these arrays.
  for (size_t i = 1; i < s->v2.size(); ++i)
    Send(ch, requestsDesc_, d(s->v2[i]), {"2", std::string(kNfsV2Names[i])});
  for (size_t i = 1; i < s->v3.size(); ++i)
    Send(ch, requestsDesc_, d(s->v3[i]), {"3", std::string(kNfsV3Names[i])});
  for (size_t op = 3; op < s->v4Ops.size(); ++op) {
    const auto name = kV4OpNames[op];
    // Operations 23 and 24 are left out of the metrics.
    if (name == "PutPubFH" || name == "PutRootFH") continue;
    Send(ch, requestsDesc_, d(s->v4Ops[op]), {"4", std::string(name)});
  }
  // Read from its own line but sent under the shared descriptor, so this method name must not also
  // appear in kV4OpNames, or two series would carry the same labels.
  Send(ch, requestsDesc_, d(s->wdelegGetattr), {"4", "WdelegGetattr"});
  return kOk;
}

// Does not touch the statistics file, so its absence shows up in Update and not here.
Result<std::shared_ptr<Collector>> NewNFSdCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<nfsdCollector>(std::move(*proc), env.logger);
}

namespace {
// The comma expression makes the registration call run as part of initialising this constant.
const bool kNfsdRegistered = (registerCollector("nfsd", true, NewNFSdCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
