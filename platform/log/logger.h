// The logging interface every part of the suite writes through.
//
// A Logger decides the line layout and the output (the connector's line with sorted key=value fields,
// the agents' fixed-width tag lines, the collectors' structured lines); callers only pick a level and
// hand over a message and optional fields. The level test comes first, so a message above the
// configured level is never formatted.
//
// Implementations are thread-safe: each line reaches the output in one write.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace zavo::log {

enum class Level : int { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN" (or "WARNING", the word some programs' help offers), "INFO", "DEBUG", "TRACE" in any
// letter case; any other word (also the empty word) gives kError.
[[nodiscard]] Level ParseLevel(std::string_view word);
// The word without padding: "ERROR", "WARN", ...
[[nodiscard]] std::string_view LevelWord(Level level);

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

class Logger {
 public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  // Writes one entry. Callers check Enabled first when building the message costs anything.
  virtual void Log(Level level, std::string_view message, const Fields& fields = {}) = 0;

  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::kTrace, f, std::forward<A>(a)...);
  }

  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(a)...));
  }

  // An entry carrying an error as the field "err" (the connector's lines show it as err=...,
  // the agents' lines as "<message>, err: <error>").
  void LogErr(Level level, std::string_view message, const zavo::Error& err) {
    if (Enabled(level)) Log(level, message, {{"err", err.message()}});
  }
  void Err(std::string_view message, const zavo::Error& err) { LogErr(Level::kError, message, err); }
};

// Adds fixed fields to every entry of another logger (for example the collector's name) and forwards
// to it; entry fields come after the fixed ones. Thread-safe when the other logger is.
class FieldsLogger final : public Logger {
 public:
  FieldsLogger(std::shared_ptr<Logger> base, Fields fields)
      : base_(std::move(base)), fields_(std::move(fields)) {}
  bool Enabled(Level level) const override { return base_->Enabled(level); }
  void Log(Level level, std::string_view message, const Fields& fields) override {
    if (!base_->Enabled(level)) return;
    Fields all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    base_->Log(level, message, all);
  }

 private:
  const std::shared_ptr<Logger> base_;
  const Fields fields_;
};

// Drops everything.
class NullLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Log(Level, std::string_view, const Fields&) override {}
};

// Keeps every entry in memory; for tests.
class MemoryLogger final : public Logger {
 public:
  struct Entry {
    Level level;
    std::string message;
    Fields fields;
  };
  explicit MemoryLogger(Level max = Level::kTrace) : max_(max) {}
  bool Enabled(Level level) const override { return level <= max_; }
  void Log(Level level, std::string_view message, const Fields& fields) override {
    if (!Enabled(level)) return;
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(message), fields});
  }
  [[nodiscard]] std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // True when some entry's message contains the text.
  [[nodiscard]] bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  const Level max_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace zavo::log
