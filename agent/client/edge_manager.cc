#include "agent/client/edge_manager.h"

#include <fmt/format.h>

#include "agent/client/broker_tls.h"
#include "platform/base/text.h"

namespace zavo::agent {

namespace {

// The edge manager's side of the exchange: the program's texts and its feature object.
class FeatureReceiver final : public ExchangeReceiver {
 public:
  FeatureReceiver(const ProgramInfo& program, std::shared_ptr<EdgeConnector> feature,
                  std::shared_ptr<log::Logger> logger)
      : program_(program), feature_(std::move(feature)), logger_(std::move(logger)) {}

  void Undecodable(const Error& error) override { logger_->Err(program_.edge_decode_failure, error); }
  bool Admit(const edge::Configuration& config) override {
    logger_->Infof("Subscribe [{}]: msg:{}", edge::kResponseTopic,
                   edge::Describe(config, program_.edge_keys));
    if (!config.DeviceID.empty()) return true;
    logger_->Errorf("Received empty device ID");
    return false;
  }
  void Stop(bool) override { feature_->Close(); }
  bool Begin(const std::shared_ptr<mqtt::Connection>& connection, edge::Snapshot config) override {
    feature_->Update(connection, std::move(config));
    return feature_->Started();
  }

 private:
  const ProgramInfo program_;
  const std::shared_ptr<EdgeConnector> feature_;
  const std::shared_ptr<log::Logger> logger_;
};

}  // namespace

Result<std::unique_ptr<EdgeManager>> EdgeManager::New(const BrokerConfig& broker, const ProgramInfo& program,
                                                      std::shared_ptr<EdgeConnector> feature,
                                                      std::shared_ptr<log::Logger> logger,
                                                      EdgeManagerOptions options) {
  logger->Infof("Retrieve edge configuration from '{}'", RedactedUrl(broker.Broker));
  ExchangeOptions eo;
  eo.mqtt = AgentConnectionOptions(broker);
  // The system's roots serve a TLS broker when no CA file is given.
  auto tls = BrokerTls(broker, CaFile::kOptional);
  if (!tls) return Fail(tls.error());
  eo.mqtt.tls = std::move(*tls);
  eo.keys = program.edge_keys;
  eo.log.disconnected = "Disconnected from MQTT broker";
  eo.new_connection = std::move(options.new_connection);
  eo.connection_logger = std::move(options.connection_logger);
  eo.ack_timeout = options.ack_timeout;
  eo.notifier = process::ServiceNotifier::FromEnvironment();
  auto receiver = std::make_shared<FeatureReceiver>(program, std::move(feature), logger);
  auto exchange = EdgeExchange::Start(std::move(eo), std::move(receiver), std::move(logger));
  if (!exchange) return Fail(exchange.error());
  return std::unique_ptr<EdgeManager>(new EdgeManager(std::move(*exchange)));
}

EdgeManager::~EdgeManager() = default;

void EdgeManager::Close() { exchange_->Close(); }

const std::shared_ptr<mqtt::Connection>& EdgeManager::connection() const { return exchange_->connection(); }

}  // namespace zavo::agent
