#include "platform/settings/file.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::settings {

Result<std::string> ReadSettingsText(Env& env, const std::string& path) {
  return env.ReadRegularFile(path, kMaxSettingsFileBytes);
}

Result<std::optional<std::string>> ReadSettingsTextIfAny(Env& env, const std::string& path) {
  if (path.empty()) return std::nullopt;
  // A directory is refused below like every other path that is not a regular file: an operator who
  // named one meant a settings file, and the defaults would hide that.
  if (auto st = env.Stat(path); !st) {
    if (st.error().kind() == ErrorKind::kNotExist) return std::nullopt;
    return std::unexpected(st.error());
  }
  auto text = ReadSettingsText(env, path);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

Status ReadSettingsFile(Env& env, const std::string& path, const Binding& binding) {
  auto text = ReadSettingsTextIfAny(env, path);
  if (!text) return WrapErr(text, fmt::format("error reading configuration file: {}", path));
  if (!*text || (*text)->empty()) return kOk;
  if (auto ok = Decode(**text, binding); !ok) {
    return WrapErr(ok, fmt::format("provided configuration file '{}' is not a valid JSON", path));
  }
  return kOk;
}

std::optional<std::string> MissingFileWarning(Env& env, const std::string& path) {
  if (path.empty() || env.FileExists(path)) return std::nullopt;
  return fmt::format("Provided configuration file {} does not exist", Quote(path));
}

}  // namespace zavo::settings
