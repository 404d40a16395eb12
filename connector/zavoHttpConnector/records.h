// Records exchanged with the device-integration server, and the task record handed to the agents.
//
// Library: zavo_ddi (connector/zavoHttpConnector), shared by zavo-config and zavo-software.
//
// Reading follows the rules of every server resource: keys match members exactly or, failing that,
// without regard to letter case; unknown keys are ignored; null leaves a member unset (optional) or empty
// (plain); a value of the wrong JSON kind (also an integer with a fraction, an exponent or out of range)
// fails the whole read with the reader's error and leaves nothing half-filled. Optional members are
// std::optional, so a chunk without "name" differs from one whose "name" is "".
//
// Writing (the feedback body) puts members in ascending key order, no blanks, "<", ">" and "&" escaped
// as \u003c, \u003e and \u0026. All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::ddi {

using Json = nlohmann::ordered_json;

// One unit of a task.
struct Chunk {
  std::optional<std::string> part;
  std::optional<std::string> version;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<bool> removed;
  std::optional<std::string> pkgName;
  std::optional<std::vector<Json>> artifacts;  // each entry kept as the server sent it
  std::optional<Json> metadata;                // kept as sent (null counts as absent)
};

// The record of the configData link.
struct Config {
  std::optional<std::string> download;
  std::optional<std::string> update;
  std::optional<std::vector<Chunk>> chunks;
};

struct Deployment {
  std::optional<std::string> download;
  std::optional<std::string> update;
  std::optional<std::vector<Chunk>> chunks;
  std::optional<std::string> href;
};

struct CancelAction {
  std::optional<std::string> stopId;  // a decimal action number, as text
};

struct Cancel {
  std::optional<std::string> id;
  std::optional<CancelAction> cancelAction;
  std::optional<std::string> href;
};

struct Confirmation {
  std::optional<std::vector<Chunk>> chunks;
  std::optional<std::string> href;
};

struct Links {
  std::optional<Config> configData;
  std::optional<Deployment> deploymentBase;
  std::optional<Cancel> cancelAction;
  std::optional<Confirmation> confirmationBase;
};

// The base resource of a controller and module type.
struct BaseResource {
  Links links;  // "_links"
};

// The action resource of the deployment and confirmation requests.
struct ActionResponse {
  std::string id;
  std::optional<Deployment> deployment;
  std::optional<Cancel> cancelAction;
  std::optional<Confirmation> confirmation;
};

// One entry of the component list.
struct ComponentInfo {
  std::string tenant;
  std::string controllerId;
  std::string dsType;
  std::string version;
  int64_t actionId = 0;
  std::string name;
  std::string value;
  friend bool operator==(const ComponentInfo&, const ComponentInfo&) = default;
};

// A task as the agents see it.
struct TaskInfo {
  int64_t ActionId = 0;
  bool Confirmation = false;  // fetched from a confirmation resource
  Chunk Data;                 // the first chunk of the action
};

enum class Execution : int { kClosed = 0, kProceeding, kCanceled, kScheduled, kRejected, kResumed };
enum class Finished : int { kSuccess = 0, kFailure, kNone };

// The wire word ("closed", "success", ...); nullopt for a value outside the enumeration.
[[nodiscard]] std::optional<std::string_view> String(Execution e);
[[nodiscard]] std::optional<std::string_view> String(Finished f);

// The feedback body. This system fills status.execution, status.result.finished and status.details.
struct DdiProgress {
  int32_t cnt = 0;
  std::optional<int32_t> of;
};
struct DdiResult {
  std::string finished;
  std::optional<DdiProgress> progress;
};
struct DdiStatus {
  std::string execution;
  DdiResult result;
  std::optional<int32_t> code;
  std::optional<std::vector<std::string>> details;  // an empty list is still written
};
struct DdiActionFeedback {
  DdiStatus status;
  std::optional<int64_t> timestamp;
};

// The members to write, required ones always and optional ones when set (keys sorted on writing).
[[nodiscard]] nlohmann::json ToMap(const DdiProgress& p);
[[nodiscard]] nlohmann::json ToMap(const DdiResult& r);
[[nodiscard]] nlohmann::json ToMap(const DdiStatus& s);
[[nodiscard]] nlohmann::json ToMap(const DdiActionFeedback& f);
// The compact JSON text of the feedback (without a line feed).
[[nodiscard]] std::string MarshalJSON(const DdiActionFeedback& f);

// Readers of the server's resources, from the JSON text of a response body.
[[nodiscard]] Result<BaseResource> ReadBaseResource(std::string_view text);
[[nodiscard]] Result<ActionResponse> ReadActionResponse(std::string_view text);
[[nodiscard]] Result<Cancel> ReadCancel(std::string_view text);
// A JSON null yields an empty list.
[[nodiscard]] Result<std::vector<ComponentInfo>> ReadComponents(std::string_view text);

// The chunk as a JSON object with its set members (for log lines and tests).
[[nodiscard]] Json ChunkToJson(const Chunk& c);

}  // namespace zavo::ddi
