// Processes and service units of the device, read on demand for the queries of the Metrics feature.
//
// Process records come from the /proc file system (through the host's Env); unit records from the
// listing of `systemctl --all`. The functions share no state and may run concurrently; the CPU sample of
// a process sleeps on the caller's thread (through the Env's sleep).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/internal/metrics/host.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace zavo::metrics {

struct ContextSwitches {
  uint64_t Voluntary = 0;
  uint64_t NonVoluntary = 0;
};

struct ProcessInfo {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string Name;
  std::string State;
  uint64_t CPUTime = 0;  // user + system ticks
  double CPUUsage = -1;  // -1 when not sampled
  int64_t ThreadCount = 0;
  std::chrono::system_clock::time_point StartTime;
  std::string Cmdline;  // NUL bytes replaced by blanks
  int64_t OpenFiles = 0;
  uint64_t MemoryRSS = 0;    // KiB
  uint64_t MemoryVMS = 0;    // KiB
  uint64_t MemoryShare = 0;  // KiB
  uint64_t IOReadBytes = 0;
  uint64_t IOWriteBytes = 0;
  ContextSwitches Switches;
  int64_t NetworkTCPConnections = 0;
  int64_t NetworkUDPConnections = 0;
};

struct UnitInfo {
  std::string Name, Loaded, Active, SubState, Description;
};

struct ProcessCPUInfo {
  uint64_t UTime = 0, STime = 0, StartTime = 0;
};

struct SystemCPUInfo {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, IOWait = 0, IRQ = 0, SoftIRQ = 0, Steal = 0;
};

// Reads one process (cpu_usage -1); fails with the first loader's error.
[[nodiscard]] Result<ProcessInfo> NewProcessInfo(const Host& host, int64_t pid);
// The process's share of all processors over `interval`, in percent.
[[nodiscard]] Result<double> GetProcessCPUUsage(const Host& host, int64_t pid,
                                                std::chrono::nanoseconds interval);

[[nodiscard]] Result<ProcessCPUInfo> ReadProcessCPU(const Host& host, int64_t pid);
[[nodiscard]] Result<SystemCPUInfo> ReadSystemCPU(const Host& host);

// The processes whose command line matches the name in `params` ({"name": ...}), each with a one-second
// CPU sample; the error is the parameters' (the list is then empty).
[[nodiscard]] Result<std::vector<ProcessInfo>> GetProcess(const Host& host, std::string_view params);
// Every process in /proc, in the text order of the PIDs, without CPU sample. What processes share (the
// socket tables of a network namespace, the uptime) is read once per answer.
[[nodiscard]] Result<std::vector<ProcessInfo>> GetProcesses(const Host& host);
// Every unit of `systemctl --all`.
[[nodiscard]] Result<std::vector<UnitInfo>> GetUnits(const Host& host);
// The unit whose name equals the one in `params` ({"name": ...}) exactly.
[[nodiscard]] Result<UnitInfo> GetUnit(const Host& host, std::string_view params);
// Reads the unit table of a `systemctl --all` listing.
[[nodiscard]] Result<std::vector<UnitInfo>> ParseUnits(std::string_view listing);

[[nodiscard]] nlohmann::ordered_json ToJson(const ProcessInfo& p);
[[nodiscard]] nlohmann::ordered_json ToJson(const UnitInfo& u);
// A JSON number as a Go program writes a float64: integral values without ".0".
[[nodiscard]] nlohmann::ordered_json JsonFloat(double v);

// Printed forms for log lines.
[[nodiscard]] std::string Describe(const UnitInfo& u);
[[nodiscard]] std::string Describe(const ProcessInfo& p);

}  // namespace zavo::metrics
