#include "agent/client/edge_link.h"

#include <fmt/format.h>

namespace zavo::agent::link {

mqtt::Options LinkConnectionOptions(const BrokerConfig& broker, const LinkTable& table) {
  // The agents' connection, with the keep-alive of the table.
  mqtt::Options o = AgentConnectionOptions(broker);
  o.keep_alive = table.keep_alive;
  return o;
}

std::string MaskedConfiguration(const edge::Configuration& config, edge::Keys keys) {
  std::string out = edge::Describe(config, keys);  // the addresses' passwords already masked
  if (keys.Has(edge::Keys::kToken)) out += config.Token.empty() ? " Token:" : " Token:******";
  return out;
}

namespace {

// The link's side of the exchange: the table's texts and the program's edge client.
class ClientReceiver final : public ExchangeReceiver {
 public:
  ClientReceiver(const LinkTable& table, std::shared_ptr<EdgeClient> client,
                 std::shared_ptr<log::Logger> logger)
      : table_(table), client_(std::move(client)), logger_(std::move(logger)) {}

  void Undecodable(const Error& error) override {
    logger_->Errorf("could not unmarshal edge configuration: {}", error.message());
  }
  bool Admit(const edge::Configuration& config) override {
    logger_->Infof(fmt::runtime(table_.new_config), MaskedConfiguration(config, table_.keys));
    return true;
  }
  void Stop(bool closing) override { client_->Disconnect(closing); }
  bool Begin(const std::shared_ptr<mqtt::Connection>& connection, edge::Snapshot config) override {
    auto connected = client_->Connect(connection, config);
    if (!table_.report_connect) return connected.has_value();
    if (!connected) {
      logger_->Errorf("error connecting to broker: {}", connected.error().message());
    } else {
      logger_->Infof("edge [TenantID: {}, DeviceID: {}, PolicyID: {}]", config->TenantID, config->DeviceID,
                     config->PolicyID);
    }
    return connected.has_value();
  }

 private:
  const LinkTable table_;
  const std::shared_ptr<EdgeClient> client_;
  const std::shared_ptr<log::Logger> logger_;
};

}  // namespace

Result<std::unique_ptr<EdgeLink>> EdgeLink::New(const BrokerConfig& broker, const LinkTable& table,
                                                std::shared_ptr<EdgeClient> client,
                                                std::shared_ptr<log::Logger> logger, LinkOptions options) {
  if (table.setup_log) logger->Infof("creating edge connector with configuration: {}", options.settings_text);
  ExchangeOptions eo;
  eo.mqtt = LinkConnectionOptions(broker, table);
  if (table.parse_address) {
    if (auto a = mqtt::ParseAddress(broker.Broker); !a) return Fail(a.error());
  }
  if (options.tls) {
    auto tls = options.tls(broker);
    if (!tls) return Fail(tls.error());
    eo.mqtt.tls = *tls;
  }
  eo.keys = table.keys;
  if (table.setup_log) {
    eo.log.subscribed = "ditto client subscribed";
    eo.log.subscribe_failed = "fail to subscribe for {} topic: {}";
    eo.log.request_failed = "fail to publish a message with {} topic: {}";
  }
  eo.log.disconnected = "disconnected from MQTT broker";
  eo.connection_logger = std::move(options.connection_logger);
  eo.ack_timeout = options.ack_timeout;
  eo.notifier = process::ServiceNotifier::FromEnvironment();
  auto receiver = std::make_shared<ClientReceiver>(table, std::move(client), logger);
  auto exchange = EdgeExchange::Start(std::move(eo), std::move(receiver), std::move(logger));
  if (!exchange) return Fail(exchange.error());
  return std::unique_ptr<EdgeLink>(new EdgeLink(std::move(*exchange)));
}

EdgeLink::~EdgeLink() = default;

const std::shared_ptr<mqtt::Connection>& EdgeLink::connection() const { return exchange_->connection(); }

void EdgeLink::Close() { exchange_->Close(); }

}  // namespace zavo::agent::link
