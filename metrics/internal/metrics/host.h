// What the metrics agent reads of the device it runs on: fixed files, external programs (never through a
// shell), the wall clock and sleeping, all through the environment seam (platform/env/env.h, so tests run
// it on a fixture tree and inject errors), and the network interfaces of the system.
//
// A Host is a plain bundle of shared, thread-safe services; copies share them. The defaults are the real
// device: DefaultEnv() and the system's interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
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
  // Every file read, program run, clock reading and sleep goes through it.
  std::shared_ptr<Env> env;
  std::shared_ptr<NetworkInterfaces> net;
  std::shared_ptr<log::Logger> log;

  // A host on the given environment (DefaultEnv() for the device itself) with the system's interfaces.
  [[nodiscard]] static Host System(std::shared_ptr<Env> env, std::shared_ptr<log::Logger> log);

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
