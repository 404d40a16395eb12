// Test doubles for the metrics agent's view of the device: a fixture tree read through the environment
// seam (with injectable errors), a command runner that answers from a script instead of running programs,
// a fixed clock and a sleep that only counts, and a fixed interface list. Linked by tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/metrics/host.h"
#include "platform/env/faulty_env.h"
#include "platform/env/fixture_tree.h"

namespace zavo::metrics::testing {

// Answers each command line (argv joined by blanks) from a script; unknown programs cannot be started.
class ScriptedRunner final : public process::CommandRunner {
 public:
  struct Answer {
    std::string out;
    int exit_code = 0;
    bool cannot_start = false;
  };
  void Set(const std::string& command_line, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[command_line] = std::move(answer);
  }
  Result<process::CommandOutput> Run(const process::Command& command) override {
    std::string line;
    for (const auto& a : command.argv) line += (line.empty() ? "" : " ") + a;
    std::lock_guard lock(mu_);
    calls_.push_back(command.argv);
    auto it = answers_.find(line);
    if (it == answers_.end() || it->second.cannot_start) {
      return Fail("exec: \"" + command.argv.at(0) + "\": executable file not found in $PATH");
    }
    process::CommandOutput out;
    out.out = it->second.out;
    out.exit_code = it->second.exit_code;
    return out;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::vector<std::string>> calls_;
};

// A fixed list of interfaces with their addresses.
class FixedInterfaces final : public NetworkInterfaces {
 public:
  struct Entry {
    NetworkInterface iface;
    std::vector<InterfaceAddress> addrs;
    bool addrs_fail = false;
  };
  explicit FixedInterfaces(std::vector<Entry> entries, bool list_fails = false)
      : entries_(std::move(entries)), list_fails_(list_fails) {}
  Result<std::vector<NetworkInterface>> List() override {
    if (list_fails_) return Fail("route ip+net: netlinkrib: permission denied");
    std::vector<NetworkInterface> out;
    for (const auto& e : entries_) out.push_back(e.iface);
    return out;
  }
  Result<std::vector<InterfaceAddress>> Addresses(const NetworkInterface& iface) override {
    for (const auto& e : entries_) {
      if (e.iface.index != iface.index) continue;
      if (e.addrs_fail) return Fail("route ip+net: no such network interface");
      return e.addrs;
    }
    return std::vector<InterfaceAddress>{};
  }

 private:
  std::vector<Entry> entries_;
  bool list_fails_;
};

inline InterfaceAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{a, b, c, d}, true}; }
inline InterfaceAddress V6(std::vector<uint8_t> bytes) { return {std::move(bytes), true}; }

// A host on a fixture tree with the scripted runner, fixed interfaces, a fixed clock and a sleep that
// only counts. Errors are injected through `faults` (by the path as the code asks for it, "/proc/5/io").
// Not copyable or movable: the environment calls back into it.
struct TestHost {
  zavo::testing::FixtureTree tree;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<log::MemoryLogger> log = std::make_shared<log::MemoryLogger>();
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
  std::function<void()> on_sleep;  // runs inside each sleep (e.g. to advance fixture counters)
  std::shared_ptr<zavo::testing::FaultyEnv> faults = std::make_shared<zavo::testing::FaultyEnv>(
      std::make_shared<ClockEnv>(*this, tree.EnvWithRunner(runner)));

  TestHost() = default;
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  Host MakeHost(std::shared_ptr<NetworkInterfaces> net =
                    std::make_shared<FixedInterfaces>(std::vector<FixedInterfaces::Entry>{})) {
    Host h;
    h.env = faults;
    h.net = std::move(net);
    h.log = log;
    return h;
  }

 private:
  // The tree's files and programs with the host's clock and counting sleep.
  class ClockEnv final : public EnvWrapper {
   public:
    ClockEnv(TestHost& host, std::shared_ptr<Env> base) : EnvWrapper(std::move(base)), host_(host) {}
    std::chrono::system_clock::time_point Now() override { return host_.now; }
    void SleepFor(std::chrono::nanoseconds) override {
      ++*host_.sleeps;
      if (host_.on_sleep) host_.on_sleep();
    }

   private:
    TestHost& host_;
  };
};

}  // namespace zavo::metrics::testing
