/*
 * Answers an agent's request by combining the fixed settings with the current terminal token.
 * Handle reads the token first, checks the settings, encrypts the token and encodes the record.
 * Calling stop_ does not end Handle, so several problems can be logged for one request and the
 * answer is still returned.
 */
#include "connector/app/edge_response.h"

#include "platform/base/text.h"

namespace zavo::connector {

EdgeConfigAnswer::EdgeConfigAnswer(const CloudSettings& settings, TokenReader token, Encryptor encrypt,
                                   std::shared_ptr<log::Logger> logger, std::function<void()> stop)
    : settings_(settings),
      token_(std::move(token)),
      encrypt_(std::move(encrypt)),
      logger_(std::move(logger)),
      stop_(std::move(stop)) {}

Result<std::vector<RouterMessage>> EdgeConfigAnswer::Handle(const RouterMessage& request) {
  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Log(log::Level::kDebug, "HandleRequest received message",
                 {{"message_id", request.ID}, {"payload", Excerpt(request.Payload)}});
  }
  std::optional<TerminalToken> token = token_();
  // An empty list rather than an error: having no token yet is a normal state.
  if (!token) return std::vector<RouterMessage>{};

  logger_->Debugf("Settings: {}", DescribeSettings(settings_));
  if (settings_.LogUploadUrl.empty()) {
    logger_->Errorf("LogUploadUrl is empty");
    stop_();
  }
  if (settings_.PrometheusAddress.empty()) {
    logger_->Errorf("PrometheusAddress is empty");
    stop_();
  }

  Response response;
  if (auto encrypted = encrypt_(token->Token)) {
    // If encryption fails this assignment is skipped, so the plain token never enters the
    // response.
    response.Token = std::move(*encrypted);
  } else {
    logger_->Errorf("EncryptAES256CBC error: {}", encrypted.error().message());
    stop_();
  }
  response.DeviceID = settings_.hub.deviceId;
  response.DeviceIDPattern = settings_.hub.deviceIdPattern;
  response.TenantID = settings_.hub.tenantId;
  response.PolicyID = settings_.hub.policyId;
  response.ClientId = settings_.hub.clientId;
  response.AuthID = settings_.hub.authId;
  response.ServerAddress = settings_.HttpAddress;
  response.LogUploadUrl = settings_.LogUploadUrl;
  response.PrometheusAddress = settings_.PrometheusAddress;
  // Enterprise comes from the same token record as the token, not from the settings, so the two
  // belong together.
  response.Enterprise = token->Enterprise;

  RouterMessage answer;
  // The request's ID is carried over so that the asker can match the answer.
  answer.ID = request.ID;
  answer.Payload = edge::Encode(response);
  return OneMessage(std::move(answer));
}

}  // namespace zavo::connector
