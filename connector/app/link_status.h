// The cloud link's state as the connector keeps it on the local broker.
//
// One JSON record, retained on "edge/connection/remote/status": {"connected":..,"timestamp":..,"cause":..}
// with `connected` true exactly when there is no cause, `timestamp` (Unix seconds) left out when 0 and
// `cause` left out when empty. Both links also carry it as their will (cause CONNECTION_UNKNOWN, no
// timestamp). No program of the suite reads it; it is for whoever watches the device.
//
// StatusPublisher is shared by the status listeners, the cloud connection handler, the cloud connect
// procedure and the router's cleanup; it is thread-safe and closed only after all of them are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/config/connections.h"
#include "connector/routing/bus/pubsub.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector {

// The topic (kLinkStatusTopic), the will and the causes of failed connects come with the links
// (connector/config/connections.h); these two causes belong to the main loop.
inline constexpr const char* kConnectionUnknown = "CONNECTION_UNKNOWN";
inline constexpr const char* kConnectionClosed = "CONNECTION_CLOSED";

struct LinkStatus {
  bool connected = false;
  int64_t timestamp = 0;  // Unix seconds; 0 is left out
  std::string cause;      // empty is left out
};

// {"connected":false,"timestamp":1700000000,"cause":"CONNECTION_CLOSED"}, keys in that order.
[[nodiscard]] std::string EncodeLinkStatus(const LinkStatus& status);
// The record with its field names for a log line: LinkStatus{Connected:false, Timestamp:0, Cause:"x"}.
[[nodiscard]] std::string DescribeLinkStatus(const LinkStatus& status);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Publishes link status records, retained, through a publisher on the local connection (QoS 1).
class StatusPublisher {
 public:
  StatusPublisher(std::shared_ptr<Publisher> publisher, std::shared_ptr<log::Logger> logger,
                  WallClock clock = {});
  // cause empty: the connected record. Logs "Connection status <json>" at INFO on success and
  // "Failed to publish connection status <record>: <error>" at ERROR on failure; never fails otherwise.
  void Publish(std::string_view cause);
  // Later publications fail (and are logged).
  void Close();

 private:
  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<log::Logger> logger_;
  const WallClock clock_;
};

// Publishes the connected record whenever its connection connects; does nothing on a loss.
class StatusListener final : public mqtt::ConnectionListener {
 public:
  explicit StatusListener(std::shared_ptr<StatusPublisher> publisher) : publisher_(std::move(publisher)) {}
  void Connected(bool connected, const std::optional<Error>& error) override;

 private:
  const std::shared_ptr<StatusPublisher> publisher_;
};

// The cloud link's listener: a connect publishes the connected record; a loss or close logs
// "MQTT connection lost, exit!" and asks the main loop to stop (the connector never works on with a
// lost cloud link; whatever runs it starts it again). The close at shutdown writes that line too, after
// "Disconnecting cloud MQTT client"; its stop request then changes nothing.
class CustomConnectionHandler final : public mqtt::ConnectionListener {
 public:
  CustomConnectionHandler(std::shared_ptr<StatusPublisher> pub, std::shared_ptr<log::Logger> logger,
                          std::function<void()> stop)
      : Pub(std::move(pub)), Logger(std::move(logger)), stop_(std::move(stop)) {}
  void Connected(bool connected, const std::optional<Error>& error) override;

  const std::shared_ptr<StatusPublisher> Pub;
  const std::shared_ptr<log::Logger> Logger;

 private:
  const std::function<void()> stop_;
};

}  // namespace zavo::connector
