/*
 * Reads process details from the text files under /proc and service units from the output of
 * systemctl, and turns both into records, JSON values and log texts. GetProcess finds its process
 * IDs with pgrep and GetProcesses by listing /proc; both pass each ID through ReadProcess, which
 * runs a fixed row of loaders and gives up the process at the first error. One SharedReads travels
 * through all loaders of an answer, so the uptime and the socket tables need not be read again for
 * every process. Only GetProcess measures CPU usage, which takes a pause per process. A query for
 * one unit searches the full listing.
 */
#include "metrics/internal/metrics/process_info.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::metrics {
namespace {

constexpr uint64_t kPageBytes = 4096;    // fixed, whatever the system's page size
constexpr double kTicksPerSecond = 100;  // fixed, whatever the system's clock rate
constexpr size_t kMaxUnitLine = 65535;   // longest unit line the listing reader accepts

// The file part may contain slashes: 42 and "net/tcp" give "/proc/42/net/tcp".
std::string ProcPath(int64_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Whatever makes ParseInt fail, the message is the same and quotes the text that was given.
Result<int64_t> Atoi(std::string_view s) {
  auto v = ParseInt(s);
  if (!v) return Fail(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  return *v;
}

Result<uint64_t> ParseU64(std::string_view s) {
  auto v = ParseUint(s);
  if (!v) return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", Quote(s)));
  return *v;
}

// The second white-space field of a "Key: value" line.
std::string_view SecondField(std::string_view line) {
  const auto fields = Fields(line);
  // A line with nothing after its key gives an empty view. The callers differ in what they make of
  // a value that does not parse: some fail, others take 0.
  return fields.size() >= 2 ? fields[1] : std::string_view();
}

// Decodes {"name": "..."}: keys matched without regard to letter case, other keys ignored, absent or null
// leaves the empty text; anything else fails as a whole.
Result<std::string> DecodeNameParameter(std::string_view params, std::string_view record) {
  const auto fail = [&](const std::string& cause) {
    return Fail(fmt::format("invalid 'edit' operation parameters: {}: {}", params, cause));
  };
  nlohmann::ordered_json doc;
  try {
    doc = ParseJsonText<nlohmann::ordered_json>(params);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    // record is the type name that appears in the message; it has no effect on the decoding.
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", doc.type_name(), record));
  }
  std::string name;
  for (const auto& [key, value] : doc.items()) {
    // Keys that differ only in letter case all count, and the last text wins:
    // {"name":"a","NAME":"b"} gives "b". A null is passed over and does not clear an earlier
    // value, so {"name":"a","Name":null} gives "a".
    if (!EqualFold(key, "name") || value.is_null()) continue;
    if (!value.is_string()) {
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.name of type string",
                              value.type_name(), record));
    }
    name = value.get<std::string>();
  }
  return name;
}

// What the processes of one answer share, read once for all of them on the answer's thread: the system's
// uptime (with the clock read beside it, so that every start time is reckoned from the same moment) and
// the socket counts of each network namespace. A namespace's tables list its every socket, and each read
// walks the kernel's whole table: read per process, an answer would cost processes times sockets.
struct SharedReads {
  struct Uptime {
    double seconds = 0;
    std::chrono::system_clock::time_point now;
  };
  struct Sockets {
    int64_t tcp = 0, udp = 0;
  };
  // The outer optional tells whether the read was tried, the inner result how it ended. A failure
  // is kept as well, so every later process of the answer fails with the same error and without
  // another read.
  std::optional<Result<Uptime>> uptime;              // read when the first process needs it
  std::unordered_map<std::string, Sockets> sockets;  // by the target of ns/net; failures are not kept
};

Result<SharedReads::Uptime> ReadUptime(const Host& host) {
  auto text = host.env->ReadFile("/proc/uptime");
  if (!text) return std::unexpected(text.error());
  const auto fields = Fields(*text);
  // The first field is the uptime in seconds, with a fraction; the rest of the line is not used.
  if (fields.empty()) return Fail("invalid /proc/uptime format");
  auto uptime = ParseDouble(fields[0]);
  if (!uptime) return Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(fields[0])));
  return SharedReads::Uptime{*uptime, host.env->Now()};
}

// status, once for the fields of both its parts.
Status LoadStatus(const Host& host, SharedReads&, ProcessInfo& p) {
  auto text = host.env->ReadFile(ProcPath(p.PID, "status"));
  if (!text) return std::unexpected(text.error());
  for (std::string_view line : Split(*text, '\n')) {
    if (line.starts_with("Name:")) {
      // Name and state take the whole rest of the line, not one field, so a name with blanks or a
      // state such as "S (sleeping)" stays complete.
      p.Name = std::string(TrimSpace(line.substr(5)));
    } else if (line.starts_with("State:")) {
      p.State = std::string(TrimSpace(line.substr(6)));
    } else if (line.starts_with("PPid:")) {
      auto v = Atoi(SecondField(line));
      // A parent ID or thread count that does not parse fails the whole process, while the switch
      // counters below fall back to 0.
      if (!v) return std::unexpected(v.error());
      p.PPID = *v;
    } else if (line.starts_with("Threads:")) {
      auto v = Atoi(SecondField(line));
      if (!v) return std::unexpected(v.error());
      p.ThreadCount = *v;
    } else if (line.starts_with("voluntary_ctxt_switches:")) {
      p.Switches.Voluntary = ParseUint(SecondField(line)).value_or(0);
    } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
      p.Switches.NonVoluntary = ParseUint(SecondField(line)).value_or(0);
    }
  }
  return kOk;
}

Status LoadStat(const Host& host, SharedReads& shared, ProcessInfo& p) {
  auto text = host.env->ReadFile(ProcPath(p.PID, "stat"));
  if (!text) return std::unexpected(text.error());
  const auto fields = Fields(*text);
  // The highest index used below is 21, the start time, so 22 fields are the least that will do.
  if (fields.size() < 22) return Fail("invalid /proc/[pid]/stat format");
  auto utime = ParseU64(fields[13]);
  if (!utime) return std::unexpected(utime.error());
  auto stime = ParseU64(fields[14]);
  if (!stime) return std::unexpected(stime.error());
  // User and system time together, left in clock ticks and not converted to seconds.
  p.CPUTime = *utime + *stime;

  // The first process that gets this far reads the uptime; the others of the same answer reuse it.
  if (!shared.uptime) shared.uptime = ReadUptime(host);
  const auto& uptime = *shared.uptime;
  if (!uptime) return std::unexpected(uptime.error());
  auto start_ticks = ParseU64(fields[21]);
  if (!start_ticks) return std::unexpected(start_ticks.error());
  // The file gives the start in ticks since boot. With an uptime of 1000.5 and 25000 ticks the
  // process started at second 250, so its age is 750.5; that is cut to 750 and taken from the
  // clock time read beside the uptime.
  const double age = uptime->seconds - static_cast<double>(*start_ticks) / kTicksPerSecond;
  // Whole seconds, truncated towards zero; clamped so that a nonsense file cannot overflow the clock.
  const double clamped = std::clamp(std::trunc(age), -1e9, 1e9);
  p.StartTime = uptime->now - std::chrono::seconds(static_cast<int64_t>(clamped));
  return kOk;
}

Status LoadCmdline(const Host& host, SharedReads&, ProcessInfo& p) {
  auto text = host.env->ReadFile(ProcPath(p.PID, "cmdline"));
  if (!text) return std::unexpected(text.error());
  // The kernel ends each argument with a zero byte, so "sleep" and "5" become "sleep 5 " with a
  // blank at the end.
  std::replace(text->begin(), text->end(), '\0', ' ');
  p.Cmdline = std::move(*text);
  return kOk;
}

Status LoadOpenFiles(const Host& host, SharedReads&, ProcessInfo& p) {
  // Linux normally lets only the owner or a privileged user list this directory. A refusal fails
  // the loader and with it the whole process.
  auto fds = host.env->ReadDir(ProcPath(p.PID, "fd"));
  if (!fds) return std::unexpected(fds.error());
  p.OpenFiles = static_cast<int64_t>(fds->size());
  return kOk;
}

Status LoadMemory(const Host& host, SharedReads&, ProcessInfo& p) {
  auto text = host.env->ReadFile(ProcPath(p.PID, "statm"));
  if (!text) return std::unexpected(text.error());
  const auto fields = Fields(*text);
  if (fields.size() < 6) return Fail("invalid /proc/[pid]/statm format");
  auto vms = ParseU64(fields[0]);
  if (!vms) return std::unexpected(vms.error());
  auto rss = ParseU64(fields[1]);
  if (!rss) return std::unexpected(rss.error());
  auto share = ParseU64(fields[5]);
  if (!share) return std::unexpected(share.error());
  // Pages become KiB: 250 pages of 4096 bytes give 1000. Multiplying first keeps the division
  // exact.
  p.MemoryVMS = *vms * kPageBytes / 1024;
  p.MemoryRSS = *rss * kPageBytes / 1024;
  p.MemoryShare = *share * kPageBytes / 1024;
  return kOk;
}

Status LoadIO(const Host& host, SharedReads&, ProcessInfo& p) {
  auto text = host.env->ReadFile(ProcPath(p.PID, "io"));
  if (!text) return std::unexpected(text.error());
  for (std::string_view line : Split(*text, '\n')) {
    // Matching at the start of the line matters, because the file also has a
    // "cancelled_write_bytes:" line that must not be taken for "write_bytes:". A value that does
    // not parse counts as 0.
    if (line.starts_with("read_bytes:")) {
      p.IOReadBytes = ParseUint(SecondField(line)).value_or(0);
    } else if (line.starts_with("write_bytes:")) {
      p.IOWriteBytes = ParseUint(SecondField(line)).value_or(0);
    }
  }
  return kOk;
}

// Sockets listed in a net/tcp or net/udp file: every line after the header.
Result<int64_t> CountSockets(const Host& host, int64_t pid, std::string_view file) {
  auto text = host.env->ReadFile(ProcPath(pid, file));
  if (!text) {
    // A table that does not exist means no sockets, not an error; other read failures are passed
    // on.
    if (text.error().kind() == ErrorKind::kNotExist) return 0;
    return std::unexpected(text.error());
  }
  int64_t lines = 0;
  for (std::string_view line : Split(*text, '\n'))
    if (!TrimSpace(line).empty()) ++lines;
  // The header and three sockets are four lines and give 3. The test keeps an empty file at 0
  // instead of -1.
  return lines > 0 ? lines - 1 : 0;
}

Status LoadNetwork(const Host& host, SharedReads& shared, ProcessInfo& p) {
  // Processes of one network namespace (the same ns/net link) share its tables. Without the link (a
  // process of another user, or one that is ending) the process's own tables are read.
  auto ns = host.env->ReadLink(ProcPath(p.PID, "ns/net"));
  if (ns) {
    // With 200 processes in one namespace and readable links, the first process reads the two
    // tables and the other 199 take the counts from here.
    if (auto it = shared.sockets.find(*ns); it != shared.sockets.end()) {
      p.NetworkTCPConnections = it->second.tcp;
      p.NetworkUDPConnections = it->second.udp;
      return kOk;
    }
  }
  auto tcp = CountSockets(host, p.PID, "net/tcp");
  if (!tcp) return std::unexpected(tcp.error().Wrap("failed to parse tcp connections"));
  auto udp = CountSockets(host, p.PID, "net/udp");
  if (!udp) return std::unexpected(udp.error().Wrap("failed to parse udp connections"));
  p.NetworkTCPConnections = *tcp;
  p.NetworkUDPConnections = *udp;
  // Stored only after both tables were read, so a half-read pair can never be handed to another
  // process.
  if (ns) shared.sockets.emplace(std::move(*ns), SharedReads::Sockets{*tcp, *udp});
  return kOk;
}

// Reads one process; fails with the first loader's error.
Result<ProcessInfo> ReadProcess(const Host& host, SharedReads& shared, int64_t pid) {
  ProcessInfo p;
  p.PID = pid;
  // -1 means not measured. It stays in the records of GetProcesses, while GetProcess overwrites
  // it.
  p.CPUUsage = -1;
  using Loader = Status (*)(const Host&, SharedReads&, ProcessInfo&);
  // The order decides which error is reported when several files cannot be read.
  static constexpr Loader kLoaders[] = {LoadStatus, LoadStat, LoadCmdline, LoadOpenFiles,
                                        LoadMemory, LoadIO,   LoadNetwork};
  for (Loader load : kLoaders) {
    if (auto st = load(host, shared, p); !st) return std::unexpected(st.error());
  }
  return p;
}

}  // namespace

// A single process has nobody to share with, so the shared reads live only for this call.
Result<ProcessInfo> NewProcessInfo(const Host& host, int64_t pid) {
  SharedReads shared;
  return ReadProcess(host, shared, pid);
}

// Returns raw tick counters. One reading says little by itself; GetProcessCPUUsage takes two and
// uses the difference.
Result<ProcessCPUInfo> ReadProcessCPU(const Host& host, int64_t pid) {
  auto text = host.env->ReadFile(ProcPath(pid, "stat"));
  if (!text) return std::unexpected(text.error());
  const auto fields = Fields(*text);
  if (fields.size() < 22) return Fail(fmt::format("invalid /proc/{}/stat format", pid));
  ProcessCPUInfo info;
  // Pairs each field index with the member that receives it, so the three values go through one
  // parse and one error path.
  for (auto [index, field] : {std::pair{13, &ProcessCPUInfo::UTime}, std::pair{14, &ProcessCPUInfo::STime},
                              std::pair{21, &ProcessCPUInfo::StartTime}}) {
    auto v = ParseU64(fields[static_cast<size_t>(index)]);
    if (!v) return std::unexpected(v.error());
    info.*field = *v;
  }
  return info;
}

Result<SystemCPUInfo> ReadSystemCPU(const Host& host) {
  auto text = host.env->ReadFile("/proc/stat");
  if (!text) return std::unexpected(text.error());
  // Splits the whole file, but only its first line matters: field 0 is the label "cpu" for all
  // processors together, and the eight counters follow it.
  const auto fields = Fields(*text);
  if (fields.size() < 9) return Fail("invalid /proc/stat format");
  SystemCPUInfo info;
  // The order must match the columns of the file, as the loop fills member i from field i + 1.
  uint64_t SystemCPUInfo::* const kFields[] = {
      &SystemCPUInfo::User,   &SystemCPUInfo::Nice, &SystemCPUInfo::System,  &SystemCPUInfo::Idle,
      &SystemCPUInfo::IOWait, &SystemCPUInfo::IRQ,  &SystemCPUInfo::SoftIRQ, &SystemCPUInfo::Steal};
  for (size_t i = 0; i < 8; ++i) {
    auto v = ParseU64(fields[i + 1]);
    if (!v) return std::unexpected(v.error());
    info.*kFields[i] = *v;
  }
  return info;
}

// Blocks the calling thread for the interval. The result is a share of all processors: 100 process
// ticks out of a total of 400 give 25, which is one fully busy core of four.
Result<double> GetProcessCPUUsage(const Host& host, int64_t pid, std::chrono::nanoseconds interval) {
  auto p0 = ReadProcessCPU(host, pid);
  if (!p0) return std::unexpected(p0.error());
  // Both samples are taken in the same order, process first and system second, so the two
  // differences span nearly the same stretch of time.
  auto s0 = ReadSystemCPU(host);
  if (!s0) return std::unexpected(s0.error());
  host.env->SleepFor(interval);
  auto p1 = ReadProcessCPU(host, pid);
  if (!p1) return std::unexpected(p1.error());
  auto s1 = ReadSystemCPU(host);
  if (!s1) return std::unexpected(s1.error());
  // Unsigned differences, as the counters only grow; a reset counter shows as a huge delta, not a crash.
  const uint64_t process_delta = (p1->UTime - p0->UTime) + (p1->STime - p0->STime);
  const uint64_t total_delta = (s1->User - s0->User) + (s1->Nice - s0->Nice) + (s1->System - s0->System) +
                               (s1->Idle - s0->Idle) + (s1->IOWait - s0->IOWait) + (s1->IRQ - s0->IRQ) +
                               (s1->SoftIRQ - s0->SoftIRQ) + (s1->Steal - s0->Steal);
  // With an interval too short for any counter to move, the division below would have zero as its
  // divisor.
  if (total_delta == 0) return Fail("system CPU time delta is zero");
  return static_cast<double>(process_delta) / static_cast<double>(total_delta) * 100;
}

Result<std::vector<ProcessInfo>> GetProcess(const Host& host, std::string_view params) {
  auto name = DecodeNameParameter(params, "metrics.Process");
  if (!name) return std::unexpected(name.error());
  // "--" keeps a name that begins with "-" from being read as an option of pgrep.
  ProgramResult r = RunProgram(host, {"pgrep", "-f", "--", *name});
  // A failed run is only logged, and whatever it printed is still read. A search without matches
  // therefore ends in an empty list and not in an error.
  if (r.error) host.Log().Errorf("Error running pgrep processor: {}", r.error->message());
  host.Log().Infof("{} Process ID: {}", *name, r.out);
  std::vector<ProcessInfo> out;
  // The uptime and its clock time are kept as a pair, so start times stay right even though the
  // pauses below may put the last process many seconds after the first.
  SharedReads shared;
  for (std::string_view piece : Split(r.out, '\n')) {
    const std::string_view text = TrimSpace(piece);
    auto pid = Atoi(text);
    // Text that is not a number, an empty piece included, is logged and skipped; the other IDs are
    // still read.
    if (!pid) {
      host.Log().Errorf("invalid process ID[{}], err: {}", text, pid.error().message());
      continue;
    }
    auto info = ReadProcess(host, shared, *pid);
    // A process can end between the pgrep run and this read. It is then left out and the search
    // goes on.
    if (!info) {
      host.Log().Errorf("Error running pgrep processor: {}", info.error().message());
      continue;
    }
    // Measured one process after another, so ten matches take at least ten seconds.
    auto usage = GetProcessCPUUsage(host, *pid, std::chrono::seconds(1));
    if (usage) {
      info->CPUUsage = *usage;
    } else {
      // A failed measurement keeps the process and reports 0, which also replaces the -1 set by
      // ReadProcess.
      info->CPUUsage = 0;
      host.Log().Errorf("Error getting CPU usage for PID {}: {}", *pid, usage.error().message());
    }
    out.push_back(std::move(*info));
  }
  return out;
}

// Leaves the CPU usage at -1 for every process; measuring as GetProcess does would add a second
// for each of them.
Result<std::vector<ProcessInfo>> GetProcesses(const Host& host) {
  // In the text order of the names, which ReadDir gives.
  auto names = host.env->ReadDir("/proc");
  if (!names) return std::unexpected(names.error());
  std::vector<ProcessInfo> out;
  SharedReads shared;
  for (const std::string& name : *names) {
    auto pid = ParseInt(name);
    // Most names under /proc that are not numbers, such as "meminfo", are no processes and are
    // passed over without a log line.
    if (!pid) continue;
    // A process is a directory; anything else with a number for a name is not one.
    auto st = host.env->Stat("/proc/" + name);
    if (!st || !st->is_dir) continue;
    auto info = ReadProcess(host, shared, *pid);
    if (!info) {
      host.Log().Errorf("Error getting process info for PID {}: {}", *pid, info.error().message());
      continue;
    }
    out.push_back(std::move(*info));
  }
  return out;
}

Result<std::vector<UnitInfo>> ParseUnits(std::string_view listing) {
  constexpr std::string_view kMarker = "\xE2\x97\x8F";  // U+25CF, the state marker of a unit line
  std::vector<UnitInfo> units;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    // Steps over the line break. When the last line has none, pos ends up past the size and the
    // loop stops.
    pos = end + 1;
    // Checked before anything else, so one overlong line fails the whole listing, including the
    // units already read from it.
    if (line.size() > kMaxUnitLine) return Fail("bufio.Scanner: token too long");
    if (TrimSpace(line).empty() || line.starts_with("  UNIT")) continue;
    // The legend follows the last unit, so nothing from here on is read as a unit, however many
    // words a line has.
    if (line.starts_with("LOAD   =")) break;
    auto fields = Fields(line);
    // systemctl puts the marker before some units, for example failed ones. Left in place, it
    // would be taken for the name and shift every column by one.
    if (!fields.empty() && fields.front() == kMarker) fields.erase(fields.begin());
    // A unit line holds the four columns and a description of at least one word.
    if (fields.size() < 5) continue;
    UnitInfo u;
    u.Name = std::string(fields[0]);
    u.Loaded = std::string(fields[1]);
    u.Active = std::string(fields[2]);
    u.SubState = std::string(fields[3]);
    for (size_t i = 4; i < fields.size(); ++i) {
      // The description is put together again from its words, so a run of blanks inside it becomes
      // a single one.
      if (i > 4) u.Description += ' ';
      u.Description += fields[i];
    }
    units.push_back(std::move(u));
  }
  return units;
}

Result<std::vector<UnitInfo>> GetUnits(const Host& host) {
  ProgramResult r = RunProgram(host, {"systemctl", "--all"});
  if (r.error) {
    host.Log().Errorf("Error running systemctl command: {}", r.error->message());
    // Unlike the pgrep search, a failed run gives no units at all: its output is dropped and the
    // caller gets the error.
    return std::unexpected(*r.error);
  }
  auto units = ParseUnits(r.out);
  if (!units) host.Log().Errorf("Error reading systemctl output: {}", units.error().message());
  return units;
}

// Reads the complete listing and then picks one entry. An empty name passes the decoding but
// matches nothing, as a parsed unit always has a name.
Result<UnitInfo> GetUnit(const Host& host, std::string_view params) {
  auto name = DecodeNameParameter(params, "metrics.Unit");
  if (!name) return std::unexpected(name.error());
  host.Log().Infof("getUnit params: {{Name:{}}}", *name);
  auto units = GetUnits(host);
  if (!units) {
    host.Log().Errorf("Error getting units: {}", units.error().message());
    return std::unexpected(units.error());
  }
  for (UnitInfo& u : *units)
    if (u.Name == *name) return std::move(u);
  return Fail(fmt::format("unit {} not found", *name));
}

// Whole numbers are written without a fraction: 25.0 gives 25 and -1.0 gives -1, while 12.5 stays
// as it is. The finite and range tests come before the cast, which would be undefined for a value
// that int64_t cannot hold.
nlohmann::ordered_json JsonFloat(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

// An ordered_json keeps its keys in the order of insertion, so the sequence of these assignments
// is the order in the message.
nlohmann::ordered_json ToJson(const ProcessInfo& p) {
  nlohmann::ordered_json j;
  j["pid"] = p.PID;
  j["ppid"] = p.PPID;
  j["name"] = p.Name;
  j["state"] = p.State;
  j["cpu_time"] = p.CPUTime;
  j["cpu_usage"] = JsonFloat(p.CPUUsage);
  j["thread_count"] = p.ThreadCount;
  j["start_time"] = FormatRFC3339Nano(p.StartTime);
  j["cmdline"] = p.Cmdline;
  j["open_files"] = p.OpenFiles;
  j["memory_rss"] = p.MemoryRSS;
  j["memory_vms"] = p.MemoryVMS;
  j["memory_share"] = p.MemoryShare;
  j["io_read_bytes"] = p.IOReadBytes;
  j["io_write_bytes"] = p.IOWriteBytes;
  nlohmann::ordered_json cs;
  cs["voluntary"] = p.Switches.Voluntary;
  cs["non_voluntary"] = p.Switches.NonVoluntary;
  j["context_switches"] = std::move(cs);
  j["network_tcp_connections"] = p.NetworkTCPConnections;
  j["network_udp_connections"] = p.NetworkUDPConnections;
  return j;
}

// The order of the assignments shows in the sent text here as well.
nlohmann::ordered_json ToJson(const UnitInfo& u) {
  nlohmann::ordered_json j;
  j["name"] = u.Name;
  j["loaded"] = u.Loaded;
  j["active"] = u.Active;
  j["sub_state"] = u.SubState;
  j["description"] = u.Description;
  return j;
}

// The text form for the log. In a format string a doubled brace stands for one literal brace, so
// the result begins with "{Name:".
std::string Describe(const UnitInfo& u) {
  return fmt::format("{{Name:{} Loaded:{} Active:{} SubState:{} Description:{}}}", u.Name, u.Loaded, u.Active,
                     u.SubState, u.Description);
}

// Values are inserted as they are, without quotes, so a command line with blanks runs into the
// labels around it; the text is for reading, not for parsing.
std::string Describe(const ProcessInfo& p) {
  return fmt::format(
      "{{PID:{} PPID:{} Name:{} State:{} CPUTime:{} CPUUsage:{} ThreadCount:{} StartTime:{} Cmdline:{} "
      "OpenFiles:{} MemoryRSS:{} MemoryVMS:{} MemoryShare:{} IOReadBytes:{} IOWriteBytes:{} "
      "ContextSwitches:{{Voluntary:{} NonVoluntary:{}}} NetworkTCPConnections:{} NetworkUDPConnections:{}}}",
      p.PID, p.PPID, p.Name, p.State, p.CPUTime, FormatDouble(p.CPUUsage), p.ThreadCount,
      FormatRFC3339Nano(p.StartTime), p.Cmdline, p.OpenFiles, p.MemoryRSS, p.MemoryVMS, p.MemoryShare,
      p.IOReadBytes, p.IOWriteBytes, p.Switches.Voluntary, p.Switches.NonVoluntary, p.NetworkTCPConnections,
      p.NetworkUDPConnections);
}

}  // namespace zavo::metrics
