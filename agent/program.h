// What differs between the template agents that share this runtime (zavo-config, zavo-transaction,
// zavo-metrics): names, default log path, log tag, texts and the address key of the edge
// configuration. A program hands its row to the runtime; nothing else of the runtime knows which
// program it runs in.
#pragma once

#include <cstddef>
#include <string_view>

namespace zavo::agent {

// Which address of the edge configuration the program reads besides the common keys.
enum class AddressKey { kServerAddress, kPrometheusAddress };

struct ProgramInfo {
  std::string_view flag_set_name;     // heads the usage listing
  std::string_view default_log_file;  // relative to the working directory
  std::string_view log_tag;           // with its brackets
  size_t log_tag_width;               // the tag is padded with blanks to this width
  std::string_view merge_context;     // context of a failed flag merge
  std::string_view start_message;     // fmt format with one placeholder: the version text
  AddressKey address_key;
  std::string_view edge_decode_failure;  // logged when an edge configuration cannot be decoded
};

inline constexpr ProgramInfo kZavoConfigProgram{"zavo-config",
                                                "log/zavo-config.log",
                                                "[zavo-config]",
                                                15,
                                                "cannot process config",
                                                "Starting zavo config {}",
                                                AddressKey::kServerAddress,
                                                "Could not unmarshal edge configuration"};

inline constexpr ProgramInfo kZavoTransactionProgram{
    "zavo-transaction",         "log/zavo-transaction.log",
    "[zavo-transaction]",       20,
    "cannot process config",    "Starting zavo transaction {}",
    AddressKey::kServerAddress, "Could not unmarshal edge transaction"};

inline constexpr ProgramInfo kZavoMetricsProgram{"metrics",
                                                 "log/zavo-metrics.log",
                                                 "[metrics]",
                                                 11,
                                                 "cannot process metrics",
                                                 "Starting System Metrics {}",
                                                 AddressKey::kPrometheusAddress,
                                                 "Could not unmarshal edge configuration"};

// The build version, the same in every program of the suite.
inline constexpr std::string_view kVersion = "1morva.0.3.3.i0";

}  // namespace zavo::agent
