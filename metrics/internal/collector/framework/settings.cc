/*
 * Keeps named, typed settings in one list that is searched by name under mu_. Creating a setting
 * parses its default text into a variant whose alternative follows from the kind, and the typed
 * adders and getters unwrap that variant into a reference to the stored value. Set overwrites a
 * value in place, so holders of such references see the change, and Bind ends that phase for good.
 * Reads through the references take no lock, so they rely on values standing still once the table
 * is bound.
 */
#include "metrics/internal/collector/framework/settings.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/base/text.h"

namespace zavo::collector {

// The table is built on the first call, once even if threads race for it, and is never deleted, so
// references kept by static objects stay usable until the process ends.
Settings& Settings::Default() {
  static Settings* const table = [] {
    auto* s = new Settings();
    s->AddText("path.procfs", "/proc", "Root of the proc file system.");
    s->AddText("path.sysfs", "/sys", "Root of the sys file system.");
    s->AddText("path.rootfs", "/", "Prefix of the root file system.");
    s->AddText("path.udev.data", "/run/udev/data", "Directory of the udev device database.");
    s->AddBool("collector.cpu.guest", "true", "Send the guest CPU times.");
    s->AddBool("collector.cpu.info", "false", "Send the processor information metrics.");
    s->AddText("collector.cpu.info.flags-include", "",
               "Regular expression selecting the processor flags to send.");
    s->AddText("collector.cpu.info.bugs-include", "",
               "Regular expression selecting the processor bugs to send.");
    s->AddBool("collector.stat.softirq", "false", "Send the softirq counts per vector.");
    // The anchor ties each alternative to the start of a name: pgpgin matches through pgpg and
    // pgmajfault through pg.*fault, while nr_free_pages matches nothing.
    s->AddText("collector.vmstat.fields", "^(oom_kill|pgpg|pswp|pg.*fault).*",
               "Regular expression selecting the virtual-memory counters to send.");
    return s;
  }();
  return *table;
}

// An unparsable text gives nullopt, leaving the reaction to the caller: Parse throws, Set returns
// a failure. The alternative returned must be the one the typed accessors ask for, or their
// std::get would throw.
std::optional<Settings::Value> Settings::TryParse(SettingKind kind, const std::string& text) {
  switch (kind) {
    case SettingKind::kBool:
      // Only these exact spellings count. "yes" or "tRUE" ends as nullopt and is not taken for
      // false.
      if (text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "True")
        return true;
      if (text == "false" || text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "False")
        return false;
      break;
    case SettingKind::kText:
      return text;
    case SettingKind::kInt:
      if (auto v = ParseInt(text)) return *v;
      break;
    case SettingKind::kDuration:
      if (auto v = ParseDuration(text)) return *v;
      break;
    case SettingKind::kList: {
      std::vector<std::string> items;
      // Empty text skips the split, so the list has no items. "a,b" gives two, copied into strings
      // of their own because the value outlives the text.
      if (!text.empty()) {
        for (auto piece : Split(text, ',')) items.emplace_back(piece);
      }
      return items;
    }
  }
  return std::nullopt;
}

Settings::Value Settings::Parse(SettingKind kind, const std::string& text) {
  if (auto v = TryParse(kind, text)) return *std::move(v);
  throw std::logic_error(fmt::format("invalid default {} for a setting", Quote(text)));
}

// One lock spans the duplicate check and the append, so two callers cannot both create the same
// name.
Settings::Entry& Settings::Add(std::string name, SettingKind kind, std::string default_text,
                               std::string help) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.info.name == name) throw std::logic_error("setting " + name + " created twice");
  }
  // Parsing comes before the append, so a bad default throws with the table unchanged, and before
  // default_text is moved away below.
  Value v = Parse(kind, default_text);
  entries_.push_back(
      Entry{SettingInfo{std::move(name), kind, std::move(default_text), std::move(help)}, std::move(v)});
  // A deque does not move its elements when it grows at the end, so this reference survives later
  // additions. A vector would break it.
  return entries_.back();
}

const bool& Settings::AddBool(std::string name, std::string default_text, std::string help) {
  return std::get<bool>(
      Add(std::move(name), SettingKind::kBool, std::move(default_text), std::move(help)).value);
}
const std::string& Settings::AddText(std::string name, std::string default_text, std::string help) {
  return std::get<std::string>(
      Add(std::move(name), SettingKind::kText, std::move(default_text), std::move(help)).value);
}
const int64_t& Settings::AddInt(std::string name, std::string default_text, std::string help) {
  return std::get<int64_t>(
      Add(std::move(name), SettingKind::kInt, std::move(default_text), std::move(help)).value);
}
const std::chrono::nanoseconds& Settings::AddDuration(std::string name, std::string default_text,
                                                      std::string help) {
  return std::get<std::chrono::nanoseconds>(
      Add(std::move(name), SettingKind::kDuration, std::move(default_text), std::move(help)).value);
}
const std::vector<std::string>& Settings::AddList(std::string name, std::string default_text,
                                                  std::string help) {
  return std::get<std::vector<std::string>>(
      Add(std::move(name), SettingKind::kList, std::move(default_text), std::move(help)).value);
}

// The lock covers only the search; the caller reads the value after it is released.
const Settings::Entry& Settings::Get(std::string_view name, SettingKind kind) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.info.name == name) {
      // Asking for collector.cpu.guest through Text ends here: the name exists, but its kind is
      // kBool.
      if (e.info.kind != kind) throw std::logic_error(fmt::format("setting {} has another kind", name));
      return e;
    }
  }
  throw std::logic_error(fmt::format("no setting {}", name));
}

const bool& Settings::Bool(std::string_view name) const {
  return std::get<bool>(Get(name, SettingKind::kBool).value);
}
const std::string& Settings::Text(std::string_view name) const {
  return std::get<std::string>(Get(name, SettingKind::kText).value);
}
const int64_t& Settings::Int(std::string_view name) const {
  return std::get<int64_t>(Get(name, SettingKind::kInt).value);
}
const std::chrono::nanoseconds& Settings::Duration(std::string_view name) const {
  return std::get<std::chrono::nanoseconds>(Get(name, SettingKind::kDuration).value);
}
const std::vector<std::string>& Settings::List(std::string_view name) const {
  return std::get<std::vector<std::string>>(Get(name, SettingKind::kList).value);
}

// Arguments are rejected before bound_ is touched, so a failed call leaves the table open to Set.
// The error names just the first argument.
Status Settings::Bind(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("flag provided but not defined: " + args.front());
  std::lock_guard lock(mu_);
  // Values already hold their defaults and nothing else can set them, so the first binding marks the table
  // bound and every later one is a no-op. Never writing a value again keeps readers on other threads (the
  // gathers of a running schedule) free of data races.
  bound_ = true;
  return kOk;
}

Status Settings::Set(std::string_view name, const std::string& text) {
  std::lock_guard lock(mu_);
  // This test precedes the name search, so on a bound table even an unknown name is reported as
  // unchangeable.
  if (bound_) return Fail(fmt::format("setting {} cannot change after binding", name));
  for (auto& e : entries_) {
    if (e.info.name != name) continue;
    // The text is parsed into a temporary first, so a rejected one leaves the old value in place.
    // Using the entry's own kind makes the new alternative equal the held one, which the visit
    // below depends on.
    auto v = TryParse(e.info.kind, text);
    if (!v) return Fail(fmt::format("invalid value {} for setting {}", Quote(text), name));
    // Assigning within the alternative keeps the references handed out by Add valid.
    std::visit([&](auto& held) { held = std::move(std::get<std::decay_t<decltype(held)>>(*v)); }, e.value);
    return kOk;
  }
  return Fail(fmt::format("flag provided but not defined: -{}", name));
}

// Returns copies in creation order. default_text stays the built-in default even after Set has
// changed the value.
std::vector<SettingInfo> Settings::Infos() const {
  std::lock_guard lock(mu_);
  std::vector<SettingInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.info);
  return out;
}

// Unlike Get, an unknown name is an ordinary result here and throws nothing.
std::optional<SettingInfo> Settings::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.info.name == name) return e.info;
  }
  return std::nullopt;
}

}  // namespace zavo::collector
