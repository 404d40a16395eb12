// What differs between the template agents that share this runtime (zavo-config, zavo-transaction,
// zavo-metrics): names, default log path, log tag, texts and the keys it keeps of the edge
// configuration. Each program defines its row in its own folder and hands it to the runtime; nothing
// else of the runtime knows which program it runs in.
#pragma once

#include <cstddef>
#include <string_view>

#include "generated/zavo_version.h"
#include "platform/edge/configuration.h"

namespace zavo::agent {

struct ProgramInfo {
  std::string_view flag_set_name;        // heads the usage listing
  std::string_view default_log_file;     // relative to the working directory
  std::string_view log_tag;              // with its brackets
  size_t log_tag_width;                  // the tag is padded with blanks to this width
  std::string_view merge_context;        // context of a failed flag merge
  std::string_view start_message;        // fmt format with one placeholder: the version text
  edge::Keys edge_keys;                  // the keys of the edge configuration the program keeps
  std::string_view edge_decode_failure;  // logged when an edge configuration cannot be decoded
};

// The build version, the same in every program of the suite.
inline constexpr std::string_view kVersion = ZAVO_PROGRAM_VERSION;

}  // namespace zavo::agent
