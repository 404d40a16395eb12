// The edge link of the software and upload agents: their side of the edge-configuration exchange with
// the connector (the exchange itself is agent/client/exchange.h). One design for both programs; a
// LinkTable holds what differs between them.
//
// Every answer that decodes and differs from the configuration handed over last goes to the program's
// EdgeClient: Disconnect for the old one (when there was one), then Connect with the connection and the
// new one. A configuration is recorded before Connect, so a failed Connect is not retried for the same
// configuration; only a different one tries again.
//
// Threads: the client's calls come from the connection's message handler, one answer at a time in
// arrival order; they may wait for broker acknowledgements, as the connection reads on meanwhile. Close
// is serialised with them, so a configuration arriving during shutdown is never handed to a client
// being closed.
//
// Secrets: the broker password, the configuration's token and the passwords in its addresses never
// reach a log line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client/exchange.h"
#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/edge/configuration.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::agent::link {

// The object that receives configurations (the program's agent).
class EdgeClient {
 public:
  virtual ~EdgeClient() = default;
  // Starts with this configuration on this connection. The error is logged when the table says so.
  [[nodiscard]] virtual Status Connect(std::shared_ptr<mqtt::Connection> connection,
                                       edge::Snapshot config) = 0;
  // Stops using the configuration given last. closing is true when the link itself is being closed
  // (the program ends), false when a new configuration follows.
  virtual void Disconnect(bool closing) = 0;
};

// TLS settings of the connection from the broker settings: nullopt for none (the scheme of the address
// still decides whether TLS is used), or an error that ends the creation.
using TlsRule = std::function<Result<std::optional<mqtt::TlsOptions>>(const BrokerConfig& broker)>;

// What differs between the two programs.
struct LinkTable {
  std::chrono::seconds keep_alive;
  edge::Keys keys;              // the configuration keys kept and compared
  bool parse_address;           // the broker address is parsed before use (its failure returned)
  bool setup_log;               // log the settings, "ditto client subscribed" and set-up failures
  std::string_view new_config;  // fmt format of the INFO line of a new configuration ({} the record)
  bool report_connect;          // log the outcome of Connect
};

inline constexpr LinkTable kSoftwareLink{std::chrono::seconds(20),
                                         edge::Keys(edge::kAgentKeys.With(edge::Keys::kServerAddress)),
                                         true,
                                         true,
                                         "apply edge configuration: {}",
                                         true};

inline constexpr LinkTable kUploadLink{std::chrono::seconds(30),
                                       edge::Keys(edge::Keys::kDeviceId | edge::Keys::kTenantId |
                                                  edge::Keys::kPolicyId | edge::Keys::kLogUploadUrl),
                                       false,
                                       false,
                                       "new edge configuration received: {}",
                                       false};

struct LinkOptions {
  TlsRule tls;                // none: no TLS settings are made
  std::string settings_text;  // the program's settings as the set-up line shows them (secrets masked)
  std::shared_ptr<log::Logger> connection_logger;  // logs of the MQTT connection itself; nullptr: none
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(30)};
};

// The MQTT options of the link: the broker as the only server, a new random UUID as client ID, the
// table's keep-alive, clean session, connect time-out 30 s, automatic reconnection (only after a first
// success) every second and renewal of the subscriptions; user name and password
// only when the user name is not empty.
[[nodiscard]] mqtt::Options LinkConnectionOptions(const BrokerConfig& broker, const LinkTable& table);

// The record as the new-configuration line shows it: the kept fields, the token masked, addresses
// without the password of their user part.
[[nodiscard]] std::string MaskedConfiguration(const edge::Configuration& config, edge::Keys keys);

class EdgeLink {
 public:
  [[nodiscard]] static Result<std::unique_ptr<EdgeLink>> New(const BrokerConfig& broker,
                                                             const LinkTable& table,
                                                             std::shared_ptr<EdgeClient> client,
                                                             std::shared_ptr<log::Logger> logger,
                                                             LinkOptions options = {});
  ~EdgeLink();
  EdgeLink(const EdgeLink&) = delete;
  EdgeLink& operator=(const EdgeLink&) = delete;

  // Disconnect(closing) of the client when a configuration was ever handed over, unsubscribe without
  // waiting, disconnect with a 200 ms quiesce, INFO "disconnected from MQTT broker". Idempotent.
  void Close();

  [[nodiscard]] const std::shared_ptr<mqtt::Connection>& connection() const;

 private:
  explicit EdgeLink(std::unique_ptr<EdgeExchange> exchange) : exchange_(std::move(exchange)) {}

  const std::unique_ptr<EdgeExchange> exchange_;
};

}  // namespace zavo::agent::link
