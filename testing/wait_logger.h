// A logger for tests that keeps every entry and lets a test wait until one appears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace zavo::testing {

class WaitLogger final : public log::Logger {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level level, std::string_view message, const log::Fields& fields) override {
    std::string text(message);
    for (const auto& f : fields) text += f.key == "err" ? ", err: " + f.value : " " + f.key + "=" + f.value;
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::move(text)});
    cv_.notify_all();
  }
  // Waits until n entries contain the text.
  bool WaitFor(const std::string& text, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) >= n; });
  }
  size_t Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  size_t CountLocked(const std::string& text) const {
    size_t n = 0;
    for (const auto& e : entries_) n += e.message.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace zavo::testing
