// Test support for the storage collectors: one Update into a recording channel, and the exposition of a
// collector as the metrics registry writes it, checked by promtool.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/storage/kit.h"
#include "metrics/internal/collector/storage/statfs.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/log/logger.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::collector::storage::testing {

using collector::testing::EnvOf;
using collector::testing::FaultyFileSystem;
using collector::testing::FixtureEntry;
using collector::testing::FixtureTree;
using collector::testing::RecordingChannel;
using Entries = std::vector<FixtureEntry>;

// The text exposition of one gather of the collector alone (with its scrape samples). Fails the test when
// the registry reports a gather error or promtool does not accept the text.
inline std::string CheckedExposition(const std::shared_ptr<Collector>& c, const std::string& name = "x") {
  prom::Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<NodeCollector>(
                               std::map<std::string, std::shared_ptr<Collector>>{{name, c}},
                               std::make_shared<log::NullLogger>()))
                  .has_value());
  auto r = reg.Gather();
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
  std::string text = prom::FormatText(r.families);
  auto check = prom::testing::PromtoolCheck(text);
  EXPECT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
  return text;
}

// The help text and type of the samples of one name (all samples of a name share them).
inline std::string HelpOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::string("<absent>") : m.front().desc->help();
}
inline std::string TypeOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::string("<absent>") : std::string(prom::TypeWord(m.front().type));
}
inline std::vector<std::string> LabelNamesOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::vector<std::string>{} : m.front().desc->variable_labels();
}

// A statfs that returns chosen values, fails with a chosen errno, or blocks until released.
class FakeStatfs final : public Statfser {
 public:
  Result<StatfsValues> Statfs(const std::string& path) override {
    std::unique_lock lock(mu_);
    ++calls_[path];
    ++active_;
    max_active_ = std::max(max_active_, active_);
    cv_.notify_all();
    if (overlap_wait_ > std::chrono::milliseconds(0))
      cv_.wait_for(lock, overlap_wait_, [&] { return max_active_ > 1; });
    cv_.wait(lock, [&] { return !blocked_.contains(path); });
    --active_;
    if (auto it = errnos_.find(path); it != errnos_.end()) {
      return Fail(Error::WithKind(ErrorKind::kPermission, std::strerror(it->second)));
    }
    auto it = values_.find(path);
    return it == values_.end() ? StatfsValues{} : it->second;
  }
  void Set(const std::string& path, StatfsValues v) {
    std::lock_guard lock(mu_);
    values_[path] = v;
  }
  void FailWith(const std::string& path, int e) {
    std::lock_guard lock(mu_);
    errnos_[path] = e;
  }
  void Block(const std::string& path) {
    std::lock_guard lock(mu_);
    blocked_.insert(path);
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    blocked_.erase(path);
    cv_.notify_all();
  }
  // Each call waits up to `d` for a second call to run beside it (to see how many run at once).
  void WaitForOverlap(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    overlap_wait_ = d;
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, StatfsValues> values_;
  std::map<std::string, int> errnos_;
  std::set<std::string> blocked_;
  std::map<std::string, int> calls_;
  int active_ = 0, max_active_ = 0;
  std::chrono::milliseconds overlap_wait_{0};
};

}  // namespace zavo::collector::storage::testing
