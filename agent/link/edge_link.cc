/*
 * Keeps an EdgeClient supplied with the edge configuration that arrives over one MQTT connection.
 * New connects, subscribes to the response topic and only then publishes an empty request, so that
 * the answer finds its handler in place. OnConfiguration decodes an answer, compares it with the
 * one handed over last and reconnects the client when they differ. The handler and Close share a
 * mutex, the last configuration and a closed flag: once the flag is set, no further configuration
 * reaches the client.
 */
#include "agent/link/edge_link.h"

#include <fmt/format.h>

#include <mutex>

#include "agent/client/edge_manager.h"
#include "platform/base/notification.h"

namespace zavo::agent::link {

mqtt::Options LinkConnectionOptions(const BrokerConfig& broker, const LinkTable& table) {
  // The template agents' connection, with the keep-alive of the table.
  mqtt::Options o = AgentConnectionOptions(broker);
  o.keep_alive = table.keep_alive;
  return o;
}

// The log shows only whether a token is set: an empty one gives " Token:", any other the same six
// asterisks, so neither its text nor its length appears. Without kToken among the keys nothing is
// added.
std::string MaskedConfiguration(const edge::Configuration& config, edge::Keys keys) {
  std::string out = edge::Describe(config, keys);  // the addresses' passwords already masked
  if (keys.Has(edge::Keys::kToken)) out += config.Token.empty() ? " Token:" : " Token:******";
  return out;
}

// EdgeLink holds this through a shared_ptr, while the subscription gets a weak_ptr. As the state
// itself owns the connection, a strong reference in the handler could close an ownership cycle.
struct EdgeLink::State {
  State(const LinkTable& t, std::shared_ptr<mqtt::Connection> c, std::shared_ptr<EdgeClient> e,
        std::shared_ptr<log::Logger> l)
      : table(t), connection(std::move(c)), client(std::move(e)), logger(std::move(l)) {}

  void OnConfiguration(const mqtt::Message& message);

  HandlerTie tie;
  const LinkTable table;
  const std::shared_ptr<mqtt::Connection> connection;
  const std::shared_ptr<EdgeClient> client;
  const std::shared_ptr<log::Logger> logger;

  std::mutex mu;          // serialises the handler with Close
  edge::Snapshot cfg;     // handed over last; guarded by mu
  bool closed = false;    // guarded by mu
};

Result<std::unique_ptr<EdgeLink>> EdgeLink::New(const BrokerConfig& broker, const LinkTable& table,
                                                std::shared_ptr<EdgeClient> client,
                                                std::shared_ptr<log::Logger> logger, LinkOptions options) {
  if (table.setup_log) logger->Infof("creating edge connector with configuration: {}", options.settings_text);
  mqtt::Options mo = LinkConnectionOptions(broker, table);
  if (table.parse_address) {
    // Parsed only to turn down a malformed address before a connection is made; the parsed value
    // is not used.
    if (auto a = mqtt::ParseAddress(broker.Broker); !a) return Fail(a.error());
  }
  if (options.tls) {
    auto tls = options.tls(broker);
    if (!tls) return Fail(tls.error());
    mo.tls = *tls;
  }
  auto connection = mqtt::NewConnection(std::move(mo), options.connection_logger);
  if (!connection) return Fail(connection.error());
  auto state = std::make_shared<State>(table, std::move(*connection), std::move(client), std::move(logger));
  if (auto s = state->connection->Connect(); !s) return Fail(s.error());

  const std::string response(edge::kResponseTopic);
  auto subscribed = state->connection->Subscribe(
      {{response, 1}}, HandlerTie::Handler(std::weak_ptr<State>(state), &State::OnConfiguration),
      options.ack_timeout);
  if (!subscribed) {
    if (table.setup_log) state->logger->Errorf("fail to subscribe for {} topic: {}", response, subscribed.error().message());
    state->connection->Disconnect(std::chrono::milliseconds(0));
    HandlerTie::Release(std::move(state));
    return Fail(subscribed.error());
  }
  if (table.setup_log) state->logger->Infof("ditto client subscribed");
  const std::string request(edge::kRequestTopic);
  if (auto s = state->connection->PublishWait(request, "", 1, false, options.ack_timeout); !s) {
    if (table.setup_log) state->logger->Errorf("fail to publish a message with {} topic: {}", request, s.error().message());
    {
      // The subscription already exists here, so a configuration may arrive during the teardown.
      // Setting the flag under mu makes the handler ignore it instead of connecting the client for
      // a link that New reports as failed.
      std::lock_guard lock(state->mu);
      state->closed = true;
    }
    state->connection->Disconnect(std::chrono::milliseconds(0));
    HandlerTie::Release(std::move(state));
    return Fail(s.error());
  }
  return std::unique_ptr<EdgeLink>(new EdgeLink(std::move(state)));
}

void EdgeLink::State::OnConfiguration(const mqtt::Message& message) {
  auto decoded = edge::Decode(message.payload, table.keys);
  if (!decoded) {
    logger->Errorf("could not unmarshal edge configuration: {}", decoded.error().message());
    return;
  }
  std::lock_guard lock(mu);
  if (closed) return;
  // The same configuration received again leaves the running client alone. cfg is null until the
  // first one arrives, so that one passes.
  if (cfg && *cfg == *decoded) return;
  logger->Infof(fmt::runtime(table.new_config), MaskedConfiguration(*decoded, table.keys));
  // Only a replacement has an earlier client connection to end. This comes before cfg changes, and
  // the client is then connected with the new values.
  if (cfg) client->Disconnect(false);
  cfg = std::make_shared<const edge::Configuration>(std::move(*decoded));
  auto connected = client->Connect(connection, cfg);
  if (!table.report_connect) return;
  if (!connected) {
    logger->Errorf("error connecting to broker: {}", connected.error().message());
  } else {
    logger->Infof("edge [TenantID: {}, DeviceID: {}, PolicyID: {}]", cfg->TenantID, cfg->DeviceID, cfg->PolicyID);
  }
}

EdgeLink::~EdgeLink() {
  Close();
  HandlerTie::Release(std::move(state_));
}

const std::shared_ptr<mqtt::Connection>& EdgeLink::connection() const { return state_->connection; }

// A second call, such as the destructor's after an explicit Close, returns at the flag. The client
// is disconnected under mu, so this cannot overlap a Connect in the handler. The lock is released
// before the unsubscribe and the disconnect, so a handler waiting for it can go on, see closed and
// return.
void EdgeLink::Close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    if (s.cfg) s.client->Disconnect(true);
  }
  (void)s.connection->Unsubscribe({std::string(edge::kResponseTopic)}, std::chrono::milliseconds(0));
  s.connection->Disconnect(std::chrono::milliseconds(200));
  s.logger->Infof("disconnected from MQTT broker");
}

}  // namespace zavo::agent::link
