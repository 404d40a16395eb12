// Test support: a private dbus-daemon started for the test (never the machine's system bus) and a small
// fake systemd and logind service on it that owns their well-known names and answers ListUnits, ListSeats,
// ListSessions and property reads from tables the test fills.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "metrics/internal/collector/hardware/logind.h"
#include "metrics/internal/collector/hardware/systemd.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::collector::testing {

// A property value with its D-Bus type: 's' text, 't' u64, 'u' u32, 'b' boolean.
struct FakeProp {
  char type = 's';
  std::string text;
  uint64_t number = 0;
};
inline FakeProp Text(std::string s) { return {'s', std::move(s), 0}; }
inline FakeProp U64(uint64_t v) { return {'t', "", v}; }
inline FakeProp U32(uint32_t v) { return {'u', "", v}; }
inline FakeProp Bool(bool v) { return {'b', "", v ? 1u : 0u}; }

struct FakeSeat {
  std::string id, path;
};

class FakeBus {
 public:
  FakeBus();
  ~FakeBus();
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  // A client connection to the private daemon.
  [[nodiscard]] Result<std::shared_ptr<Bus>> Connect() const;

  void SetProp(const std::string& path, const std::string& iface, const std::string& name, FakeProp value);
  void SetUnits(std::vector<SystemdUnit> units);
  void SetSeats(std::vector<FakeSeat> seats);
  void SetSessions(std::vector<logindSessionEntry> sessions);
  int calls() const { return calls_; }

 private:
  static int Handle(sd_bus_message* m, void* self, sd_bus_error* err);
  int Dispatch(sd_bus_message* m, sd_bus_error* err);
  void Loop();

  zavo::testing::TempTree dir_;
  std::unique_ptr<zavo::testing::ProcessUnderTest> daemon_;
  std::string address_;
  bool ok_ = false;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, FakeProp> props_;  // guarded by mu_
  std::vector<SystemdUnit> units_;                                               // guarded by mu_
  std::vector<FakeSeat> seats_;                                                   // guarded by mu_
  std::vector<logindSessionEntry> sessions_;                                      // guarded by mu_
};

}  // namespace zavo::collector::testing
