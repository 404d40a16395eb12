// The suite across a restart, a crash and an outage of the device's local broker, with the real
// programs on its socket: the agents that ran through it are back on the broker with their edge
// configuration and receive every cloud command that zavo-connector held for them while its local link
// was down, and an agent started while the connector was still away from the broker gets its edge
// configuration all the same. The service manager's status line of each program follows its link and
// its edge configuration.
#include <gtest/gtest.h>
#include <algorithm>

#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"
#include "testing/notify_socket.h"
#include "testing/paths.h"
#include "testing/suite.h"
#include "testing/wait.h"
#include "transaction/testing/standins.h"

namespace zavo::device {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;
// How soon after the broker is back every agent holds its edge configuration again.
constexpr auto kBack = 15s;

const std::vector<std::string> kAgents = {"zavo-metrics", "zavo-config", "zavo-transaction", "zavo-software",
                                          "zavo-upload"};

enum class Outage {
  kRestart,  // stopped and started again at once (systemctl restart)
  kCrash,    // killed and started again at once (a crash that systemd restarts)
  kLong,     // stopped for longer than the agents' and the connector's first reconnect attempts
};

struct Case {
  const char* name;
  Outage outage;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// How many times the broker took the filter as a subscription of this client.
size_t Subscriptions(const std::string& log, const std::string& client, const std::string& filter) {
  const std::string line = ": " + client + " 1 " + filter + "\n";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

class DeviceSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Suite::Options options;
    options.over_socket = true;
    options.log_level = "INFO";
    // The connector inherits the test's environment.
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", connector_notify_.path().c_str(), 1), 0);
    auto suite = testing::Suite::Start(options);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_THAT(suite, IsOk());
    suite_ = std::move(*suite);
    for (const char* dir : {"store", "tmp", "system"}) ASSERT_THAT(suite_->work().MakeDir(dir), IsOk());
    bin_ = transaction::testing::WriteStandins(suite_->work());
    for (const auto& program : kAgents) StartAgent(program);
    for (const auto& program : kAgents) ASSERT_NO_FATAL_FAILURE(WaitForFeature(program, 1));
  }

  void TearDown() override {
    for (auto& [program, agent] : agents_) {
      agent->Signal(program == "zavo-software" ? SIGINT : SIGTERM);
      (void)agent->Wait(kWait);
    }
    if (suite_) {
      EXPECT_THAT(suite_->StopConnector(), IsOk());
    }
  }

  void StartAgent(const std::string& program) {
    testing::ProcessUnderTest::Launch launch;
    launch.program = testing::BinPath(program);
    launch.args = suite_->BrokerArgs(program);
    launch.args.insert(launch.args.end(), {"-logFile", "", "-logLevel", "INFO"});
    // The stand-ins alone on the search path: a real shutdown would stop the machine.
    notify_[program] = std::make_unique<testing::NotifySocket>();
    launch.env = std::vector<std::string>{"PATH=" + bin_, "TMPDIR=" + suite_->work().Path("tmp"),
                                          notify_[program]->env()};
    if (program == "zavo-software")
      launch.args.insert(launch.args.end(), {"-storageLocation", suite_->work().Path("store")});
    if (program == "zavo-upload")
      launch.args.insert(launch.args.end(), {"-files", suite_->work().Path("tmp") + "/*"});
    if (program == "zavo-config") {
      // Its store lies below /var/lib: a private view of it.
      launch.args.insert(launch.args.begin(), {suite_->work().Path("system"), launch.program});
      launch.program = testing::SourcePath("configagent/tools/with-private-system");
      launch.env.reset();
      launch.extra_env = {notify_[program]->env()};
    }
    auto agent = testing::ProcessUnderTest::Start(launch);
    ASSERT_THAT(agent, IsOk()) << program;
    agents_.emplace_back(program, std::move(*agent));
  }

  std::string Output(const std::string& program) {
    for (auto& [name, agent] : agents_) {
      if (name == program) return agent->output();
    }
    return "";
  }

  // Waits until the program's feature subscribed the commands for the count-th time: it holds its edge
  // configuration then.
  void WaitForFeature(const std::string& program, size_t count, std::chrono::milliseconds timeout = kWait) {
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return Subscriptions(suite_->local().log(), program, "command///req/#") >= count; }, timeout))
        << program << ":\n"
        << Output(program) << "\nzavo-connector:\n"
        << suite_->connector().process().output();
  }

  // Waits until the program's last status line is the text.
  void WaitForStatus(const testing::NotifySocket& socket, const std::string& name, const std::string& text) {
    EXPECT_TRUE(testing::WaitUntil([&] { return socket.LastStatus() == text; }, kWait))
        << name << ": " << socket.LastStatus() << "\nwanted: " << text;
  }

  testing::NotifySocket connector_notify_;
  std::map<std::string, std::unique_ptr<testing::NotifySocket>> notify_;  // of each agent
  std::unique_ptr<testing::Suite> suite_;
  std::string bin_;
  std::vector<std::pair<std::string, std::unique_ptr<testing::ProcessUnderTest>>> agents_;
};

class BrokerOutage : public DeviceSuite, public ::testing::WithParamInterface<Case> {};

// `systemctl status` tells a program that is linked and holds its edge configuration from one that is
// not: each is ready once started, and its status line follows the local link (and the connector's, the
// cloud link and the terminal token).
TEST_F(DeviceSuite, TheServiceStatusFollowsTheLinksAndTheConfiguration) {
  const std::string in_use = "local broker: linked; edge configuration: in use (" + suite_->thing_id() + ")";
  const std::string connector = "cloud: linked, terminal token held";
  // Ready: a status line may come before it (an agent's answer can arrive on the link's thread while its
  // start still asks), which the service manager takes at any time.
  const auto ready = [](const testing::NotifySocket& socket) {
    return socket.WaitFor([](const std::string& m) { return m == "READY=1"; }, kWait);
  };
  EXPECT_TRUE(ready(connector_notify_));
  WaitForStatus(connector_notify_, "zavo-connector", "local broker: linked; " + connector);
  for (const auto& program : kAgents) {
    WaitForStatus(*notify_[program], program, in_use);
    EXPECT_TRUE(ready(*notify_[program])) << program;
  }
  suite_->local().Stop();
  WaitForStatus(connector_notify_, "zavo-connector", "local broker: link lost, reconnecting; " + connector);
  // An answer handled after the loss could not start the feature; it starts again once the link is back.
  for (const auto& program : kAgents) {
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return notify_[program]->LastStatus().starts_with("local broker: link lost, reconnecting; "); },
        kWait))
        << program << ": " << notify_[program]->LastStatus();
  }
  ASSERT_THAT(suite_->local().Restart(), IsOk());
  WaitForStatus(connector_notify_, "zavo-connector", "local broker: linked; " + connector);
  for (const auto& program : kAgents) WaitForStatus(*notify_[program], program, in_use);
}

TEST_P(BrokerOutage, EveryAgentIsBackWithItsConfigurationAndTheHeldCommands) {
  constexpr int kCommands = 20;
  testing::MosquittoBroker& local = suite_->local();
  // zavo-upload is restarted while the connector is away from the broker, as a unit restarted with the
  // broker would be.
  agents_.back().second->Signal(SIGTERM);
  ASSERT_TRUE(agents_.back().second->Wait(kWait).has_value());
  agents_.pop_back();
  const size_t deliveries_before = suite_->hub().PublishesTo(suite_->serial()).size();
  if (GetParam().outage == Outage::kCrash) {
    local.Kill();
  } else {
    local.Stop();
  }
  const auto down = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_THAT(
        suite_->SendCommand({"DOWNLOAD", "TERMINAL_DIAGNOSTICS",
                             R"({"req_id":"r)" + std::to_string(i) + R"(","intelligent_diagnosis":"1"})",
                             "held-" + std::to_string(i), 0, ""}),
        IsOk());
  }
  // The connector has them all before the broker is back.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return suite_->hub().PublishesTo(suite_->serial()).size() >= deliveries_before + kCommands; },
      kWait));
  if (GetParam().outage == Outage::kLong) std::this_thread::sleep_until(down + 9s);
  ASSERT_THAT(local.Restart(), IsOk());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartAgent("zavo-upload"));

  // Every agent that ran through the outage is subscribed again and received every held command.
  for (const auto& program : kAgents) {
    ASSERT_NO_FATAL_FAILURE(WaitForFeature(program, 2,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               back + kBack - std::chrono::steady_clock::now())));
  }
  for (const auto& program : kAgents) {
    if (program == "zavo-upload") continue;
    std::vector<std::string> got;
    const auto all_in = [&] {
      got.clear();
      for (const auto& p : local.PublishesTo(program)) {
        if (p.topic.starts_with("command///req/held-") && (got.empty() || got.back() != p.topic))
          got.push_back(p.topic);
      }
      return got.size() >= size_t{kCommands};
    };
    EXPECT_TRUE(testing::WaitUntil(all_in, kWait))
        << program << " received " << got.size() << " of " << kCommands << ":\n"
        << Output(program) << "\nzavo-connector:\n"
        << suite_->connector().process().output();
    ASSERT_EQ(got.size(), size_t{kCommands}) << program;
    for (int i = 0; i < kCommands; ++i)
      EXPECT_EQ(got[i], "command///req/held-" + std::to_string(i) + "/diagnosis") << program;
  }
}

INSTANTIATE_TEST_SUITE_P(Outages, BrokerOutage,
                         ::testing::Values(Case{"Restart", Outage::kRestart}, Case{"Crash", Outage::kCrash},
                                           Case{"Long", Outage::kLong}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavo::device
