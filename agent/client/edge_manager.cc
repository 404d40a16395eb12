#include "agent/client/edge_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/uuid.h"

namespace zavo::agent {

mqtt::Options AgentConnectionOptions(const BrokerConfig& broker) {
  mqtt::Options o;
  o.address = broker.Broker;
  o.client_id = NewUUID();
  o.keep_alive = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(30);
  o.clean_session = true;
  o.auto_reconnect = true;
  o.max_reconnect_interval = std::chrono::minutes(10);
  // A clean session loses the subscriptions with every reconnection; without renewal the agent would
  // no longer hear the connector's answers or the Ditto commands after a broker restart.
  o.resubscribe_on_reconnect = true;
  if (!broker.Username.empty()) {
    o.username = broker.Username;
    o.password = broker.Password;
  }
  return o;
}

namespace {
// The ties whose handlers this thread runs, innermost last.
thread_local std::vector<const HandlerTie*> t_held;
}  // namespace

HandlerTie::Holding::Holding(const HandlerTie& tie) { t_held.push_back(&tie); }
HandlerTie::Holding::~Holding() { t_held.pop_back(); }
bool HandlerTie::HeldHere() const { return std::find(t_held.begin(), t_held.end(), this) != t_held.end(); }

struct EdgeManager::State {
  State(const ProgramInfo& p, std::shared_ptr<mqtt::Connection> c, std::shared_ptr<EdgeConnector> f,
        std::shared_ptr<log::Logger> l)
      : program(p), connection(std::move(c)), feature(std::move(f)), logger(std::move(l)) {}

  void OnConfiguration(const mqtt::Message& message);

  HandlerTie tie;
  const ProgramInfo program;
  const std::shared_ptr<mqtt::Connection> connection;
  const std::shared_ptr<EdgeConnector> feature;
  const std::shared_ptr<log::Logger> logger;

  std::mutex mu;
  std::shared_ptr<const EdgeConfiguration> applied;  // guarded by mu; null until the first
  bool closed = false;                       // guarded by mu
};

Result<std::unique_ptr<EdgeManager>> EdgeManager::New(const BrokerConfig& broker, const ProgramInfo& program,
                                                      std::shared_ptr<EdgeConnector> feature,
                                                      std::shared_ptr<log::Logger> logger,
                                                      EdgeManagerOptions options) {
  logger->Infof("Retrieve edge configuration from '{}'", RedactedUrl(broker.Broker));
  auto connection = options.new_connection
                        ? options.new_connection(AgentConnectionOptions(broker))
                        : mqtt::NewConnection(AgentConnectionOptions(broker), options.connection_logger);
  if (!connection) return Fail(connection.error());
  std::unique_ptr<EdgeManager> manager(new EdgeManager(
      std::make_shared<State>(program, std::move(*connection), std::move(feature), std::move(logger))));
  if (auto s = manager->InitEdgeConfigurationHandler(options.ack_timeout); !s) {
    // Nothing was applied; leave no reconnecting connection behind.
    {
      std::lock_guard lock(manager->state_->mu);
      manager->state_->closed = true;
    }
    manager->state_->connection->Disconnect(std::chrono::milliseconds(0));
    return Fail(s.error());
  }
  return manager;
}

EdgeManager::~EdgeManager() {
  Close();
  HandlerTie::Release(std::move(state_));
}

const std::shared_ptr<mqtt::Connection>& EdgeManager::connection() const { return state_->connection; }

Status EdgeManager::InitEdgeConfigurationHandler(std::chrono::milliseconds ack_timeout) {
  const auto& connection = state_->connection;
  if (auto s = connection->Connect(); !s) return s;
  auto s = connection->Subscribe({{std::string(edge::kResponseTopic), 1}},
                                 HandlerTie::Handler(std::weak_ptr<State>(state_), &State::OnConfiguration),
                                 ack_timeout);
  if (!s) return s;
  return connection->PublishWait(std::string(edge::kRequestTopic), "", 1, false, ack_timeout);
}

void EdgeManager::State::OnConfiguration(const mqtt::Message& message) {
  auto config = edge::Decode(message.payload, program.edge_keys);
  if (!config) {
    logger->Err(program.edge_decode_failure, config.error());
    return;
  }
  std::lock_guard lock(mu);
  if (closed) return;
  if (applied && *applied == *config) return;
  logger->Infof("Subscribe [{}]: msg:{}", edge::kResponseTopic,
                edge::Describe(*config, program.edge_keys));
  if (config->DeviceID.empty()) {
    logger->Errorf("Received empty device ID");
    return;
  }
  if (applied) feature->Close();
  applied = std::make_shared<const EdgeConfiguration>(std::move(*config));
  feature->Update(connection, applied);
}

void EdgeManager::Close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    if (s.applied) s.feature->Close();
  }
  (void)s.connection->Unsubscribe({std::string(edge::kResponseTopic)}, std::chrono::milliseconds(0));
  s.connection->Disconnect(std::chrono::milliseconds(200));
  s.logger->Infof("Disconnected from MQTT broker");
}

}  // namespace zavo::agent
