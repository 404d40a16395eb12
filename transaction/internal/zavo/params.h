// The parameter text of a remote operation request and its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::transaction {

// Decoded from a JSON object; every key optional and matched without regard to letter case. An
// optional text is present when its key holds a text, whatever the text; null leaves it absent.
struct Params {
  std::string Name;                      // name: not acted upon
  std::string Command;                   // command: not acted upon
  int64_t ValueType = 0;                 // value_type: the kind Value must have
  std::string Value;                     // value: checked against ValueType
  std::optional<std::string> Req;        // req_id: copied into results
  std::optional<std::string> Root;       // reboot_device_timeout: reboot
  std::optional<std::string> Shutdown;   // shutdown_device_timeout: shutdown
  std::optional<std::string> Wipe;       // wipe_data_timeout: factory reset, then reboot
  std::optional<std::string> Diagnosis;  // intelligent_diagnosis: diagnosis
  std::optional<std::string> Integrity;  // integrity_check: integrity check

  // One line naming every field: Params{Name:"", ..., Req:nil, Root:"5", ...}.
  [[nodiscard]] std::string GoString() const;
  // The JSON text with absent and empty fields left out.
  [[nodiscard]] std::string Json() const;
};

// Fails for a text that is not a JSON object, or a value of the wrong kind (every value a JSON text
// or null, value_type a JSON integer or null).
[[nodiscard]] Result<Params> ParseParams(std::string_view text);

// True when Value fits ValueType (an empty Value fits any kind); logs the reason when it does not.
[[nodiscard]] bool CheckParams(const Params& params, log::Logger& logger);

}  // namespace zavo::transaction
