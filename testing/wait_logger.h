// A logger for tests that keeps every entry and lets a test wait until one appears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/notification.h"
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

// A logger for tests of teardown. It runs an action once, on the thread that logs the first entry
// containing a text (so a test can let an object go right inside one of its callbacks), and tells when
// it is destroyed (so a test learns that the object that keeps it has ended).
class HookLogger final : public log::Logger {
 public:
  HookLogger(std::string text, std::function<void()> act, std::shared_ptr<Notification> gone = nullptr)
      : text_(std::move(text)), act_(std::move(act)), gone_(std::move(gone)) {}
  explicit HookLogger(std::shared_ptr<Notification> gone) : HookLogger("", nullptr, std::move(gone)) {}
  ~HookLogger() override {
    if (gone_) gone_->Notify();
  }
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level, std::string_view message, const log::Fields&) override {
    if (!act_ || message.find(text_) == std::string_view::npos) return;
    std::call_once(once_, act_);
  }

 private:
  const std::string text_;
  const std::function<void()> act_;
  const std::shared_ptr<Notification> gone_;
  std::once_flag once_;
};

// Holds an object that a test lets go of from inside one of the object's own callbacks: Release may run
// on any thread, also while Hold has not yet been reached on the test's.
template <class T>
class LastOwner {
 public:
  void Hold(std::unique_ptr<T> object) {
    std::lock_guard lock(mu_);
    object_ = std::move(object);
  }
  void Release() {
    std::unique_ptr<T> last;
    {
      std::lock_guard lock(mu_);
      last = std::move(object_);
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<T> object_;  // guarded by mu_
};

}  // namespace zavo::testing
