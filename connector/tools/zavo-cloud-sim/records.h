// Cloud records as the cloud hub sends and receives them, for the demo, the end-to-end tests and the
// benchmarks: plays the cloud's part against zavo-connector.
//
// Stateless functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::connector::cloudsim {

struct CommandSpec {
  std::string type;   // MessageType name, e.g. "DOWNLOAD"
  std::string event;  // EventType name, e.g. "TERMINAL_TOKEN"; empty: 0
  std::string json;   // the payload's json_str, for the payloads that have one
  std::string msg_id;
  int64_t msg_time = 0;  // Unix milliseconds; 0: now
  std::string devsn;
};

// The encoded MessageInfo of a command: data holds the payload message of the type (Download for
// DOWNLOAD and SECURITY, Upload for UPLOAD, ...) with event_type and json_str set. Fails for an unknown
// type or event name, or a type without payload message.
[[nodiscard]] Result<std::string> EncodeCommand(const CommandSpec& spec);

// A terminal-token record: DOWNLOAD / TERMINAL_TOKEN with
// {"msg_type":..,"security_token":..,"enterprise":..}.
[[nodiscard]] Result<std::string> EncodeTerminalToken(std::string_view token, std::string_view enterprise,
                                                      std::string_view msg_id = "token-1");

// One line of JSON describing a received MessageInfo (what the connector sent to the cloud):
// {"type":"UPLOAD","msg_id":"..","msg_time":..,"devsn":"..","type_url":"..","payload":{"1":303,"2":".."}}
// The payload is shown field by field from its wire form (numbers for varints, texts for valid UTF-8
// length-delimited fields, hex otherwise), since its definition comes from the device's .proto files.
[[nodiscard]] Result<std::string> DescribeRecord(std::string_view bytes);

}  // namespace zavo::connector::cloudsim
