#include "connector/app/edge_response.h"

#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::connector {

std::string EncodeResponse(const Response& r) {
  nlohmann::ordered_json j;
  j["deviceId"] = r.deviceId;
  j["deviceIdPattern"] = r.deviceIdPattern;
  j["tenantId"] = r.tenantId;
  j["policyId"] = r.policyId;
  j["clientId"] = r.clientId;
  j["authId"] = r.authId;
  j["token"] = r.token;
  j["serverAddress"] = r.serverAddress;
  j["logUploadUrl"] = r.logUploadUrl;
  j["prometheusAddress"] = r.prometheusAddress;
  j["enterprise"] = r.enterprise;
  // Texts only: encoding cannot fail (invalid UTF-8 is repaired by the encoder).
  return ditto::EncodeJson(j).value_or("{}");
}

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
    response.token = std::move(*encrypted);
  } else {
    logger_->Errorf("EncryptAES256CBC error: {}", encrypted.error().message());
    stop_();
  }
  response.deviceId = settings_.hub.deviceId;
  response.deviceIdPattern = settings_.hub.deviceIdPattern;
  response.tenantId = settings_.hub.tenantId;
  response.policyId = settings_.hub.policyId;
  response.clientId = settings_.hub.clientId;
  response.authId = settings_.hub.authId;
  response.serverAddress = settings_.HttpAddress;
  response.logUploadUrl = settings_.LogUploadUrl;
  response.prometheusAddress = settings_.PrometheusAddress;
  response.enterprise = token->Enterprise;

  RouterMessage answer;
  answer.ID = request.ID;
  answer.Payload = EncodeResponse(response);
  return std::vector<RouterMessage>{std::move(answer)};
}

}  // namespace zavo::connector
