// yaml and toml documents for zavo-config, in a plugin of its own (libzavo-config-formats.so, in the
// suite's private library directory beside libzavo-platform.so) that is loaded the first time a task
// needs either format. yaml-cpp and toml++ serve only yaml documents and the image registry's
// containerd configuration, which most devices never receive; linked into the program they would cost
// every zavo-config process their code and relocated pages from its start.
//
// The plugin's functions take and give the agent's document trees (see structured.h for how a yaml
// document maps onto one); none of them throws.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/shared_library.h"

extern "C" {
// A yaml document as a tree; false, with the parser's reason in `error`, when it does not parse.
bool zavo_config_read_yaml(std::string_view text, nlohmann::json& out, std::string& error);
// The tree as block-style yaml, four blanks per level.
void zavo_config_write_yaml(const nlohmann::json& value, std::string& out);
// A toml document as a tree (dates and times as their toml text); false, with the parser's
// description in `error`, when it does not parse.
bool zavo_config_read_toml(std::string_view text, nlohmann::json& out, std::string& error);
// The tree (an object) as a toml document.
void zavo_config_write_toml(const nlohmann::json& value, std::string& out);
}

namespace zavo::configagent {

#define ZAVO_CONFIG_FORMATS_FUNCTIONS(F) \
  F(read_yaml, zavo_config_read_yaml)    \
  F(write_yaml, zavo_config_write_yaml)  \
  F(read_toml, zavo_config_read_toml) F(write_toml, zavo_config_write_toml)
struct Formats {
  ZAVO_LIBRARY_TABLE(ZAVO_CONFIG_FORMATS_FUNCTIONS)
};

inline constexpr const char* kFormatsLibrary = "libzavo-config-formats.so";

// The plugin's functions, loaded from the suite's private library directory by the first call; later calls
// give the same result. Fails with "cannot load the yaml and toml plugin: <the loader's reason>", or "the
// yaml and toml plugin lacks a function: <the loader's reason>". Thread-safe.
[[nodiscard]] Result<const Formats*> LoadFormats();
// Opens the plugin of that file name (SharedLibrary::OpenPlugin) and finds its functions, each call anew
// (for tests).
[[nodiscard]] Result<Formats> OpenFormats(const char* file);

}  // namespace zavo::configagent
