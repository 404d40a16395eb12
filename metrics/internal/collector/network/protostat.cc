#include "metrics/internal/collector/network/protostat.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/desc_cache.h"
#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

const std::string& FieldsSetting() {
  static const std::string& v =
      Settings::Default().AddText("collector.netstat.fields", std::string(kDefaultNetstatFields),
                                  "Regexp of fields to return for netstat collector.");
  return v;
}
const bool kProtostatSettings = (FieldsSetting(), true);

// The system's page size, taken once.
uint64_t PageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Error InvalidSyntax(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(text)));
}

// An integer with base prefixes ("0x", "0o", "0b", a leading 0 octal), as the sockstat file is read.
Result<int64_t> ParsePrefixedInt(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  auto v = ParseInt(t, base);
  if (!v) return Fail(InvalidSyntax("ParseInt", s));
  return neg ? -*v : *v;
}

// What a byte is as a hexadecimal digit: its value, or -1.
constexpr std::array<int8_t, 256> kHexDigit = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// ParseUint(s, 16) for the kernel's tables of hexadecimal counters: up to 16 digits are read here (they
// always fit), anything else there.
std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.empty() || s.size() > 16) return ParseUint(s, 16);
  uint64_t v = 0;
  for (const char c : s) {
    const int8_t d = kHexDigit[static_cast<unsigned char>(c)];
    if (d < 0) return ParseUint(s, 16);
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// The value of the eight hexadecimal digits at p (the first the highest), or nothing when one of the
// eight bytes is no such digit. The kernel's tables write their counters so, eight digits wide: all
// eight are checked and read at once.
std::optional<uint64_t> EightHexDigits(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = kOnes * 0x80;
  uint64_t w;
  std::memcpy(&w, p, 8);
  if ((w & kHigh) != 0) return std::nullopt;
  // Bytes at or above c get their high bit (no byte is above 0x7f, so nothing carries).
  const auto at_least = [](uint64_t x, uint64_t c) { return (x + kOnes * (0x80 - c)) & kHigh; };
  const uint64_t lower = w | (kOnes * 0x20);  // 'A'-'F' as 'a'-'f'; digits keep their bit
  const uint64_t digit = at_least(w, '0') & ~at_least(w, '9' + 1);
  const uint64_t letter = at_least(lower, 'a') & ~at_least(lower, 'f' + 1) & at_least(w, 'A');
  if ((digit | letter) != kHigh) return std::nullopt;
  // Each byte's value: its low four bits, plus 9 for a letter (bit 6 set).
  uint64_t v = (w & (kOnes * 0x0f)) + ((w >> 6) & kOnes) * 9;
  if constexpr (std::endian::native == std::endian::little) {
    v = ((v << 4) + (v >> 8)) & 0x00ff00ff00ff00ffULL;  // pairs: first digit high
    v = ((v << 8) + (v >> 16)) & 0x0000ffff0000ffffULL;
    v = ((v << 16) + (v >> 32)) & 0x00000000ffffffffULL;
    return v;
  } else {
    uint64_t out = 0;
    for (int i = 7; i >= 0; --i) out = out << 4 | ((v >> (8 * i)) & 0xf);
    return out;
  }
}

// One line of a kernel table of hexadecimal counters, split and read in one pass: the counters in order
// into `values` (cleared first), each field that is none as 0.
struct HexLine {
  size_t fields = 0;
  std::optional<std::string_view> bad;  // the first field that is no counter
};
HexLine ReadHexLine(std::string_view line, std::vector<uint64_t>& values) {
  values.clear();
  HexLine out;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p < end && IsAsciiSpace(*p)) ++p;
    if (p == end) return out;
    const char* const start = p;
    ++out.fields;
    if (end - p >= 8 && (end - p == 8 || IsAsciiSpace(p[8]))) {
      if (const auto eight = EightHexDigits(p)) {
        values.push_back(*eight);
        p += 8;
        continue;
      }
    }
    uint64_t v = 0;
    bool digits = true;
    for (; p < end && !IsAsciiSpace(*p); ++p) {
      const int8_t d = kHexDigit[static_cast<unsigned char>(*p)];
      digits = digits && d >= 0;
      v = v << 4 | static_cast<uint64_t>(d & 0xf);
    }
    const std::string_view field(start, static_cast<size_t>(p - start));
    if (!digits || field.size() > 16) {
      // Longer fields (leading zeros) and what is no counter: as the general reading takes them.
      const auto n = ParseHex(field);
      if (!n && !out.bad) out.bad = field;
      v = n.value_or(0);
    }
    values.push_back(v);
  }
}

}  // namespace

uint32_t& ProtocolStats::LastNaming(std::string_view protocol) {
  for (auto& [p, naming] : last_) {
    if (p == protocol) return naming;
  }
  return last_.emplace_back(protocol, 0).second;
}

Status ProtocolStats::AddNetStats(std::string_view text, std::string_view fileName) {
  std::vector<std::string_view> names, values;
  std::string_view rest = text, header, line;
  while (NextLine(rest, header)) {
    if (header.size() > 64 * 1024) return Fail("bufio.Scanner: token too long");
    if (!NextLine(rest, line)) break;  // a header without its value line
    if (line.size() > 64 * 1024) return Fail("bufio.Scanner: token too long");
    SplitInto(header, ' ', names);
    SplitInto(line, ' ', values);
    if (names[0].empty()) continue;
    const std::string_view protocol = names[0].substr(0, names[0].size() - 1);
    const uint32_t naming = ++namings_;
    LastNaming(protocol) = naming;
    if (names.size() != values.size()) {
      return Fail(fmt::format("mismatch field count mismatch in {}: {}", fileName, protocol));
    }
    for (size_t f = 1; f < names.size(); ++f) entries_.push_back({{protocol, names[f], values[f]}, naming});
  }
  return kOk;
}

void ProtocolStats::AddSNMP6Stats(std::string_view text) {
  const uint32_t naming = ++namings_;
  std::vector<std::string_view> f;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    FieldsInto(line, f);
    if (f.size() < 2) continue;
    const auto six = f[0].find('6');
    if (six == std::string_view::npos) continue;
    const std::string_view protocol = f[0].substr(0, six + 1);
    LastNaming(protocol) = naming;
    entries_.push_back({{protocol, f[0].substr(six + 1), f[1]}, naming});
  }
}

std::vector<size_t> ProtocolStats::InForce() const {
  std::vector<size_t> out;
  out.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    for (const auto& [p, naming] : last_) {
      if (p == entries_[i].field.protocol) {
        if (naming == entries_[i].naming) out.push_back(i);
        break;
      }
    }
  }
  auto key = [this](size_t i) { return std::pair(At(i).protocol, At(i).name); };
  std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  // Of a field named twice in one naming, the last value.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && key(out[i]) == key(out[i + 1])) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

template <typename Put>
void ProtocolStats::WalkLayout(Put&& put) const {
  for (const auto& e : entries_) {
    if (!put(e.field.protocol, e.naming) || !put(e.field.name, 0)) return;
  }
  for (const auto& [p, naming] : last_) {
    if (!put(p, naming)) return;
  }
}

std::string ProtocolStats::Layout() const {
  std::string out;
  WalkLayout([&out](std::string_view name, uint32_t naming) {
    out.append(name).push_back('\0');
    out.append(reinterpret_cast<const char*>(&naming), sizeof naming);
    return true;
  });
  return out;
}

bool ProtocolStats::HasLayout(std::string_view layout) const {
  bool same = true;
  WalkLayout([&](std::string_view name, uint32_t naming) {
    const size_t size = name.size() + 1 + sizeof naming;
    same = layout.size() >= size && layout.substr(0, name.size()) == name && layout[name.size()] == '\0' &&
           std::memcmp(layout.data() + name.size() + 1, &naming, sizeof naming) == 0;
    if (same) layout.remove_prefix(size);
    return same;
  });
  return same && layout.empty();
}

Result<Sockstat> parseSockstat(std::string_view text) {
  Sockstat s;
  std::string_view rest = text, line;
  std::vector<std::string_view> f;
  // A line's keys and values, the last value of a key named twice (a line holds a handful).
  std::vector<std::pair<std::string_view, int64_t>> kv;
  auto find = [&kv](std::string_view key) {
    return std::find_if(kv.begin(), kv.end(), [key](const auto& e) { return e.first == key; });
  };
  while (NextLine(rest, line)) {
    FieldsInto(line, f);
    if (f.empty()) continue;
    // "sockets: used 5" or "TCP: inuse 5 orphan 0 ...": a name then key and value pairs.
    if (f.size() < 3 || f.size() % 2 != 1)
      return Fail(fmt::format("malformed sockstat line: {}", Quote(line)));
    std::string name(f[0]);
    if (!name.empty() && name.back() == ':') name.pop_back();
    kv.clear();
    for (size_t i = 1; i + 1 < f.size(); i += 2) {
      auto v = ParsePrefixedInt(f[i + 1]);
      if (!v) return Fail(v.error().Wrap(fmt::format("error parsing value {}", Quote(f[i + 1]))));
      if (auto it = find(f[i]); it != kv.end()) {
        it->second = *v;
      } else {
        kv.emplace_back(f[i], *v);
      }
    }
    if (name == "sockets") {
      if (auto it = find("used"); it != kv.end()) s.used = it->second;
      continue;
    }
    if (find("inuse") == kv.end()) return Fail(fmt::format("malformed sockstat line: {}", Quote(line)));
    SockstatProtocol p;
    p.name = name;
    for (const char* k : {"inuse", "orphan", "tw", "alloc", "mem", "memory"}) {
      if (auto it = find(k); it != kv.end()) p.counts.emplace_back(k, it->second);
    }
    s.protocols.push_back(std::move(p));
  }
  return s;
}

Result<std::vector<SoftnetStat>> parseSoftnet(std::string_view text) {
  std::vector<SoftnetStat> out;
  uint64_t lineNo = 0;
  std::string_view rest = text, line;
  std::vector<uint64_t> v;
  v.reserve(16);
  while (NextLine(rest, line)) {
    const HexLine read = ReadHexLine(line, v);
    if (read.fields == 0) continue;
    if (read.fields < 9) {
      return Fail(fmt::format("{} columns were detected, but at least {} were expected", read.fields, 9));
    }
    if (read.bad) return Fail(InvalidSyntax("ParseUint", *read.bad));
    SoftnetStat s;
    s.processed = v[0];
    s.dropped = v[1];
    s.time_squeezed = v[2];
    s.cpu_collision = v[8];
    s.received_rps = v.size() >= 10 ? v[9] : 0;
    s.flow_limit_count = v.size() >= 11 ? v[10] : 0;
    if (v.size() > 12) {
      s.backlog_len = v[11];
      s.index = v[12];
    } else {
      s.index = lineNo;
    }
    out.push_back(s);
    ++lineNo;
  }
  return out;
}

Result<UdpQueues> parseUdpQueues(std::string_view text) {
  UdpQueues q;
  std::string_view rest = text, line;
  std::vector<std::string_view> f;
  (void)NextLine(rest, line);  // the first line is the header
  while (NextLine(rest, line)) {
    FieldsInto(line, f);
    if (f.empty()) continue;
    // "sl local_address rem_address st tx_queue:rx_queue ..."
    if (f.size() < 5) return Fail(fmt::format("invalid line in udp table: {}", Quote(line)));
    const auto colon = f[4].find(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("invalid queue field {}", Quote(f[4])));
    auto tx = ParseHex(f[4].substr(0, colon));
    auto rx = ParseHex(f[4].substr(colon + 1));
    if (!tx || !rx) return Fail(fmt::format("invalid queue field {}", Quote(f[4])));
    q.tx += *tx;
    q.rx += *rx;
  }
  return q;
}

Result<ConntrackStats> parseConntrackStats(std::string_view text) {
  ConntrackStats s;
  std::string_view rest = text, line;
  std::vector<uint64_t> v;
  v.reserve(20);
  (void)NextLine(rest, line);  // the first line is the header
  while (NextLine(rest, line)) {
    const HexLine read = ReadHexLine(line, v);
    if (read.fields == 0) continue;
    if (read.fields != 16 && read.fields != 17) {
      return Fail(fmt::format("invalid conntrackstat entry, unexpected number of fields: {}", read.fields));
    }
    if (read.bad) return Fail(InvalidSyntax("ParseUint", *read.bad));
    s.found += v[2];
    s.invalid += v[4];
    s.ignore += v[5];
    s.insert += v[8];
    s.insertFailed += v[9];
    s.drop += v[10];
    s.earlyDrop += v[11];
    if (v.size() == 17) s.searchRestart += v[16];
  }
  return s;
}

namespace {

// ---- netstat ----

// The shape of the three texts a netstat plan was made from: each header line of netstat and snmp as it
// was read with the number of values its line holds, and the name and white space that start each line of
// snmp6. Texts of the same shape have the same layout (ProtocolStats::Layout), so their values stand at the
// same positions; comparing a header line is cheaper than splitting it. Texts the full parse reads in a way
// of its own (a pair without its value line, a line it skips, an overlong line) have no shape: they are
// always read in full.
class NetstatShape {
 public:
  [[nodiscard]] static std::optional<NetstatShape> Of(std::string_view netstat, std::string_view snmp,
                                                      const std::string* snmp6) {
    NetstatShape shape;
    if (!PairsOf(netstat, shape.netstat_) || !PairsOf(snmp, shape.snmp_)) return std::nullopt;
    shape.hasSnmp6_ = snmp6 != nullptr;
    if (snmp6 != nullptr) {
      std::string_view rest = *snmp6, line, name, value;
      while (NextLine(rest, line)) {
        if (!NameAndValue(line, name, value) || name.find('6') == std::string_view::npos) return std::nullopt;
        shape.snmp6_.emplace_back(line.substr(0, static_cast<size_t>(value.data() - line.data())));
      }
    }
    shape.count_ = shape.snmp6_.size();
    for (const auto* pairs : {&shape.netstat_, &shape.snmp_})
      for (const Pair& p : *pairs) shape.count_ += p.values - 1;
    return shape;
  }

  // The values of texts of this shape as numbers, in the order of the fields of their ProtocolStats;
  // false when they are not of this shape or a value is no number (as ParseDouble reads it).
  [[nodiscard]] bool Values(std::string_view netstat, std::string_view snmp, const std::string* snmp6,
                            std::vector<double>& values) const {
    values.clear();
    values.reserve(count_);
    if (!ValuesOf(netstat, netstat_, values) || !ValuesOf(snmp, snmp_, values)) return false;
    if ((snmp6 != nullptr) != hasSnmp6_) return false;
    if (snmp6 == nullptr) return true;
    std::string_view rest = *snmp6, line;
    for (const std::string& start : snmp6_) {
      if (!NextLine(rest, line) || !line.starts_with(start)) return false;
      // The value right after the kept name and white space, then nothing but white space.
      const std::string_view value = line.substr(start.size());
      size_t end = 0;
      while (end < value.size() && !IsAsciiSpace(value[end])) ++end;
      if (end == 0) return false;
      for (size_t i = end; i < value.size(); ++i)
        if (!IsAsciiSpace(value[i])) return false;
      const auto v = ParseDouble(value.substr(0, end));
      if (!v) return false;
      values.push_back(*v);
    }
    return rest.empty();
  }

 private:
  struct Pair {
    std::string header;
    size_t values;  // on the value line, the protocol's own field included
  };
  static constexpr size_t kMaxLine = 64 * 1024;

  static bool PairsOf(std::string_view text, std::vector<Pair>& pairs) {
    std::string_view rest = text, header, line;
    while (NextLine(rest, header)) {
      if (header.size() > kMaxLine || !NextLine(rest, line) || line.size() > kMaxLine) return false;
      if (header.empty() || header[0] == ' ') return false;  // the full parse skips the pair
      const size_t names = static_cast<size_t>(std::count(header.begin(), header.end(), ' ')) + 1;
      if (static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) + 1 != names) return false;
      pairs.push_back({std::string(header), names});
    }
    return true;
  }

  bool ValuesOf(std::string_view text, const std::vector<Pair>& pairs, std::vector<double>& values) const {
    std::string_view rest = text, header, line;
    for (const Pair& pair : pairs) {
      if (!NextLine(rest, header) || header != pair.header || !NextLine(rest, line) || line.size() > kMaxLine)
        return false;
      // The values after the protocol's own field, split at single spaces as the names are. Each is
      // read as it is split: plain counters (most) digit by digit, anything else by ParseDouble.
      const char* const end = line.data() + line.size();
      const size_t first = line.find(' ');
      const char* p = first == std::string_view::npos ? end : line.data() + first;
      size_t n = 1;
      while (p != end) {
        const char* const start = ++p;  // past the space
        uint64_t counter = 0;
        bool digits = true;
        for (; p != end && *p != ' '; ++p) {
          const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
          digits = digits && d <= 9;
          counter = counter * 10 + d;
        }
        const std::string_view value(start, static_cast<size_t>(p - start));
        if (digits && !value.empty() && value.size() <= 19) {
          values.push_back(static_cast<double>(counter));
        } else if (const auto v = ParseDouble(value)) {
          values.push_back(*v);
        } else {
          return false;
        }
        ++n;
      }
      if (n != pair.values) return false;
    }
    return rest.empty();
  }

  // A line of exactly two fields as FieldsInto splits it, the first starting at the line's first byte.
  static bool NameAndValue(std::string_view line, std::string_view& name, std::string_view& value) {
    const auto space = [&line](size_t i) { return IsAsciiSpace(line[i]); };
    size_t i = 0;
    while (i < line.size() && !space(i)) ++i;
    if (i == 0) return false;
    name = line.substr(0, i);
    while (i < line.size() && space(i)) ++i;
    const size_t start = i;
    while (i < line.size() && !space(i)) ++i;
    if (i == start) return false;
    value = line.substr(start, i - start);
    while (i < line.size() && space(i)) ++i;
    return i == line.size();
  }

  std::vector<Pair> netstat_, snmp_;
  bool hasSnmp6_ = false;
  std::vector<std::string> snmp6_;  // each line's name and the white space before its value
  size_t count_ = 0;
};

class netStatCollector final : public Collector {
 public:
  netStatCollector(std::shared_ptr<FileSystem> fs, std::string fieldPattern, LoggerPtr logger)
      : fs_(std::move(fs)), fieldPattern_(std::move(fieldPattern)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    const std::string netstatPath = procFilePath("net/netstat");
    auto netstat = fs_->ReadFile(netstatPath);
    if (!netstat) return Fail(netstat.error().Wrap("couldn't get netstats"));
    const std::string snmpPath = procFilePath("net/snmp");
    auto snmp = fs_->ReadFile(snmpPath);
    auto snmp6 = fs_->ReadFile(procFilePath("net/snmp6"));
    const bool noSnmp6 = !snmp6 && snmp6.error().kind() == ErrorKind::kNotExist;
    // Texts of the kept plan's shape have its layout: their values are taken by position, without
    // parsing the names again. Anything else, and every failure, goes the whole way below.
    if (snmp && (snmp6 || noSnmp6)) {
      std::shared_ptr<const Plan> kept;
      {
        std::lock_guard lock(planMu_);
        kept = plan_;
      }
      if (kept && kept->shape && SendByShape(*kept, *netstat, *snmp, snmp6 ? &*snmp6 : nullptr, ch))
        return kOk;
    }
    // The texts outlive the fields that view them.
    ProtocolStats stats;
    if (auto s = stats.AddNetStats(*netstat, netstatPath); !s)
      return Fail(s.error().Wrap("couldn't get netstats"));
    if (!snmp) return Fail(snmp.error().Wrap("couldn't get SNMP stats"));
    if (auto s = stats.AddNetStats(*snmp, snmpPath); !s)
      return Fail(s.error().Wrap("couldn't get SNMP stats"));
    if (snmp6) {
      stats.AddSNMP6Stats(*snmp6);
    } else if (!noSnmp6) {
      return Fail(snmp6.error().Wrap("couldn't get SNMP6 stats"));
    }
    // The fields in force and their descriptors, decided once for the names the kernel writes.
    std::shared_ptr<const Plan> plan;
    {
      std::lock_guard lock(planMu_);
      if (plan_ && stats.HasLayout(plan_->layout)) plan = plan_;
    }
    if (!plan) {
      plan = MakePlan(stats, stats.Layout(), NetstatShape::Of(*netstat, *snmp, snmp6 ? &*snmp6 : nullptr));
    }
    for (const auto& [position, desc] : plan->fields) {
      const std::string_view text = stats.At(position).value;
      auto v = ParseDouble(text);
      if (!v) {
        return Fail(
            InvalidSyntax("ParseFloat", text).Wrap(fmt::format("invalid value {} in netstats", text)));
      }
      if (desc != nullptr) ch.SendConst(desc, prom::ValueType::kUntyped, *v, {});
    }
    return kOk;
  }

 private:
  // Each field in force by its position among the fields read, with its descriptor (null: not sent).
  struct Plan {
    std::string layout;
    std::vector<std::pair<size_t, prom::DescPtr>> fields;
    std::optional<NetstatShape> shape;  // of the texts the plan was made from, when they have one
  };
  std::shared_ptr<const Plan> MakePlan(const ProtocolStats& stats, std::string layout,
                                       std::optional<NetstatShape> shape) {
    auto plan = std::make_shared<Plan>();
    plan->layout = std::move(layout);
    plan->shape = std::move(shape);
    // Compiled only while a plan is made: a compiled pattern keeps the states of its matches, which a
    // collector that decides each key once would hold between gathers for nothing.
    const RE2 pattern(fieldPattern_, RE2::Quiet);
    std::string key;
    for (const size_t position : stats.InForce()) {
      const auto& [protocol, field, text] = stats.At(position);
      key.assign(protocol).append("_").append(field);
      plan->fields.emplace_back(position, descs_.Get(key, [&]() -> prom::DescPtr {
        if (!RE2::PartialMatch(key, pattern)) return nullptr;
        return NewNodeDesc("netstat", key, fmt::format("Statistic {}{}.", protocol, field));
      }));
    }
    std::lock_guard lock(planMu_);
    plan_ = plan;
    return plan;
  }

  // The plan's fields sent from texts of its shape: false, with nothing sent, when the texts are not of
  // that shape or one of their values is not a number (the whole way below then decides).
  static bool SendByShape(const Plan& plan, std::string_view netstat, std::string_view snmp,
                          const std::string* snmp6, prom::MetricChannel& ch) {
    std::vector<double> values;
    if (!plan.shape->Values(netstat, snmp, snmp6, values)) return false;
    for (const auto& [position, desc] : plan.fields) {
      if (desc != nullptr) ch.SendConst(desc, prom::ValueType::kUntyped, values[position], {});
    }
    return true;
  }

  const std::shared_ptr<FileSystem> fs_;
  const std::string fieldPattern_;  // checked by the factory
  const LoggerPtr logger_;
  // What the pattern said of each key, and the descriptor of a selected one: the kernel's keys are a
  // fixed set, so later gathers run no pattern and build no descriptor.
  DescCache descs_;
  // The plan of the last layout read: later gathers of the same names look nothing up.
  std::mutex planMu_;
  std::shared_ptr<const Plan> plan_;  // guarded by planMu_
};

// ---- sockstat ----
class sockStatCollector final : public Collector {
 public:
  sockStatCollector(std::shared_ptr<FileSystem> fs, uint64_t pageSize, LoggerPtr logger)
      : fs_(std::move(fs)), pageSize_(pageSize), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto proc = OpenProcFS(CollectorEnv{logger_, fs_});
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    auto v4 = Read(*proc, "net/sockstat", "IPv4 sockstat statistics not found, skipping",
                   "failed to get IPv4 sockstat data");
    if (!v4) return Fail(v4.error());
    auto v6 = Read(*proc, "net/sockstat6", "IPv6 sockstat statistics not found, skipping",
                   "failed to get IPv6 sockstat data");
    if (!v6) return Fail(v6.error());
    if (*v4) Send(ch, **v4, true);
    if (*v6) Send(ch, **v6, false);
    return kOk;
  }

 private:
  Result<std::optional<Sockstat>> Read(const RootReader& proc, std::string_view rel, const char* missing,
                                       const char* context) {
    auto text = proc.ReadFile(rel);
    if (!text) {
      if (text.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, missing);
        return std::optional<Sockstat>();
      }
      return Fail(text.error().Wrap(context));
    }
    auto s = parseSockstat(*text);
    if (!s) return Fail(s.error().Wrap(context));
    return std::optional<Sockstat>(std::move(*s));
  }
  void Send(prom::MetricChannel& ch, const Sockstat& s, bool v4) {
    if (v4 && s.used) {
      static const prom::DescPtr kUsed =
          NewNodeDesc("sockstat", "sockets_used", "Number of IPv4 sockets in use.");
      ch.SendConst(kUsed, kGauge, static_cast<double>(*s.used), {});
    }
    for (const auto& p : s.protocols) {
      auto send = [&](const std::string& key, double value) {
        const std::string name = p.name + "_" + key;
        auto desc = descs_.Get(name, [&] {
          return NewNodeDesc("sockstat", name, fmt::format("Number of {} sockets in state {}.", p.name, key));
        });
        ch.SendConst(std::move(desc), kGauge, value, {});
      };
      std::optional<int64_t> mem;
      for (const auto& [k, v] : p.counts) {
        send(k, static_cast<double>(v));
        if (k == "mem") mem = v;
      }
      if (mem) send("mem_bytes", static_cast<double>(*mem) * static_cast<double>(pageSize_));
    }
  }
  const std::shared_ptr<FileSystem> fs_;
  const uint64_t pageSize_;
  const LoggerPtr logger_;
  // The descriptor of each protocol and state the kernel reports, built the first time it is seen.
  DescCache descs_;
};

// ---- softnet ----
class softnetCollector final : public Collector {
 public:
  softnetCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto stats = [&]() -> Result<std::vector<SoftnetStat>> {
      auto text = fs_.ReadFile("net/softnet_stat");
      if (!text) return Fail(text.error());
      return parseSoftnet(*text);
    }();
    if (!stats) return Fail(stats.error().Wrap("could not get softnet statistics"));
    // Sent in the order of their labels ("10" before "2"), as the registry orders a family, so it has
    // nothing to sort.
    std::vector<std::pair<std::string, const SoftnetStat*>> cpus;
    cpus.reserve(stats->size());
    for (const auto& s : *stats) cpus.emplace_back(std::to_string(s.index), &s);
    std::stable_sort(cpus.begin(), cpus.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, stat] : cpus) {
      const SoftnetStat& s = *stat;
      const prom::LabelValues cpu{index};
      processed_.send(ch, static_cast<double>(s.processed), cpu);
      dropped_.send(ch, static_cast<double>(s.dropped), cpu);
      timeSqueezed_.send(ch, static_cast<double>(s.time_squeezed), cpu);
      cpuCollision_.send(ch, static_cast<double>(s.cpu_collision), cpu);
      receivedRps_.send(ch, static_cast<double>(s.received_rps), cpu);
      flowLimitCount_.send(ch, static_cast<double>(s.flow_limit_count), cpu);
      softnetBacklogLen_.send(ch, static_cast<double>(s.backlog_len), cpu);
    }
    return kOk;
  }

 private:
  static typedDesc D(const char* name, const char* help, prom::ValueType t) {
    return typedDesc{NewNodeDesc("softnet", name, help, {"cpu"}), t};
  }
  const RootReader fs_;
  const typedDesc processed_ = D("processed_total", "Number of processed packets", kCounter);
  const typedDesc dropped_ = D("dropped_total", "Number of dropped packets", kCounter);
  const typedDesc timeSqueezed_ =
      D("times_squeezed_total", "Number of times processing packets ran out of quota", kCounter);
  const typedDesc cpuCollision_ =
      D("cpu_collision_total", "Number of collision occur while obtaining device lock while transmitting",
        kCounter);
  const typedDesc receivedRps_ =
      D("received_rps_total", "Number of times cpu woken up received_rps", kCounter);
  const typedDesc flowLimitCount_ =
      D("flow_limit_count_total", "Number of times flow limit has been reached", kCounter);
  const typedDesc softnetBacklogLen_ = D("backlog_len", "Softnet backlog status", kGauge);
  const LoggerPtr logger_;
};

// ---- udp_queues ----
class udpQueuesCollector final : public Collector {
 public:
  udpQueuesCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    int missing = 0;
    for (const auto& [rel, ip, absent, context] :
         {std::tuple{"net/udp", "v4", "not collecting ipv4 based metrics", "couldn't get udp queued bytes"},
          std::tuple{"net/udp6", "v6", "not collecting ipv6 based metrics",
                     "couldn't get udp6 queued bytes"}}) {
      auto text = fs_.ReadFile(rel);
      if (!text) {
        if (text.error().kind() == ErrorKind::kNotExist) {
          logger_->Log(log::Level::kDebug, absent);
          ++missing;
          continue;
        }
        return Fail(text.error().Wrap(context));
      }
      auto q = parseUdpQueues(*text);
      if (!q) return Fail(q.error().Wrap(context));
      // In label order ("ip" before "queue"), as the registry orders the family.
      ch.SendConst(desc_, kGauge, static_cast<double>(q->rx), {"rx", ip});
      ch.SendConst(desc_, kGauge, static_cast<double>(q->tx), {"tx", ip});
    }
    if (missing == 2) return Fail(ErrCollectorNoData);
    return kOk;
  }

 private:
  const RootReader fs_;
  const prom::DescPtr desc_ =
      NewNodeDesc("udp", "queues", "Number of allocated memory in the kernel for UDP datagrams in bytes.",
                  {"queue", "ip"});
  const LoggerPtr logger_;
};

// ---- conntrack ----
class conntrackCollector final : public Collector {
 public:
  conntrackCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
      : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto count = readUintFromFile(*fs_, procFilePath("sys/net/netfilter/nf_conntrack_count"));
    if (!count) return handleErr(count.error());
    ch.SendConst(current_, kGauge, static_cast<double>(*count), {});
    auto max = readUintFromFile(*fs_, procFilePath("sys/net/netfilter/nf_conntrack_max"));
    if (!max) return handleErr(max.error());
    ch.SendConst(limit_, kGauge, static_cast<double>(*max), {});
    auto stats = getConntrackStatistics();
    if (!stats) return handleErr(stats.error());
    const std::pair<const prom::DescPtr*, uint64_t> values[] = {{&found_, stats->found},
                                                                {&invalid_, stats->invalid},
                                                                {&ignore_, stats->ignore},
                                                                {&insert_, stats->insert},
                                                                {&insertFailed_, stats->insertFailed},
                                                                {&drop_, stats->drop},
                                                                {&earlyDrop_, stats->earlyDrop},
                                                                {&searchRestart_, stats->searchRestart}};
    for (const auto& [d, v] : values) ch.SendConst(*d, kGauge, static_cast<double>(v), {});
    return kOk;
  }

 private:
  Result<ConntrackStats> getConntrackStatistics() {
    auto proc = OpenProcFS(CollectorEnv{logger_, fs_});
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    auto text = proc->ReadFile("net/stat/nf_conntrack");
    if (!text) return Fail(text.error());
    return parseConntrackStats(*text);
  }
  Status handleErr(const Error& err) {
    if (err.kind() == ErrorKind::kNotExist) {
      logger_->Log(log::Level::kDebug, "conntrack probably not loaded");
      return Fail(ErrCollectorNoData);
    }
    return Fail(err.Wrap("failed to retrieve conntrack stats"));
  }
  static prom::DescPtr D(const char* name, const char* help) {
    return NewNodeDesc("nf_conntrack", name, help);
  }
  const std::shared_ptr<FileSystem> fs_;
  const prom::DescPtr current_ =
      D("entries", "Number of currently allocated flow entries for connection tracking.");
  const prom::DescPtr limit_ = D("entries_limit", "Maximum size of connection tracking table.");
  const prom::DescPtr found_ = D("stat_found", "Number of searched entries which were successful.");
  const prom::DescPtr invalid_ = D("stat_invalid", "Number of packets seen which can not be tracked.");
  const prom::DescPtr ignore_ =
      D("stat_ignore", "Number of packets seen which are already connected to a conntrack entry.");
  const prom::DescPtr insert_ = D("stat_insert", "Number of entries inserted into the list.");
  const prom::DescPtr insertFailed_ =
      D("stat_insert_failed", "Number of entries for which list insertion was attempted but failed.");
  const prom::DescPtr drop_ = D("stat_drop", "Number of packets dropped due to conntrack failure.");
  const prom::DescPtr earlyDrop_ =
      D("stat_early_drop",
        "Number of dropped conntrack entries to make room for new ones, if maximum table size was reached.");
  const prom::DescPtr searchRestart_ =
      D("stat_search_restart",
        "Number of conntrack table lookups which had to be restarted due to hashtable resizes.");
  const LoggerPtr logger_;
};

}  // namespace

Factory NetStatFactory(std::string fields) {
  return [fields](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    const RE2 re(fields, RE2::Quiet);
    if (!re.ok()) return Fail("error parsing regexp: " + re.error());
    return std::make_shared<netStatCollector>(env.fs, fields, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewNetStatCollector(const CollectorEnv& env) {
  return NetStatFactory(FieldsSetting())(env);
}

Factory SockStatFactory(uint64_t pageSize) {
  return [pageSize](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    return std::make_shared<sockStatCollector>(env.fs, pageSize, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewSockStatCollector(const CollectorEnv& env) {
  return SockStatFactory(PageSize())(env);
}

Result<std::shared_ptr<Collector>> NewSoftnetCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<softnetCollector>(std::move(*proc), env.logger);
}

Result<std::shared_ptr<Collector>> NewUDPqueuesCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<udpQueuesCollector>(std::move(*proc), env.logger);
}

Result<std::shared_ptr<Collector>> NewConntrackCollector(const CollectorEnv& env) {
  return std::make_shared<conntrackCollector>(env.fs, env.logger);
}

namespace {
const CollectorRegistration kNetstat{"netstat", true, NewNetStatCollector};
const CollectorRegistration kSockstat{"sockstat", true, NewSockStatCollector};
const CollectorRegistration kSoftnet{"softnet", true, NewSoftnetCollector};
const CollectorRegistration kUdpQueues{"udp_queues", true, NewUDPqueuesCollector};
const CollectorRegistration kConntrack{"conntrack", true, NewConntrackCollector};
}  // namespace

}  // namespace zavo::collector::network
