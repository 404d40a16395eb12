// The protocol, socket and queue statistics collectors: "netstat" (protocol counters of /proc/net/netstat,
// snmp and snmp6), "sockstat" (socket use), "softnet" (per-CPU packet processing), "udp_queues" (bytes in
// UDP socket queues) and "conntrack" (the connection-tracking table). None keeps values between gathers;
// netstat keeps what it decided about the kernel's field names (which are sent, and their descriptors).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

// The protocol counters of the netstat, snmp and snmp6 files, as views into their texts (which must
// outlive it). What is added later stands in place of what came before: a protocol named again (by a
// later pair of lines or a later file) has only the fields of its last naming, and a field named twice
// there has its last value.
class ProtocolStats {
 public:
  struct Field {
    std::string_view protocol, name, value;
  };
  // Pairs of header and value lines ("Tcp: RtoAlgorithm ..." / "Tcp: 1 ..."); lines of at most 64 KiB.
  [[nodiscard]] Status AddNetStats(std::string_view text, std::string_view fileName);
  // "Ip6InReceives 5" lines: the protocol is the name up to and including its first "6"; the lines of a
  // protocol in one file are one naming.
  void AddSNMP6Stats(std::string_view text);
  // The fields in force, by protocol, then by field name, as positions among all the fields added (At);
  // decided by the names alone.
  [[nodiscard]] std::vector<size_t> InForce() const;
  [[nodiscard]] const Field& At(size_t position) const { return entries_[position].field; }
  // The protocol and field names in the order they came and the namings they belong to: what InForce
  // depends on. Stats of the same layout have the same fields in force at the same positions.
  [[nodiscard]] std::string Layout() const;
  // Layout() == layout, without building the layout.
  [[nodiscard]] bool HasLayout(std::string_view layout) const;

 private:
  // Hands the layout piece by piece (a name and its naming) to put, until put returns false.
  template <typename Put>
  void WalkLayout(Put&& put) const;
  // The naming that now stands for the protocol.
  uint32_t& LastNaming(std::string_view protocol);
  struct Entry {
    Field field;
    uint32_t naming;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string_view, uint32_t>> last_;  // each protocol's last naming
  uint32_t namings_ = 0;
};

struct SockstatProtocol {
  std::string name;
  std::vector<std::pair<std::string, int64_t>> counts;  // in the order inuse, orphan, tw, alloc, mem, memory
};
struct Sockstat {
  std::optional<int64_t> used;
  std::vector<SockstatProtocol> protocols;
};
[[nodiscard]] Result<Sockstat> parseSockstat(std::string_view text);

struct SoftnetStat {
  uint64_t processed = 0, dropped = 0, time_squeezed = 0, cpu_collision = 0, received_rps = 0,
           flow_limit_count = 0, backlog_len = 0, index = 0;
};
[[nodiscard]] Result<std::vector<SoftnetStat>> parseSoftnet(std::string_view text);

struct UdpQueues {
  uint64_t tx = 0, rx = 0;
};
[[nodiscard]] Result<UdpQueues> parseUdpQueues(std::string_view text);

struct ConntrackStats {
  uint64_t found = 0, invalid = 0, ignore = 0, insert = 0, insertFailed = 0, drop = 0, earlyDrop = 0,
           searchRestart = 0;
};
[[nodiscard]] Result<ConntrackStats> parseConntrackStats(std::string_view text);

// The factories; the netstat one compiles collector.netstat.fields (or the given pattern).
[[nodiscard]] Factory NetStatFactory(std::string fields);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewNetStatCollector(const CollectorEnv& env);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewSockStatCollector(const CollectorEnv& env);
// sockstat with an explicit page size (tests).
[[nodiscard]] Factory SockStatFactory(uint64_t pageSize);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewSoftnetCollector(const CollectorEnv& env);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewUDPqueuesCollector(const CollectorEnv& env);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewConntrackCollector(const CollectorEnv& env);

inline constexpr std::string_view kDefaultNetstatFields =
    "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|TcpExt_("
    "Listen.*|"
    "Syncookies.*|TCPSynRetrans|TCPTimeouts|TCPOFOQueue|TCPRcvQDrop)|Tcp_(ActiveOpens|InSegs|OutSegs|OutRsts|"
    "PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|RcvbufErrors|SndbufErrors))"
    "$";

}  // namespace zavo::collector::network
