// What the metrics agent reads of the device it runs on: fixed files (always named from a root, so tests
// point them at a temporary tree), external programs (always through a CommandRunner, never a shell),
// the network interfaces of the system, the wall clock and sleeping.
//
// A Host is a plain bundle of shared, thread-safe services; copies share them. The defaults are the real
// device: root "" (paths as they stand), the system's interfaces, the system clock, a real sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"

namespace zavo::metrics {

// One address of an interface as the system reports it.
struct InterfaceAddress {
  std::vector<uint8_t> ip;  // 4 bytes (IPv4) or 16 bytes (IPv6, possibly IPv4-mapped)
  bool with_mask = true;    // an address with a network mask (not a bare peer address)
};

// One network interface as the system lists it.
struct NetworkInterface {
  std::string name;
  int index = 0;
  int mtu = 0;
};

// The system's network interfaces. Implementations are thread-safe.
class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every interface, in the system's order (by index).
  [[nodiscard]] virtual Result<std::vector<NetworkInterface>> List() = 0;
  // The addresses of one interface, in the system's order.
  [[nodiscard]] virtual Result<std::vector<InterfaceAddress>> Addresses(const NetworkInterface& iface) = 0;
};

// The interfaces of the running kernel (if_nameindex, SIOCGIFMTU, getifaddrs).
[[nodiscard]] std::shared_ptr<NetworkInterfaces> SystemNetworkInterfaces();

struct Host {
  // Prefix of every fixed path ("/etc/os-release" is read as root + "/etc/os-release").
  std::string root;
  std::shared_ptr<process::CommandRunner> runner;
  std::shared_ptr<NetworkInterfaces> net;
  std::shared_ptr<log::Logger> log;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // A host on the real device with the given runner and logger.
  [[nodiscard]] static Host System(std::shared_ptr<process::CommandRunner> runner,
                                   std::shared_ptr<log::Logger> log);

  [[nodiscard]] std::string Path(std::string_view absolute) const { return root + std::string(absolute); }
  [[nodiscard]] log::Logger& Log() const { return *log; }
};

// The output of a program and, when it did not end well, why: the runner's error when it could not be
// started, "exit status N" when it exited non-zero, "signal: N" when a signal ended it.
struct ProgramResult {
  std::string out;
  std::optional<Error> error;
};

// Runs a program through the host's runner with a time-out, so that a hung tool cannot hold a task (and
// the agent's shutdown) forever.
[[nodiscard]] ProgramResult RunProgram(const Host& host, std::vector<std::string> argv);

// Dotted text of an IPv4 address given as 4 bytes or as an IPv4-mapped IPv6 address; nullopt for any
// other address.
[[nodiscard]] std::optional<std::string> IPv4Text(const std::vector<uint8_t>& ip);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
[[nodiscard]] bool IsLoopback(const std::vector<uint8_t>& ip);

}  // namespace zavo::metrics
