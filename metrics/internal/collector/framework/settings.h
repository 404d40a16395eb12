// The collectors' process-wide settings table: named settings with kinds, built-in defaults and help texts.
//
// The metrics agent binds the table from an empty argument list, so there every setting holds its default;
// only tools that measure the collectors (gather-bench) change values, through Set, before binding.
// Whoever creates a setting keeps the returned reference and reads the value through it. Settings are
// created during start-up (single-threaded); after the first Bind the table is read-only and safe to read
// from any thread. Binding again changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

enum class SettingKind { kBool, kText, kInt, kDuration, kList };

struct SettingInfo {
  std::string name;
  SettingKind kind;
  std::string default_text;
  std::string help;
};

class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The process-wide table, holding the path settings and the settings of the collectors
  // (path.procfs, path.sysfs, path.rootfs, path.udev.data, collector.cpu.*, collector.stat.softirq,
  // collector.vmstat.fields). The enable settings collector.<name> are added by the collector registry.
  static Settings& Default();

  // Creates a setting; the value holds the default at once. A default text that does not parse as the
  // kind, or a name created twice, is a programming error (std::logic_error at start-up).
  const bool& AddBool(std::string name, std::string default_text, std::string help);
  const std::string& AddText(std::string name, std::string default_text, std::string help);
  const int64_t& AddInt(std::string name, std::string default_text, std::string help);
  const std::chrono::nanoseconds& AddDuration(std::string name, std::string default_text, std::string help);
  // Comma-separated default ("" is the empty list).
  const std::vector<std::string>& AddList(std::string name, std::string default_text, std::string help);

  // References to existing settings by name; std::logic_error when absent or of another kind.
  [[nodiscard]] const bool& Bool(std::string_view name) const;
  [[nodiscard]] const std::string& Text(std::string_view name) const;
  [[nodiscard]] const int64_t& Int(std::string_view name) const;
  [[nodiscard]] const std::chrono::nanoseconds& Duration(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& List(std::string_view name) const;

  // Sets every value from its default. Only the empty argument list is accepted: no command line reaches
  // this table, so any argument fails with "flag provided but not defined: <arg>".
  [[nodiscard]] Status Bind(const std::vector<std::string>& args);

  // Gives a setting another value, parsed as its kind parses its default; for tools that build collectors
  // with the settings that select them. Only before the first Bind and before any collector is built
  // (single-threaded). Fails for an unknown name ("flag provided but not defined: -<name>"), a value that
  // does not parse, or a bound table.
  [[nodiscard]] Status Set(std::string_view name, const std::string& text);

  [[nodiscard]] std::vector<SettingInfo> Infos() const;
  [[nodiscard]] std::optional<SettingInfo> Find(std::string_view name) const;

 private:
  using Value = std::variant<bool, std::string, int64_t, std::chrono::nanoseconds, std::vector<std::string>>;
  struct Entry {
    SettingInfo info;
    Value value;
  };
  Entry& Add(std::string name, SettingKind kind, std::string default_text, std::string help);
  const Entry& Get(std::string_view name, SettingKind kind) const;
  static std::optional<Value> TryParse(SettingKind kind, const std::string& text);
  static Value Parse(SettingKind kind, const std::string& text);

  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // references into it stay valid; guarded by mu_ for structure
  bool bound_ = false;         // guarded by mu_
};

}  // namespace zavo::collector
