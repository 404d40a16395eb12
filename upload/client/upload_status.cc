/*
 * Turns an upload's status into a JSON object, with times as text and an unset time written as the
 * zero time.
 */
#include "upload/client/upload_status.h"

namespace zavo::upload {
namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(const std::optional<TimePoint>& t) { return t ? FormatRFC3339Nano(*t) : kZeroTime; }

}  // namespace

bool UploadStatus::finished() const {
  return state == kStateSuccess || state == kStateCanceled || state == kStateFailed;
}

nlohmann::ordered_json UploadStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["correlationId"] = correlation_id;
  j["state"] = state;
  j["startTime"] = TimeText(start_time);
  j["endTime"] = TimeText(end_time);
  j["statusCode"] = status_code;
  j["message"] = message;
  j["progress"] = progress;
  if (info) {
    // Set up before the loop, so that an empty map still gives {} and stays distinct from the null
    // of an unset one.
    j["info"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *info) j["info"][k] = v;
  } else {
    j["info"] = nullptr;
  }
  return j;
}

}  // namespace zavo::upload
