// The client of the device-integration HTTP API: one operation per request kind, with the request
// building, header selection, body encoding and status check they share. It knows nothing about tasks;
// HttpServer (server.h) decides what the answers mean.
//
// Library: zavo_ddi (connector/zavoHttpConnector).
//
// Every request goes to the one server address of the Configuration with the path of its operation
// appended as text; path parameters are escaped as single segments. Headers: Accept "application/json",
// Token (from the request context), User-Agent, and Content-Type "application/json" on POSTs. A status of
// 300 or above is an error whose text is the status line ("404 Not Found"). Redirects are followed only
// within the server's own origin (scheme, host, port), so the Token header never reaches another host;
// a redirect elsewhere is answered as the error of its status. Every request has a time-out, a download
// also an idle limit, and the owner may stop them all (Configuration::cancelled).
//
// The client keeps no state between requests and may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/zavoHttpConnector/records.h"
#include "platform/base/error.h"
#include "platform/http/client.h"

namespace zavo::ddi {

struct APIKey {
  std::string Key;
  std::string Prefix;
};

// The value carrier handed to every operation: the API-key table ("apiKeys").
struct RequestContext {
  std::map<std::string, APIKey, std::less<>> apiKeys;
};

struct Configuration {
  std::string UserAgent = "zavo-ddi-client/1.0.0";
  std::string ServerURL;                     // the single server entry
  std::shared_ptr<http::Client> HTTPClient;  // unset: the process-wide client
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
  // A download that has received nothing for this long fails, however much of download_timeout is left.
  std::chrono::milliseconds download_idle_timeout{60 * 1000};
  // When set and true, no request starts and a running one stops (its error is of kind kCanceled).
  std::function<bool()> cancelled;
  size_t max_body_bytes = 8 * 1024 * 1024;  // a larger JSON answer fails instead of filling memory
};

// A successful answer: status below 300 and the body (empty for a streamed download).
using ApiResponse = http::Response;

// Receives a download's body piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

class APIClient {
 public:
  explicit APIClient(Configuration cfg);

  [[nodiscard]] const Configuration& cfg() const { return cfg_; }

  [[nodiscard]] Result<ApiResponse> GetControllerBase(const RequestContext& ctx, std::string_view tenant,
                                                      std::string_view controllerId,
                                                      std::string_view moduleType) const;
  [[nodiscard]] Result<ApiResponse> GetControllerDeploymentBaseAction(
      const RequestContext& ctx, std::string_view tenant, std::string_view controllerId, int64_t actionId,
      std::optional<int32_t> c, std::optional<int32_t> actionHistory) const;
  [[nodiscard]] Result<ApiResponse> GetConfirmationBaseAction(const RequestContext& ctx,
                                                              std::string_view tenant,
                                                              std::string_view controllerId, int64_t actionId,
                                                              std::optional<int32_t> c,
                                                              std::optional<int32_t> actionHistory) const;
  [[nodiscard]] Result<ApiResponse> GetControllerCancelAction(const RequestContext& ctx,
                                                              std::string_view tenant,
                                                              std::string_view controllerId,
                                                              int64_t actionId) const;
  [[nodiscard]] Result<ApiResponse> PostCancelActionFeedback(const RequestContext& ctx,
                                                             std::string_view tenant,
                                                             std::string_view controllerId, int64_t actionId,
                                                             const DdiActionFeedback& feedback) const;
  [[nodiscard]] Result<ApiResponse> PostDeploymentBaseActionFeedback(const RequestContext& ctx,
                                                                     std::string_view tenant,
                                                                     std::string_view controllerId,
                                                                     int64_t actionId,
                                                                     const DdiActionFeedback& feedback) const;
  [[nodiscard]] Result<ApiResponse> GetTargetComponents(const RequestContext& ctx, std::string_view tenant,
                                                        std::string_view controllerId,
                                                        std::string_view type) const;
  // Streams the body of a successful answer into sink (nothing reaches it for an error status).
  [[nodiscard]] Result<ApiResponse> DownloadArtifact(const RequestContext& ctx, std::string_view tenant,
                                                     std::string_view controllerId, int64_t softwareModuleId,
                                                     std::string_view fileName, const BodySink& sink) const;

 private:
  struct Call;
  // A request below /{tenant}/controller/v1/{controllerId}, with further {name} placeholders in suffix.
  [[nodiscard]] static Call Route(std::string method, std::string_view suffix, std::string_view tenant,
                                  std::string_view controllerId);
  [[nodiscard]] Result<ApiResponse> Execute(const RequestContext& ctx, const Call& call) const;

  const Configuration cfg_;
  const std::shared_ptr<http::Client> http_;
};

// One path segment escaped as the request paths need it: letters, digits, "-_.~" and ":@&=+$" stay,
// every other byte becomes "%XX" (upper-case hex).
[[nodiscard]] std::string PathEscape(std::string_view s);
// A query key or value escaped (blank as "+").
[[nodiscard]] std::string QueryEscape(std::string_view s);

}  // namespace zavo::ddi
