// The state of one upload as the twin shows it in the property "lastUpload".
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/time.h"

namespace zavo::upload {

inline constexpr const char* kStatePending = "PENDING";
inline constexpr const char* kStateUploading = "UPLOADING";
inline constexpr const char* kStateSuccess = "SUCCESS";
inline constexpr const char* kStateFailed = "FAILED";
inline constexpr const char* kStateCanceled = "CANCELED";

struct UploadStatus {
  std::string correlation_id;
  std::string state;
  std::optional<TimePoint> start_time;  // unset: the zero time
  std::optional<TimePoint> end_time;
  std::string status_code;
  std::string message;
  int progress = 0;
  std::optional<std::map<std::string, std::string>> info;  // unset: null

  // SUCCESS, CANCELED or FAILED: the status never changes again.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] nlohmann::ordered_json ToJson() const;
};

// Receives every change of an upload's status, under the upload's own lock: it must not call back into
// the upload or the registry (queuing the record is what it is for).
class UploadStatusListener {
 public:
  virtual ~UploadStatusListener() = default;
  virtual void uploadStatusUpdated(const UploadStatus& status) = 0;
};

}  // namespace zavo::upload
